#pragma once
// The engine's own device objects: raw nodes (disks and volumes, or image files standing
// in for them) and windows on a parent device (partitions and virtual volumes).
//
// No device object holds a lock: one thread reads a device at a time, except through
// raw_node_device_object::read_concurrently.

#include <atomic>
#include <memory>
#include <string>

#include "include/storage_device.h"

// What every device object of this module keeps: the last error, the owned record and
// the geometry that an attached record overrides.
template <class Interface>
class device_object_base : public Interface {
public:
    int get_sector_size() override { return static_cast<int>(sector_size_); }
    long long get_total_sectors() override { return total_sectors_; }
    signed char io_ctrl(unsigned long long, void*) override {
        last_error_ = make_result(j8_module_storage, __LINE__, storage_kind_unsupported);
        return 0;
    }
    i_basic_info_wapper* get_user_data() override { return user_data_.get(); }
    // Takes ownership; the old record is deleted. Sector size and count come from the
    // record of this device's kind; without one they stay and the last error says so.
    void set_user_data(i_basic_info_wapper* record) override {
        last_error_ = 0;
        if (user_data_.get() != record)
            user_data_.reset(record);
        int64_t bytes_per_sector = 0, total = 0;
        if (!record_geometry(bytes_per_sector, total)) {
            last_error_ = make_result(j8_module_storage, __LINE__, j8_kind_missing_object);
            return;
        }
        sector_size_ = static_cast<uint32_t>(bytes_per_sector);
        total_sectors_ = total;
    }
    j8_result get_last_err() override { return last_error_; }

protected:
    virtual bool record_geometry(int64_t& bytes_per_sector, int64_t& total_sectors) = 0;
    // A record a getter hands out; a missing one is noted as kind 7.
    template <class Record>
    Record* noted(Record* record) {
        if (!record)
            last_error_ = make_result(j8_module_storage, __LINE__, j8_kind_missing_object);
        return record;
    }
    template <class Record>
    static bool geometry_of(Record* record, int64_t& bytes_per_sector, int64_t& total_sectors) {
        if (!record)
            return false;
        bytes_per_sector = record->bytes_per_sector;
        total_sectors = record->total_sectors;
        return true;
    }

    j8_result last_error_ = 0;
    uint32_t sector_size_ = 512;
    int64_t total_sectors_ = 0;
    std::unique_ptr<i_basic_info_wapper> user_data_;
};

// A device node or image file opened read-only. Sector size and count come from
// BLKSSZGET and BLKGETSIZE64 on a block device and from the size of a regular file
// (512-byte sectors); an attached record overrides both.
class raw_node_device_object : public device_object_base<i_storage_device_object> {
public:
    static constexpr size_t path_capacity = 128;

    ~raw_node_device_object() override;
    signed char j8_open() override;
    signed char j8_close() override;
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    const char* get_path() const { return path_; }

    // Whether sectors first … first + count - 1 of an image file all lie in a hole of a
    // sparse file (they read as zeros); false for block devices and when unknown.
    bool is_hole(long long first, long long count);
    // Whether whole-block reads bypass the page cache (O_DIRECT on a block device).
    bool reads_direct() const { return direct_descriptor_ >= 0 && direct_.load(); }
    // Reads count sectors from first into buf, safe to call from several threads at once
    // and beside read_sector: nothing is recorded (no last error, no read failure noted).
    // False when the read did not complete; read_sector then tells why.
    bool read_concurrently(void* buf, long long first, long long count);
    static constexpr uintptr_t direct_alignment = 4096;
    static constexpr long long direct_min_bytes = 65536;

protected:
    explicit raw_node_device_object(const char* path);
    void open_direct();
    // A direct read was refused: every read goes through the page cache from now on.
    void drop_direct(int error);

    int descriptor_ = -1;
    // The same node opened with O_DIRECT, or -1; open until j8_close, as reads on other
    // threads may use it, even after direct reads were refused (direct_ false).
    int direct_descriptor_ = -1;
    std::atomic<bool> direct_{false};
    bool regular_file_ = false;
    char path_[path_capacity] = {};
};

class disk_device_object final : public raw_node_device_object {
public:
    explicit disk_device_object(const char* path) : raw_node_device_object(path) {}
    int get_type() override { return DEVICE_DISK; }
    _tagDiskInfomation* get_disk_info() { return noted(device_disk_info(this)); }

protected:
    bool record_geometry(int64_t& bytes, int64_t& total) override {
        return geometry_of(get_disk_info(), bytes, total);
    }
};

class volume_device_object final : public raw_node_device_object {
public:
    explicit volume_device_object(const char* path) : raw_node_device_object(path) {}
    int get_type() override { return DEVICE_VOLUME; }
    _tagVOLUME_INFORMATION* get_vol_info() { return noted(device_volume_info(this)); }

protected:
    bool record_geometry(int64_t& bytes, int64_t& total) override {
        return geometry_of(get_vol_info(), bytes, total);
    }
};

// A window of consecutive sectors on a parent device, which it never opens, closes or
// frees. Reads past the window's end are cut and the rest of the buffer zero-filled.
class window_device_object : public device_object_base<i_partition_device_object> {
public:
    window_device_object(i_storage_device_object* parent, long long start_sector,
                         long long total_sectors);
    signed char j8_open() override;
    signed char j8_close() override;
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    long long get_start_sector() override { return start_sector_; }
    i_storage_device_object* get_parent() const { return parent_; }
    _tagDiskInfomation* get_parent_disk_info() { return noted(device_disk_info(parent_)); }

protected:
    i_storage_device_object* parent_;
    int64_t start_sector_;
};

class partition_device_object final : public window_device_object {
public:
    using window_device_object::window_device_object;
    int get_type() override { return DEVICE_PARTITION; }
    _tagPARTITION_INFO* get_pt_info() { return noted(device_partition_info(this)); }

protected:
    bool record_geometry(int64_t& bytes, int64_t& total) override {
        return geometry_of(get_pt_info(), bytes, total);
    }
};

class virtual_vol_device_for_partitions final : public window_device_object {
public:
    using window_device_object::window_device_object;
    int get_type() override { return DEVICE_VOLUME; }
    _tagVOLUME_INFORMATION* get_vol_info() { return noted(device_volume_info(this)); }

protected:
    bool record_geometry(int64_t& bytes, int64_t& total) override {
        return geometry_of(get_vol_info(), bytes, total);
    }
};
