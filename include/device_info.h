#pragma once
// Description records of disks, partition-table entries and volumes, and the holders that
// attach them to device objects as their user data. A holder owns its record; a device
// owns its holder.

#include <cstdint>
#include <cstring>
#include <string>

class i_storage_device_object;

// A GPT-style GUID kept as the 16 bytes GPT stores on disk, so that it compares byte for
// byte with GPT type GUIDs.
struct _GUID {
    uint8_t bytes[16] = {};
    bool operator==(const _GUID& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
    bool is_zero() const {
        for (uint8_t b : bytes)
            if (b)
                return false;
        return true;
    }
};

enum enumFILE_SYSTEM_TYPE : uint32_t {
    FS_FAT12 = 0,
    FS_FAT16 = 1,
    FS_FAT32 = 2,
    FS_NTFS = 3,
    FS_EXT2 = 4,
    FS_EXT3 = 5,
    FS_RAW = 6,
    FS_EXFAT = 7,
    FS_HFSPLUS = 8,
    FS_UNKNOWN = 9,
};
// "FAT12" … "Unknown Filesystem"; out-of-range values read as unknown.
const char* file_system_type_name(uint32_t fs_type);

struct _tagVOLUME_INFORMATION;
// The one name a volume is shown and recovered under, whatever the source it was reached
// through (device node, partition of a disk image, volume image): its file system's label,
// else the partition table's name for it, else "Partition N", else the file system's kind.
std::string volume_shown_name(const _tagVOLUME_INFORMATION& volume);

enum enumDiskPartitionScheme : uint32_t {
    PT_SCHEME_NONE = 0,
    PT_SCHEME_MBR = 1,
    PT_SCHEME_GPT = 2,
    PT_SCHEME_APM = 3,
};

enum enumBusType : uint32_t {
    BUS_UNKNOWN = 0,
    BUS_ATA = 1,
    BUS_SATA = 2,
    BUS_SCSI = 3,
    BUS_USB = 4,
    BUS_VIRTUAL = 5,
};

struct _tagDiskInfomation {
    uint32_t info_kind = 0;
    uint32_t bus_type = 0;
    uint32_t pt_scheme = 0;
    uint8_t writable = 0;
    char media_name[128] = {};
    char bsd_name[128] = {};
    int64_t bytes_per_sector = 0;
    int64_t total_sectors = 0;
    int64_t cylinders = 0;
    int64_t tracks_per_cylinder = 0;
    int64_t sectors_per_track = 0;
    int32_t device_id = 0;
};

struct _tagVOLUME_INFORMATION {
    uint32_t info_kind = 0;
    uint32_t fs_type = FS_UNKNOWN;
    char fs_label[100] = {};
    char vol_name[1024] = {};
    char bsd_name[128] = {};
    int64_t bytes_per_sector = 0;
    int64_t total_sectors = 0;
    int32_t device_id = 0;
    i_storage_device_object* parent_disk = nullptr;  // not owned
    int32_t pt_number = -1;
    _GUID type_guid;
    _GUID pt_guid;
    char apm_type[32] = {};
    int64_t start_sector = 0;
    uint8_t mounted = 0;
    uint8_t is_root = 0;
    uint8_t is_filevault = 0;
    // The name the partition table gives the partition (GPT PartitionName, APM pmPartName,
    // a disk image's partition name), UTF-8; empty when it has none.
    char pt_name[128] = {};
};

struct _tagPARTITION_INFO {
    uint32_t info_kind = 0;
    uint32_t fs_type = FS_UNKNOWN;
    char fs_label[100] = {};
    int64_t bytes_per_sector = 0;
    int64_t total_sectors = 0;
    int32_t device_id = 0;
    i_storage_device_object* parent_disk = nullptr;  // not owned
    int32_t pt_index = -1;
    _GUID type_guid;
    _GUID pt_guid;
    char apm_type[32] = {};
    int64_t start_sector = 0;
    char pt_name[128] = {};  // as in _tagVOLUME_INFORMATION
};

// Copies a text into a fixed record field, always NUL-terminated, cut to fit.
template <size_t N>
void copy_record_text(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    if (text)
        std::strncpy(field, text, N - 1);
}

class i_basic_info_wapper {
public:
    virtual ~i_basic_info_wapper() = default;
};

class i_disk_info_object : public i_basic_info_wapper {
public:
    virtual _tagDiskInfomation* get_disk_info() = 0;
    virtual void set_disk_info(_tagDiskInfomation* info) = 0;
};

class i_volume_info_wapper : public i_basic_info_wapper {
public:
    virtual _tagVOLUME_INFORMATION* get_vol_info() = 0;
    virtual void set_vol_info(_tagVOLUME_INFORMATION* info) = 0;
};

class i_partition_info_wapper : public i_basic_info_wapper {
public:
    virtual _tagPARTITION_INFO* get_pt_info() = 0;
    virtual void set_pt_info(_tagPARTITION_INFO* info) = 0;
};

// Each holder takes ownership of the record given to its factory. set_… replaces the
// pointer without freeing the old record; the destructor frees the record held then.
i_disk_info_object* CreateDiskDeviceData(_tagDiskInfomation* info);
i_volume_info_wapper* create_volume_info_wapper(_tagVOLUME_INFORMATION* info);
i_partition_info_wapper* create_partition_info_wapper(_tagPARTITION_INFO* info);

// The record of a kind attached to a device, or null when it has none of that kind.
_tagDiskInfomation* device_disk_info(i_storage_device_object* device);
_tagVOLUME_INFORMATION* device_volume_info(i_storage_device_object* device);
_tagPARTITION_INFO* device_partition_info(i_storage_device_object* device);
