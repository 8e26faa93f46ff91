#pragma once
// The deep scan of HFS Plus and HFSX: every sector of the device is tested for a volume
// header, a journal info block, a journal header or a B-tree header or leaf node
// (TN1150). What is found is grouped in disk order into candidate volumes; the records of
// each catalog leaf become file nodes of the candidate it was found in, and the records
// of extents and attributes leaves are kept per candidate so that files with more than
// eight extents can still be mapped. No B-tree is walked: each node is taken on its own.
//
// A catalog record is live when its leaf is in use in the catalog's node bitmap (the map
// record of the catalog's header node), or when nothing tells; records of free nodes,
// of copies outside the catalog file and of the free space inside a leaf are shown as
// deleted, unless the candidate holds a live record of the same catalog node id.
//
// At the end each candidate with files is located on the device (its first sector), and
// its nodes go to the builder as one tree per volume.
//
// Memory follows the evidence, not the device: candidates, catalog records and extents
// records have caps (below), and copies of one record are kept once, so that a device full
// of copies of one leaf node ends in bounded time and memory.

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "HFSPlus/HFSPlusLib/hfs_btree.h"
#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "HFSPlus/HFSPlusSearch/hfs_journal.h"
#include "dir_tree.h"
#include "fs_searcher.h"

class i_block_view;
class hfsfs_file_node;

// The overflow extents and attribute records gathered for one candidate volume, looked up
// by exact key. Nodes of that volume find their further extents here.
class hfsfs_searched_records final : public hfsfs_extents_container {
public:
    ~hfsfs_searched_records() override = default;
    // Replaces the extents of an equal key. False when the record is not new.
    bool put_extents(const HFSPlusExtentKey& key, const HFSPlusExtentRecord& record);
    void put_attr(hfs_key_ptr key, hfs_record_ptr record);
    size_t extents_count() const { return extents_.size(); }
    size_t attrs_count() const { return attrs_.size(); }

    j8_result search_deleted_extents(const BTKey* key, HFSPlusSearchResult& result,
                                     hfs_record_ptr* record) override;
    j8_result search_deleted_attrs(const BTKey* key, HFSPlusSearchResult& result,
                                   hfs_record_ptr* record);
    // No live tree stands behind a lost volume: never finds anything.
    j8_result search_btree(int tree, const BTKey* key, HFSPlusSearchResult& result,
                           hfs_record_ptr* record) override;

private:
    using extents_key = std::tuple<uint32_t, uint8_t, uint32_t>;  // file, fork, start block
    std::map<extents_key, HFSPlusExtentRecord> extents_;
    std::vector<hfs_collected_record> attrs_;
};

// What a B-tree header node says (its header record and its node map).
struct hfsfs_header_node_info {
    int64_t sector = -1;
    BTHeaderRec header;
    std::vector<uint8_t> map;  // record 2: one bit per node, most significant first
};

// One candidate volume. The structure copies are host-order.
struct hfsfs_searched_pt_info {
    hfsfs_searched_pt_info() = default;
    ~hfsfs_searched_pt_info();
    hfsfs_searched_pt_info(const hfsfs_searched_pt_info&) = delete;
    hfsfs_searched_pt_info& operator=(const hfsfs_searched_pt_info&) = delete;

    int64_t start_sector = -1;
    int64_t total_sectors = -1;
    uint32_t block_size = 0;   // guessed from a file record, then taken from the header
    uint32_t files_found = 0;  // catalog records kept for this candidate
    std::unique_ptr<HFSPlusVolumeHeader> vol_header;
    int64_t vol_header_sector = -1;
    std::unique_ptr<JournalInfoBlock> journal_info_block;
    int64_t journal_info_block_sector = -1;
    std::unique_ptr<JournalHeader> journal_header;
    int64_t journal_header_sector = -1;
    int64_t last_header_node_sector = -1;
    int64_t attributes_header_node_sector = -1;
    int64_t extents_header_node_sector = -1;
    int64_t catalog_header_node_sector = -1;
    uint32_t index = 0;

    hfsfs_header_node_info last_header;
    hfsfs_header_node_info catalog_header;
    hfsfs_searched_records records;
    // Kept nodes (owned; released slots are null) and where each catalog node id is.
    std::vector<hfsfs_file_node*> nodes;
    std::unordered_map<uint32_t, size_t> live_ids;
    std::unordered_map<uint32_t, size_t> loose_ids;
};

