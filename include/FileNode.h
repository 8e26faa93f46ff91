#pragma once
// The found-file model: every file or folder a searcher finds is one node behind
// i_file_object, linked into a tree (parent, first child, next sibling), with ids, a
// three-state check mark and a shown flag that propagate through the tree. The common
// node base and the tree roots are in Utility/file_node.h.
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
