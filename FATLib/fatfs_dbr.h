#pragma once
// The FAT boot sector (DBR) and its classification as FAT16 or FAT32. Layout and field
// meanings follow the Microsoft FAT specification (BPB at byte 11, the FAT32 extended BPB
// from byte 36, signature 0x55 0xAA at byte 510). FAT12 is never recognised.

#include <cstddef>
#include <cstdint>
#include <span>

#include "include/device_info.h"

// The fields of a boot sector this engine reads, decoded from little-endian bytes.
struct tagFATPARTITIONDBR {
    uint8_t first_byte = 0;           // 0: the jump instruction
    uint16_t bytes_per_sector = 0;    // 11
    uint8_t sectors_per_cluster = 0;  // 13
    uint16_t reserved_sectors = 0;    // 14
    uint8_t fat_count = 0;            // 16
    uint16_t root_entry_count = 0;    // 17
    uint16_t total_sectors_16 = 0;    // 19
    uint16_t fat_size_16 = 0;         // 22
    uint32_t total_sectors_32 = 0;    // 32
    uint32_t fat_size_32 = 0;         // 36
    uint32_t root_cluster = 0;        // 44
    uint8_t fat16_type_text[8] = {};  // 54
    uint8_t fat32_type_text[8] = {};  // 82
    uint8_t signature[2] = {};        // 510
    bool complete = false;            // all 512 bytes were present
};

// Decodes the first 512 bytes of bytes; a shorter span gives a record with complete clear.
tagFATPARTITIONDBR parse_fat_dbr(std::span<const uint8_t> bytes);

// A view of a boot sector in a caller's buffer: the buffer is neither copied nor owned,
// and must hold length bytes for as long as the view is used.
class fatfs_dbr {
public:
    static constexpr size_t dbr_size = 512;

    // The kind is decided here. length defaults to one boot sector.
    fatfs_dbr(const void* buffer, uint32_t sector_size, size_t length = dbr_size);

    enumFILE_SYSTEM_TYPE get_fs_type() const { return fs_type_; }
    bool is_dbr_valid() const { return fs_type_ != FS_UNKNOWN; }
    uint32_t get_sector_size() const { return sector_size_; }
    const uint8_t* get_buffer() const { return dbr_; }
    const tagFATPARTITIONDBR& fields() const { return fields_; }

    // Cheap pre-filter: the first byte is not 0 and bytes 510, 511 are 0x55, 0xAA. The
    // buffer must hold 512 bytes.
    static bool simple_check(const void* buffer);

    // Each answers 0 unless the kind is FAT16 or FAT32, except where noted.
    uint32_t get_sector_per_cluster() const;
    uint32_t get_resvd_sector_count() const;
    uint32_t get_fat_table_start_sector() const;  // whatever the kind
    uint32_t get_fat_count() const;
    uint32_t get_root_entry_count() const;  // whatever the kind
    uint32_t get_fat_sector_count() const;
    uint32_t get_root_dir_cluster() const;  // FAT32 only
    // The 16-bit count, or the 32-bit one when the 16-bit field is 0 (FAT32 the other way).
    uint32_t get_total_sectors() const;

private:
    void init_fs_type();
    bool is_fat16_valid() const;
    bool is_fat32_valid() const;
    bool is_fat_value() const { return fs_type_ == FS_FAT16 || fs_type_ == FS_FAT32; }

    const uint8_t* dbr_;
    enumFILE_SYSTEM_TYPE fs_type_ = FS_UNKNOWN;
    uint32_t sector_size_;
    tagFATPARTITIONDBR fields_;
};
