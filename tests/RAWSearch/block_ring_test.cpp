// The signature search's ring of recent blocks: what it holds reads from memory with the
// device's bytes, across its slots and after it wraps; anything else goes to the device.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "RAWSearch/raw_block_ring.h"
#include "fixtures/test_devices.h"

namespace {

using vt::memory_device;

constexpr uint32_t spb = 4;  // sectors per block
constexpr uint32_t held = 3;  // blocks the ring holds

std::vector<uint8_t> numbered_sectors(size_t sectors) {
    std::vector<uint8_t> bytes(sectors * 512);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
    return bytes;
}

// Feeds blocks first_block … end_block - 1 through the incoming slot as the searcher
// does (commit, then let the oldest go beyond `held`).
void feed(raw_block_ring& ring, memory_device& device, long long first_block, long long end_block) {
    for (long long b = first_block; b < end_block; ++b) {
        const long long first = b * spb;
        const long long count = std::min<long long>(spb, device.get_total_sectors() - first);
        ASSERT_EQ(device.read_sector(ring.incoming(), first, count), 1);
        ring.commit(static_cast<uint64_t>(first), static_cast<uint32_t>(count));
        if (ring.held_blocks() > held)
            ring.drop_oldest();
    }
}

TEST(RawBlockRing, HeldSectorsReadFromMemoryAndTheRestFromTheDevice) {
    // 9 blocks and a last one of 2 sectors.
    memory_device device(numbered_sectors(9 * spb + 2));
    raw_block_ring ring;
    ASSERT_TRUE(ring.init(&device, 512, spb, held));
    struct step {
        long long end_block;  // blocks fed so far
        long long first, count;
        bool from_memory;
    };
    const step steps[] = {
        {1, 0, 4, true},     // the first block
        {1, 3, 2, false},    // past the held sectors
        {3, 2, 9, true},     // across three slots
        {5, 8, 12, true},    // after the ring wrapped: blocks 2 … 4
        {5, 7, 2, false},    // begins before the oldest held sector
        {5, 19, 1, true},    // the last held sector
        {10, 28, 10, true},  // the short last block included
        {10, 37, 2, false},  // past the device's end
    };
    long long fed = 0;
    for (const step& s : steps) {
        feed(ring, device, fed, s.end_block);
        fed = s.end_block;
        SCOPED_TRACE("after " + std::to_string(fed) + " blocks, sectors " +
                     std::to_string(s.first) + " +" + std::to_string(s.count));
        device.clear_reads();
        std::vector<uint8_t> got(static_cast<size_t>(s.count) * 512, 0xEE);
        const signed char ok = ring.read_sector(got.data(), s.first, s.count);
        const bool device_read = !device.reads().empty();
        EXPECT_EQ(device_read, !s.from_memory);
        if (s.first + s.count > device.get_total_sectors()) {
            EXPECT_EQ(ok, 0);
            continue;
        }
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(0, std::memcmp(got.data(), device.bytes().data() + s.first * 512, got.size()));
    }
}

TEST(RawBlockRing, ABlockThatDoesNotFollowStartsTheRingOver) {
    memory_device device(numbered_sectors(12 * spb));
    raw_block_ring ring;
    ASSERT_TRUE(ring.init(&device, 512, spb, held));
    feed(ring, device, 0, 2);
    // An unreadable block 2 clears the ring; block 3 starts it again.
    ring.clear();
    feed(ring, device, 3, 5);
    EXPECT_EQ(ring.held_blocks(), 2u);
    EXPECT_EQ(ring.get_device_start_sector(), 3u * spb);
    device.clear_reads();
    std::vector<uint8_t> got(512);
    ASSERT_EQ(ring.read_sector(got.data(), 1, 1), 1);  // block 0 is gone
    EXPECT_FALSE(device.reads().empty());
    // A jump without a clear starts over as well.
    feed(ring, device, 8, 9);
    EXPECT_EQ(ring.held_blocks(), 1u);
    EXPECT_EQ(ring.get_device_start_sector(), 8u * spb);
    device.clear_reads();
    ASSERT_EQ(ring.read_sector(got.data(), 8 * spb + 3, 1), 1);
    EXPECT_TRUE(device.reads().empty());
    EXPECT_EQ(0, std::memcmp(got.data(), device.bytes().data() + (8 * spb + 3) * 512, 512));
}

}  // namespace