class hfsfs_complete_searcher : public i_fs_complete_searcher, public hfsfs_extents_container {
public:
    // Caps on the evidence; real disks stay far below them.
    static constexpr size_t max_candidates = 4096;
    static constexpr size_t max_catalog_records = 1u << 21;
    static constexpr size_t max_extents_records = 1u << 20;
    static constexpr size_t max_attr_records = 1u << 16;
    static constexpr uint32_t max_node_size = 32768;
    // Blocks looked back from a catalog's header node for the volume's start when no
    // volume header is known.
    static constexpr uint32_t max_start_search_blocks = 1u << 16;

    hfsfs_complete_searcher() = default;
    ~hfsfs_complete_searcher() override;
    hfsfs_complete_searcher(const hfsfs_complete_searcher&) = delete;
    hfsfs_complete_searcher& operator=(const hfsfs_complete_searcher&) = delete;

    void add_dir_tree_builder(i_dir_tree_builder* builder) override { m_pBuilder = builder; }
    // Candidates with neither files nor a volume header are not reported.
    int get_searched_pt(searched_pt_info** out, int count) override;
    void add_storage_device(i_storage_device_object* device) override;
    void set_block_size(int sectors) override { m_uBlockSize = static_cast<uint32_t>(sectors); }
    void init_searcher() override;
    void flush_searched_info() override;
    signed char analyze_block(long long first_sector, long long sector_count) override;
    // Over the extents records of every candidate, first match.
    j8_result search_deleted_extents(const BTKey* key, HFSPlusSearchResult& result,
                                     hfs_record_ptr* record) override;
    j8_result search_btree(int tree, const BTKey* key, HFSPlusSearchResult& result,
                           hfs_record_ptr* record) override;

    // What the scan gathered (tests and diagnostics).
    const std::vector<std::unique_ptr<hfsfs_searched_pt_info>>& candidates() const {
        return m_candidates;
    }
    uint64_t dropped_evidence() const { return m_dropped; }
    j8_result get_last_err() const { return m_lastErr; }

    static bool is_zero_buffer(const uint8_t* bytes, size_t length);

private:
    bool check_vol_header(int64_t sector, const uint8_t* bytes);
    bool check_journal_block_info(int64_t sector, const uint8_t* bytes);
    bool check_journal_header(int64_t sector, const uint8_t* bytes);
    // Sectors the node at sector takes (at most left), 0 when it is none. bytes holds
    // available bytes from the sector on.
    int64_t check_btree_node_descriptor(int64_t sector, int64_t left, const uint8_t* bytes,
                                        size_t available);
    void analyze_node(int64_t sector, const uint8_t* bytes, uint16_t node_size);
    void analyze_catalog_leaf(hfsfs_searched_pt_info& c, int64_t sector, hfsfs_btree_node& node,
                              const uint8_t* bytes, uint16_t node_size);
    void add_catalog_record(hfsfs_searched_pt_info& c, int64_t sector, const BTKey& key,
                            const HFSPlusCatalogRecord& record, bool in_tree);
    bool leaf_in_tree(const hfsfs_searched_pt_info& c, int64_t sector, uint16_t node_size) const;
    void update_data_pt_info(int64_t sector, const HFSPlusVolumeHeader& header);
    void update_data_pt_info(int64_t sector, const JournalInfoBlock& block);
    void update_data_pt_info(int64_t sector, const JournalHeader& header);
    hfsfs_searched_pt_info* append_candidate();
    void locate(hfsfs_searched_pt_info& c);
    int64_t start_from_allocation_file(const hfsfs_searched_pt_info& c);
    void reset_searcher();

    i_storage_device_object* m_pDevice = nullptr;
    i_block_view* m_pCache = nullptr;
    i_dir_tree_builder* m_pBuilder = nullptr;
    uint32_t m_uBlockSize = 0;  // stored, not used
    uint32_t m_uSectorSize = 512;
    int64_t m_llTotalSectors = 0;
    std::vector<std::unique_ptr<hfsfs_searched_pt_info>> m_candidates;
    std::vector<uint8_t> m_block;  // a block read when the read-ahead device has none
    std::vector<uint8_t> m_node;   // a node that crosses the block's end
    size_t m_catalogRecords = 0;
    size_t m_extentsRecords = 0;
    size_t m_attrRecords = 0;
    uint64_t m_dropped = 0;
    j8_result m_lastErr = 0;
    bool m_flushed = false;
};

i_fs_complete_searcher* create_hfsfs_searcher();
