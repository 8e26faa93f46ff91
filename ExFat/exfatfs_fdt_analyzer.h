#pragma once
// The quick scan's recogniser of exFAT directory entry sets (exFAT file system
// specification, section 6.3): a file entry, its stream extension and its file name
// entries, live or deleted, found in the clusters of a directory. Sets may continue from
// one analysed buffer into the next. One thread uses an object at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ExFat/exfat_records.h"

class exfatfs_fdt_analyzer {
public:
    exfatfs_fdt_analyzer() = default;

    // Stores the geometry and drops the set under construction.
    void prepare_fdt_analyze(uint32_t log2_sector_size, uint32_t log2_cluster_bytes,
                             long long total_sectors);
    // Drops the set under construction and the completed records.
    void reset();
    // Drops the set under construction only (a new directory begins).
    void discard_current_set() { clear_set(); }
    // Analyses the 32-byte entries of buffer; sector is the first sector of the directory
    // cluster they come from. False when an entry fails its test or ends the directory,
    // true when every entry was taken. A buffer shorter than one entry is taken as it is.
    bool analyze_fdt(const uint8_t* buffer, size_t length, long long sector);

    const std::vector<_tagFileBaseInfo>& get_file_list() const { return completed_; }
    void clear_file_list() { completed_.clear(); }

private:
    bool take_volume_label(const _tagExFatDirEntry& entry);
    bool take_file(const _tagExFatDirEntry& entry, long long sector);
    bool take_stream(const _tagExFatDirEntry& entry);
    bool take_name(const _tagExFatDirEntry& entry);
    void clear_set();
    void append_name(const uint16_t* units, size_t count);
    // Decodes the units gathered into current_.name.
    void finish_name();

    // The set under construction.
    unsigned accepted_ = 0;  // entries accepted; 0 when no set is open
    unsigned expected_ = 0;  // secondary entries still expected
    unsigned seen_ = 0;      // entries seen since the set began, its file entry included
    uint8_t name_length_ = 0;
    _tagFileBaseInfo current_;
    std::vector<uint16_t> name_units_;  // the name's UTF-16 units, up to its first NUL
    bool name_ended_ = false;

    std::vector<_tagFileBaseInfo> completed_;
    long long total_sectors_ = 0;
    uint32_t log2_cluster_bytes_ = 9;
    uint32_t log2_sector_size_ = 9;
};
