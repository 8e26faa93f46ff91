#pragma once
// Cluster arithmetic and the volume label of a FAT16 or FAT32 volume, read from a device.

#include <cstdint>
#include <string>

#include "FATLib/fatfs_dbr.h"
#include "include/storage_device.h"

class fatfs_volume_wapper {
public:
    static constexpr size_t label_size = 12;  // 8 + 3 characters and a terminator

    explicit fatfs_volume_wapper(i_storage_device_object* device);

    // The label of the volume whose boot sector is dbr and which begins at start_sector:
    // the first live volume-label entry of the root directory, name and extension run
    // together, NUL-terminated in out (label_size bytes). False when there is none.
    bool get_volume_label(long long start_sector, const fatfs_dbr& dbr, char* out);
    // The first sector of a cluster (cluster >= 2, asserted); all ones for other kinds.
    static uint64_t convert_cluster_2_sector(long long start_sector, const fatfs_dbr& dbr,
                                             uint64_t u64ClusterNumber);

private:
    bool get_label_from_fatfs(long long start_sector, const fatfs_dbr& dbr, std::string& out);
    bool get_label_from_fat32fs(long long start_sector, const fatfs_dbr& dbr, std::string& out);
    bool get_lable_via_dir_cluster_chain(long long start_sector, const fatfs_dbr& dbr,
                                         std::string& out);
    // 1 label found, 0 searched to the end of the cluster without one, -1 the search ends
    // here (a read failure, an implausible entry, or a blank label entry).
    int get_lable_via_dir_cluster(long long sector, const fatfs_dbr& dbr, std::string& out);

    i_storage_device_object* device_;
    uint32_t sector_size_ = 512;
};
