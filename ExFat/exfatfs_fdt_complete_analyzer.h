#pragma once
// The deep scan's recogniser of exFAT directory runs: stretches of consecutive sectors whose
// 32-byte entries are valid directory entries (exFAT file system specification, sections 6
// and 7). Each run becomes a file set holding its files and the geometric evidence the run
// gives about its volume (first clusters, cluster-size bounds, root directory entries).
// Entry sets cut by a cluster boundary are kept aside as small copies and joined with the
// run that holds their rest through the entry-set checksum (section 6.3.3). One thread uses
// an object at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ExFat/exfat_records.h"

// Clusters as half-open intervals; answers false when an insert overlaps what is held.
// Memory follows the number of files, not their lengths.
class exfat_cluster_intervals {
public:
    bool insert(uint64_t first, uint64_t count);
    bool empty() const { return spans_.empty(); }

private:
    std::map<uint64_t, uint64_t> spans_;  // first -> end (exclusive)
};

// A folder named by a run's record: its first cluster and what its stream extension says
// of its clusters (a directory's DataLength is a whole number of clusters, exFAT
// specification 7.6.5).
struct exfat_folder_ref {
    uint32_t cluster = 0;
    uint64_t length = 0;      // DataLength in bytes
    bool contiguous = false;  // NoFatChain: the clusters follow each other
};

class exfatfs_file_set_wapper {
public:
    static constexpr uint32_t flag_label = 0x01;
    static constexpr uint32_t flag_bitmap = 0x02;
    static constexpr uint32_t flag_upcase = 0x04;
    static constexpr uint32_t flag_root = 0x07;
    static constexpr uint32_t flag_abridged = 0x08;
    static constexpr uint32_t flag_not_last = 0x10;
    static constexpr uint32_t flag_matched = 0x20;
    static constexpr uint32_t no_cluster_low = 0xFFFFFFF6u;
    static constexpr uint32_t initial_min_cluster_size = 512;
    static constexpr uint32_t initial_max_cluster_size = 0x2000000u;

    void add_volume_label() { flags_ |= flag_label; }
    void add_bitmap_info(uint32_t first_cluster, uint64_t length);
    void add_upcase_table_info(uint32_t first_cluster, uint64_t length);
    void record_sector(int64_t sector);
    void make_as_not_last_entry() { flags_ |= flag_not_last; }
    void make_as_abridged() { flags_ |= flag_abridged; }
    void set_matched_flag() { flags_ |= flag_matched; }
    // A completed record joins the set.
    void update_file_list(const _tagFileBaseInfo& record);
    // Links; each narrows the cluster-size bounds of this set to those of both.
    void set_next(exfatfs_file_set_wapper* set);
    void set_last(exfatfs_file_set_wapper* set);
    // Byte bounds to sector bounds, tightened by the contiguous files' spacing.
    void calc_cluster_size(uint32_t log2_sector_size);
    // The clusters of this set's in-use files and of every set after it through next join
    // clusters; false on an overlap or a cluster out of range.
    bool get_cluster_list(exfat_cluster_intervals& clusters, uint64_t bytes_per_cluster) const;
    // The folder clusters of this set and every set after it through next, in order.
    void get_folder_list(std::vector<exfat_folder_ref>& list) const;
    // sectors (per cluster) beyond the bounds, or the run longer than both one cluster and
    // span_sectors (the allocation the run is known to lie at the start of: a run goes on
    // across cluster boundaries inside a folder whose clusters follow each other).
    bool is_cluster_size_conficted(uint64_t sectors, uint64_t span_sectors = 0) const;
    // sectors (per cluster) beyond the bounds, whatever the run's length.
    bool is_cluster_bound_conficted(uint64_t sectors) const {
        return sectors > max_cluster_size_ || sectors < min_cluster_size_;
    }
    void reset() { *this = exfatfs_file_set_wapper{}; }

