#pragma once
// The common base of every found-file node kind (links, ids, the check and shown state,
// the data runs) and the synthetic root of a searcher's tree. The interfaces they
// implement are in include/FileNode.h.
//
// A scan holds one node per found file, millions of them: the base is kept to its
// links, two ids, one state word and the run list, and node kinds keep their names in
// j8::arena_name (Utility/name_arena.h) rather than in strings of their own.

#include <cstdint>
#include <string>
#include <vector>

#include "include/FileNode.h"

// The data runs of one node, held in the node itself: most files have one run, kept in
// place; further runs go to a vector of their own. Runs are coalesced as they are added,
// as in CreateDataRunList's lists. It belongs to its node: j8_release does nothing, and
// clone gives a list of the caller's own.
class node_run_list final : public i_data_run_container {
public:
    node_run_list() = default;
    node_run_list(const node_run_list&) = delete;
    node_run_list& operator=(const node_run_list&) = delete;
    ~node_run_list() override { reset(); }

    DataRun* get_first() override;
    DataRun* get_next() override;
    signed char is_last() override;
    signed char is_resident() override { return 0; }
    i_data_run_container* clone() override;
    void add_data_run(const DataRun* run) override;
    long long get_offset() override { return 0; }
    int get_data_run_list_type() override { return 5; }
    void j8_release() override {}

    // Whether the node has a list at all (a list may be present and hold no run).
    bool present() const { return (bits_ & present_bit) != 0; }
    // The runs of list, in order; present afterwards. list is only read.
    void assign(i_data_run_container* list);
    // Takes other's runs (other is left with no list).
    void take(node_run_list& other);
    // No runs and no list.
    void reset();

private:
    struct more_runs {
        std::vector<DataRun> runs;  // the runs after the first
        uint32_t cursor = UINT32_MAX;
    };
    static constexpr uintptr_t has_first_bit = 1, cursor_at_first_bit = 2, present_bit = 4,
                               flag_bits = 7;
    static constexpr uint32_t end = UINT32_MAX;  // the cursor past the last run
    more_runs* more() const { return reinterpret_cast<more_runs*>(bits_ & ~flag_bits); }
    size_t size() const;
    DataRun& at(size_t index) { return index == 0 ? first_ : more()->runs[index - 1]; }
    uint32_t cursor() const;
    void set_cursor(uint32_t cursor);
    DataRun* current();

    DataRun first_;
    uintptr_t bits_ = 0;  // more_runs* | the flag bits
};

// How likely a deleted file's data is still its own, judged from the allocation state of
// its clusters (FAT, exFAT); unknown for live files and for file systems that do not say.
enum class node_recoverability : uint8_t { unknown, likely, uncertain, overwritten };
const char* recoverability_name(node_recoverability value);  // null for unknown

// The common base of every node kind: links, ids, the state word and the data runs.
class j8_file_node_wapper : public IFilesystemNode {
public:
    j8_file_node_wapper() = default;
    j8_file_node_wapper(const j8_file_node_wapper&) = delete;
    j8_file_node_wapper& operator=(const j8_file_node_wapper&) = delete;
    // Clears the links; frees no other node.
    ~j8_file_node_wapper() override;

    signed char is_node_can_be_shown() const override;
    void set_node_shown(signed char shown) override;
    long long get_current_node_id() const override { return current_node_id_; }
    long long get_parent_node_id() const override { return parent_node_id_; }
    i_file_object* get_parent_node() const override { return parent_; }
    i_file_object* get_first_children() override { return first_child_; }
    i_file_object* get_brother_node() override { return brother_; }
    _tagCheckedStatus get_checked_status() override;
    void set_checked_status(_tagCheckedStatus status) override;
    _tagSearcherType get_searcher_type() const override { return SEARCHER_NONE; }
    const char* get_vol_name() const override { return nullptr; }
    signed char add_children(i_file_object* child) override;
    signed char add_brother(i_file_object* node) override;
    i_data_run_container* get_data_run_list() override {
        return runs_.present() ? &runs_ : nullptr;
    }
    void j8_release() override { delete this; }
    IFileReader* create_compressed_file_reader(void*) override { return nullptr; }
    signed char is_compressed() const override { return 0; }
    void set_metadata_sector_number(long long sector) override;
    void update_file_size(long long) override {}
    void update_node_info() override {}

