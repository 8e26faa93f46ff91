/*
 * Scans a FAT volume by finding a valid boot sector, turning its fields into sector positions and
 * giving those to a fatfs_datarecovery_wapper, which walks the directories. A tree builder must be
 * set before the search starts. The partition record made on the way is kept in partitions_ until
 * destruction, so it outlasts the walk and can be cloned for callers afterwards.
 */
#include "FATSearch/fatfs_deleted_recovery_searcher.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "FATLib/fatfs_dbr.h"
#include "FATLib/fatfs_fat_table.h"
#include "FATSearch/fatfs_datarecovery_wapper.h"

namespace {
// FAT32 keeps a backup boot sector six sectors in (Microsoft FAT specification, BPB_BkBootSec).
constexpr int64_t fat32_backup_boot_sector = 6;
}  // namespace

// Gives null instead of throwing when memory runs out.
i_fs_deleted_recovery_searcher* create_fatfs_deleted_recovery_searcher() {
    return new (std::nothrow) fatfs_deleted_recovery_searcher;
}

fatfs_deleted_recovery_searcher::~fatfs_deleted_recovery_searcher() {
    for (fatfs_searched_pt* partition : partitions_)
        fatfs_searched_pt::delete_searched_pt_object(partition);
}

// Can be called with a null out to learn the count first; nothing is written then, nor when max is
// too small. The caller gets a clone, separate from the record the destructor deletes.
int fatfs_deleted_recovery_searcher::get_searched_pt(searched_pt_info** out, int max) {
    int count = static_cast<int>(std::min<size_t>(partitions_.size(), 1));
    if (count == 0)
        return 0;
    if (!out || max < count)
        return count;
    out[0] = partitions_.front()->clone();
    return count;
}

// Rejects unsuitable input before touching the volume's sectors, and those early returns send no
// progress. The type test precedes the request for the volume description, which only then is
// expected to exist.
j8_result fatfs_deleted_recovery_searcher::search_deleted_files(i_storage_device_object* device,
                                                                i_progress_wapper* progress) {
    if (!device || !progress)
        return J8_FAIL(j8_module_fat_search, j8_kind_bad_argument, "no device or progress to search with");
    if (!builder_)
        return J8_FAIL(j8_module_fat_search, j8_kind_missing_object, "no tree builder to file into");
    if (device->get_type() != DEVICE_VOLUME)
        return J8_FAIL(j8_module_fat_search, fat_kind_not_a_volume, "the source is not a volume");
    _tagVOLUME_INFORMATION* info = device_volume_info(device);
    if (!info)
        return J8_FAIL(j8_module_fat_search, j8_kind_missing_object, "the volume has no description");
    if (info->fs_type != FS_FAT16 && info->fs_type != FS_FAT32)
        return J8_FAIL(j8_module_fat_search, fat_kind_not_fat, "the volume is not FAT16 or FAT32");
    device_ = device;
    progress_ = progress;
    j8_result result =
        fatfs_search_deleted_files(static_cast<enumFILE_SYSTEM_TYPE>(info->fs_type), progress);
    // Sent whatever the result, so the progress display also ends after a failed or cancelled
    // scan.
    _PROGRESS_INFO done = make_progress_info(PROGRESS_FINISHED, 100, 100);
    progress->update_progress(&done);
    return result;
}

