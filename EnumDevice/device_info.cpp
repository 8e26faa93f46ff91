/*
 * Keeps the information records of disks, volumes and partitions in owning wrappers that hang on a
 * device as its user data, and finds them again from the device. The create functions take over a
 * record; the lookup functions recover it through a dynamic_cast, so asking for the wrong kind of
 * record gives null instead of a misread one. Two further functions turn record values into names
 * for display.
 */
#include "device_info.h"

#include <memory>

#include "storage_device.h"

namespace {

// Each record owns the information it was made with (and one set later in its place).
class disk_info_wapper final : public i_disk_info_object {
public:
    // The record must come from new, since the wrapper deletes it.
    explicit disk_info_wapper(_tagDiskInfomation* info) : info_(info) {}
    _tagDiskInfomation* get_disk_info() override { return info_.get(); }
    void set_disk_info(_tagDiskInfomation* info) override {
        // Resetting to the pointer already held would delete the record and keep a dangling
        // pointer. A different record replaces the old one, and pointers obtained earlier become
        // invalid.
        if (info != info_.get())
            info_.reset(info);
    }

private:
    std::unique_ptr<_tagDiskInfomation> info_;
};

class volume_info_wapper final : public i_volume_info_wapper {
public:
    explicit volume_info_wapper(_tagVOLUME_INFORMATION* info) : info_(info) {}
    _tagVOLUME_INFORMATION* get_vol_info() override { return info_.get(); }
    void set_vol_info(_tagVOLUME_INFORMATION* info) override {
        if (info != info_.get())
            info_.reset(info);
    }

private:
    std::unique_ptr<_tagVOLUME_INFORMATION> info_;
};

class partition_info_wapper final : public i_partition_info_wapper {
public:
    explicit partition_info_wapper(_tagPARTITION_INFO* info) : info_(info) {}
    _tagPARTITION_INFO* get_pt_info() override { return info_.get(); }
    void set_pt_info(_tagPARTITION_INFO* info) override {
        if (info != info_.get())
            info_.reset(info);
    }

private:
    std::unique_ptr<_tagPARTITION_INFO> info_;
};

}  // namespace

const char* file_system_type_name(uint32_t fs_type) {
    // The position is the fs_type value, so 3 gives "NTFS" and the order must not change. Values
    // from 10 up use the FS_UNKNOWN entry.
    static const char* const names[] = {"FAT12",
                                        "FAT16",
                                        "FAT32",
                                        "NTFS",
                                        "Ext2",
                                        "Ext3",
                                        "RAW",
                                        "exFAT",
                                        "HFS+ (OS X Extended)",
                                        "Unknown Filesystem"};
    return fs_type < 10 ? names[fs_type] : names[FS_UNKNOWN];
}

std::string volume_shown_name(const _tagVOLUME_INFORMATION& volume) {
    auto trimmed = [](const char* text, size_t size) {
        // strnlen stops at the field's end, so a label that fills its field without a NUL is read
        // correctly.
        std::string value(text, strnlen(text, size));
        size_t first = value.find_first_not_of(' ');
        if (first == std::string::npos)
            return std::string();
        // For "  DATA " the first letter is at 2 and the last at 5, so 4 characters are kept.
        return value.substr(first, value.find_last_not_of(' ') - first + 1);
    };
    // "NO NAME" is what FAT formatters write for a volume without a label.
    std::string label = trimmed(volume.fs_label, sizeof volume.fs_label);
    if (!label.empty() && label != "NO NAME")
        return label;
    std::string table_name = trimmed(volume.pt_name, sizeof volume.pt_name);
    if (!table_name.empty())
        return table_name;
    // Excludes the -1 of a volume that fills a whole medium; that one is named after its file
    // system.
    if (volume.pt_number > 0)
        return "Partition " + std::to_string(volume.pt_number);
    return file_system_type_name(volume.fs_type);
}

i_disk_info_object* CreateDiskDeviceData(_tagDiskInfomation* info) {
    return new disk_info_wapper(info);
}
i_volume_info_wapper* create_volume_info_wapper(_tagVOLUME_INFORMATION* info) {
    return new volume_info_wapper(info);
}
i_partition_info_wapper* create_partition_info_wapper(_tagPARTITION_INFO* info) {
    return new partition_info_wapper(info);
}

// The pointer still belongs to the wrapper and must not be deleted. A null device gives null.
_tagDiskInfomation* device_disk_info(i_storage_device_object* device) {
    auto* holder = device ? dynamic_cast<i_disk_info_object*>(device->get_user_data()) : nullptr;
    return holder ? holder->get_disk_info() : nullptr;
}
_tagVOLUME_INFORMATION* device_volume_info(i_storage_device_object* device) {
    auto* holder = device ? dynamic_cast<i_volume_info_wapper*>(device->get_user_data()) : nullptr;
    return holder ? holder->get_vol_info() : nullptr;
}
_tagPARTITION_INFO* device_partition_info(i_storage_device_object* device) {
    auto* holder =
        device ? dynamic_cast<i_partition_info_wapper*>(device->get_user_data()) : nullptr;
    return holder ? holder->get_pt_info() : nullptr;
}
