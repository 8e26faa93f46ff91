#pragma once
// The deep scan of FAT16 and FAT32: every sector of the device is classified as a boot
// sector, the first sector of a FAT, the first sector of a directory or a sector inside
// one; at the end of the stream the evidence becomes found partitions, each rebuilt into
// its own tree.
//
// Memory follows the evidence, not the device, and every collection has a cap (see the
// constants below): a device full of copies of one directory sector or of boot sectors
// ends with a bounded number of candidates, records and trees.

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "FATLib/fatfs_dbr.h"
#include "FATSearch/fatfs_searched_pt.h"
#include "dir_tree.h"
#include "fs_searcher.h"
#include "storage_device.h"

class i_block_view;

class fatfs_complete_searcher : public i_fs_complete_searcher {
public:
    static constexpr uint32_t FAT_SUPPORTED_SECTORS_PER_CLUSTER[] = {1, 2, 4, 8, 16, 32, 64, 128};
    // The sector buffer of the classifier; larger sectors are not supported.
    static constexpr uint32_t max_sector_size = 4096;

    // Caps on the evidence. A candidate record with its index entry takes about 200 bytes,
    // a directory record 16: the caps hold the searcher under about 100 MiB whatever the
    // device holds. Real disks stay far below them: a volume gives two candidates from its
    // boot sectors and at most eight per directory that no candidate explains yet.
    static constexpr size_t max_candidates = 1u << 16;
    static constexpr size_t max_directory_records = 1u << 22;
    // Copies of one directory (the same "." cluster) at many places derive candidates only
    // this often; a real disk holds one directory per "." cluster and volume.
    static constexpr uint32_t max_derivations_per_cluster = 8;
    // Volumes rebuilt at most (best scores first): each costs a FAT load and a tree.
    static constexpr size_t max_kept_partitions = 64;

    fatfs_complete_searcher() = default;
    ~fatfs_complete_searcher() override;
    fatfs_complete_searcher(const fatfs_complete_searcher&) = delete;
    fatfs_complete_searcher& operator=(const fatfs_complete_searcher&) = delete;

    void add_dir_tree_builder(i_dir_tree_builder* builder) override { m_pBuilder = builder; }
    int get_searched_pt(searched_pt_info** out, int count) override;
    void add_storage_device(i_storage_device_object* device) override;
    void set_block_size(int sectors) override { m_iSectorsperBlock = sectors; }
    void init_searcher() override { m_partitions.clear(); }
    void flush_searched_info() override;
    signed char analyze_block(long long first_sector, long long sector_count) override;
    // The selection: keeps the candidates that enough evidence supports, scores them and
    // appends them to list; both candidate collections are emptied.
    virtual void add_searched_fatfs_partition(std::vector<fatfs_searched_pt*>& list);

    // Classifies one sector (sector_size bytes at buffer) read at sector number.
    void analyze_sector(int64_t sector, const uint8_t* buffer);

    // What the scan has gathered so far (tests and diagnostics).
    size_t candidate_count() const { return m_candidates.size(); }
    size_t expectation_count() const { return m_fatStarts.size(); }
    const std::vector<folder_sector_info>& directory_records() const { return m_folderSectors; }
    const std::vector<fatfs_searched_pt*>& kept_partitions() const { return m_partitions; }
    // Evidence the caps turned away (0 on any real disk).
    uint64_t dropped_evidence() const { return m_dropped; }

private:
    struct fat_start_expectation {
        fatfs_searched_pt* partition;
        bool second;  // FAT #2 rather than FAT #1
    };

    bool analyze_fatfs_dbr(int64_t sector, const uint8_t* buffer);
    fatfs_searched_pt* build_pt_from_fatfs_dbr(int64_t start, const fatfs_dbr& dbr, bool backup);
    fatfs_searched_pt* find_matched_pt(const fatfs_searched_pt* p) const;
    fatfs_searched_pt* find_pt(int64_t first_data_sector, uint32_t sectors_per_cluster) const;
    bool add_candidate(fatfs_searched_pt* p, bool with_fat_starts);
    void update_fattable_information(int64_t sector);
    void analyze_first_sector_from_sub_folder(int64_t sector, uint32_t dot);
    fatfs_searched_pt* caculate_pt_via_subfolders(int64_t sector, uint32_t dot, uint32_t s);
    void record_folder_sector(int64_t sector, uint32_t dot, uint32_t dotdot);
    void build_dir_tree_from_searched_pt(fatfs_searched_pt* p);
    void delete_candidates();

    int m_iSectorsperBlock = -1;
    i_storage_device_object* m_pDevice = nullptr;
    i_block_view* m_pCache = nullptr;  // m_pDevice when it is the read-ahead one
    i_dir_tree_builder* m_pBuilder = nullptr;
    std::vector<fatfs_searched_pt*> m_partitions;  // kept, owned
    // Candidates by first data sector; equal keys keep their insertion order. Owned.
    std::multimap<int64_t, fatfs_searched_pt*> m_candidates;
    std::multimap<int64_t, fat_start_expectation> m_fatStarts;
    // Appended in ascending sector order, so sorted.
    std::vector<folder_sector_info> m_folderSectors;
    std::unordered_map<uint32_t, uint32_t> m_derivations;  // "." cluster -> derivations
    std::vector<uint8_t> m_block;
    uint32_t m_uSectorSize = 512;
    int64_t m_llTotalSectors = 0;
    uint64_t m_dropped = 0;
};

i_fs_complete_searcher* get_fatfs_searcher();
