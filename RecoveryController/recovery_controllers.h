#pragma once
// The recovery controllers behind create_recovery_controller.

#include <memory>
#include <vector>

#include "RecoveryController/cached_storage_device.h"
#include "include/dir_tree.h"
#include "include/fs_searcher.h"
#include "include/j8_ptr.h"
#include "include/recovery_controller.h"

// A file system mounted from the source keeps its latest writes in memory; before the
// source's sectors are read directly, those writes are flushed (syncfs of each such file
// system, nothing else on the machine). An image file that nothing mounts needs nothing:
// reads of it go through the same page cache as any write to it. Returns how many file
// systems were flushed.
size_t flush_source_writes(i_storage_device_object* device);

// Quick scan of one volume with the deleted-files searcher of its file system.
class deleted_recovery_controller : public i_data_recovery_controller {
public:
    deleted_recovery_controller() = default;
    ~deleted_recovery_controller() override;
    deleted_recovery_controller(const deleted_recovery_controller&) = delete;
    deleted_recovery_controller& operator=(const deleted_recovery_controller&) = delete;

    _RECOVERY_CONTROLLER_TYPE get_controller_type() override { return RECOVERY_CONTROLLER_DELETED; }
    signed char intialize(i_file_filter_object* filter) override;
    j8_result start_data_recovery(i_storage_device_object* device, i_progress_wapper* progress,
                                  i_dir_tree_object* sink) override;
    i_data_recovery_wapper* get_data_recovery_interface(_tagSearcherType type) const override;
    void j8_release() override { delete this; }

private:
    j8_ptr<i_dir_tree_builder> builder_;
    i_file_filter_object* filter_ = nullptr;
    i_storage_device_object* device_ = nullptr;
    std::unique_ptr<i_fs_deleted_recovery_searcher> searcher_;
};

struct _SEARCHER_INFO {
    _tagSearcherType type;
    std::unique_ptr<i_fs_complete_searcher> searcher;
};

// Deep scan: the whole device in 4 MiB blocks read once; every searcher sees every block in
// order, each on a worker thread of its own (or all in list order on the calling thread).
class completed_recovery_controller : public i_data_recovery_controller {
public:
    completed_recovery_controller() = default;
    ~completed_recovery_controller() override;
    completed_recovery_controller(const completed_recovery_controller&) = delete;
    completed_recovery_controller& operator=(const completed_recovery_controller&) = delete;

    _RECOVERY_CONTROLLER_TYPE get_controller_type() override {
        return RECOVERY_CONTROLLER_COMPLETE;
    }
    signed char intialize(i_file_filter_object* filter) override;
    j8_result start_data_recovery(i_storage_device_object* device, i_progress_wapper* progress,
                                  i_dir_tree_object* sink) override;
    i_data_recovery_wapper* get_data_recovery_interface(_tagSearcherType type) const override;
    void j8_release() override { delete this; }
    // Appends the HFS+, exFAT and FAT searchers whose factories succeed.
    virtual void create_searcher();

    // Block size in sectors for a device: 4 MiB worth (512-byte sectors when it reports
    // 0); 8192 when that is 0.
    static long long block_sectors(i_storage_device_object* device);
    // The block loop over sectors first … last. The searchers read through cache.
    j8_result search_data(long long first, long long last, storage_device_with_cache* cache,
                          i_progress_wapper* progress);
    // Whether the block loop runs each searcher on a worker of its own (the default) or
    // all of them in turn on the calling thread. Read from the environment at creation.
    void set_parallel(bool parallel) { parallel_ = parallel; }
    bool is_parallel() const { return parallel_; }
    static bool parallel_from_environment();
    // Block buffers of the parallel loop: how far the fastest searcher may run ahead of
    // the slowest, in blocks (the read-ahead included).
    static constexpr unsigned parallel_block_slots = 8;

protected:
    void append_searcher(_tagSearcherType type);
    // The whole device, each searcher on its own worker over one shared read.
    j8_result search_data_parallel(i_storage_device_object* device, long long block,
                                   i_progress_wapper* progress);

    j8_ptr<i_dir_tree_builder> builder_;
    i_file_filter_object* filter_ = nullptr;
    i_storage_device_object* device_ = nullptr;
    std::vector<_SEARCHER_INFO> searchers_;
    bool parallel_ = parallel_from_environment();
};

class partition_recovery_controller : public completed_recovery_controller {
public:
    _RECOVERY_CONTROLLER_TYPE get_controller_type() override {
        return RECOVERY_CONTROLLER_PARTITION;
    }
};

class raw_searcher_controller : public completed_recovery_controller {
public:
    _RECOVERY_CONTROLLER_TYPE get_controller_type() override { return RECOVERY_CONTROLLER_RAW; }
    // Only the RAW searcher.
    void create_searcher() override;
};

// A deep scan with the signature search: every block goes to the HFS+, exFAT and FAT
// searchers and then to the RAW searcher, so the device is read once for all four.
class complete_raw_recovery_controller : public completed_recovery_controller {
public:
    _RECOVERY_CONTROLLER_TYPE get_controller_type() override {
        return RECOVERY_CONTROLLER_COMPLETE_RAW;
    }
    void create_searcher() override;
};
