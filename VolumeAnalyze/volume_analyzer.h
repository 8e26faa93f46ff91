#pragma once
// Which file system a volume holds, how many sectors it spans and its label. Each
// detector is bound to one device and start sector and decides once, when it is created;
// the controller asks every detector of the table (volume_detectors.cpp) in order.

#include <span>

#include "include/device_info.h"
#include "include/storage_device.h"

class i_volume_analyzer {
public:
    virtual ~i_volume_analyzer() = default;
    // FS_UNKNOWN when the detector did not recognise the volume.
    virtual enumFILE_SYSTEM_TYPE get_fs_type() = 0;
    // The volume's length in device sectors.
    virtual long long get_total_sector() = 0;
    // Copies min(length, 100) bytes of the label field; length must be positive.
    virtual void get_vol_label(char* buffer, int length) = 0;
};

class i_volume_analyzer_controller {
public:
    virtual ~i_volume_analyzer_controller() = default;
    // The first detector that recognised the volume, or null. It stays owned by the
    // controller.
    virtual i_volume_analyzer* get_vol_analyzer() = 0;
};

// A controller holding every detector that the table's factories return for the volume
// at start_sector of device; the caller deletes it. The device is not owned and must
// outlive the controller only while it is being created.
i_volume_analyzer_controller* create_vol_analyzer_wapper(i_storage_device_object* device,
                                                         unsigned long long start_sector);

// The factories. The FAT and HFS+ detectors are always returned (kind FS_UNKNOWN when
// nothing matched; the HFS+ one is null only when memory is exhausted); the exFAT one only
// for a valid exFAT boot sector.
i_volume_analyzer* CreateFatVolumeAnalyze(i_storage_device_object* device,
                                          unsigned long long start_sector);
i_volume_analyzer* create_hfsfs_vol_analyzer(i_storage_device_object* device,
                                             unsigned long long start_sector);
i_volume_analyzer* CreateExfatVolumeAnalyze(i_storage_device_object* device,
                                            unsigned long long start_sector);

// The detector table, in the order the controller asks them: when a volume passes two
// tests the earlier detector wins.
struct volume_detector {
    const char* name;
    enumFILE_SYSTEM_TYPE kind;  // the kind it reports (FAT: FS_FAT16 or FS_FAT32)
    i_volume_analyzer* (*create)(i_storage_device_object* device, unsigned long long start_sector);
};
std::span<const volume_detector> volume_detectors();
