// The wrapped device of the read-ahead device is never read from two threads at once:
// image devices keep decoding state between reads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cached_storage_device.h"

namespace {

// Counts reads in flight; each read lingers a little so that overlaps show.
class overlap_detecting_device final : public i_storage_device_object {
public:
    signed char j8_open() override { return 1; }
    signed char j8_close() override { return 1; }
    signed char read_sector(void* buf, long long first, long long count) override {
        if (in_flight_.fetch_add(1) != 0)
            overlapped_ = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::memset(buf, static_cast<int>(first & 0xFF), static_cast<size_t>(count) * 512);
        in_flight_.fetch_sub(1);
        return 1;
    }
    int get_sector_size() override { return 512; }
    long long get_total_sectors() override { return 64 * 200; }
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return nullptr; }
    void set_user_data(i_basic_info_wapper*) override {}
    int get_type() override { return DEVICE_VOLUME; }
    j8_result get_last_err() override { return 0; }

    bool overlapped() const { return overlapped_; }

private:
    std::atomic<int> in_flight_{0};
    std::atomic<bool> overlapped_{false};
};

TEST(read_ahead_device, pass_through_reads_never_overlap_the_reader) {
    overlap_detecting_device device;
    storage_device_with_cache cached(&device);
    ASSERT_TRUE(cached.set_block_size(64));
    cached.init_cache();
    std::vector<char> sector(512);
    for (long long block = 0; block < 200; ++block) {
        ASSERT_TRUE(cached.set_current_block(block));
        // A searcher looking back at an earlier sector goes to the device while the
        // reader fills the next blocks.
        if (block > 0)
            EXPECT_TRUE(cached.read_sector(sector.data(), (block - 1) * 64, 1));
    }
    cached.finish_cache();
    EXPECT_FALSE(device.overlapped());
}

}  // namespace
