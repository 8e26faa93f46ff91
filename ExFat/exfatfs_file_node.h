#pragma once
// A found exFAT file or folder.

#include <cstdint>
#include <string>

#include "Utility/name_arena.h"
#include "Utility/file_node.h"

class exfatfs_file_node : public j8_file_node_wapper {
public:
    static constexpr uint32_t deleted_bit = 0x80000000u;

    const char* get_file_name() override { return name_.c_str(); }
    long long get_file_size() override { return size_; }
    // The exFAT attribute bits (low 16 bits of the attribute word).
    unsigned int get_file_attr() override { return attributes_ & 0xFFFFu; }
    _FILETIME get_created_time() override { return created_; }
    _FILETIME get_modified_time() override { return modified_; }
    _FILETIME get_last_access_time() override { return accessed_; }
    signed char is_dir() override { return (attributes_ & 0x10u) ? 1 : 0; }
    signed char is_deleted() override { return (attributes_ & deleted_bit) ? 1 : 0; }
    void mark_as_deleted() override { set_deleted_flag(); }
    // Name, size, attribute word, times, first cluster and a copy of the data runs; not
    // the ids or the links.
    i_file_object* clone() override;
    void get_file_name_before_dot() override;

    void set_file_name(const char* name) {
        if (name)
            name_.assign(name);
    }
    void set_file_size(long long size) { size_ = size; }
    void set_file_atrr(uint32_t bits) { attributes_ |= bits; }
    void set_file_time(_FILETIME created, _FILETIME modified, _FILETIME accessed) {
        created_ = created;
        modified_ = modified;
        accessed_ = accessed;
    }
    void set_deleted_flag() { attributes_ |= deleted_bit; }
    void set_id(long long id) { set_current_node_id(id); }
    void set_parent_id(long long id) { set_parent_node_id(id); }
    // Takes ownership of list (replacing any earlier one).
    void add_data_run_list(i_data_run_container* list) { set_data_run_list(list); }
    void set_first_cluster(uint32_t cluster) { first_cluster_ = cluster; }
    uint32_t get_first_cluster() const { return first_cluster_; }

private:
    j8::arena_name name_;
    long long size_ = 0;
    _FILETIME created_;
    _FILETIME modified_;
    _FILETIME accessed_;
    uint32_t attributes_ = 0;  // bits 0-15 exFAT attributes, bit 31 deleted
    uint32_t first_cluster_ = 0xFFFFFFFFu;
};
