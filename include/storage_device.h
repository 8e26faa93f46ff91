#pragma once
// One sector-addressed, read-only device interface over disks, partitions, volumes,
// read-ahead wrappers and image files.

#include <cstdint>
#include <utility>
#include <vector>

#include "device_info.h"
#include "j8_result.h"

enum j8_device_type : int {
    DEVICE_DISK = 0,
    DEVICE_PARTITION = 1,
    DEVICE_VOLUME = 2,
    DEVICE_CACHED = 3,
};

// Kinds of the storage-device module (0x0E).
enum j8_storage_kind : unsigned {
    storage_kind_io = 1,           // open, seek, read or short read failed
    storage_kind_unsupported = 3,  // io_ctrl
};

// io_ctrl code: which sectors of a range the device knows it cannot serve, told without
// reading them (an image's sectors that its rescue map marks as never copied from the
// disk). arg is a storage_unread_query. 1 when the device could tell (unread may stay
// empty), 0 when it cannot.
constexpr unsigned long long storage_ctl_unread_sectors = 0x0E000001ull;
struct storage_unread_query {
    long long first_sector = 0;
    long long count = 0;
    std::vector<std::pair<long long, long long>> unread;  // (first sector, count), in order
    // Adds the sectors of sector_size bytes that hold any byte of [offset, offset + length),
    // joined to the last entry when they touch it.
    void add_bytes(unsigned long long offset, unsigned long long length, long long sector_size) {
        if (length == 0 || sector_size <= 0)
            return;
        const auto size = static_cast<unsigned long long>(sector_size);
        const auto first = static_cast<long long>(offset / size);
        const auto past = static_cast<long long>((offset + length - 1) / size + 1);
        if (!unread.empty() && unread.back().first + unread.back().second >= first) {
            long long end = unread.back().first + unread.back().second;
            if (past > end)
                unread.back().second += past - end;
        } else {
            unread.emplace_back(first, past - first);
        }
    }
};

class i_storage_device_object {
public:
    virtual ~i_storage_device_object() = default;
    virtual signed char j8_open() = 0;
    virtual signed char j8_close() = 0;
    // Reads count whole sectors from first_sector into buf.
    virtual signed char read_sector(void* buf, long long first_sector, long long count) = 0;
    virtual int get_sector_size() = 0;
    virtual long long get_total_sectors() = 0;
    virtual signed char io_ctrl(unsigned long long code, void* arg) = 0;
    virtual i_basic_info_wapper* get_user_data() = 0;
    // Attaches and takes ownership of a record; the old one is deleted.
    virtual void set_user_data(i_basic_info_wapper* record) = 0;
    virtual int get_type() = 0;
    virtual j8_result get_last_err() = 0;
};

// Devices that are a window on a parent add the window's first sector.
class i_partition_device_object : public i_storage_device_object {
public:
    virtual long long get_start_sector() = 0;
};

// The path is copied (refused, giving null, when it does not fit 127 characters); nothing
// is opened. The node is opened read-only by j8_open.
i_storage_device_object* create_disk_device_object(const char* path);
i_storage_device_object* create_vol_device_object(const char* path);
// A window of total_sectors sectors from start_sector on parent; the parent is not owned
// and must outlive the window.
i_storage_device_object* create_pt_device_object(i_storage_device_object* parent,
                                                 long long start_sector, long long total_sectors);
// The window described by a partition device's record (its parent_disk, start and count),
// presented as a volume. Null when the device has no usable partition record.
i_storage_device_object* create_virtual_vol_device_object(
    i_storage_device_object* partition_device);
