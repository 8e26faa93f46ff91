// The wrapped device of the read-ahead device is never read from two threads at once:
// image devices keep decoding state between reads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "RecoveryController/cached_storage_device.h"
#include "tests/fixtures/test_devices.h"

namespace {

// Counts reads in flight on the device below; each read lingers a little so that overlaps
// show.
class overlap_detecting_device final : public vt::forwarding_device {
public:
    using vt::forwarding_device::forwarding_device;
    signed char read_sector(void* buf, long long first, long long count) override {
        if (in_flight_.fetch_add(1) != 0)
            overlapped_ = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        signed char ok = inner_.read_sector(buf, first, count);
        in_flight_.fetch_sub(1);
        return ok;
    }
    bool overlapped() const { return overlapped_; }

private:
    std::atomic<int> in_flight_{0};
    std::atomic<bool> overlapped_{false};
};

TEST(read_ahead_device, pass_through_reads_never_overlap_the_reader) {
    vt::pattern_device sectors(64 * 200, 512, false);
    overlap_detecting_device device(sectors);
    storage_device_with_cache cached(&device);
    ASSERT_TRUE(cached.set_block_size(64));
    cached.init_cache();
    std::vector<char> sector(512);
    for (long long block = 0; block < 200; ++block) {
        ASSERT_TRUE(cached.set_current_block(block));
        // A searcher looking back at an earlier sector goes to the device while the
        // reader fills the next blocks.
        if (block > 0) {
            EXPECT_TRUE(cached.read_sector(sector.data(), (block - 1) * 64, 1));
        }
    }
    cached.finish_cache();
    EXPECT_FALSE(device.overlapped());
}

}  // namespace
