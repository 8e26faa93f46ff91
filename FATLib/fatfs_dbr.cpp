/*
 * Decodes a boot sector into a record of plain fields and settles from that record whether the
 * volume is FAT16, FAT32 or unknown. The constructor does both steps in order, the parse first and
 * then the kind, and neither changes afterwards. The getters answer from the stored record and
 * kind without reading the buffer again. Two of them answer whatever the kind, so their values
 * mean something only once is_dbr_valid holds. simple_check stands apart: it needs no object and
 * looks at three bytes.
 */
#include "FATLib/fatfs_dbr.h"

#include <cctype>

#include "Utility/byte_cursor.h"

tagFATPARTITIONDBR parse_fat_dbr(std::span<const uint8_t> bytes) {
    tagFATPARTITIONDBR dbr;
    if (bytes.size() < fatfs_dbr::dbr_size)
        return dbr;
    byte_cursor cursor(bytes.first(fatfs_dbr::dbr_size));
    dbr.first_byte = cursor.u8();
    cursor.seek(11);
    dbr.bytes_per_sector = cursor.u16le();
    dbr.sectors_per_cluster = cursor.u8();
    dbr.reserved_sectors = cursor.u16le();
    dbr.fat_count = cursor.u8();
    dbr.root_entry_count = cursor.u16le();
    dbr.total_sectors_16 = cursor.u16le();
    cursor.skip(1);  // media descriptor
    dbr.fat_size_16 = cursor.u16le();
    cursor.seek(32);
    dbr.total_sectors_32 = cursor.u32le();
    dbr.fat_size_32 = cursor.u32le();
    cursor.seek(44);
    dbr.root_cluster = cursor.u32le();
    cursor.seek(54);
    cursor.copy(dbr.fat16_type_text, sizeof dbr.fat16_type_text);
    cursor.seek(82);
    cursor.copy(dbr.fat32_type_text, sizeof dbr.fat32_type_text);
    cursor.seek(510);
    cursor.copy(dbr.signature, sizeof dbr.signature);
    // Set only after the last read, so the early return above leaves it false and init_fs_type
    // then stops at FS_UNKNOWN.
    dbr.complete = cursor.ok();
    return dbr;
}

fatfs_dbr::fatfs_dbr(const void* buffer, uint32_t sector_size, size_t length)
    : dbr_(static_cast<const uint8_t*>(buffer)), sector_size_(sector_size) {
    // A null buffer keeps the default record, whose complete flag is clear, so the kind comes out
    // unknown.
    if (dbr_)
        fields_ = parse_fat_dbr({dbr_, length});
    init_fs_type();
}

bool fatfs_dbr::simple_check(const void* buffer) {
    if (!buffer)
        return false;
    byte_cursor cursor(buffer, dbr_size);
    uint8_t first = cursor.u8();
    cursor.seek(510);
    uint8_t low = cursor.u8();
    uint8_t high = cursor.u8();
    return cursor.ok() && first != 0 && low == 0x55 && high == 0xAA;
}

namespace {

// Only the disk text is folded to upper case, so expected must be upper case, padded with spaces
// to eight characters: "fat16   " on disk matches, while zero bytes as padding do not.
bool type_text_is(const uint8_t (&text)[8], const char* expected) {
    for (size_t i = 0; i < 8; ++i)
        if (std::toupper(text[i]) != expected[i])
            return false;
    return true;
}

// Clearing the lowest set bit must leave nothing: 8 & 7 is 0 and passes, 12 & 11 is 8 and fails.
// Zero would pass that test, hence its own check.
bool valid_cluster_size(uint8_t sectors_per_cluster) {
    // A power of two from 1 to 128.
    return sectors_per_cluster != 0 && (sectors_per_cluster & (sectors_per_cluster - 1)) == 0;
}

}  // namespace

void fatfs_dbr::init_fs_type() {
    fs_type_ = FS_UNKNOWN;
    if (!fields_.complete)
        return;
    // FAT16 is tried first, so a sector that satisfies both tests counts as FAT16.
    if (is_fat16_valid())
        fs_type_ = FS_FAT16;
    else if (is_fat32_valid())
        fs_type_ = FS_FAT32;
}

// The root directory must fill whole sectors: 512 entries of 32 bytes make 16384 bytes, 32 sectors
// of 512. The nonzero test of bytes_per_sector has to stay ahead of the remainder, which would
// otherwise divide by zero.
bool fatfs_dbr::is_fat16_valid() const {
    const tagFATPARTITIONDBR& f = fields_;
    return type_text_is(f.fat16_type_text, "FAT16   ") && f.fat_count == 2 &&
           valid_cluster_size(f.sectors_per_cluster) && f.bytes_per_sector != 0 &&
           f.bytes_per_sector == sector_size_ && f.root_entry_count >= 224 &&
           (f.root_entry_count * 32u) % f.bytes_per_sector == 0 && f.fat_size_16 != 0 &&
           f.signature[0] == 0x55 && f.signature[1] == 0xAA;
}

bool fatfs_dbr::is_fat32_valid() const {
    const tagFATPARTITIONDBR& f = fields_;
    return type_text_is(f.fat32_type_text, "FAT32   ") && f.fat_count == 2 &&
           valid_cluster_size(f.sectors_per_cluster) && f.bytes_per_sector != 0 &&
           f.bytes_per_sector == sector_size_ && f.fat_size_32 != 0 && f.signature[0] == 0x55 &&
           f.signature[1] == 0xAA;
}

uint32_t fatfs_dbr::get_sector_per_cluster() const {
    return is_fat_value() ? fields_.sectors_per_cluster : 0;
}
uint32_t fatfs_dbr::get_resvd_sector_count() const {
    return is_fat_value() ? fields_.reserved_sectors : 0;
}
uint32_t fatfs_dbr::get_fat_table_start_sector() const {
    return fields_.reserved_sectors;
}
uint32_t fatfs_dbr::get_fat_count() const {
    return is_fat_value() ? fields_.fat_count : 0;
}
uint32_t fatfs_dbr::get_root_entry_count() const {
    return fields_.root_entry_count;
}

uint32_t fatfs_dbr::get_fat_sector_count() const {
    if (fs_type_ == FS_FAT32)
        return fields_.fat_size_32;
    if (fs_type_ == FS_FAT16)
        return fields_.fat_size_16;
    return 0;
}

uint32_t fatfs_dbr::get_root_dir_cluster() const {
    return fs_type_ == FS_FAT32 ? fields_.root_cluster : 0;
}

uint32_t fatfs_dbr::get_total_sectors() const {
    // FAT32 keeps the count in the 32-bit field, but mkfs.fat writes the 16-bit field
    // instead when the count fits (small volumes of 4096-byte sectors): take that one then.
    if (fs_type_ == FS_FAT32)
        return fields_.total_sectors_32 ? fields_.total_sectors_32 : fields_.total_sectors_16;
    // A count such as 70000 does not fit in 16 bits, so the 16-bit field is 0 and the 32-bit one
    // answers.
    if (fs_type_ == FS_FAT16)
        return fields_.total_sectors_16 ? fields_.total_sectors_16 : fields_.total_sectors_32;
    return 0;
}
