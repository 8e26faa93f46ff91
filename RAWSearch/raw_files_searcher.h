#pragma once
// The signature ("RAW") searcher: offers every sector of the block stream to the
// analyzers, sizes each candidate from its own format once 20 blocks have passed (so
// that most of its bytes come from the ring in memory), and files it as a node named
// rawfile_NNNNN.ext (EXIF JPEGs and NEFs after their camera model) under a folder per
// file-type group.
//
// The sector tests of a block may be split over a small pool of threads (the analyzers'
// sector tests change nothing; see sector_test_pool for when the pool has more than the
// calling thread); the tests' hits are filed, and candidates sized, on the
// thread that called analyze_block, in sector order, so the result does not depend on
// how the block was split. The name counters and the analyzer list are process-wide (one
// signature scan at a time).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RAWSearch/raw_block_ring.h"
#include "RAWSearch/raw_file_types.h"
#include "RAWSearch/rawfile_analyzer.h"
#include "RAWSearch/sector_test_pool.h"
#include "RecoveryFilter/file_type_manager.h"
#include "Utility/file_node.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/fs_searcher.h"

// The next number of each extension's file names; reset by every init_searcher.
extern uint32_t g_s_CountPerFileTypeVector[raw_extension_slots];

// Group folders of FILE_TYPE_ID 2 … 8, 9 (empty), anything else "Default Type".
const char* raw_group_folder_name(unsigned int file_type_id);

class raw_file_properties final : public i_file_properties_wapper {
public:
    static raw_file_properties* Create() { return new raw_file_properties(); }
    static void destory(raw_file_properties* properties) { delete properties; }
    ~raw_file_properties() override;

    bool InitRawFileProperties(file_info_object& record, uint32_t sector_size);
    void SetRawFileName(const char* name);
    void SetRawFileTime(const std::string& date) { date_ = date; }

    unsigned short get_name_length() override { return static_cast<unsigned short>(name_.size()); }
    void set_file_name(const char* name) override { SetRawFileName(name); }
    const char* get_file_name() override { return name_.c_str(); }
    long long get_file_size() override { return static_cast<long long>(size_); }
    unsigned short get_file_attr() override { return attribute_; }
    std::string get_raw_creation_time() override { return date_; }
    _FILETIME get_created_time() override { return _FILETIME{}; }
    _FILETIME get_modified_time() override { return _FILETIME{}; }
    _FILETIME get_last_access_time() override { return _FILETIME{}; }
    unsigned short get_state() override { return state_; }
    void set_state(unsigned short state) override { state_ = state; }
    i_data_run_container* get_data_run_list() override { return runs_; }
    i_file_properties_wapper* clone() override;

    void set_attribute(unsigned short attribute) { attribute_ = attribute; }
    // Gives up the run list (the node takes it).
    i_data_run_container* detach_data_run_list();

private:
    raw_file_properties() = default;
    std::string name_;
    uint64_t size_ = 0;
    unsigned short attribute_ = 0x20;
    unsigned short state_ = 0;
    std::string date_;
    i_data_run_container* runs_ = nullptr;  // owned until the node takes it
};

class raw_file_node final : public j8_file_node_wapper {
public:
    raw_file_node() = default;
    ~raw_file_node() override;

    // A folder (attribute 0x10) takes the record's name; a file is named by BuildFileName.
    bool Initilaize(file_info_object& record, uint32_t attribute, int64_t parent_id,
                    int64_t node_id, uint32_t sector_size);
    // "%s%05d.%s" (prefix, counter, extension) for a non-empty valid UTF-8 prefix, else
    // "rawfile_%05d.%s"; then the extension's counter moves on.
    static std::string BuildFileName(uint16_t extension_index, const std::string& prefix);

