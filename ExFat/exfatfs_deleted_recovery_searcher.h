#pragma once
// The quick scan of an exFAT volume: walks the directory tree breadth-first from the root
// cluster and hands every recognised entry set, live or deleted, to the tree builder as
// an exfatfs_file_node (searcher type 33). Everything below a deleted folder is reported
// deleted. Runs on the scan thread; one search per object.

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "ExFat/exfatfs_fdt_analyzer.h"
#include "ExFat/exfatfs_volume_wapper.h"
#include "include/fs_searcher.h"

class exfatfs_deleted_recovery_searcher : public i_fs_deleted_recovery_searcher {
public:
    void add_dir_tree_builder(i_dir_tree_builder* builder) override { builder_ = builder; }
    // One record (sector size, first heap sector, start 0, exFAT, sectors per cluster).
    int get_searched_pt(searched_pt_info** out, int count) override;
    ~exfatfs_deleted_recovery_searcher() override = default;
    // Always 0: a volume that is not exFAT simply gives no nodes.
    j8_result search_deleted_files(i_storage_device_object* device,
                                   i_progress_wapper* progress) override;

    // A folder waiting to be read.
    struct pending_dir {
        uint32_t first_cluster;
        long long size;
        bool contiguous;  // NoFatChain: its clusters follow one another
        bool deleted;
        long long node_id;
    };

    // Reads the boot sector, FAT and bitmap and registers the root; 0, or the failure
    // with its cause.
    j8_result init_searcher(i_storage_device_object* device);
    // Reads the volume's allocation bitmap into volume_; false when it cannot be found or
    // read in full (deleted files are then not judged).
    bool load_allocation_bitmap(i_storage_device_object* device);
    void inner_search_deleted_files(i_storage_device_object* device, i_progress_wapper* progress);
    bool analyze_sector_by_sector(i_storage_device_object* device, long long sector,
                                  long long sectors);
    // Reads one folder's clusters and offers its entries to the builder; accepted folders
    // are queued. False only without device or builder.
    bool build_child_dirs(i_storage_device_object* device, const pending_dir& dir,
                          std::deque<pending_dir>& queue);
    // True when cluster was read before; marks it read otherwise.
    bool is_cluster_procced(uint32_t cluster);

    const exfatfs_volume_wapper& volume() const { return volume_; }

private:
    long long node_id_for(uint32_t first_cluster);

    i_dir_tree_builder* builder_ = nullptr;
    exfatfs_volume_wapper volume_;
    exfatfs_fdt_analyzer analyzer_;
    std::vector<uint8_t> cluster_buffer_;
    std::unordered_set<uint32_t> read_clusters_;
    long long device_total_sectors_ = 0;
    // Ids for entries without a cluster of the volume (empty files): above every sector.
    long long next_unallocated_id_ = 0;
    bool initialised_ = false;
};
