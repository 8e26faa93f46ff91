#pragma once
// The engine's own device objects: raw nodes (disks and volumes, or image files standing
// in for them) and windows on a parent device (partitions and virtual volumes).
//
// No device object holds a lock: one thread reads a device at a time.

#include <string>

#include "storage_device.h"

// A device node or image file opened read-only. Sector size and count come from
// BLKSSZGET and BLKGETSIZE64 on a block device and from the size of a regular file
// (512-byte sectors); an attached record overrides both.
class raw_node_device_object : public i_storage_device_object {
public:
    static constexpr size_t path_capacity = 128;

    ~raw_node_device_object() override;
    signed char j8_open() override;
    signed char j8_close() override;
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    int get_sector_size() override { return static_cast<int>(sector_size_); }
    long long get_total_sectors() override { return total_sectors_; }
    signed char io_ctrl(unsigned long long code, void* arg) override;
    i_basic_info_wapper* get_user_data() override { return user_data_; }
    void set_user_data(i_basic_info_wapper* record) override;
    j8_result get_last_err() override { return last_error_; }
    const char* get_path() const { return path_; }

protected:
    explicit raw_node_device_object(const char* path);
    // Sector size and count from the record of this device's kind; false without one.
    virtual bool record_geometry(int64_t& bytes_per_sector, int64_t& total_sectors) = 0;

    j8_result last_error_ = 0;
    int descriptor_ = -1;
    char path_[path_capacity] = {};
    uint32_t sector_size_ = 512;
    int64_t total_sectors_ = 0;
    i_basic_info_wapper* user_data_ = nullptr;
};

class disk_device_object final : public raw_node_device_object {
public:
    explicit disk_device_object(const char* path) : raw_node_device_object(path) {}
    int get_type() override { return DEVICE_DISK; }
    _tagDiskInfomation* get_disk_info();

protected:
    bool record_geometry(int64_t& bytes_per_sector, int64_t& total_sectors) override;
};

class volume_device_object final : public raw_node_device_object {
public:
    explicit volume_device_object(const char* path) : raw_node_device_object(path) {}
    int get_type() override { return DEVICE_VOLUME; }
    _tagVOLUME_INFORMATION* get_vol_info();

protected:
    bool record_geometry(int64_t& bytes_per_sector, int64_t& total_sectors) override;
};

// A window of consecutive sectors on a parent device, which it never opens, closes or
// frees. Reads past the window's end are cut and the rest of the buffer zero-filled.
class window_device_object : public i_partition_device_object {
public:
    window_device_object(i_storage_device_object* parent, long long start_sector,
                         long long total_sectors);
    ~window_device_object() override;
    signed char j8_open() override;
    signed char j8_close() override;
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    int get_sector_size() override { return static_cast<int>(sector_size_); }
    long long get_total_sectors() override { return total_sectors_; }
    signed char io_ctrl(unsigned long long code, void* arg) override;
    i_basic_info_wapper* get_user_data() override { return user_data_; }
    void set_user_data(i_basic_info_wapper* record) override;
    j8_result get_last_err() override { return last_error_; }
    long long get_start_sector() override { return start_sector_; }
    i_storage_device_object* get_parent() const { return parent_; }
    _tagDiskInfomation* get_parent_disk_info();

protected:
    virtual bool record_geometry(int64_t& bytes_per_sector, int64_t& total_sectors) = 0;

    j8_result last_error_ = 0;
    i_storage_device_object* parent_;
    uint32_t sector_size_ = 512;
    int64_t start_sector_;
    int64_t total_sectors_;
    i_basic_info_wapper* user_data_ = nullptr;
};

class partition_device_object final : public window_device_object {
public:
    using window_device_object::window_device_object;
    int get_type() override { return DEVICE_PARTITION; }
    _tagPARTITION_INFO* get_pt_info();

protected:
    bool record_geometry(int64_t& bytes_per_sector, int64_t& total_sectors) override;
};

class virtual_vol_device_for_partitions final : public window_device_object {
public:
    using window_device_object::window_device_object;
    int get_type() override { return DEVICE_VOLUME; }
    _tagVOLUME_INFORMATION* get_vol_info();

protected:
    bool record_geometry(int64_t& bytes_per_sector, int64_t& total_sectors) override;
};
