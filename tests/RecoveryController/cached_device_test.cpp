// The read-ahead device and the block ring, over a device whose sectors name themselves.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "RecoveryController/cached_storage_device.h"
#include "tests/fixtures/engine_fakes.h"

namespace {

using vt::pattern_device;
using read_log = std::vector<std::pair<long long, long long>>;

constexpr int k_sector = 512;
constexpr uint32_t k_block = 8;

// Waits (bounded) until the device has seen at least n reads.
bool wait_for_reads(pattern_device& device, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (device.reads().size() < n)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    return true;
}

void expect_sectors(const std::vector<char>& buf, long long first, long long count) {
    for (long long i = 0; i < count; ++i)
        EXPECT_EQ(pattern_device::sector_of(buf.data(), k_sector, i),
                  static_cast<uint64_t>(first + i))
            << "slot " << i;
}

TEST(ReadAheadDevice, TenAndAHalfBlocks) {
    pattern_device device(10 * k_block + k_block / 2, k_sector);
    storage_device_with_cache cache(&device);
    ASSERT_TRUE(cache.set_block_size(k_block));
    cache.init_cache();
    // The ten prefetched blocks are read before init_cache returns.
    read_log prefetched = device.reads();
    ASSERT_GE(prefetched.size(), 10u);
    for (long long b = 0; b < 10; ++b) EXPECT_EQ(prefetched[b], std::make_pair(b * k_block, 8LL));

    // The reader fetches the half block once there is room, and stops.
    ASSERT_TRUE(cache.set_current_block(0));
    ASSERT_TRUE(wait_for_reads(device, 11));
    EXPECT_EQ(device.reads()[10], std::make_pair(80LL, 4LL));

    std::vector<char> buf(k_block * k_sector);
    for (long long b = 1; b <= 10; ++b) {
        ASSERT_TRUE(cache.set_current_block(b)) << b;
        const long long count = b == 10 ? 4 : k_block;
        device.clear_reads();
        ASSERT_TRUE(cache.read_sector(buf.data(), b * k_block, count));
        EXPECT_TRUE(device.reads().empty()) << "block " << b << " was not served from memory";
        expect_sectors(buf, b * k_block, count);
    }
    EXPECT_FALSE(cache.set_current_block(11));
    EXPECT_FALSE(cache.is_block_valid(11));
    EXPECT_TRUE(cache.is_block_valid(10));
    cache.finish_cache();
    EXPECT_EQ(device.reads().size(), 0u) << "nothing is read past the end";
}

TEST(ReadAheadDevice, ReadsAroundTheCurrentBlock) {
    pattern_device device(40 * k_block, k_sector);
    storage_device_with_cache cache(&device);
    cache.set_block_size(k_block);
    cache.init_cache();
    for (long long b = 0; b <= 3; ++b) ASSERT_TRUE(cache.set_current_block(b));
    const long long s = 3 * k_block;
    // Let the reader refill the queue, so that the log below holds only our reads.
    ASSERT_TRUE(wait_for_reads(device, 14));
    device.clear_reads();

    struct read_case {
        long long first;
        long long count;
        read_log device_reads;
    } cases[] = {
        // Before the block: the part before it and the rest, both from the device.
        {s - 2, 5, {{s - 2, 2}, {s, 3}}},
        // Across its end: one sector copied, two read.
        {s + k_block - 1, 3, {{s + k_block, 2}}},
        // Wholly inside: memory only.
        {s + 1, 6, {}},
        // Wholly before or after: the device.
        {s - 4, 3, {{s - 4, 3}}},
        {s + k_block, 2, {{s + k_block, 2}}},
    };
    for (const read_case& c : cases) {
        std::vector<char> buf(c.count * k_sector);
        device.clear_reads();
        EXPECT_TRUE(cache.read_sector(buf.data(), c.first, c.count)) << c.first;
        EXPECT_EQ(device.reads(), c.device_reads) << "read at " << c.first;
        expect_sectors(buf, c.first, c.count);
    }
}

TEST(ReadAheadDevice, FinishWhileTheReaderWaitsLeavesNoThread) {
    pattern_device device(100 * k_block, k_sector);
    storage_device_with_cache cache(&device);
    cache.set_block_size(k_block);
    cache.init_cache();
    // The queue is full: the reader waits for room.
    ASSERT_TRUE(cache.is_reader_running());
    auto finished = std::async(std::launch::async, [&] { cache.finish_cache(); });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "finish_cache did not return";
    EXPECT_FALSE(cache.is_reader_running());
    EXPECT_TRUE(cache.is_cache_buffer_needed());
    cache.finish_cache();
    EXPECT_FALSE(cache.is_reader_running());
}

// A consumer that waits for a block while the reader is finished is released.
TEST(ReadAheadDevice, ConsumerWaitingForABlockIsReleasedByFinish) {
    pattern_device device(30 * k_block, k_sector);
    storage_device_with_cache cache(&device);
    cache.set_block_size(k_block);
    cache.init_cache();
    for (long long b = 0; b < 30; ++b) ASSERT_TRUE(cache.set_current_block(b));
    cache.finish_cache();
    EXPECT_FALSE(cache.is_reader_running());
    // Every sector was read once, in order.
    read_log reads = device.reads();
    ASSERT_EQ(reads.size(), 30u);
    for (long long b = 0; b < 30; ++b) EXPECT_EQ(reads[b].first, b * k_block);
}

TEST(ReadAheadDevice, DeviceShorterThanTheReadAheadDepth) {
    pattern_device device(3 * k_block + 1, k_sector);
    storage_device_with_cache cache(&device);
    cache.set_block_size(k_block);
    cache.init_cache();
    EXPECT_FALSE(cache.is_reader_running());
    EXPECT_EQ(device.reads(), (read_log{{0, 8}, {8, 8}, {16, 8}, {24, 1}}));
    std::vector<char> buf(k_sector);
    for (long long b = 0; b <= 3; ++b) ASSERT_TRUE(cache.set_current_block(b));
    device.clear_reads();
    ASSERT_TRUE(cache.read_sector(buf.data(), 24, 1));
    EXPECT_TRUE(device.reads().empty());
    expect_sectors(buf, 24, 1);
    EXPECT_FALSE(cache.set_current_block(4));
}

class BlockRing : public ::testing::Test {
protected:
    static constexpr uint32_t block = 4;
    static constexpr uint32_t blocks = 20;
    void fill(uint64_t block_count) {
        ring.init_catched_device(&device, 0, k_sector, block, blocks);
        std::vector<char> data(block * k_sector);
        for (uint64_t b = 0; b < block_count; ++b) {
            device.read_sector(data.data(), static_cast<long long>(b * block), block);
            ring.add_block_to_catche(data.data());
        }
        device.clear_reads();
    }
    pattern_device device{1000, k_sector};
    catched_storage_device ring;
};

TEST_F(BlockRing, ReadAcrossTheWrapPoint) {
    fill(25);
    ASSERT_TRUE(ring.is_full());
    ASSERT_EQ(ring.get_device_start_sector(), 5u * block);
    // The ring's last block slot holds sectors 76…79 and slot 0 holds 80…83.
    std::vector<char> buf(2 * block * k_sector);
    ASSERT_TRUE(ring.read_sector(buf.data(), 76, 2 * block));
    EXPECT_TRUE(device.reads().empty());
    expect_sectors(buf, 76, 2 * block);
    // The newest and the oldest sectors.
    ASSERT_TRUE(ring.read_sector(buf.data(), 20, 1));
    expect_sectors(buf, 20, 1);
    ASSERT_TRUE(ring.read_sector(buf.data(), 99, 1));
    expect_sectors(buf, 99, 1);
    EXPECT_TRUE(device.reads().empty());
}

TEST_F(BlockRing, ReadsOutsideTheHeldSectorsGoToTheDevice) {
    fill(25);
    std::vector<char> buf(4 * k_sector);
    ASSERT_TRUE(ring.read_sector(buf.data(), 19, 1));
    expect_sectors(buf, 19, 1);
    ASSERT_TRUE(ring.read_sector(buf.data(), 98, 4));
    expect_sectors(buf, 98, 4);
    EXPECT_EQ(device.reads(), (read_log{{19, 1}, {98, 4}}));
}

TEST_F(BlockRing, NotFullServesWhatItHolds) {
    fill(3);
    EXPECT_FALSE(ring.is_full());
    std::vector<char> buf(12 * k_sector);
    ASSERT_TRUE(ring.read_sector(buf.data(), 0, 12));
    expect_sectors(buf, 0, 12);
    EXPECT_TRUE(device.reads().empty());
    ring.j8_close();
    EXPECT_FALSE(ring.read_sector(buf.data(), 0, 1));
}

}  // namespace
