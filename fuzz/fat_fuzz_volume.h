/*
 * Serves sector reads straight from a byte buffer and carries a volume record describing it. The
 * buffer is borrowed, so it must outlive the object, while the record is owned and freed on
 * replacement or destruction. The sector size must not be zero, since it divides the buffer size
 * to give the sector count.
 */
#pragma once
// A read-only volume over the fuzzer's input, for the FAT fuzz targets.

#include <cstring>

#include "storage_device.h"

class fat_fuzz_volume final : public i_storage_device_object {
public:
    fat_fuzz_volume(const uint8_t* data, size_t size, uint32_t sector_size,
                    uint32_t fs_type = FS_UNKNOWN)
        : data_(data), size_(size), sector_size_(sector_size) {
        auto* info = new _tagVOLUME_INFORMATION;
        info->fs_type = fs_type;
        info->bytes_per_sector = sector_size;
        // Relies on size_ and sector_size_ being set already by the initialiser list.
        info->total_sectors = get_total_sectors();
        record_ = create_volume_info_wapper(info);
    }
    ~fat_fuzz_volume() override { delete record_; }
    fat_fuzz_volume(const fat_fuzz_volume&) = delete;
    fat_fuzz_volume& operator=(const fat_fuzz_volume&) = delete;
    signed char j8_open() override { return 1; }
    signed char j8_close() override { return 1; }
    signed char read_sector(void* buf, long long first, long long count) override {
        long long total = get_total_sectors();
        // Testing first > total beforehand keeps the subtraction from going negative, and first +
        // count is never formed, so it cannot overflow.
        if (!buf || first < 0 || count < 0 || first > total || total - first < count)
            return 0;
        std::memcpy(buf, data_ + first * sector_size_, static_cast<size_t>(count) * sector_size_);
        return 1;
    }
    int get_sector_size() override { return static_cast<int>(sector_size_); }
    // A partial sector at the end is not counted: 1300 bytes at 512 give 2.
    long long get_total_sectors() override { return static_cast<long long>(size_ / sector_size_); }
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return record_; }
    void set_user_data(i_basic_info_wapper* record) override {
        // Setting the same record again must not free it.
        if (record != record_)
            delete record_;
        record_ = record;
    }
    int get_type() override { return DEVICE_VOLUME; }
    j8_result get_last_err() override { return 0; }

private:
    const uint8_t* data_;
    size_t size_;
    uint32_t sector_size_;
    i_basic_info_wapper* record_ = nullptr;
};
