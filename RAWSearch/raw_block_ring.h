#pragma once
// The signature search's memory of recent blocks: up to `blocks` consecutive blocks of the
// scanned device, plus one slot that the block being searched is read into, so that a
// block is copied once (into its slot) and never again when it joins the ring. Reads of
// held sectors come from memory, all others from the device. Owner's thread only, except
// that the incoming slot may be filled from several threads before commit.

#include <cstdint>
#include <vector>

#include "cached_storage_device.h"
#include "storage_device.h"

class raw_block_ring final : public i_storage_device_object {
public:
    raw_block_ring() = default;
    raw_block_ring(const raw_block_ring&) = delete;
    raw_block_ring& operator=(const raw_block_ring&) = delete;

    // The device is not owned. False (and every read goes to the device) when the ring
    // would not fit in memory.
    bool init(i_storage_device_object* device, uint32_t sector_size, uint32_t sectors_per_block,
              uint32_t blocks);
    // The slot of the next block (sectors_per_block sectors); null when uninitialised.
    char* incoming();
    // The incoming slot's first count sectors, device sectors first …, become the newest
    // held block. A block that does not follow the held ones starts the ring over.
    void commit(uint64_t first_sector, uint32_t count);
    // Forgets every held block.
    void clear() { held_ = 0; }
    // Lets the oldest held block go.
    void drop_oldest();
    uint32_t held_blocks() const { return held_; }
    uint64_t get_device_start_sector() const { return start_sector_; }
    // Frees the slots.
    signed char j8_close() override;

    signed char j8_open() override { return 1; }
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    int get_sector_size() override { return static_cast<int>(sector_size_); }
    long long get_total_sectors() override { return device_ ? device_->get_total_sectors() : 0; }
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return nullptr; }
    void set_user_data(i_basic_info_wapper*) override {}
    int get_type() override { return DEVICE_CACHED; }
    j8_result get_last_err() override { return 0; }

private:
    uint64_t held_sectors() const;

    i_storage_device_object* device_ = nullptr;
    std::vector<block_buffer> slots_;  // blocks + 1
    uint32_t sector_size_ = 512;
    uint32_t sectors_per_block_ = 0;
    uint32_t first_ = 0;       // slot of the oldest held block
    uint32_t held_ = 0;        // held blocks
    uint32_t last_count_ = 0;  // sectors of the newest held block
    uint64_t start_sector_ = 0;
};
