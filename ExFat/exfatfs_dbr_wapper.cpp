/*
 * Decodes an exFAT boot sector once, at construction, and answers later questions from the stored
 * fields. The constructor refuses no value; is_valid does the judging and needs the device's
 * sector size from its caller. The getters return whatever was read, so their values can be relied
 * on only after is_valid has returned true. Its tests run in order, later ones depending on ranges
 * set by earlier ones.
 */
#include "ExFat/exfatfs_dbr_wapper.h"

#include <algorithm>
#include <cstring>

#include "Utility/byte_cursor.h"

exfatfs_dbr_wapper::exfatfs_dbr_wapper(std::span<const uint8_t> sector) {
    byte_cursor cursor(sector.data(), std::min(sector.size(), boot_sector_size));
    // decoded_ stays false here, and is_valid tests it first.
    if (cursor.size() < boot_sector_size)
        return;
    cursor.seek(3);
    cursor.copy(fields_.file_system_name, sizeof fields_.file_system_name);
    // The name ends before byte 11, so these 53 bytes run up to byte 63.
    std::span<const uint8_t> zero_block = cursor.bytes(64 - 11);
    fields_.must_be_zero_clear =
        std::all_of(zero_block.begin(), zero_block.end(), [](uint8_t b) { return b == 0; });
    cursor.seek(72);
    fields_.volume_length = cursor.u64le();
    fields_.fat_offset = cursor.u32le();
    fields_.fat_length = cursor.u32le();
    fields_.cluster_heap_offset = cursor.u32le();
    fields_.cluster_count = cursor.u32le();
    fields_.first_cluster_of_root_directory = cursor.u32le();
    cursor.seek(106);
    fields_.volume_flags = cursor.u16le();
    fields_.bytes_per_sector_shift = cursor.u8();
    fields_.sectors_per_cluster_shift = cursor.u8();
    fields_.number_of_fats = cursor.u8();
    cursor.seek(510);
    fields_.boot_signature = cursor.u16le();
    decoded_ = cursor.ok();
}

uint32_t exfatfs_dbr_wapper::get_sector_per_cluster() const {
    // The shift is at most 25 on a valid volume; an invalid one must not shift out of range.
    return fields_.sectors_per_cluster_shift < 32 ? 1u << fields_.sectors_per_cluster_shift : 0;
}

bool exfatfs_dbr_wapper::is_valid(uint32_t sector_size) const {
    const exfat_boot_sector_fields& f = fields_;
    if (!decoded_)
        return false;
    if (f.boot_signature != 0xAA55 || std::memcmp(f.file_system_name, "EXFAT   ", 8) != 0)
        return false;
    if (!f.must_be_zero_clear)
        return false;
    if (f.bytes_per_sector_shift < 9 || f.bytes_per_sector_shift > 12 ||
        (1u << f.bytes_per_sector_shift) != sector_size)
        return false;
    // A sum of 25 means clusters of 32 MiB; as the sector shift is at least 9, the cluster shift
    // is at most 16 from here on.
    if (f.bytes_per_sector_shift + f.sectors_per_cluster_shift > 25)
        return false;
    if (f.number_of_fats != 1 && f.number_of_fats != 2)
        return false;
    if (f.fat_length == 0 || f.cluster_heap_offset == 0 || f.fat_offset == 0 ||
        f.volume_length == 0 || f.cluster_count == 0 || f.first_cluster_of_root_directory < 2)
        return false;
    // All sums below are of 32-bit values (and a 16-bit cluster size) in 64 bits.
    if (f.fat_offset > f.volume_length || f.cluster_heap_offset > f.volume_length)
        return false;
    if (uint64_t{f.fat_offset} + f.fat_length > f.cluster_heap_offset)
        return false;
    // The zero test above keeps cluster_count - 1 from wrapping. With the heap at sector 2048 and
    // 1000 clusters of 8 sectors, the last cluster starts at 2048 + 999 * 8 = 10040.
    uint64_t last_cluster_sector =
        uint64_t{f.cluster_heap_offset} + uint64_t{f.cluster_count - 1} * get_sector_per_cluster();
    return last_cluster_sector <= f.volume_length;
}
