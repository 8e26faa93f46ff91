#pragma once
// exFAT directory-entry records (exFAT file system specification, section 6-7) and the
// record of one recognised file.

#include <cstddef>
#include <cstdint>

#include "include/filetime.h"

// Entry types (EntryType byte, section 6.2.1); bit 7 is InUse, so the deleted form of a
// type is the type with bit 7 clear.
enum exfat_entry_type : uint8_t {
    exfat_entry_end_of_directory = 0x00,
    exfat_entry_allocation_bitmap = 0x81,
    exfat_entry_upcase_table = 0x82,
    exfat_entry_volume_label = 0x83,
    exfat_entry_file = 0x85,
    exfat_entry_stream_extension = 0xC0,
    exfat_entry_file_name = 0xC1,
};

constexpr size_t exfat_entry_size = 32;
constexpr uint16_t exfat_attribute_directory = 0x10;

// A DOS date-time as stored in exFAT timestamps: time in the low 16 bits, date in the high.
struct _tagDOSTime {
    uint16_t time = 0;
    uint16_t date = 0;
};

// One 32-byte directory entry, decoded field by field. Only the fields of the entry's own
// type are meaningful.
struct _tagExFatDirEntry {
    uint8_t entry_type = 0;
    // File entry (section 7.4)
    uint8_t secondary_count = 0;
    uint16_t set_checksum = 0;
    uint16_t file_attributes = 0;
    uint16_t reserved1 = 0;
    _tagDOSTime create_timestamp;
    _tagDOSTime last_modified_timestamp;
    _tagDOSTime last_accessed_timestamp;
    uint8_t create_10ms_increment = 0;
    uint8_t last_modified_10ms_increment = 0;
    // Bit 7 OffsetValid; bits 0-6 the zone's offset from UTC in 15-minute steps, signed.
    uint8_t create_utc_offset = 0;         // byte 22
    uint8_t last_modified_utc_offset = 0;  // byte 23
    uint8_t last_accessed_utc_offset = 0;  // byte 24
    bool file_reserved2_zero = false;      // bytes 25-31
    // Stream extension (section 7.6)
    uint8_t general_secondary_flags = 0;  // bit 0 AllocationPossible, bit 1 NoFatChain
    uint8_t stream_reserved1 = 0;
    uint8_t name_length = 0;
    uint16_t name_hash = 0;
    uint16_t stream_reserved2 = 0;
    uint64_t valid_data_length = 0;
    uint32_t stream_reserved3 = 0;
    uint32_t first_cluster = 0;
    uint64_t data_length = 0;
    // File name (section 7.7) and volume label (section 7.3): UCS-2 units.
    uint16_t file_name[15] = {};
    uint8_t character_count = 0;
    uint16_t volume_label[11] = {};
    bool label_reserved_zero = false;  // bytes 24-31

    bool in_use() const { return (entry_type & 0x80) != 0; }
    bool no_fat_chain() const { return (general_secondary_flags & 0x02) != 0; }
};

// Decodes the entry at the start of bytes (at least 32 bytes; false otherwise).
bool decode_exfat_dir_entry(const uint8_t* bytes, size_t size, _tagExFatDirEntry& entry);

// One recognised file.
struct _tagFileBaseInfo {
    static constexpr size_t name_capacity = 260;  // bytes, terminator included

    int64_t size = 0;  // DataLength
    uint32_t first_cluster = 0;
    uint8_t contiguous = 0;  // NoFatChain
    uint8_t in_use = 0;      // 0: deleted
    uint16_t attributes = 0;
    _tagDOSTime creation;
    _tagDOSTime modification;
    _tagDOSTime last_access;
    uint8_t creation_10ms = 0;
    uint8_t modification_10ms = 0;
    uint8_t creation_utc_offset = 0;
    uint8_t modification_utc_offset = 0;
    uint8_t last_access_utc_offset = 0;
    int64_t metadata_sector = 0;  // first sector of the directory cluster holding the file entry
    char name[name_capacity] = {};
};

// True when a name or label character passes the character table: units of 256 and above
// always pass; below 256 the control characters and " * / : < > ? \ | are refused.
bool exfat_name_character_allowed(uint16_t unit);

// Local-time DOS date-time to FILETIME (0 when the date is 0 or mktime fails).
_FILETIME DosTime2FileTime(_tagDOSTime time);
// An exFAT timestamp (section 7.4.8) with its 10-ms increment (0-199) and UTC offset
// byte: with OffsetValid set the time is taken in that offset, else as local time.
_FILETIME exfat_timestamp_to_filetime(_tagDOSTime time, uint8_t increment_10ms,
                                      uint8_t utc_offset);
