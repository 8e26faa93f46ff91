#pragma once
// The deep scan of exFAT: every sector of the device is classified as a boot sector, the
// first sector of a FAT, the first sector of an up-case table or directory entries (the
// run recogniser). The partition builder turns that evidence into candidate volumes (from
// boot sectors, root directories, the up-case table's place, pairs of directory runs that
// form a tree, and allocation order), ranks them, lets the best claim the runs they explain,
// drops those covered by better ones and rebuilds the survivors' file trees. Volumes are
// found whether or not a boot sector survives.
//
// Every collection that grows with the input has a bound, given with its reason below.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "ExFat/exfatfs_fdt_complete_analyzer.h"
#include "ExFat/exfatfs_volume_wapper.h"
#include "dir_tree.h"
#include "fs_searcher.h"
#include "storage_device.h"

class exfatfs_dbr_wapper;

// A candidate volume: the base geometry plus the evidence for it.
class exfatfs_volume_wapper_ex : public exfatfs_volume_wapper {
public:
    static constexpr uint32_t flag_fat1 = 0x00000001;
    static constexpr uint32_t flag_fat2 = 0x00000002;
    static constexpr uint32_t flag_alloc_order = 0x02000000;
    static constexpr uint32_t flag_tree = 0x08000000;
    static constexpr uint32_t flag_root = 0x10000000;
    static constexpr uint32_t flag_backup_boot = 0x40000000;
    static constexpr uint32_t flag_main_boot = 0x80000000;
    static constexpr uint32_t unknown_root = 0xFFFFFFFFu;

    uint32_t flags = 0;
    uint32_t number_of_fats = 0;
    uint32_t fat_length = 0;
    int64_t fat_offset = 0;
    std::set<exfatfs_file_set_wapper*> matched_sets;
    std::vector<int64_t> aligned_data_sectors;
    std::vector<int64_t> other_data_sectors;
    std::map<int64_t, uint32_t> match_levels;

    bool has_boot_sector() const { return flags >= flag_backup_boot; }
    int64_t heap() const { return first_heap_sector_; }
    uint32_t spc() const { return sectors_per_cluster_; }
    void set_root_cluster(uint32_t root) { root_directory_cluster_ = root; }
    void set_total(int64_t total) { total_sectors_ = total; }
    void set_sector_size(uint32_t size) {
        sector_size_ = size;
        bytes_per_cluster_ = uint64_t{size} * sectors_per_cluster_;
    }
};

struct exfat_candidate_key {
    int64_t heap;
    uint32_t spc;
    bool operator<(const exfat_candidate_key& o) const {
        return heap != o.heap ? heap < o.heap : spc < o.spc;
    }
};

class CPartitionBuilder {
public:
    using volume = exfatfs_volume_wapper_ex;
    using file_set = exfatfs_file_set_wapper;

    // Sets pushed awaiting processing before one is processed per sector, and how far the
    // scan may move past the last set's reach before the rest are processed.
    static constexpr size_t lazy_backlog = 2176;
    static constexpr int64_t lazy_distance = 0x2000000;
    // The candidate list is cut back to spill_to when it reaches spill_at: the pairwise work
    // of every later step grows with the list.
    static constexpr size_t spill_at = 1025;
    static constexpr size_t spill_to = 512;
    // File sets held at most, and their records: a record takes about 330 bytes, so the
    // records bound keeps the evidence under about 350 MiB whatever the device holds. A card
    // with more than a million directory entries, live and deleted, loses the excess (logged).
    static constexpr size_t max_sets = 1u << 20;
    static constexpr size_t max_records = 1u << 20;
    // Up-case table sectors remembered (newest kept): each root run is tried against them.
    static constexpr size_t max_upcase_sectors = 256;
    // Removed candidates remembered (by key only) so that they are not made again.
    static constexpr size_t max_removed = 1u << 16;
    // Candidates one membership test considers; neighbour windows of the pair search.
    static constexpr size_t belong_candidates = 16;
    static constexpr int tree_window_before = 31, tree_window_after = 128;
    static constexpr int simple_window_before = 8, simple_window_after = 7;
    // Root cluster values tried per root run, candidates one search may make, and the
    // directories one tree check visits: a root lies a few clusters after its bitmap and
    // up-case table, and a tree check beyond 65 536 directories is hostile input.
    static constexpr uint32_t max_root_guesses = 256;
    static constexpr size_t max_new_per_search = 64;
    static constexpr size_t max_tree_sets = 1u << 16;
    // Folder clusters of one run tried as the parent of another.
    static constexpr size_t max_pair_folders = 4096;
    // Volumes handed out at most (each costs a FAT load and a tree).
    static constexpr size_t max_volumes = 64;

