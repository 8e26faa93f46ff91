#pragma once
// The found-file model: every file or folder a searcher finds is one node behind
// i_file_object, linked into a tree (parent, first child, next sibling), with ids, a
// three-state check mark and a shown flag that propagate through the tree.
//
// Nodes hold no lock; the caller serialises changes to one tree.

#include <cstdint>
#include <string>

#include "include/data_run.h"
#include "include/filetime.h"

class IFileReader;

enum _tagSearcherType : int {
    SEARCHER_HFSPLUS = 31,
    SEARCHER_FAT = 32,
    SEARCHER_EXFAT = 33,
    SEARCHER_RAW = 34,
    SEARCHER_NONE = 35,
};

enum _tagCheckedStatus : int {
    CHECKED_NONE = 0,
    CHECKED_PARTLY = 1,
    CHECKED_ALL = 2,
};

class i_file_object {
public:
    virtual ~i_file_object() = default;
    virtual signed char is_node_can_be_shown() const = 0;
    virtual void set_node_shown(signed char shown) = 0;
    virtual long long get_current_node_id() const = 0;
    virtual long long get_parent_node_id() const = 0;
    virtual i_file_object* get_parent_node() const = 0;
    virtual i_file_object* get_first_children() = 0;
    virtual i_file_object* get_brother_node() = 0;
    virtual const char* get_file_name() = 0;
    virtual long long get_file_size() = 0;
    virtual unsigned int get_file_attr() = 0;
    virtual _FILETIME get_created_time() = 0;
    virtual _FILETIME get_modified_time() = 0;
    virtual _FILETIME get_last_access_time() = 0;
    virtual signed char is_dir() = 0;
    virtual signed char is_deleted() = 0;
    virtual _tagCheckedStatus get_checked_status() = 0;
    virtual void set_checked_status(_tagCheckedStatus status) = 0;
    virtual _tagSearcherType get_searcher_type() const = 0;
    virtual const char* get_vol_name() const = 0;
    virtual signed char add_children(i_file_object* child) = 0;
    virtual signed char add_brother(i_file_object* node) = 0;
    virtual i_file_object* clone() = 0;
    virtual i_data_run_container* get_data_run_list() = 0;
    virtual void j8_release() = 0;
    virtual void mark_as_deleted() = 0;
    virtual IFileReader* create_compressed_file_reader(void* volume) = 0;
    virtual signed char is_compressed() const = 0;
    virtual void set_metadata_sector_number(long long sector) = 0;
    virtual void get_file_name_before_dot() = 0;
    virtual void update_file_size(long long size) = 0;
    virtual void update_node_info() = 0;
};

// Adds no operation; the top node of a tree is treated as its file-system root.
class IFilesystemNode : public i_file_object {};

// The common base of every node kind: links, ids, the state word and the data runs.
// How likely a deleted file's data is still its own, judged from the allocation state of
// its clusters (FAT, exFAT); unknown for live files and for file systems that do not say.
enum class node_recoverability : uint8_t { unknown, likely, uncertain, overwritten };
const char* recoverability_name(node_recoverability value);  // null for unknown

class j8_file_node_wapper : public IFilesystemNode {
public:
    j8_file_node_wapper() = default;
    j8_file_node_wapper(const j8_file_node_wapper&) = delete;
    j8_file_node_wapper& operator=(const j8_file_node_wapper&) = delete;
    // Releases the data-run list and clears the links; frees no other node.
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
    i_data_run_container* get_data_run_list() override { return data_runs_; }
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
    // Replaces (and releases) the owned data-run list.
    void set_data_run_list(i_data_run_container* list);
    // Gives up the owned list without releasing it.
    i_data_run_container* detach_data_run_list();
    unsigned int get_shown_children_count() const { return shown_children_; }
    unsigned int get_children_check_weight() const { return children_check_weight_; }
    uint64_t get_state_word() const { return state_; }
    node_recoverability get_recoverability() const { return recoverability_; }
    void set_recoverability(node_recoverability value) { recoverability_ = value; }

private:
    long long field(unsigned shift, unsigned width) const;
    void set_field(unsigned shift, unsigned width, long long value);
    void set_checked_field(int status) { set_field(0, 4, status); }

    i_data_run_container* data_runs_ = nullptr;
    long long current_node_id_ = -1;
    node_recoverability recoverability_ = node_recoverability::unknown;
    long long parent_node_id_ = -1;
    // Bits 0-3 checked status, 4-7 shown flag, 8-23 partition index, 24-63 metadata
    // sector; all signed. Initially 0, 1, -1, -1.
    uint64_t state_ = 0xFFFFFFFFFFFFFF10ull;
    j8_file_node_wapper* parent_ = nullptr;
    j8_file_node_wapper* first_child_ = nullptr;
    j8_file_node_wapper* brother_ = nullptr;
    unsigned int shown_children_ = 0;
    unsigned int children_check_weight_ = 0;
};

// The synthetic root of one searcher's tree: a folder that is never deleted and has no
// size, times or data.
// What a deep scan inferred about the volume a tree stands for (kind: the file system's
// enumFILE_SYSTEM_TYPE; score: the searcher's confidence, 0-100 for FAT).
struct found_volume_desc {
    long long start_sector = -1;  // absolute first sector on the scanned device
    long long total_sectors = 0;
    long long first_data_sector = 0;
    unsigned int sectors_per_cluster = 0;
    unsigned int sector_size = 512;
    int kind = 9;
    long long score = 0;
};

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

// The property record behind FAT and RAW nodes.
class i_file_properties_wapper {
public:
    virtual ~i_file_properties_wapper() = default;
    virtual unsigned short get_name_length() = 0;
    virtual void set_file_name(const char* name) = 0;
    virtual const char* get_file_name() = 0;
    virtual long long get_file_size() = 0;
    virtual unsigned short get_file_attr() = 0;
    virtual std::string get_raw_creation_time() = 0;
    virtual _FILETIME get_created_time() = 0;
    virtual _FILETIME get_modified_time() = 0;
    virtual _FILETIME get_last_access_time() = 0;
    virtual unsigned short get_state() = 0;  // bit 0: deleted
    virtual void set_state(unsigned short state) = 0;
    virtual i_data_run_container* get_data_run_list() = 0;
    virtual i_file_properties_wapper* clone() = 0;
};

inline void j8_release(i_file_object* node) {
    if (node)
        node->j8_release();
}

// The root of a node's tree: its parents followed at most 1024 steps up. Null for null.
IFilesystemNode* GetFileSystemNode(i_file_object* node);
// The searcher type of the node's tree root; SEARCHER_NONE without one.
_tagSearcherType GetSearcherTypeViaFileNode(i_file_object* node);
