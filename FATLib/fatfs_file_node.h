#pragma once
// The properties of a found FAT file, the FAT found-file node, and the builder that turns
// a run of directory entries (long-name entries, then the short entry) into properties.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FATLib/fatfs_dir_entry.h"
#include "include/FileNode.h"

// The properties of one FAT file. The name is UTF-8.
struct CFATFilePropertiesStruct {
    std::string name;
    unsigned short name_length = 0;
    long long file_size = 0;
    unsigned short attributes = 0;
    _FILETIME creation_time;
    _FILETIME modification_time;
    _FILETIME last_access_time;
    uint8_t state = 0;  // bit 0: deleted
    long long first_cluster = 0;
    long long parent_first_cluster = 0;
    long long metadata_sector = 0;  // the sector at which the entry's directory cluster begins
    i_data_run_container* data_runs = nullptr;  // stays null in FAT use; not owned
};

class fatfs_file_node_wapper final : public i_file_properties_wapper {
public:
    static fatfs_file_node_wapper* Create() { return new fatfs_file_node_wapper; }
    static void destory(fatfs_file_node_wapper* p) { delete p; }

    unsigned short get_name_length() override { return props_.name_length; }
    void set_file_name(const char* pszFileName) override;
    const char* get_file_name() override { return props_.name.c_str(); }
    long long get_file_size() override { return props_.file_size; }
    unsigned short get_file_attr() override { return props_.attributes; }
    std::string get_raw_creation_time() override { return std::string(); }
    _FILETIME get_created_time() override { return props_.creation_time; }
    _FILETIME get_modified_time() override { return props_.modification_time; }
    _FILETIME get_last_access_time() override { return props_.last_access_time; }
    unsigned short get_state() override { return props_.state; }
    void set_state(unsigned short state) override { props_.state = static_cast<uint8_t>(state); }
    i_data_run_container* get_data_run_list() override { return props_.data_runs; }
    i_file_properties_wapper* clone() override;

    void set_file_size(long long size) { props_.file_size = size; }
    void set_attr(unsigned short attributes) { props_.attributes = attributes; }
    void set_created_time(const _FILETIME& time) { props_.creation_time = time; }
    // centiseconds: the entry's creation tenths (10-ms units, 0-199; larger values are
    // damage and read as 0).
    void set_created_time(uint16_t date, uint16_t time, unsigned centiseconds = 0);
    void clear_created_time() { props_.creation_time = _FILETIME{}; }
    void set_modified_time(const _FILETIME& time) { props_.modification_time = time; }
    void set_modified_time(uint16_t date, uint16_t time);
    void clear_modified_time() { props_.modification_time = _FILETIME{}; }
    void set_last_access_time(const _FILETIME& time) { props_.last_access_time = time; }
    void set_last_access_time(uint16_t date, uint16_t time);
    void clear_last_access_time() { props_.last_access_time = _FILETIME{}; }
    long long get_first_cluster() const { return props_.first_cluster; }
    void set_first_cluster(long long cluster) { props_.first_cluster = cluster; }
    long long get_parent_1st_cluster() const { return props_.parent_first_cluster; }
    void set_parent_1st_cluster(long long cluster) { props_.parent_first_cluster = cluster; }
    long long get_metadata_sector_number() const { return props_.metadata_sector; }
    void set_metadata_sector_number(long long sector) { props_.metadata_sector = sector; }
    const CFATFilePropertiesStruct& properties() const { return props_; }

private:
    fatfs_file_node_wapper() = default;
    CFATFilePropertiesStruct props_;
};

// A found FAT file or folder. Owns its properties and (through the base) its data runs.
class fatfs_file_node final : public j8_file_node_wapper {
public:
    fatfs_file_node() = default;
    ~fatfs_file_node() override;

    const char* get_file_name() override;
    long long get_file_size() override;
    unsigned int get_file_attr() override;
    _FILETIME get_created_time() override;
    _FILETIME get_modified_time() override;
    _FILETIME get_last_access_time() override;
    signed char is_dir() override;
    signed char is_deleted() override;
    _tagSearcherType get_searcher_type() const override { return SEARCHER_FAT; }
    i_file_object* clone() override;
    void mark_as_deleted() override;
    void get_file_name_before_dot() override;

    // Takes ownership; the node's id becomes the first cluster, its parent id the parent's
    // first cluster, and it takes the metadata sector number.
    void set_proterty(i_file_properties_wapper* properties);
    i_file_properties_wapper* get_proterty() const { return properties_; }
    // The FAT properties, or null when the properties are of another kind.
    fatfs_file_node_wapper* get_fat_proterty() const;
    // Stores (and takes) the data runs in the base node.
    void add_data_run_list(i_data_run_container* list) { set_data_run_list(list); }

private:
    i_file_properties_wapper* properties_ = nullptr;
};

// Forgets the converted FAT times kept for the calling thread (at the start of each tree
// build, so that a changed time zone takes effect with the next scan).
void fatfs_clear_time_cache();

class fatfs_file_proterties_builder {
public:
    // run points at zero or more long-name entries followed by the short entry; length is
    // the number of bytes from run to the end of the short entry (32 for a lone entry).
    // The long name is used when one was read and it passes is_longname_valid, else the
    // short name. Null when no short entry ends the run or no name can be formed.
    static fatfs_file_node_wapper* build_property_from_dir_entry(const void* run, size_t length);
    static fatfs_file_node_wapper* build_property_from_dir_entry2(const char* pszFileName,
                                                                  const fatfs_dir_entry* entry);

    // The longest long name kept, in bytes of UTF-8 (a damaged run is cut here).
    static constexpr size_t long_name_capacity = 2047;
};