    CPartitionBuilder() = default;
    ~CPartitionBuilder() { clean(); }
    CPartitionBuilder(const CPartitionBuilder&) = delete;
    CPartitionBuilder& operator=(const CPartitionBuilder&) = delete;

    void PrepareBuild(uint32_t sector_size, int64_t total_sectors);
    void Build(int64_t sector, const exfatfs_dbr_wapper& boot);
    void RecordFAT(int64_t sector);
    void RecordUpCaseTable(int64_t sector);
    void PushFileSet(std::unique_ptr<file_set> set, int64_t last, int64_t next);
    void Build(int64_t sector) {
        if (has_pending())
            build_lazily(sector);
    }
    // Pushed sets await processing.
    bool has_pending() const { return next_ < unclaimed_.size(); }
    void FinishBuid(std::vector<std::unique_ptr<volume>>& out);
    // The nodes of one volume's runs; ids and parent ids set, partition index not.
    void BuildFileTree(volume& v, std::vector<i_file_object*>& nodes);
    // The runs with files that no volume in found explains, per volume: each goes to the
    // volume whose heap begins nearest before it (else the first). With no volume at all,
    // one is made for them from the first run's evidence.
    std::vector<std::vector<file_set*>> AssignLostSets(std::vector<std::unique_ptr<volume>>& found);
    // The nodes of those runs, read with the volume's geometry; they hang below the folder
    // their run belongs to when the tree knows it, else among its lost files.
    void BuildLostFiles(volume& v, const std::vector<file_set*>& sets,
                        std::vector<i_file_object*>& nodes);
    void clean();

    // What the scan has gathered (tests and diagnostics).
    size_t set_count() const { return all_.size(); }
    size_t candidate_count() const { return list_.size(); }
    const std::vector<std::unique_ptr<volume>>& candidates() const { return list_; }
    const std::vector<std::unique_ptr<file_set>>& sets() const { return all_; }
    uint64_t dropped_evidence() const { return dropped_; }
    volume* find(int64_t heap, uint32_t spc) const;
    // Processes every pushed set now (the lazy steps), as FinishBuid does first.
    void FinishBuildFromTree();

private:
    void build_lazily(int64_t sector);
    file_set* FindFileSet(int64_t sector) const;
    void BuildFromTree();
    uint64_t CheckTree(file_set* set, int64_t heap, uint32_t spc, std::vector<file_set*>& out,
                       uint64_t threshold);
    // The sectors a folder's record says it spans (its DataLength when that is a whole number
    // of clusters, else one cluster).
    uint64_t folder_span(const exfat_folder_ref& folder, uint32_t spc) const;
    // The runs that carry a folder's entries on after first (the run at its first cluster),
    // appended to out: each begins where the one before ends, on a cluster boundary, within
    // span sectors of first and fits there. A run that ends inside a cluster ends the folder.
    // Answers the sector after the last run followed.
    int64_t continuation_runs(const file_set* first, int64_t heap, uint32_t spc, uint64_t span,
                              std::vector<file_set*>& out) const;
    bool contains(const volume& v, const file_set& set) const;
    bool IsBelongExistedPartition(file_set* set);
    void BuildFromRoot(file_set* root);
    bool BuildPartionByRoot(int64_t heap, uint32_t spc, uint32_t clusters, uint32_t root,
                            std::vector<std::unique_ptr<volume>>& fresh,
                            volume*& confirmed);
    void BuildFromUpcaseTable(file_set* root);
    void BuildFromTree(file_set* a, file_set* b, uint64_t threshold);
    void BuildFromAllocBackWard(file_set* set);
    void UpdatePartitionList(std::vector<std::unique_ptr<volume>>& fresh, volume* confirmed,
                             file_set* set);
    void SpillPartition();
    void SimpleBuild();
    void WinnowPartition();
    void UpdatePartitionMatched(volume& v, file_set* set);
    void match_chain(volume& v, file_set* set, uint32_t level);
    void RemovePartionBeCoveredByOther(std::vector<std::unique_ptr<volume>>& out);
    void caculate_vol_parameters(volume& v);
    static bool ranks_before(const volume& a, const volume& b);
    void rank();
    void insert_candidate(std::unique_ptr<volume> v);
    void remove_candidate(volume* v);
    bool is_removed(int64_t heap, uint32_t spc) const {
        return removed_.count({heap, spc}) != 0;
    }
    void note_removed(int64_t heap, uint32_t spc);
    // The nodes of a run's records; the first clusters of its FAT-chained folders are
    // appended to chained_folders when given.
    void add_records_of(file_set* set, int64_t parent, volume& v, std::vector<i_file_object*>& nodes,
                        std::vector<uint32_t>* chained_folders = nullptr);
    int64_t id_for(volume& v, uint32_t cluster);