j8_result fatfs_deleted_recovery_searcher::fatfs_search_deleted_files(enumFILE_SYSTEM_TYPE kind,
                                                                      i_progress_wapper* progress) {
    i_storage_device_object* device = device_;
    int size = device->get_sector_size();
    // A FAT boot sector fills 512 bytes, with its signature at the end, so a smaller sector cannot
    // hold one.
    if (size < 512)
        return J8_FAIL(j8_module_fat_search, fat_kind_not_fat,
                       "sectors of " + std::to_string(size) + " bytes are too small");
    const uint32_t sector_size = static_cast<uint32_t>(size);
    std::vector<uint8_t> sector(sector_size);
    bool valid = device->read_sector(sector.data(), 0, 1) &&
                 fatfs_datarecovery_wapper::IsFullValidDBR(sector.data(), 0, device);
    // The backup overwrites the same buffer, so the code below parses whichever copy passed. The
    // start passed on is still 0: the reserved count runs from the volume's start, and passing 6
    // would look for the FATs six sectors too late.
    if (!valid && kind == FS_FAT32)
        valid = device->read_sector(sector.data(), fat32_backup_boot_sector, 1) &&
                fatfs_datarecovery_wapper::IsFullValidDBR(sector.data(), 0, device);
    if (!valid)
        return J8_FAIL(j8_module_fat_search, fat_kind_not_fat,
                       kind == FS_FAT32 ? "neither the boot sector nor its backup is valid"
                                        : "the boot sector is not valid");

    fatfs_dbr dbr(sector.data(), sector_size, sector.size());
    // From here the kind found in the boot sector decides the layout; the caller's kind only chose
    // whether to try the backup.
    const enumFILE_SYSTEM_TYPE fs_kind = dbr.get_fs_type();
    const uint32_t reserved = dbr.get_resvd_sector_count();
    const uint32_t fat_size = dbr.get_fat_sector_count();
    const uint32_t per_cluster = dbr.get_sector_per_cluster();
    const uint64_t fats = static_cast<uint64_t>(dbr.get_fat_count()) * fat_size;
    std::unique_ptr<IFATTable> fat = fatfs_fat_table_creator::create_fat_table_object(
        device, reserved, fs_kind, fat_size, true, false);
    // A FAT16 directory entry takes 32 bytes, so 512 root entries in 512-byte sectors need 512 *
    // 32 / 512 = 32 sectors. The FAT32 root lives in ordinary clusters and reserves none.
    const uint32_t root_sectors =
        fs_kind == FS_FAT16 ? dbr.get_root_entry_count() * 32 / sector_size : 0;
    const uint32_t root_cluster = dbr.get_root_dir_cluster();
    // The regions follow one another: with 1 reserved sector, two FATs of 200 and 32 root sectors,
    // the root starts at 401 and the data at 433.
    const int64_t first_data_sector = static_cast<int64_t>(reserved + fats + root_sectors);
    int64_t first_root_sector = static_cast<int64_t>(reserved + fats);
    // The FAT32 root is placed by its cluster number: FATs ending at sector 2032, 8 sectors per
    // cluster and root cluster 5 give 2032 + 8 * 3 = 2056. Numbers below 2 add nothing, as the
    // unsigned subtraction would wrap.
    if (fs_kind == FS_FAT32)
        first_root_sector +=
            root_cluster >= 2 ? static_cast<int64_t>(per_cluster) * (root_cluster - 2) : 0;
    // The smaller of the two sizes is used, so a boot sector claiming more than the device holds
    // does not stretch the partition past its end.
    int64_t total_sectors = std::min<int64_t>(dbr.get_total_sectors(), device->get_total_sectors());
    uint64_t cluster_count =
        total_sectors > first_data_sector ? (total_sectors - first_data_sector) / per_cluster : 0;

    fatfs_searched_pt* partition = fatfs_searched_pt::create_new_searched_pt(sector_size);
    if (!partition)
        return J8_FAIL(j8_module_fat_search, fat_kind_out_of_memory,
                       "no memory for the volume's description");
    partition->index = 0;
    partition->kind = fs_kind;
    partition->sectors_per_cluster = per_cluster;
    partition->first_data_sector = first_data_sector;
    partition->start_sector = 0;
    partition->total_sectors = total_sectors;
    partition->reserved_sectors = static_cast<uint16_t>(reserved);
    partition->fat_size = fat_size;
    partition->cluster_count = static_cast<uint32_t>(std::min<uint64_t>(cluster_count, UINT32_MAX));
    // The field's meaning depends on kind: a length in sectors for FAT16, a cluster number for
    // FAT32.
    partition->root = fs_kind == FS_FAT16 ? root_sectors : root_cluster;
    partition->evidence_flags = fs_kind == FS_FAT16 ? 0x3C3 : 0x3CC;
    // Stored before the walk, so the record is owned, and get_searched_pt can return it, even if
    // the walk fails.
    partitions_.push_back(partition);
    builder_->add_searcher_info(SEARCHER_FAT, 0);

    // The tree borrows the partition, device and FAT; fat is declared earlier and so is destroyed
    // after it.
    fatfs_datarecovery_wapper tree(builder_, progress, partition, device, fs_kind, 0, per_cluster,
                                   first_root_sector, root_sectors, root_cluster, true,
                                   first_data_sector, static_cast<uint64_t>(total_sectors),
                                   fat.get());
    j8_result result = tree.build_deleted_file_tree(true);
    // Called even when the walk failed or was cancelled, since the builder may already hold
    // entries from it.
    builder_->flush_dir_tree_build(SEARCHER_FAT);
    return result;
}
