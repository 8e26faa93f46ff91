#pragma once
// 32-byte FAT directory entries, live or deleted, and the test that tells whether one
// sector looks like part of a directory. Layouts follow the Microsoft FAT specification
// (short entries, and long-name entries of attribute 0x0F holding 13 UTF-16 units each; a
// surrogate pair may straddle two entries).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t fat_dir_entry_size = 32;
constexpr uint8_t fat_attr_volume_label = 0x08;
constexpr uint8_t fat_attr_directory = 0x10;
constexpr uint8_t fat_attr_reserved = 0x40;
constexpr uint8_t fat_attr_long_name = 0x0F;
constexpr uint8_t fat_deleted_mark = 0xE5;

// The short-name entry, decoded from its little-endian bytes.
struct tagFATDIRENTRY {
    uint8_t ucName[8] = {};        // 0: first byte 0xE5 deleted, 0x00 never used
    uint8_t ucExtension[3] = {};   // 8
    uint8_t ucAttributes = 0;      // 11
    uint8_t ucCaseFlags = 0;       // 12: 0x08 name, 0x10 extension in lower case
    uint8_t ucCreateTimeTenth = 0;  // 13: creation time's 10-ms units, 0-199
    uint16_t wCreateTime = 0;      // 14
    uint16_t wCreateDate = 0;      // 16
    uint16_t wLastAccessDate = 0;  // 18
    uint16_t wClusterHigh = 0;     // 20
    uint16_t wWriteTime = 0;       // 22
    uint16_t wWriteDate = 0;       // 24
    uint16_t wClusterLow = 0;      // 26
    uint32_t dwFileSize = 0;       // 28
    // The 13 name units of a long-name entry: offsets 1, 14 and 28 (5 + 6 + 2 units).
    uint16_t wLongName[13] = {};
};

// Decodes 32 bytes; false (and a zeroed record) when fewer are given.
bool parse_fat_dir_entry(const void* bytes, size_t size, tagFATDIRENTRY& out);

// A view of one directory entry; the entry is decoded at init_from_inbuffer.
class fatfs_dir_entry {
public:
    fatfs_dir_entry() = default;
    // The buffer must hold 32 bytes (size says how many there are).
    explicit fatfs_dir_entry(const void* buffer, size_t size = fat_dir_entry_size) {
        init_from_inbuffer(buffer, size);
    }

    // Decodes the entry (null is a programming error) and answers is_valid_fdt(false).
    bool init_from_inbuffer(const void* buffer, size_t size = fat_dir_entry_size);
    // Plausibility; with cluster_check also the size/first-cluster agreement.
    bool is_valid_fdt(bool cluster_check) const;

    bool is_deleted_entry() const { return entry_.ucName[0] == fat_deleted_mark; }
    bool is_never_used() const { return entry_.ucName[0] == 0; }
    bool is_dir() const { return (entry_.ucAttributes & fat_attr_directory) != 0; }
    bool is_vol_label() const { return (entry_.ucAttributes & fat_attr_volume_label) != 0; }
    bool is_longname_entry() const { return entry_.ucAttributes == fat_attr_long_name; }
    // High word × 65536 + low word, FAT16 included.
    uint32_t get_first_cluster() const {
        return (static_cast<uint32_t>(entry_.wClusterHigh) << 16) | entry_.wClusterLow;
    }
    uint32_t get_file_size() const { return entry_.dwFileSize; }
    const tagFATDIRENTRY& entry() const { return entry_; }

    // Name and extension joined by "." (run together when no_dot is set, for labels).
    // Without no_dot the name must pass is_filename_valid (asserted) and the lower-case
    // flags of byte 12 are applied. Bytes of 0x80 and above are decoded in the OEM code
    // page (Utility/unicode_text.h).
    void get_short_name(std::string& out, bool no_dot) const;
    // The entry's part of a long name in UTF-8, up to its first NUL unit; "_" when empty.
    // A whole name is decoded from the units of all its entries joined (a surrogate pair
    // may be split between two entries).
    void get_long_name(std::string& out) const;
    // The entry's UTF-16 units up to its first NUL unit.
    void get_long_name_units(std::vector<uint16_t>& out) const;
    bool is_filename_equal_to(const char* name8, const char* ext3) const;

    static bool is_filename_valid(const uint8_t* name11);
    static bool is_longname_valid(const std::string& text);

private:
    tagFATDIRENTRY entry_;
    bool init_ = false;
};

// Classifies one sector as directory start (2), directory content (1) or neither (0).
class fatfs_folder_analyzer {
public:
    explicit fatfs_folder_analyzer(uint32_t buffer_length) : buffer_length_(buffer_length) {}

    // The buffer holds buffer_length bytes. True for results 1 and 2.
    bool analyze_buffer(const void* sector);

    int get_result() const { return result_; }
    uint32_t get_file_count() const { return file_count_; }
    uint32_t get_curr_dir_cluster() const { return curr_dir_cluster_; }
    uint32_t get_parent_dir_cluster() const { return parent_dir_cluster_; }

    // Whether the 32-byte entry could pass the entry check of analyze_buffer (a long-name
    // entry, or a short one without the reserved attribute bit and with possible dates and
    // times): false means that a sector starting with it is no folder sector. Read in
    // place, before the full parse; most sectors of file data fail here.
    static bool first_entry_may_pass(const void* entry32);
    static bool is_blank_fdt(const void* entry32);
    static bool is_curr_dir_filename(const fatfs_dir_entry& entry);
    static bool is_parent_dir_filename(const fatfs_dir_entry& entry);

private:
    int result_ = 0;
    uint32_t file_count_ = 0;
    uint32_t curr_dir_cluster_ = 0;
    uint32_t parent_dir_cluster_ = 0;
    uint32_t buffer_length_;
};
