#pragma once
// The two memory-backed devices of the deep scan.
//
// storage_device_with_cache wraps the device being scanned: a background reader keeps up
// to ten blocks read ahead in a queue while the searchers work on the current block;
// reads inside the current block come from memory, all others go to the wrapped device.
//
// catched_storage_device keeps the most recent blocks the RAW searcher has seen in a ring,
// so that looking back past a candidate file's start reads memory.

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "j8_thread.h"
#include "storage_device.h"

// A block's memory: its own anonymous mapping, aligned for transparent huge pages, which
// makes copying whole blocks in and out of the page cache noticeably cheaper.
struct block_buffer_free {
    size_t bytes = 0;  // the mapping's length
    void operator()(char* p) const;
};
using block_buffer = std::unique_ptr<char[], block_buffer_free>;
// A zeroed buffer of at least bytes bytes.
block_buffer make_block_buffer(size_t bytes);

// A device that can show the block a searcher is working on in place, without a copy.
class i_block_view {
public:
    // The current block's bytes of sectors first ... first + count - 1 when all of them lie
    // in it, else null. Valid until the block changes; the searcher's own thread only.
    virtual const char* current_block_view(long long first_sector, long long count) = 0;

protected:
    ~i_block_view() = default;
};

class storage_device_with_cache : public i_storage_device_object, public i_block_view {
public:
    // The device is not owned and must outlive this object. Block size 1000 sectors.
    explicit storage_device_with_cache(i_storage_device_object* device);
    ~storage_device_with_cache() override;
    storage_device_with_cache(const storage_device_with_cache&) = delete;
    storage_device_with_cache& operator=(const storage_device_with_cache&) = delete;

    // Reallocates the current-block buffer (zeroed) and forgets the current block. Call
    // before init_cache.
    bool set_block_size(uint32_t sectors);
    // Reads the first blocks and starts the background reader; the stream starts at
    // sector 0.
    void init_cache();
    // Makes the next queued block current. Blocks come strictly in the order read, so
    // callers ask for 0, 1, 2 … each once. False without a device, for a block size of 0
    // or a block beyond the end.
    bool set_current_block(long long block_number);
    // Stops and joins the reader and drops the queue. Safe to call twice.
    void finish_cache();
    bool is_block_valid(long long block_number);
    bool is_cache_buffer_needed();
    uint32_t get_block_size() const { return block_size_; }
    long long get_current_block() const { return current_block_; }
    // The current block's bytes of sectors first ... first + count - 1 when all of them lie
    // in it, else null: a searcher reads its block in place instead of copying it. Valid
    // until the next set_current_block; scan thread only.
    const char* current_block_view(long long first_sector, long long count) override;
    // Whether the background reader thread is running (joinable).
    bool is_reader_running() const { return reader_.joinable(); }

    signed char j8_open() override { return device_ ? 1 : 0; }
    signed char j8_close() override { return device_ ? 1 : 0; }
    // Scan thread only; takes no lock.
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    int get_sector_size() override;
    long long get_total_sectors() override;
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return user_data_; }
    // Stored, not owned.
    void set_user_data(i_basic_info_wapper* record) override { user_data_ = record; }
    int get_type() override { return DEVICE_CACHED; }
    j8_result get_last_err() override { return 0; }

    static constexpr uint32_t read_ahead_depth = 10;

private:
    signed char device_read(void* buf, long long first, long long count);
    void reader_loop();
    // Bytes of one block; 0 when the sizes would overflow.
    size_t block_bytes() const;
    long long block_count();

    i_basic_info_wapper* user_data_ = nullptr;
    // Takes a spent block buffer for reuse, or allocates one (zeroed). Queue lock held.
    block_buffer take_buffer();
    // Makes the buffer lent to the reader current again. Queue lock held.
    void reclaim_buffer(const char* lent);

    i_storage_device_object* device_;
    // The current block. Blocks are handed over from the queue by moving buffers; the
    // spent one goes to free_buffers_ for the reader to fill again. Empty for a block size
    // of 0, and inside set_current_block while its buffer is lent to the reader.
    block_buffer current_;
    size_t current_bytes_ = 0;
    uint32_t block_size_ = 1000;
    long long current_block_ = -1;
    // The current block's read failed: its buffer holds nothing of it, so it is neither
    // shown nor copied from; reads go to the device, which narrows the failure down.
    bool current_failed_ = false;
    std::set<long long> failed_blocks_;  // guarded by queue_lock_
    bool running_ = false;  // guarded by queue_lock_
    std::deque<block_buffer> queue_;
    std::vector<block_buffer> free_buffers_;  // guarded by queue_lock_
    uint32_t depth_ = read_ahead_depth;
    uint32_t ready_count_ = 0;
    uint64_t next_sector_ = 0;
    mutex_locker queue_lock_;
    // Serialises every read of the wrapped device: the reader's and the scan thread's
    // pass-through reads. Image devices keep decoding state and are not safe to read from
    // two threads at once. When both locks are held the queue lock is taken first.
    mutex_locker device_lock_;
    cond_locker block_ready_;
    cond_locker room_free_;
    std::thread reader_;
};

class catched_storage_device : public i_storage_device_object {
public:
    catched_storage_device() = default;
    ~catched_storage_device() override = default;
    catched_storage_device(const catched_storage_device&) = delete;
    catched_storage_device& operator=(const catched_storage_device&) = delete;

    // The device is not owned. Capacity = sectors_per_block × block_count sectors.
    void init_catched_device(i_storage_device_object* device, uint64_t start_sector,
                             uint32_t sector_size, uint32_t sectors_per_block,
                             uint32_t block_count);
    // Appends one block of sectors_per_block sectors; once full the oldest is overwritten.
    void add_block_to_catche(const char* block);
    bool is_full() const;
    uint64_t get_device_start_sector() const { return start_sector_; }

    signed char j8_open() override { return 1; }
    // Frees the ring.
    signed char j8_close() override;
    // From memory when the whole request lies in the held sectors, else from the device.
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    int get_sector_size() override { return sector_size_ ? sector_size_ : 512; }
    // The device's: reads outside the held sectors go to it.
    long long get_total_sectors() override {
        return device_ ? device_->get_total_sectors() : static_cast<long long>(held_);
    }
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return nullptr; }
    void set_user_data(i_basic_info_wapper*) override {}
    int get_type() override { return DEVICE_CACHED; }
    j8_result get_last_err() override { return 0; }

private:
    std::vector<char> ring_;
    uint64_t start_sector_ = 0;
    uint64_t held_ = 0;
    uint32_t write_position_ = 0;
    uint32_t sectors_per_block_ = 0;
    uint32_t block_count_ = 0;
    uint32_t capacity_ = 0;
    bool initialised_ = false;
    i_storage_device_object* device_ = nullptr;
    uint32_t sector_size_ = 512;
};
