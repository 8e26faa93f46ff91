#pragma once
// One tree build over one FAT partition, and the full boot-sector test used before a boot
// sector found on a device is trusted.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "FATLib/fatfs_fat_table.h"
#include "FATSearch/fatfs_direcotry_tree_builder.h"
#include "FATSearch/fatfs_searched_pt.h"
#include "include/dir_tree.h"
#include "include/progress.h"
#include "include/storage_device.h"

// Kinds of the FAT search module (0x0A).
enum fatfs_search_kind : unsigned {
    fat_kind_root_unreadable = 1,
    fat_kind_out_of_memory = 2,
    fat_kind_not_a_volume = 3,
    fat_kind_not_fat = 12,
    fat_kind_cancelled = 13,
};

class fatfs_datarecovery_wapper {
public:
    // None of the pointers is owned. root_cluster is the FAT32 root; first_root_sector the
    // FAT16 fixed root region or the FAT32 root cluster's first sector (-1 when unknown).
    fatfs_datarecovery_wapper(i_dir_tree_builder* builder, i_progress_wapper* progress,
                              fatfs_searched_pt* partition, i_storage_device_object* device,
                              enumFILE_SYSTEM_TYPE kind, int64_t start_sector,
                              uint32_t sectors_per_cluster, int64_t first_root_sector,
                              uint32_t root_sectors, uint32_t root_cluster, bool root_known,
                              int64_t first_data_sector, uint64_t total_sectors, IFATTable* fat);

    // Walks every directory breadth-first from the root. 0, or a code of module 0x0A:
    // kind 1 the root was unreadable or rejected, kind 13 cancelled (what was handed over
    // stays with the builder).
    j8_result build_deleted_file_tree(bool flag);

    // The deep scan's rebuild of this partition: the root one level deep (when it is
    // known), then every directory whose first sector was recorded inside the partition,
    // in ascending order; a directory whose own entry was not read is generated
    // ("dir_rebuild_NNNN") under its ".." cluster. Last, directory clusters that no walk
    // reached give their entries as lost files. sectors is sorted by sector.
    void build_file_tree_via_searched_partition(const std::vector<folder_sector_info>& sectors);
    // A generated directory for cluster c (not offered to the builder): deleted, its name
    // from a process-wide counter that starts at 0 and is never reset.
    fatfs_file_node* create_temp_node(uint32_t cluster, uint32_t parent_cluster) const;

    int64_t convert_cluster_to_sector(uint64_t cluster) const;
    uint64_t convert_sector_to_cluster(int64_t sector) const;
    bool is_first_sector_in_cluster(int64_t sector) const;

    // True when buffer (one device sector read at start_sector) is a FAT16/FAT32 boot
    // sector whose FAT count and size fit the volume, and FAT #1 or FAT #2 begins with a
    // FAT header. A null buffer is a programming error; no device gives false.
    static bool IsFullValidDBR(const void* lpDBRBuffer, int64_t start_sector,
                               i_storage_device_object* device);

    const std::map<uint32_t, fatfs_file_node*>& directories() const { return directories_; }
    int64_t get_start_sector() const { return start_sector_; }

private:
    fatfs_walk_geometry walk_geometry() const;
    // FAT16 without a boot sector: a directory sector found before the data area is taken
    // as part of the lost root region.
    void build_other_nodes_for_fat16(fatfs_direcotry_tree_builder& walker, int64_t sector);
    void build_other_file_nodes(fatfs_direcotry_tree_builder& walker,
                                const std::vector<folder_sector_info>& sectors);

    i_dir_tree_builder* builder_;
    i_progress_wapper* progress_;
    fatfs_searched_pt* partition_;
    i_storage_device_object* device_;
    enumFILE_SYSTEM_TYPE kind_;
    int64_t start_sector_;
    uint32_t sectors_per_cluster_;
    int64_t first_root_sector_;
    uint32_t root_sectors_;
    uint32_t root_cluster_;
    bool root_known_;
    int64_t first_data_sector_;
    uint64_t total_sectors_;
    IFATTable* fat_;
    std::map<uint32_t, fatfs_file_node*> directories_;
    std::set<uint32_t> read_clusters_;
    std::vector<bool> cluster_bitmap_;  // one bit per cluster (used by the deep scan)
    uint32_t sector_size_ = 512;
};