    const char* get_file_name() override { return name_.c_str(); }
    long long get_file_size() override { return properties_ ? properties_->get_file_size() : 0; }
    unsigned int get_file_attr() override { return properties_ ? properties_->get_file_attr() : 0; }
    _FILETIME get_created_time() override { return _FILETIME{}; }
    _FILETIME get_modified_time() override { return _FILETIME{}; }
    _FILETIME get_last_access_time() override { return _FILETIME{}; }
    signed char is_dir() override { return (get_file_attr() & 0x10) ? 1 : 0; }
    signed char is_deleted() override { return 0; }
    i_file_object* clone() override { return this; }
    void mark_as_deleted() override {}
    void get_file_name_before_dot() override {}

    // The file's first byte on the scanned device; -1 for folders.
    long long get_device_offset() const { return offset_; }
    // The date text the analyzer found (EXIF DateTimeOriginal), or "".
    std::string get_date_text() const;

private:
    raw_file_properties* properties_ = nullptr;  // owned
    std::string name_;
    long long offset_ = -1;
};

// The byte offset on the scanned device of a carved file's node; -1 for anything else.
long long raw_file_device_offset(i_file_object* node);

class raw_files_searcher;

// One file-type group: its folder, made on first use, and its files.
class raw_file_manager {
public:
    raw_file_manager(unsigned int file_type_id, i_dir_tree_builder* builder,
                     raw_files_searcher* searcher)
        : file_type_id_(file_type_id), builder_(builder), searcher_(searcher) {}
    bool AddRawFileInfo(file_info_object* record);

private:
    uint32_t folder_made_ = 0;
    uint32_t parent_id_ = 1;
    unsigned int file_type_id_;
    i_dir_tree_builder* builder_;
    raw_files_searcher* searcher_;
};

class raw_files_searcher final : public i_fs_complete_searcher {
public:
    raw_files_searcher();
    ~raw_files_searcher() override;

    void add_dir_tree_builder(i_dir_tree_builder* builder) override;
    // One record: the device's sector size, clusters of one sector from sector 0, rank 1.
    int get_searched_pt(searched_pt_info** out, int max) override;
    void add_storage_device(i_storage_device_object* device) override;
    void set_block_size(int sectors) override;
    void init_searcher() override;
    void flush_searched_info() override;
    signed char analyze_block(long long first_sector, long long sector_count) override;

    // The group manager of an extension index; null above 1999.
    raw_file_manager* GetFileManager(uint32_t extension_index);

    // Node ids are unique across the groups of one scan (from 100 on).
    int64_t take_node_id() { return next_node_id_++; }
    uint32_t sector_size() const { return sector_size_; }

    // The longest a file is filed with when it is sized at the end of the scan.
    static constexpr uint64_t end_of_scan_cap = 0x8000000;  // 128 MiB
    static constexpr uint32_t ring_blocks = 20;
    // The sector tests of a block are cut into pieces of this many sectors (256 KiB of
    // 512-byte sectors), small enough that an idle thread finds some left to take.
    static constexpr long long sectors_per_piece = 512;

private:
    void file_record(file_info_object& record);
    void size_pending_from_ring();
    // Copies sectors begin … end - 1 of the block from source (when not null) into the
    // ring's incoming slot and tests them there, appending each sector's winning
    // candidate to hits in sector order. Called on several threads at once, each with
    // sectors and hits of its own.
    void test_sectors(const char* source, long long begin, long long end,
                      std::vector<file_info_object>& hits);

    std::map<unsigned int, std::unique_ptr<raw_file_manager>> managers_;
    file_type_manager types_;
    i_storage_device_object* device_ = nullptr;
    uint32_t sectors_per_block_ = 0;
    uint32_t sector_size_ = 512;
    i_dir_tree_builder* builder_ = nullptr;
    raw_block_ring ring_;
    bool ring_ready_ = false;
    std::deque<std::unique_ptr<file_info_object>> pending_;
    std::unique_ptr<sector_test_pool> pool_;  // made by init_searcher, ended by flush
    std::vector<std::vector<file_info_object>> hits_;  // one list per piece
    int64_t next_node_id_ = 100;
};
