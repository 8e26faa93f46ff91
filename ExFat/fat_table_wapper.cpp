#include "ExFat/fat_table_wapper.h"

#include <algorithm>

#include "Utility/byte_cursor.h"

bool fat_table_wapper::create_fat_table(i_storage_device_object* device, long long fat_start_sector,
                                        uint32_t fat_length, uint32_t cluster_count) {
    clean_fat_buffer();
    device_ = nullptr;
    if (!device || fat_start_sector < 0 || fat_length == 0)
        return false;
    long long total = device->get_total_sectors();
    if (fat_start_sector >= total || total - fat_start_sector <= fat_length)
        return false;
    int sector_size = device->get_sector_size();
    // Windows are whole sectors: the sector size must be a power of two that divides 1 MiB.
    if (sector_size < 512 || static_cast<uint32_t>(sector_size) > window_bytes ||
        (sector_size & (sector_size - 1)) != 0)
        return false;

    device_ = device;
    fat_start_sector_ = fat_start_sector;
    fat_length_ = fat_length;
    sector_size_ = static_cast<uint32_t>(sector_size);
    sectors_per_window_ = window_bytes / sector_size_;
    cluster_count_ = cluster_count;

    std::vector<uint8_t> first;
    if (!read_window(fat_start_sector_, first)) {
        device_ = nullptr;
        return false;
    }
    windows_.emplace(fat_start_sector_, std::move(first));
    return true;
}

void fat_table_wapper::clean_fat_buffer() {
    windows_.clear();
}

bool fat_table_wapper::read_window(long long window_start_sector, std::vector<uint8_t>& buffer) {
    // The last window of the FAT may be short; entries past the FAT's end are refused
    // before the lookup, and the cursor refuses any offset past the buffer.
    long long offset = window_start_sector - fat_start_sector_;
    long long count = std::min<long long>(sectors_per_window_, fat_length_ - offset);
    if (count <= 0)
        return false;
    buffer.assign(static_cast<size_t>(count) * sector_size_, 0);
    return device_->read_sector(buffer.data(), window_start_sector, count) == 1;
}

uint32_t fat_table_wapper::get_next_cluster(uint32_t cluster) {
    if (windows_.empty() || !device_)
        return no_cluster;
    // The FAT holds entries 0 .. ClusterCount + 1.
    if (cluster_count_ != 0 && cluster > uint64_t{cluster_count_} + 1)
        return no_cluster;
    uint64_t fat_sector = uint64_t{cluster} * 4 / sector_size_;
    if (fat_sector >= fat_length_)
        return no_cluster;
    long long window_start =
        fat_start_sector_ +
        static_cast<long long>(fat_sector / sectors_per_window_ * sectors_per_window_);
    auto found = windows_.find(window_start);
    if (found == windows_.end()) {
        std::vector<uint8_t> buffer;
        if (windows_.size() >= max_windows) {
            // Drop the lowest window and reuse its buffer.
            buffer = std::move(windows_.begin()->second);
            windows_.erase(windows_.begin());
        }
        if (!read_window(window_start, buffer))
            return no_cluster;
        found = windows_.emplace(window_start, std::move(buffer)).first;
    }
    byte_cursor cursor(found->second.data(), found->second.size());
    cursor.seek(size_t{cluster % entries_per_window} * 4);
    uint32_t entry = cursor.u32le();
    return cursor.ok() ? entry : no_cluster;
}
