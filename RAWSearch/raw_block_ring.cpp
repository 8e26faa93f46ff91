/*
 * Keeps consecutive device blocks in a ring of slots and answers sector reads from them, or from
 * the device when the range is not wholly held. A block enters in two steps: the caller fills the
 * slot given by incoming, then commit makes it the newest. Held blocks are contiguous and only the
 * newest may be short, which lets read_sector find a sector's slot by division.
 */
#include "RAWSearch/raw_block_ring.h"

#include <algorithm>
#include <cstring>

bool raw_block_ring::init(i_storage_device_object* device, uint32_t sector_size,
                          uint32_t sectors_per_block, uint32_t blocks) {
    device_ = device;
    sector_size_ = sector_size ? sector_size : 512;
    sectors_per_block_ = sectors_per_block;
    first_ = held_ = last_count_ = 0;
    start_sector_ = 0;
    const uint64_t bytes = uint64_t{sectors_per_block} * sector_size_;
    const uint64_t total = bytes * (uint64_t{blocks} + 1);
    if (bytes == 0 || blocks == 0 || total > (uint64_t{1} << 40) || bytes > SIZE_MAX) {
        slots_.clear();
        return false;
    }
    // A new scan on the same block size keeps the slots it has.
    if (slots_.size() != blocks + size_t{1} || slots_.front().get_deleter().bytes < bytes) {
        slots_.clear();
        for (uint32_t i = 0; i <= blocks; ++i) slots_.push_back(make_block_buffer(static_cast<size_t>(bytes)));
    }
    return true;
}

// Once every slot is held this is the oldest block's slot, so drop_oldest has to come before the
// filling if held sectors are read meanwhile.
char* raw_block_ring::incoming() {
    if (slots_.empty())
        return nullptr;
    return slots_[(first_ + held_) % slots_.size()].get();
}

uint64_t raw_block_ring::held_sectors() const {
    return held_ == 0 ? 0 : uint64_t{held_ - 1} * sectors_per_block_ + last_count_;
}

void raw_block_ring::commit(uint64_t first_sector, uint32_t count) {
    if (slots_.empty() || count == 0)
        return;
    count = std::min(count, sectors_per_block_);
    const bool follows = held_ > 0 && last_count_ == sectors_per_block_ &&
                         first_sector == start_sector_ + held_sectors();
    if (!follows) {
        // The slot just filled becomes the oldest, so first_ has to move before held_ is zeroed.
        first_ = static_cast<uint32_t>((first_ + held_) % slots_.size());
        held_ = 0;
        start_sector_ = first_sector;
    }
    if (held_ == slots_.size())
        drop_oldest();
    ++held_;
    last_count_ = count;
}

// first_ + held_ keeps its value modulo the slot count, so a slot already taken from incoming is
// still the one commit adds.
void raw_block_ring::drop_oldest() {
    if (held_ == 0)
        return;
    first_ = static_cast<uint32_t>((first_ + 1) % slots_.size());
    --held_;
    if (held_ == 0)
        last_count_ = 0;
    else
        start_sector_ += sectors_per_block_;
}

// device_ stays set, so later reads go to the device.
signed char raw_block_ring::j8_close() {
    slots_.clear();
    slots_.shrink_to_fit();
    first_ = held_ = last_count_ = 0;
    return 1;
}

signed char raw_block_ring::read_sector(void* buf, long long first, long long count) {
    if (!buf || count <= 0 || first < 0)
        return device_ ? device_->read_sector(buf, first, count) : 0;
    const uint64_t begin = static_cast<uint64_t>(first);
    const uint64_t n = static_cast<uint64_t>(count);
    const uint64_t held = held_sectors();
    // Held sectors are [start, start + held); the test is written not to overflow.
    const bool inside = begin >= start_sector_ && begin - start_sector_ <= held &&
                        n <= held - (begin - start_sector_);
    if (!inside)
        return device_ ? device_->read_sector(buf, first, count) : 0;
    char* out = static_cast<char*>(buf);
    uint64_t at = begin - start_sector_;
    uint64_t left = n;
    // With start_sector_ 1000 and 256-sector blocks, 300 sectors from 1200 take 56 from block 0 at
    // offset 200, then 244 from block 1.
    while (left > 0) {
        const uint64_t block = at / sectors_per_block_;
        const uint64_t offset = at % sectors_per_block_;
        const uint64_t piece = std::min<uint64_t>(left, sectors_per_block_ - offset);
        const char* slot = slots_[(first_ + block) % slots_.size()].get();
        std::memcpy(out, slot + offset * sector_size_, piece * sector_size_);
        out += piece * sector_size_;
        at += piece;
        left -= piece;
    }
    return 1;
}
