#pragma once
// The interfaces that the file-system searchers implement, and the record by which a
// searcher describes each partition it found.

#include <cstdint>

#include "include/device_info.h"
#include "include/j8_result.h"

class i_dir_tree_builder;
class i_progress_wapper;
class i_storage_device_object;

// One found partition. Subclasses add file-system fields.
class searched_pt_info {
public:
    // sector_size 0 or not a multiple of 512 is taken as 512.
    explicit searched_pt_info(unsigned int sector_size)
        : sector_size((sector_size == 0 || sector_size % 512 != 0) ? 512 : sector_size) {}
    // Frees nothing, not even the private data.
    virtual ~searched_pt_info() = default;
    // 4 for the base record; 1 for the FAT record.
    virtual int get_type() { return 4; }

    void* private_data = nullptr;  // what a compressed-file reader needs (not owned)
    uint16_t index = 0xFFFF;       // position in the searcher's list; nodes carry it too
    enumFILE_SYSTEM_TYPE kind = FS_UNKNOWN;
    uint32_t sectors_per_cluster = 0;
    int64_t first_data_sector = 0;  // absolute sector of the first allocation unit
    int64_t start_sector = 0;       // absolute first sector of the partition
    uint64_t hit_count = 0;
    uint32_t sector_size;
    int64_t total_sectors = 0;
    uint64_t score = 1;
    double rank = 0.0;  // ordering weight for the extractor
};

class i_fs_searcher {
public:
    // Stores the builder; not owned.
    virtual void add_dir_tree_builder(i_dir_tree_builder* builder) = 0;
    // Returns the number n of partitions the searcher knows. When max < n nothing is
    // written; otherwise n new records (owned by the caller) go to out[0 … n-1].
    virtual int get_searched_pt(searched_pt_info** out, int max) = 0;
    virtual ~i_fs_searcher() = default;
};

class i_fs_deleted_recovery_searcher : public i_fs_searcher {
public:
    // Scans the volume, feeds the builder, reports progress and ends with a record of
    // state 3.
    virtual j8_result search_deleted_files(i_storage_device_object* volume,
                                           i_progress_wapper* progress) = 0;
};

class i_fs_complete_searcher : public i_fs_searcher {
public:
    // The read-ahead device to read through; not owned.
    virtual void add_storage_device(i_storage_device_object* device) = 0;
    virtual void set_block_size(int sectors) = 0;
    virtual void init_searcher() = 0;
    // After the last block: build the found trees and flush them to the builder.
    virtual void flush_searched_info() = 0;
    // Examines one block; its sectors are in the read-ahead device's memory.
    virtual signed char analyze_block(long long first_sector, long long sector_count) = 0;
};

// Factories of the searchers, each null on failure. Each is defined by its file-system
// module and registered in the searcher table (RecoveryController/searcher_table.cpp);
// the controllers reach them only through that table.
i_fs_deleted_recovery_searcher* create_hfsfs_deleted_recovery_searcher();
i_fs_deleted_recovery_searcher* create_exfatfs_deleted_recovery_searcher();
i_fs_deleted_recovery_searcher* create_fatfs_deleted_recovery_searcher();
i_fs_complete_searcher* create_hfsfs_searcher();
i_fs_complete_searcher* create_exfatfs_searcher();
i_fs_complete_searcher* get_fatfs_searcher();
i_fs_complete_searcher* create_rawfile_searcher();