    std::vector<file_set*> unclaimed_;
    std::vector<std::unique_ptr<file_set>> all_;  // ascending first sector; owns the sets
    std::set<file_set*> claimed_;
    std::unordered_set<file_set*> consumed_;  // runs already turned into nodes
    std::map<exfat_candidate_key, volume*> index_;
    size_t next_ = 0;
    int64_t look_ahead_ = 0;
    std::set<exfat_candidate_key> removed_;
    std::vector<std::unique_ptr<volume>> list_;  // ranked
    std::vector<std::unique_ptr<volume>> kept_;
    std::vector<int64_t> upcase_sectors_;
    uint32_t sector_size_ = 512;
    int64_t total_sectors_ = 0;
    size_t records_ = 0;
    uint64_t dropped_ = 0;
    int64_t next_unallocated_id_ = 0;
};

class exfat_complete_searcher : public i_fs_complete_searcher {
public:
    static constexpr uint32_t max_sector_size = 4096;

    exfat_complete_searcher() = default;
    ~exfat_complete_searcher() override = default;
    exfat_complete_searcher(const exfat_complete_searcher&) = delete;
    exfat_complete_searcher& operator=(const exfat_complete_searcher&) = delete;

    void add_dir_tree_builder(i_dir_tree_builder* builder) override { builder_ = builder; }
    int get_searched_pt(searched_pt_info** out, int max) override;
    void add_storage_device(i_storage_device_object* device) override { device_ = device; }
    void set_block_size(int sectors) override { block_sectors_ = sectors; }
    void init_searcher() override {}
    void flush_searched_info() override;
    signed char analyze_block(long long first_sector, long long sector_count) override;

    const std::vector<std::unique_ptr<exfatfs_volume_wapper_ex>>& found_volumes() const {
        return volumes_;
    }
    const CPartitionBuilder& builder() const { return partitions_; }

private:
    bool prepare_analyze_block();
    void analyze_sector(int64_t sector, const uint8_t* bytes);
    static bool worth_a_look(const uint8_t* bytes);

    i_storage_device_object* device_ = nullptr;
    int block_sectors_ = 0;
    i_dir_tree_builder* builder_ = nullptr;
    uint32_t sector_size_ = 0;
    int64_t total_sectors_ = 0;
    std::vector<uint8_t> buffer_;  // a block, when the device has no view of it
    std::vector<uint8_t> seam_;    // six sectors: the previous block's last two, two, zeros
    int64_t buffered_end_ = -1;    // the sector after the block whose last two are carried
    exfatfs_fdt_complete_analyzer recogniser_;
    CPartitionBuilder partitions_;
    std::vector<std::unique_ptr<exfatfs_volume_wapper_ex>> volumes_;
};

i_fs_complete_searcher* create_exfatfs_searcher();