    bool is_root() const { return (flags_ & flag_root) == flag_root; }
    bool is_abridged() const { return (flags_ & flag_abridged) != 0; }
    bool is_not_last() const { return (flags_ & flag_not_last) != 0; }
    bool is_matched() const { return (flags_ & flag_matched) != 0; }
    bool is_file_contained() const { return !inuse_.empty() || !deleted_.empty(); }
    bool is_folder_contained() const { return !folders_.empty(); }
    int64_t get_first_sector() const { return first_sector_; }
    uint32_t get_sector_count() const { return sector_count_; }
    int64_t get_last_sector() const { return first_sector_ + sector_count_ - 1; }
    uint32_t get_min_cluster() const { return min_cluster_; }
    uint32_t get_max_cluster() const { return max_cluster_; }
    uint32_t get_min_cluster_size() const { return min_cluster_size_; }
    uint32_t get_max_cluster_size() const { return max_cluster_size_; }
    uint32_t get_root_cluster() const { return root_cluster_; }
    uint32_t get_cluster_count() const { return cluster_count_; }
    uint32_t get_upcase_table_cluster() const { return upcase_cluster_; }
    uint64_t get_upcase_table_size() const { return upcase_size_; }
    uint32_t get_flags() const { return flags_; }
    exfatfs_file_set_wapper* get_next() const { return next_; }
    exfatfs_file_set_wapper* get_last() const { return last_; }
    const std::vector<_tagFileBaseInfo>& inuse_files() const { return inuse_; }
    const std::vector<_tagFileBaseInfo>& deleted_files() const { return deleted_; }
    const std::vector<exfat_folder_ref>& folder_clusters() const { return folders_; }
    size_t record_count() const { return inuse_.size() + deleted_.size(); }

    // Chains through next are walked at most this far: a chain is one directory's runs, and a
    // directory of 256 MiB (the largest exFAT allows) in clusters of 4 KiB has 65 536.
    static constexpr size_t max_chain_length = 1u << 16;

private:
    std::vector<_tagFileBaseInfo> inuse_;    // by first cluster, equal ones in the order found
    std::vector<_tagFileBaseInfo> deleted_;  // in the order found
    std::vector<exfat_folder_ref> folders_;
    uint32_t min_cluster_ = no_cluster_low;
    uint32_t max_cluster_ = 0;
    uint32_t min_cluster_size_ = initial_min_cluster_size;
    uint32_t max_cluster_size_ = initial_max_cluster_size;
    int64_t first_sector_ = -1;
    uint32_t sector_count_ = 0;
    uint32_t flags_ = 0;
    uint32_t root_cluster_ = 2;
    uint32_t cluster_count_ = 0;
    uint32_t upcase_cluster_ = 0;
    uint64_t upcase_size_ = 0;
    exfatfs_file_set_wapper* next_ = nullptr;
    exfatfs_file_set_wapper* last_ = nullptr;
};

// The entry-set checksum test (exFAT specification, 6.3.3): length bytes at bytes; for a
// deleted set (first byte 0x05) the sum over the in-use entry types also passes.
bool CheckDirEntry(const uint8_t* bytes, size_t length, uint16_t checksum);

class exfatfs_fdt_complete_analyzer {
public:
    // Bytes that must follow a sector in the buffer handed to analyze_fdt (18 entries).
    static constexpr size_t tail_bytes = 576;
    // Records one run holds at most; a run that reaches it ends. A run spans at most one
    // cluster (32 MiB), which holds at most 349 525 three-entry sets: a real directory cluster
    // with more than 65 536 files does not occur, and each record takes about 330 bytes.
    static constexpr size_t max_records_per_set = 1u << 16;
    // Cut sets and abridged heads awaiting their other half, each at most (the oldest is
    // dropped first). A cut and its rest lie in two clusters of one directory; 4096 open
    // halves are far more than the directories being written at once, and every join
    // attempt walks the other map, so the bound also bounds the work per sector.
    static constexpr size_t max_pending_halves = 4096;
    // Links between runs kept at most (16 bytes each).
    static constexpr size_t max_links = 1u << 20;

