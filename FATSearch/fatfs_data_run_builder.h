#pragma once
// Data runs of FAT files, in clusters of the data area (run start = cluster - 2). Live
// files follow their FAT chain; deleted files, whose chains the FAT no longer holds, are
// assumed to lie contiguously from their first cluster, stepping over the clusters the
// FAT shows in use (see FATLib/FORMAT.md, "Deleted files").

#include <cstdint>
#include <vector>

#include "FATLib/fatfs_fat_table.h"
#include "Utility/file_node.h"
#include "include/data_run.h"

// Clusters [first, end) that the FAT shows in use (allocated, end of chain or bad).
struct fat_cluster_extent {
    uint32_t first;
    uint32_t end;
};

// The first-cluster numbers given to empty files (which own no cluster), so that their
// node ids never collide with real clusters: 2^32 and up, reset per tree build. One
// process-wide counter; only one FAT tree build runs at a time.
class CEmptyFileVirtualClusterNum {
public:
    void ResetVirtualClusterNum() { next_ = 0x100000000ull; }
    uint64_t GetVirtualClusterNum() { return next_++; }

private:
    uint64_t next_ = 0x100000000ull;
};
CEmptyFileVirtualClusterNum* GetEmptyFileVirtualClusterNumObject();

class fatfs_data_run_builder {
public:
    fatfs_data_run_builder(IFATTable* fat, uint32_t sector_size, uint32_t sectors_per_cluster,
                           uint64_t total_sectors)
        : fat_(fat),
          sector_size_(sector_size),
          sectors_per_cluster_(sectors_per_cluster),
          total_sectors_(total_sectors) {}

    // A new list (released with its j8_release) or null: no FAT, no sectors, a chain that
    // leaves the partition, or (deleted) nothing to take.
    // For a deleted file, judged is set (when given) from the clusters' allocation state.
    i_data_run_container* build_data_run_list(uint64_t first_cluster, uint64_t size, bool deleted,
                                              node_recoverability* judged = nullptr);

    // Takes clusters from first_cluster upwards, passing over those the FAT marks bad,
    // until size bytes are covered or the partition ends.
    static void build_data_run_for_deleted_file(i_data_run_container* pDataRunList,
                                                uint64_t first_cluster, uint64_t size,
                                                IFATTable* pFATTable, uint32_t sectors_per_cluster,
                                                uint64_t total_sectors, uint32_t sector_size);

    // The clusters from 2 up to (not including) cluster_end that the FAT marks bad, in
    // ascending order.
    static std::vector<uint32_t> collect_bad_clusters(IFATTable* fat, uint64_t cluster_end);
    // With the FAT's bad clusters known (sorted; not owned), a deleted file's runs are laid
    // out per run instead of per cluster: a hostile entry claiming 4 GiB then costs no more
    // than a small one.
    void set_bad_clusters(const std::vector<uint32_t>* bad_clusters) {
        bad_clusters_ = bad_clusters;
    }
    // The clusters in use, as sorted extents from 2 up to (not including) cluster_end.
    static std::vector<fat_cluster_extent> collect_used_extents(IFATTable* fat,
                                                                uint64_t cluster_end);
    // With the used extents known (sorted; not owned), a deleted file whose first cluster
    // is free takes only free clusters: those in use belong to live files.
    void set_used_extents(const std::vector<fat_cluster_extent>* used) { used_ = used; }

private:
    i_data_run_container* build_live(uint64_t first_cluster, uint64_t size);
    void build_deleted_by_runs(i_data_run_container* list, uint64_t first_cluster, uint64_t size);
    // Lays the runs over free clusters only; true when clusters in use were stepped over.
    bool build_deleted_over_free(i_data_run_container* list, uint64_t first_cluster,
                                 uint64_t size);

    IFATTable* fat_;
    uint32_t sector_size_;
    uint32_t sectors_per_cluster_;
    uint64_t total_sectors_;
    const std::vector<uint32_t>* bad_clusters_ = nullptr;
    const std::vector<fat_cluster_extent>* used_ = nullptr;
};
