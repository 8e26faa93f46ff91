#pragma once
// One read of a device shared by several searchers that each walk its blocks in order on
// a thread of their own (the deep scan's parallel block loop).
//
// Reader threads fill a fixed ring of block buffers ahead of the searchers: block b
// lives in slot b % slots, and the slot is filled again only when every consumer is done
// with block b. An image file or device node is read by two readers taking alternate
// blocks, so that the next read is under way while a reader hands its block over (the
// kernel's copy out of the page cache then runs on two cores, and a device always has a
// request queued); other devices, which keep decoding state, by one. The controller admits blocks one by one (asking the progress object
// before each), so a pause or a stop reaches every consumer within the block it is on.
//
// Thread rules: start, admit, wait_for_room, finished_blocks and stop belong to the
// controller's thread; acquire and release to the consumer they name; device_read may be
// called from any thread and serialises every read of the wrapped device.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "RecoveryController/cached_storage_device.h"
#include "StorageDevice/device_objects.h"
#include "include/storage_device.h"

class shared_block_stream {
public:
    struct block {
        const char* data = nullptr;  // the block's bytes; null when its read failed
        long long number = -1;
    };

    // The device is not owned and must outlive the stream. block_sectors > 0.
    // readers: reader threads for an image file or device node (at least 1, fewer than
    // slots); other devices get one.
    shared_block_stream(i_storage_device_object* device, uint32_t block_sectors,
                        unsigned consumers, unsigned slots, unsigned readers = 2);
    ~shared_block_stream();
    shared_block_stream(const shared_block_stream&) = delete;
    shared_block_stream& operator=(const shared_block_stream&) = delete;

    // Starts the reader on blocks first_block … end_block - 1.
    void start(long long first_block, long long end_block);
    // Lets consumers take blocks up to and including b, and ends a hold. Blocks are
    // admitted in order.
    void admit(long long b);
    // Holds consumers before their next block while the controller asks whether to go on
    // (the question may wait out a pause), and lets them go again.
    void hold(bool on);
    // Waits until block b could be admitted without more than a ring of blocks in flight,
    // or until the number of finished blocks passes seen. Returns the finished count.
    long long wait_for_room(long long b, long long seen);
    // Admits no further block and waits until the finished count passes seen or every
    // admitted block is finished by every consumer; the finished count.
    long long drain(long long seen);
    // Ends the stream: consumers get no further block, the reader stops. Joins the reader.
    void stop();

    // Consumer c's next block, b (asked for in order); false when the stream was stopped or
    // b was not admitted before the end.
    bool acquire(unsigned c, long long b, block& out);
    void release(unsigned c, long long b);

    signed char device_read(void* buf, long long first, long long count);
    i_storage_device_object* device() const { return device_; }
    unsigned readers() const { return readers_; }
    uint32_t block_sectors() const { return block_sectors_; }
    size_t sector_bytes() const { return sector_bytes_; }

private:
    struct slot {
        block_buffer buffer;
        long long number = -1;   // the block held, -1 for none
        bool ready = false;      // read (or failed) and not yet recycled
        bool failed = false;
        bool hole = false;       // lies in a hole of a sparse image: shown from zeros_
        unsigned pending = 0;    // consumers not yet done with it
        // Consumers waiting for the slot's next block wait on taken; the reader that fills
        // the slot waits on emptied until every consumer is done with the block it holds.
        // One pair a slot, so that a block made ready or handed back wakes only the
        // threads waiting for that slot.
        std::condition_variable takeable;
        std::condition_variable emptied;
    };
    // Under lock_: wakes the consumers of ready, admitted blocks (after a hold ends).
    void wake_takers();
    // Under lock_: wakes every waiting thread (stop, end of admissions).
    void wake_all();
    void reader_loop(unsigned reader);
    bool read_block(slot& s, long long start, long long count);

    i_storage_device_object* device_;
    // The device when it is an image file or device node: read by several readers at once,
    // and an image file's holes are not read: a block wholly in a hole is shown from
    // zeros_, memory never written (it maps the kernel's zero page).
    raw_node_device_object* node_;
    block_buffer zeros_;
    uint32_t block_sectors_;
    size_t sector_bytes_;
    unsigned consumers_;
    unsigned readers_;
    std::vector<slot> slots_;
    long long first_block_ = 0;
    long long end_block_ = 0;

    std::mutex lock_;
    // Every consumer finished a block, or the stream stopped: the controller waits on it.
    std::condition_variable freed_;
    long long admitted_end_ = 0;       // blocks below this may be taken
    long long finished_ = 0;           // blocks from first_block_ that every consumer is done with
    bool held_ = false;
    bool stopped_ = false;
    bool closed_ = false;              // no block will be admitted any more

    std::mutex device_lock_;
    std::vector<std::thread> reader_threads_;
};

// A searcher's view of the shared stream: reads of the block it is working on come from
// the stream's buffer, all other reads go to the device.
class block_view_device : public i_storage_device_object, public i_block_view {
public:
    explicit block_view_device(shared_block_stream* stream) : stream_(stream) {}

    // Shows block number (its data, null when its read failed) until the next call.
    void show(const shared_block_stream::block& b) { block_ = b; }
    void clear() { block_ = {}; }

    const char* current_block_view(long long first_sector, long long count) override;
    signed char j8_open() override { return 1; }
    signed char j8_close() override { return 1; }
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    int get_sector_size() override { return stream_->device()->get_sector_size(); }
    long long get_total_sectors() override { return stream_->device()->get_total_sectors(); }
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return nullptr; }
    void set_user_data(i_basic_info_wapper*) override {}
    int get_type() override { return DEVICE_CACHED; }
    j8_result get_last_err() override { return 0; }

private:
    // Sectors [start, end) of the shown block, clipped to the device.
    bool shown_range(long long& start, long long& end);
    shared_block_stream* stream_;
    shared_block_stream::block block_;
};
