#pragma once
// The exFAT boot sector (the Main Boot Sector of the exFAT file system specification,
// section 3.1): its test and the volume values derived from it.

#include <cstddef>
#include <cstdint>
#include <span>

// The on-disk fields, decoded little-endian from the sector's first 512 bytes.
struct exfat_boot_sector_fields {
    uint8_t file_system_name[8] = {};              // offset 3: "EXFAT   "
    bool must_be_zero_clear = false;               // offsets 11-63 all zero
    uint64_t volume_length = 0;                    // 72, in sectors
    uint32_t fat_offset = 0;                       // 80, in sectors from the volume's start
    uint32_t fat_length = 0;                       // 84, in sectors
    uint32_t cluster_heap_offset = 0;              // 88, in sectors from the volume's start
    uint32_t cluster_count = 0;                    // 92
    uint32_t first_cluster_of_root_directory = 0;  // 96
    uint16_t volume_flags = 0;                     // 106; bit 0 ActiveFat
    uint8_t bytes_per_sector_shift = 0;            // 108
    uint8_t sectors_per_cluster_shift = 0;         // 109
    uint8_t number_of_fats = 0;                    // 110
    uint16_t boot_signature = 0;                   // 510: 0xAA55
};

class exfatfs_dbr_wapper {
public:
    static constexpr size_t boot_sector_size = 512;

    // Decodes the first 512 bytes of sector; a shorter buffer gives a boot sector that
    // fails is_valid.
    explicit exfatfs_dbr_wapper(std::span<const uint8_t> sector);
    exfatfs_dbr_wapper(const void* sector, size_t size)
        : exfatfs_dbr_wapper(
              std::span<const uint8_t>(static_cast<const uint8_t*>(sector), sector ? size : 0)) {}

    // The boot-sector test for a device of sector_size-byte sectors: signature and name,
    // the zero block, the shifts, the FAT count and the layout of FAT and cluster heap
    // inside the volume.
    bool is_valid(uint32_t sector_size) const;

    uint32_t get_sector_per_cluster() const;
    uint32_t get_fat_table_start_sector() const { return fields_.fat_offset; }
    uint32_t get_fat_count() const { return fields_.number_of_fats; }
    uint32_t get_fat_sector_count() const { return fields_.fat_length; }
    uint32_t get_actived_fat_number() const { return fields_.volume_flags & 1u; }
    uint64_t get_total_sectors() const { return fields_.volume_length; }
    uint32_t get_root_dir_cluster() const { return fields_.first_cluster_of_root_directory; }
    uint32_t get_exfat_data_start_sector() const { return fields_.cluster_heap_offset; }
    uint32_t get_cluster_count() const { return fields_.cluster_count; }
    uint32_t get_bytes_per_sector_shift() const { return fields_.bytes_per_sector_shift; }
    uint32_t get_sectors_per_cluster_shift() const { return fields_.sectors_per_cluster_shift; }
    int get_fs_type() const { return 7; }
    const exfat_boot_sector_fields& fields() const { return fields_; }

private:
    bool decoded_ = false;
    exfat_boot_sector_fields fields_;
};