    exfatfs_fdt_complete_analyzer() = default;
    exfatfs_fdt_complete_analyzer(const exfatfs_fdt_complete_analyzer&) = delete;
    exfatfs_fdt_complete_analyzer& operator=(const exfatfs_fdt_complete_analyzer&) = delete;

    void prepare_fdt_analyze(uint32_t log2_sector_size, uint32_t log2_max_cluster,
                             int64_t total_sectors);
    // Examines one sector (buffer must hold the sector and tail_bytes after it). True when
    // the current run ends with this sector.
    bool analyze_fdt(int64_t sector, const uint8_t* buffer);
    // The finished set (ownership to the caller) when it holds a file record or is a root
    // directory, else null; a new set begins with the next sector.
    std::unique_ptr<exfatfs_file_set_wapper> get_file_set();
    // A run is under construction (its set holds something or was begun).
    bool in_run() const { return set_ != nullptr; }
    // The entry types a directory run is made of (exFAT specification, 6.2 and 7).
    static constexpr bool is_entry_type(uint8_t type) {
        switch (type) {
            case 0x83: case 0x03: case 0x81: case 0x82: case 0x85: case 0x05:
            case 0xC0: case 0x40: case 0xC1: case 0x41:
                return true;
            default:
                return false;
        }
    }
    int64_t get_next(int64_t sector) const;
    int64_t get_last(int64_t sector) const;
    void end_analyze() { clean(); }
    void clean();

    size_t pending_cut_count() const { return cut_sets_.size(); }
    size_t pending_head_count() const { return abridged_heads_.size(); }

private:
    struct record_state {
        uint8_t state = 0;  // 0 empty, 1 file entry seen, 2 stream extension seen
        uint8_t expected = 0;
        _tagFileBaseInfo info;
        std::vector<uint16_t> name;
        bool name_ended = false;
        void clear() {
            state = 0;
            expected = 0;
            info = _tagFileBaseInfo{};
            name.clear();
            name_ended = false;
        }
    };
    enum class taken { no, yes, cut };

    bool file_entry_ok(const _tagExFatDirEntry& e) const;
    bool stream_entry_ok(const _tagExFatDirEntry& e) const;
    static bool name_entry_ok(const _tagExFatDirEntry& e);
    bool lengths_ok(uint32_t first_cluster, uint64_t length) const;
    void start_record(const _tagExFatDirEntry& e, int64_t metadata_sector);
    // Stream and name entries; false when the record took nothing.
    bool take_stream(const _tagExFatDirEntry& e);
    bool take_name(const _tagExFatDirEntry& e);
    void complete_record();
    bool check_and_continue_record(const uint8_t* entry, const _tagExFatDirEntry& file,
                                   size_t entries_left, int64_t sector);
    void record_abrige(int64_t sector, const uint8_t* buffer);
    bool check_fdt_content(int64_t key, const std::vector<uint8_t>& cut, const uint8_t* head);
    bool join_cut_set(int64_t key, const std::vector<uint8_t>& cut, const uint8_t* head);
    void add_link(int64_t from, int64_t to);
    exfatfs_file_set_wapper& current();

    int64_t total_sectors_ = 0;
    uint32_t log2_max_cluster_ = 25;
    uint32_t log2_sector_size_ = 9;
    uint32_t entries_per_sector_ = 16;
    std::map<int64_t, std::vector<uint8_t>> cut_sets_;
    std::map<int64_t, std::vector<uint8_t>> abridged_heads_;
    std::map<int64_t, int64_t> links_;
    std::map<int64_t, int64_t> back_links_;
    std::unique_ptr<exfatfs_file_set_wapper> set_;
    record_state record_;
};
