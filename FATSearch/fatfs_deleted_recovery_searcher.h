#pragma once
// The quick scan of a FAT16 or FAT32 volume: checks the boot sector (or, on FAT32, its
// backup), loads FAT #1, describes the volume as a found partition and walks every
// directory, handing live and deleted entries to the tree builder.

#include <vector>

#include "FATSearch/fatfs_searched_pt.h"
#include "include/dir_tree.h"
#include "include/fs_searcher.h"
#include "include/progress.h"
#include "include/storage_device.h"

class fatfs_deleted_recovery_searcher final : public i_fs_deleted_recovery_searcher {
public:
    fatfs_deleted_recovery_searcher() = default;
    ~fatfs_deleted_recovery_searcher() override;
    fatfs_deleted_recovery_searcher(const fatfs_deleted_recovery_searcher&) = delete;
    fatfs_deleted_recovery_searcher& operator=(const fatfs_deleted_recovery_searcher&) = delete;

    void add_dir_tree_builder(i_dir_tree_builder* builder) override { builder_ = builder; }
    // The one scanned volume: a new record in out[0] when max allows it.
    int get_searched_pt(searched_pt_info** out, int max) override;
    // 0, or a code of module 0x0A: kind 5 no device or progress, 7 no builder or volume
    // record, 3 not a volume, 12 not FAT16/FAT32, 1 root unreadable, 13 cancelled.
    j8_result search_deleted_files(i_storage_device_object* device,
                                   i_progress_wapper* progress) override;

private:
    j8_result fatfs_search_deleted_files(enumFILE_SYSTEM_TYPE kind, i_progress_wapper* progress);

    i_dir_tree_builder* builder_ = nullptr;
    std::vector<fatfs_searched_pt*> partitions_;  // owned; at most one
    i_storage_device_object* device_ = nullptr;
    i_progress_wapper* progress_ = nullptr;
};
