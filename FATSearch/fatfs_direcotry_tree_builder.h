#pragma once
// The directory walk of one FAT partition: reads directories breadth-first from the root,
// turns every entry (live or deleted) into a fatfs_file_node with its data runs, and hands
// the nodes to the tree builder. Shared by the quick scan and the deep scan.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "FATLib/fatfs_fat_table.h"
#include "FATLib/fatfs_file_node.h"
#include "FATSearch/fatfs_data_run_builder.h"
#include "FATSearch/fatfs_searched_pt.h"
#include "include/dir_tree.h"
#include "include/progress.h"
#include "include/storage_device.h"

// The directories still to be read; the nodes are owned by the tree builder.
using fatfs_dir_queue = std::deque<fatfs_file_node*>;

struct fatfs_walk_geometry {
    enumFILE_SYSTEM_TYPE kind = FS_UNKNOWN;
    uint32_t sector_size = 512;
    uint32_t sectors_per_cluster = 0;
    uint64_t total_sectors = 0;      // of the partition
    uint32_t root_cluster = 0;       // FAT32
    int64_t first_root_sector = -1;  // FAT16: the fixed root region; FAT32: the root cluster
    uint32_t root_sectors = 0;       // FAT16
    int64_t first_data_sector = 0;   // sector of cluster 2
};

class fatfs_direcotry_tree_builder {
public:
    // What build_child_from_input_buffer answers for a buffer it refuses.
    static constexpr uint64_t rejected = ~0ull;
    static constexpr size_t buffer_sectors = 130;  // 128 of a run and a carried remainder
    static constexpr size_t max_run_sectors = 128;
    static constexpr size_t max_carry_bytes = 1024;

    // None of the pointers is owned; set and map belong to the caller's tree build.
    fatfs_direcotry_tree_builder(i_dir_tree_builder* builder, i_progress_wapper* progress,
                                 fatfs_searched_pt* partition, i_storage_device_object* device,
                                 std::set<uint32_t>* read_clusters,
                                 std::map<uint32_t, fatfs_file_node*>* directories,
                                 const fatfs_walk_geometry& geometry, IFATTable* fat);

    // Reads the root directory; false when it is unknown, unreadable or rejected.
    bool build_root_dir(fatfs_dir_queue& list, bool flag, bool root_known);
    // Reads the directory of parent (null: the FAT32 root) that begins at first_cluster.
    bool build_child_dirs(fatfs_file_node* parent, uint64_t first_cluster, fatfs_dir_queue& list,
                          bool is_root, bool flag);
    // Walks the entries of buffer; the offset at which an unfinished long-name run starts,
    // else length; rejected when the buffer is not the parent's directory.
    uint64_t build_child_from_input_buffer(const uint8_t* buffer, size_t length,
                                           fatfs_file_node* parent, fatfs_dir_queue& list,
                                           bool single_sector, bool flag);
    i_data_run_container* build_data_run_list(uint64_t first_cluster, uint64_t size, bool deleted,
                                              node_recoverability* judged = nullptr);
    int64_t convert_cluster_to_sector(uint64_t cluster) const;
    i_progress_wapper* get_progress() const { return progress_; }

private:
    // When a generated directory of first_cluster stands in the map under the same parent,
    // it takes properties (owned from now on) and becomes the named node; false otherwise
    // (properties stay the caller's).
    bool adopt_generated_directory(uint64_t first_cluster, fatfs_file_node_wapper* properties);
    // head_lost: set when the run's first sector could not be read.
    bool read_run(uint8_t* buffer, uint64_t first_cluster, uint64_t clusters, bool& head_lost);
    bool read_sectors(uint8_t* buffer, int64_t sector, int64_t count, bool& head_lost);

    i_dir_tree_builder* builder_;
    i_progress_wapper* progress_;
    fatfs_searched_pt* partition_;
    i_storage_device_object* device_;
    std::set<uint32_t>* read_clusters_;
    std::map<uint32_t, fatfs_file_node*>* directories_;
    fatfs_walk_geometry geometry_;
    IFATTable* fat_;
    std::vector<fat_cluster_extent> used_extents_;  // read with the bad clusters
    std::vector<uint32_t> bad_clusters_;  // read from the FAT at the first deleted file
    bool bad_clusters_known_ = false;
};
