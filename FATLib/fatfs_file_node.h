#pragma once
// The properties of a found FAT file, the FAT found-file node, and the builder that turns
// a run of directory entries (long-name entries, then the short entry) into properties.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FATLib/fatfs_dir_entry.h"
#include "Utility/name_arena.h"
#include "Utility/file_node.h"

// The properties of one FAT file. The name is UTF-8. The times are kept as the entry's
// DOS date and time words (Microsoft FAT specification, "Date/Time Format") and converted
// to local-time FILETIMEs when asked for: 11 bytes instead of 24 in every found file.
struct CFATFilePropertiesStruct {
    j8::arena_name name;
    long long file_size = 0;
    long long first_cluster = 0;
    long long parent_first_cluster = 0;
    long long metadata_sector = 0;  // the sector at which the entry's directory cluster begins
    uint16_t creation_date = 0;     // a zero date is no time at all
    uint16_t creation_time = 0;
    uint16_t modification_date = 0;
    uint16_t modification_time = 0;
    uint16_t last_access_date = 0;
    uint8_t creation_centiseconds = 0;  // 10-ms units, 0-199; larger values are damage
    uint8_t state = 0;                  // bit 0: deleted
    unsigned short attributes = 0;
};

class fatfs_file_node_wapper final : public i_file_properties_wapper {
public:
    static fatfs_file_node_wapper* Create() { return new fatfs_file_node_wapper; }
    static void destory(fatfs_file_node_wapper* p) { delete p; }

    unsigned short get_name_length() override {
        return static_cast<unsigned short>(props_.name.size() < 0xFFFF ? props_.name.size() : 0xFFFF);
    }
    void set_file_name(const char* pszFileName) override;
    const char* get_file_name() override { return props_.name.c_str(); }
    long long get_file_size() override { return props_.file_size; }
    unsigned short get_file_attr() override { return props_.attributes; }
    std::string get_raw_creation_time() override { return std::string(); }
    _FILETIME get_created_time() override;
    _FILETIME get_modified_time() override;
    _FILETIME get_last_access_time() override;
    unsigned short get_state() override { return props_.state; }
    void set_state(unsigned short state) override { props_.state = static_cast<uint8_t>(state); }
    // FAT properties hold no runs: the node does.
    i_data_run_container* get_data_run_list() override { return nullptr; }
    i_file_properties_wapper* clone() override;

    void set_file_size(long long size) { props_.file_size = size; }
    void set_attr(unsigned short attributes) { props_.attributes = attributes; }
    // centiseconds: the entry's creation tenths (10-ms units, 0-199; larger values are
    // damage and read as 0).
    void set_created_time(uint16_t date, uint16_t time, unsigned centiseconds = 0) {
        props_.creation_date = date;
        props_.creation_time = time;
        props_.creation_centiseconds = static_cast<uint8_t>(centiseconds <= 199 ? centiseconds : 0);
    }
    void clear_created_time() { set_created_time(0, 0); }
    void set_modified_time(uint16_t date, uint16_t time) {
        props_.modification_date = date;
        props_.modification_time = time;
    }
    void clear_modified_time() { set_modified_time(0, 0); }
    void set_last_access_time(uint16_t date, uint16_t) { props_.last_access_date = date; }
    void clear_last_access_time() { props_.last_access_date = 0; }
    long long get_first_cluster() const { return props_.first_cluster; }
    void set_first_cluster(long long cluster) { props_.first_cluster = cluster; }
    long long get_parent_1st_cluster() const { return props_.parent_first_cluster; }
    void set_parent_1st_cluster(long long cluster) { props_.parent_first_cluster = cluster; }
    long long get_metadata_sector_number() const { return props_.metadata_sector; }
    void set_metadata_sector_number(long long sector) { props_.metadata_sector = sector; }
    const CFATFilePropertiesStruct& properties() const { return props_; }

private:
    friend class fatfs_file_node;
    fatfs_file_node_wapper() = default;
    fatfs_file_node_wapper(const fatfs_file_node_wapper&) = default;
    fatfs_file_node_wapper& operator=(const fatfs_file_node_wapper&) = default;
    CFATFilePropertiesStruct props_;
};

// A found FAT file or folder. Its properties are held in the node itself (the object
// given to set_proterty is copied and freed); the data runs are owned through the base.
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

    // Takes ownership: the properties are moved into the node and the object is freed
    // (null empties them). Properties of FAT set the node's id to the first cluster, its
    // parent id to the parent's first cluster, and its metadata sector number; others
    // give their name, size, attributes and state (FAT nodes keep DOS times only).
    void set_proterty(i_file_properties_wapper* properties);
    // The node's own properties, valid as long as the node (empty ones, no name and no
    // times, until set_proterty).
    i_file_properties_wapper* get_proterty() const { return get_fat_proterty(); }
    fatfs_file_node_wapper* get_fat_proterty() const {
        return const_cast<fatfs_file_node_wapper*>(&properties_);
    }
    // Stores (and takes) the data runs in the base node.
    void add_data_run_list(i_data_run_container* list) { set_data_run_list(list); }

private:
    fatfs_file_node_wapper properties_;
};

// Forgets the converted FAT times kept by every thread (at the start of each tree build,
// so that a changed time zone takes effect with the next scan).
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
