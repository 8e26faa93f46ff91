#pragma once
// The description of one FAT partition found by a FAT searcher.

#include <cstdint>

#include "include/fs_searcher.h"

// Evidence flags of a FAT partition.
enum fatfs_evidence : uint32_t {
    fat_evidence_fat12_dbr = 0x01,
    fat_evidence_fat16_dbr = 0x02,
    fat_evidence_fat32_dbr = 0x04,
    fat_evidence_fat32_backup_dbr = 0x08,  // six sectors after the start
    fat_evidence_directory = 0x10,         // a directory points at this partition
    fat_evidence_fat1 = 0xC0,              // the first sector of FAT #1 was seen
    fat_evidence_fat2 = 0x300,             // the first sector of FAT #2 was seen
};

class fatfs_searched_pt final : public searched_pt_info {
public:
    explicit fatfs_searched_pt(unsigned int sector_size) : searched_pt_info(sector_size) {}
    int get_type() override { return 1; }
    // Copies every field but the hit count and the score.
    fatfs_searched_pt* clone() const;

    static fatfs_searched_pt* create_new_searched_pt(unsigned int sector_size) {
        return new fatfs_searched_pt(sector_size);
    }
    static void delete_searched_pt_object(fatfs_searched_pt* p) { delete p; }

    uint16_t reserved_sectors = 0;  // start of FAT #1 relative to the partition
    uint32_t fat_size = 0;          // sectors per FAT
    uint32_t cluster_count = 0;     // (total sectors - first data sector) / sectors per cluster
    uint32_t root = 0;              // FAT16: root directory sectors; FAT32: root cluster
    uint32_t evidence_flags = 0;
};

inline fatfs_searched_pt* fatfs_searched_pt::clone() const {
    auto* copy = new fatfs_searched_pt(sector_size);
    copy->index = index;
    copy->kind = kind;
    copy->sectors_per_cluster = sectors_per_cluster;
    copy->first_data_sector = first_data_sector;
    copy->start_sector = start_sector;
    copy->total_sectors = total_sectors;
    copy->sector_size = sector_size;
    copy->reserved_sectors = reserved_sectors;
    copy->fat_size = fat_size;
    copy->cluster_count = cluster_count;
    copy->root = root;
    copy->evidence_flags = evidence_flags;
    return copy;
}

// One sector of the device that holds directory entries, as the deep scan recorded it:
// the first sector of a directory (its "." and ".." clusters), or a sector inside one
// (both clusters all ones).
struct folder_sector_info {
    static constexpr uint32_t inside = 0xFFFFFFFFu;
    int64_t sector = 0;
    uint32_t dot_cluster = inside;
    uint32_t dotdot_cluster = inside;
    bool is_inside() const { return dot_cluster == inside && dotdot_cluster == inside; }
};

// State bit of a generated directory (one rebuilt from its "." entry, whose own entry was
// not found): set together with the deleted bit.
constexpr unsigned short fat_state_generated = 0x08;
