#pragma once
// The quick scan of an HFS Plus volume: the catalog records that survive in old node
// copies in the volume's journal become deleted file nodes, then every live file and
// folder of the catalog follows (searcher type 31). Runs on the scan thread; one search
// per object.

#include <cstdint>

#include "include/fs_searcher.h"

class hfsfs_private_data_wapper;

class hfsfs_deleted_recovery_searcher : public i_fs_deleted_recovery_searcher {
public:
    // Stores the builder; not owned.
    void add_dir_tree_builder(i_dir_tree_builder* builder) override { builder_ = builder; }
    // One record once a volume was opened (sector size of the device, start 0, HFS+,
    // sectors per allocation block, the volume holder as private data); 0 before.
    int get_searched_pt(searched_pt_info** out, int count) override;
    // Releases the volume holder: the nodes and extractors of the scan must be gone.
    ~hfsfs_deleted_recovery_searcher() override;
    // Success whenever the volume could be opened; the progress ends with state 3.
    j8_result search_deleted_files(i_storage_device_object* device,
                                   i_progress_wapper* progress) override;

    hfsfs_private_data_wapper* volume_holder() const { return holder_; }

private:
    i_dir_tree_builder* builder_ = nullptr;
    // Owned: the found nodes read their overflow extents and attributes through it.
    hfsfs_private_data_wapper* holder_ = nullptr;
    i_storage_device_object* device_ = nullptr;
    i_progress_wapper* progress_ = nullptr;
    uint32_t block_size_ = 0;
};
