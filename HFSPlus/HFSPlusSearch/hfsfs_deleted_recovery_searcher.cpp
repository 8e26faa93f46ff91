// The HFS Plus quick scan: deleted entries from the journal, then the live catalog.

#include "HFSPlus/HFSPlusSearch/hfsfs_deleted_recovery_searcher.h"

#include <memory>
#include <new>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "HFSPlus/HFSPlusSearch/hfs_journal.h"
#include "include/dir_tree.h"
#include "include/storage_device.h"

// Returns null when memory runs out, because the allocation is nothrow; test the result before
// use.
i_fs_deleted_recovery_searcher* create_hfsfs_deleted_recovery_searcher() {
    return new (std::nothrow) hfsfs_deleted_recovery_searcher;
}

hfsfs_deleted_recovery_searcher::~hfsfs_deleted_recovery_searcher() {
    if (holder_)
        holder_->j8_release();
}

j8_result hfsfs_deleted_recovery_searcher::search_deleted_files(i_storage_device_object* device,
                                                                i_progress_wapper* progress) {
    // Reports the finished state when it goes out of scope, whatever the outcome.
    hfsfs_progress_wapper wrapper(progress);
    progress_ = progress;
    if (!device)
        return HFS_ERROR(hfs_kind_bad_argument);
    if (!builder_)
        return HFS_ERROR(hfs_kind_absent);
    device_ = device;
    // Owns the volume until release() below, so each early return in between also destroys it.
    std::unique_ptr<hfsfs_vol_wapper> volume(new (std::nothrow) hfsfs_vol_wapper(device));
    if (!volume)
        return HFS_ERROR(hfs_kind_no_memory);
    // A constructor cannot return a code, so a failed open is picked up here, before anything uses
    // the volume.
    if (j8_result code = volume->get_last_err())
        return HFS_PASS(code);
    auto* holder = new (std::nothrow) hfsfs_private_data_wapper(volume.get());
    if (!holder)
        return HFS_ERROR(hfs_kind_no_memory);
    // The former holder is dropped only once the new one exists, so a repeated search that fails
    // earlier leaves the previous holder in place.
    if (holder_)
        holder_->j8_release();
    holder_ = holder;
    // The holder was built around this raw pointer. Without release(), the unique_ptr would delete
    // the volume on return while holder_ still refers to it.
    hfsfs_vol_wapper* opened = volume.release();
    block_size_ = opened->block_size();

    builder_->add_searcher_info(SEARCHER_HFSPLUS, kHFSRootFolderID);
    // The returned code is not passed on: a volume without a journal adds no nodes here, yet the
    // search still returns 0.
    opened->search_deleted_files(builder_, &wrapper);
    builder_->flush_dir_tree_build(SEARCHER_HFSPLUS);
    return 0;
}

int hfsfs_deleted_recovery_searcher::get_searched_pt(searched_pt_info** out, int count) {
    if (!holder_ || !device_)
        return 0;
    // With no room to write, the call only tells how many records there are.
    if (count < 1 || !out)
        return 1;
    auto* info = new searched_pt_info(static_cast<unsigned int>(device_->get_sector_size()));
    info->first_data_sector = 0;
    info->start_sector = 0;
    info->total_sectors = device_->get_total_sectors();
    info->kind = FS_HFSPLUS;
    // For example, 4096-byte allocation blocks on 512-byte sectors give 8. A sector size of 0
    // gives 0 instead of a division by zero.
    info->sectors_per_cluster = info->sector_size ? block_size_ / info->sector_size : 0;
    info->private_data = holder_;
    out[0] = info;
    return 1;
}

// ---- the volume's part ----

j8_result hfsfs_vol_wapper::search_deleted_files(i_dir_tree_builder* builder,
                                                 hfsfs_progress_wapper* progress) {
    if (!journal_)
        return HFS_ERROR(hfs_kind_absent);
    // The cast makes the sum 64 bits wide before anything is added. 10 files and 3 folders give
    // 14.
    const uint64_t live_entries =
        header_ ? static_cast<uint64_t>(header_->fileCount) + header_->folderCount + 1 : 1;
    if (progress)
        progress->info().total = deleted_catalog_.size() + live_entries;
    // A journal that cannot be read to its end still gives what was collected.
    journal_->get_deleted_record(progress, deleted_catalog_, deleted_extents_, deleted_attrs_);
    // Set again because the journal pass has filled deleted_catalog_: 5 deleted records and 14
    // live entries make 19.
    if (progress)
        progress->info().total = deleted_catalog_.size() + live_entries;

    // Newest insertion first.
    for (auto it = deleted_catalog_.rbegin(); it != deleted_catalog_.rend(); ++it) {
        if (!it->key || !it->record)
            continue;
        auto* node = new hfsfs_file_node(this, it->key.get(), &it->record->catalog, 1);
        // Key and record are freed right after construction, so the node must not keep pointers to
        // them.
        it->key.reset();
        it->record.reset();
        // A node whose id is -1 is never offered to the builder. A node that the builder does not
        // accept is still ours and is released below.
        if (node->get_current_node_id() != -1 && builder &&
            builder->add_file_node(node, SEARCHER_HFSPLUS)) {
            if (progress)
                progress->update_progress();
        } else {
            node->j8_release();
        }
    }
    // Only the catalog list is emptied; deleted_extents_ and deleted_attrs_ stay filled for later
    // lookups.
    deleted_catalog_.clear();
    return traverse(kHFSCatalogFileID, builder, progress);
}