    // True when adding candidate below node would close a cycle: candidate is node
    // itself or one of its ancestors.
    static bool is_looped_to_self(i_file_object* node, i_file_object* candidate);
    // Same ids, same kind (folder or file), same name; files also the same partition.
    bool operator==(const j8_file_node_wapper& other);
    // Takes over other's data runs (other keeps none) and its size.
    void merge_file_node(j8_file_node_wapper* other);
    void set_parent_status(int delta);
    void set_children_status(_tagCheckedStatus status, signed char with_siblings);
    static void set_children_status(j8_file_node_wapper* first, _tagCheckedStatus status,
                                    signed char with_siblings);
    void set_parent_shown(int delta);
    // name without its leading run of spaces and dots.
    static std::string get_file_name_before_dot(const std::string& name);
    using i_file_object::get_file_name_before_dot;

    void set_current_node_id(long long id) { current_node_id_ = id; }
    void set_parent_node_id(long long id) { parent_node_id_ = id; }
    int get_partition_index() const;
    void set_partition_index(int index);
    long long get_metadata_sector_number() const;
    // Replaces the node's runs by those of list, which is released (null: no list).
    void set_data_run_list(i_data_run_container* list);
    // The node's runs as a list of the caller's own; the node keeps no list.
    i_data_run_container* detach_data_run_list();
    unsigned int get_shown_children_count() const { return shown_children_; }
    unsigned int get_children_check_weight() const { return children_check_weight_; }
    uint64_t get_state_word() const { return state_; }
    node_recoverability get_recoverability() const {
        return static_cast<node_recoverability>((state_ >> 6) & 3);
    }
    void set_recoverability(node_recoverability value) {
        state_ = (state_ & ~(3ull << 6)) | (static_cast<uint64_t>(value) & 3) << 6;
    }

private:
    long long field(unsigned shift, unsigned width) const;
    void set_field(unsigned shift, unsigned width, long long value);
    void set_checked_field(int status) { set_field(0, 3, status); }

    node_run_list runs_;
    long long current_node_id_ = -1;
    long long parent_node_id_ = -1;
    // Bits 0-2 checked status, 3-5 shown flag, 6-7 recoverability (unsigned), 8-23
    // partition index, 24-63 metadata sector; the others signed. Initially 0, 1, unknown,
    // -1, -1.
    uint64_t state_ = 0xFFFFFFFFFFFFFF08ull;
    j8_file_node_wapper* parent_ = nullptr;
    j8_file_node_wapper* first_child_ = nullptr;
    j8_file_node_wapper* brother_ = nullptr;
    unsigned int shown_children_ = 0;
    unsigned int children_check_weight_ = 0;
};

// The synthetic root of one searcher's tree: a folder that is never deleted and has no
// size, times or data.
class basic_fs_node : public j8_file_node_wapper {
public:
    basic_fs_node(const std::string& name, const std::string& vol_name,
                  _tagSearcherType searcher_type, long long node_id);
    // Set on the root of a tree that stands for one volume found by a deep scan.
    void set_found_volume(const found_volume_desc& desc) { found_volume_ = desc; }
    // Null unless set_found_volume was called.
    const found_volume_desc* found_volume() const {
        return found_volume_.start_sector >= 0 ? &found_volume_ : nullptr;
    }
    const char* get_file_name() override { return name_.c_str(); }
    long long get_file_size() override { return 0; }
    unsigned int get_file_attr() override { return 0; }
    _FILETIME get_created_time() override { return get_modified_time(); }
    _FILETIME get_modified_time() override { return _FILETIME{}; }
    _FILETIME get_last_access_time() override { return get_modified_time(); }
    signed char is_dir() override { return 1; }
    signed char is_deleted() override { return 0; }
    _tagSearcherType get_searcher_type() const override { return searcher_type_; }
    const char* get_vol_name() const override { return vol_name_.c_str(); }
    i_file_object* clone() override;
    void mark_as_deleted() override {}
    void get_file_name_before_dot() override {}

private:
    _tagSearcherType searcher_type_;
    std::string name_;
    std::string vol_name_;
    found_volume_desc found_volume_;
};

