#pragma once
// One exFAT volume as the searchers see it: its geometry, cluster arithmetic, the FAT
// cache and the construction of data runs and file nodes from recognised entry sets.

#include <cstdint>
#include <vector>

#include "ExFat/exfat_records.h"
#include "ExFat/fat_table_wapper.h"
#include "Utility/file_node.h"
#include "include/data_run.h"

class exfatfs_dbr_wapper;
class exfatfs_file_node;

class exfatfs_volume_wapper : public fat_table_wapper {
public:
    // The last value that can name a cluster (exFAT file system specification, 4.1.4).
    static constexpr uint32_t last_cluster_value = 0xFFFFFFF5u;

    // Takes the geometry of a (valid) boot sector; volume_start_sector is where the
    // volume begins on the device the sectors are counted on. No FAT is loaded.
    void set_volume_info(const exfatfs_dbr_wapper& boot, long long volume_start_sector);
    void set_geometry(uint32_t sector_size, uint32_t sectors_per_cluster, uint32_t cluster_count,
                      uint32_t root_directory_cluster, long long first_heap_sector,
                      long long volume_start_sector, long long total_sectors);

    // sectors per cluster × (cluster − 2) + first heap sector.
    long long convert_cluster_to_sector(uint32_t cluster) const;
    // ceil((sector − first heap sector) ÷ sectors per cluster) + 2.
    long long convert_sector_to_cluster(long long sector) const;
    // The FAT entry of cluster when it names a cluster of this volume (2 .. count + 1),
    // else all ones.
    uint32_t get_next_cluster(uint32_t cluster);
    bool is_volume_cluster(uint64_t cluster) const {
        return cluster >= 2 && cluster <= uint64_t{cluster_count_} + 1;
    }

    // The allocation bitmap (section 7.1.5 of the exFAT specification): bit n tells whether
    // cluster n + 2 is in use. Bytes past the volume's clusters are ignored.
    void set_allocation_bitmap(std::vector<uint8_t> bits) { bitmap_ = std::move(bits); }
    bool has_allocation_bitmap() const { return !bitmap_.empty(); }
    // True when the bitmap marks cluster in use; false without a bitmap or outside it.
    bool is_cluster_allocated(uint64_t cluster) const;

    // A new list, never null; empty for a directory, a file without a cluster or without
    // bytes. The caller owns it. With a bitmap, a deleted file is judged: overwritten when
    // its first cluster is in use again; a FAT-chained one whose chain ends early gets the
    // rest of its bytes from the following free clusters, stepping over those in use
    // (uncertain); a contiguous one (NoFatChain) keeps its stated layout, since stepping
    // would shift its bytes, and is uncertain when part of that layout is in use.
    i_data_run_container* build_data_run_list_for_file(const _tagFileBaseInfo& info,
                                                        node_recoverability* judged = nullptr);
    // A new node from the record with times, name, size, flags and data runs; ids are left
    // to the caller, who owns the node.
    exfatfs_file_node* BuildFile(const _tagFileBaseInfo& info);

    uint32_t get_sector_size() const { return sector_size_; }
    uint32_t get_sectors_per_cluster() const { return sectors_per_cluster_; }
    uint32_t get_cluster_count() const { return cluster_count_; }
    uint32_t get_root_dir_cluster() const { return root_directory_cluster_; }
    uint64_t get_bytes_per_cluster() const { return bytes_per_cluster_; }
    long long get_first_heap_sector() const { return first_heap_sector_; }
    long long get_start_sector() const { return volume_start_sector_; }
    long long get_total_sectors() const { return total_sectors_; }

protected:
    uint32_t sector_size_ = 512;
    uint32_t sectors_per_cluster_ = 1;
    uint32_t cluster_count_ = 0;
    uint32_t root_directory_cluster_ = 0xFFFFFFFFu;
    uint64_t bytes_per_cluster_ = 512;
    long long first_heap_sector_ = 0;  // absolute on the scanned device
    long long volume_start_sector_ = 0;
    long long total_sectors_ = 0;
    std::vector<uint8_t> bitmap_;
};
