#pragma once
// A read cache over an exFAT FAT (exFAT file system specification, section 4.1): the table
// is read in 1 MiB windows on demand, at most nine held at a time, so chain walks on large
// volumes stay cheap in memory. One thread uses an object at a time.

#include <cstdint>
#include <map>
#include <vector>

#include "include/storage_device.h"

class fat_table_wapper {
public:
    static constexpr uint32_t window_bytes = 1u << 20;
    static constexpr uint32_t entries_per_window = window_bytes / 4;
    static constexpr size_t max_windows = 9;
    static constexpr uint32_t no_cluster = 0xFFFFFFFFu;

    fat_table_wapper() = default;
    virtual ~fat_table_wapper() = default;
    fat_table_wapper(const fat_table_wapper&) = delete;
    fat_table_wapper& operator=(const fat_table_wapper&) = delete;

    // Sets up the cache over fat_length sectors from fat_start_sector of device (not owned;
    // it must outlive the cache) and reads the first window. Keeps nothing (false) when the
    // device is missing, the FAT does not lie inside it or the first window cannot be read.
    bool create_fat_table(i_storage_device_object* device, long long fat_start_sector,
                          uint32_t fat_length, uint32_t cluster_count);
    // At least one window is loaded.
    bool is_valid() const { return !windows_.empty(); }
    // The FAT entry of cluster; all ones when it lies outside the FAT or cannot be read.
    uint32_t get_next_cluster(uint32_t cluster);
    void clean_fat_buffer();

    size_t loaded_window_count() const { return windows_.size(); }
    bool is_window_loaded(long long window_start_sector) const {
        return windows_.count(window_start_sector) != 0;
    }

private:
    bool read_window(long long window_start_sector, std::vector<uint8_t>& buffer);

    i_storage_device_object* device_ = nullptr;
    long long fat_start_sector_ = 0;
    uint32_t fat_length_ = 0;
    uint32_t sectors_per_window_ = 0;
    uint32_t sector_size_ = 0;
    uint32_t cluster_count_ = 0;
    std::map<long long, std::vector<uint8_t>> windows_;  // by first sector
};
