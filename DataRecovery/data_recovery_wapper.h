#pragma once
// The file-data extractor of one found tree. Every operation holds the extractor's lock,
// so one extractor serves one caller at a time.

#include <memory>
#include <vector>

#include "data_recovery.h"
#include "fs_searcher.h"
#include "j8_thread.h"
#include "storage_device.h"

// Kinds of the extraction module (0x0D).
enum j8_extract_kind : unsigned {
    extract_kind_create_failed = 0xF,  // the destination file cannot be created
    extract_kind_no_partition = 0xD01,
    extract_kind_no_reader = 0xD02,
    extract_kind_short_write = 0xD03,  // travels in the progress record only
};

class data_recovery_wapper final : public i_data_recovery_wapper {
public:
    static constexpr unsigned int transfer_size = 4194304;

    data_recovery_wapper();
    ~data_recovery_wapper() override;
    j8_result intialize(i_fs_searcher* searcher, i_storage_device_object* device) override;
    IFileReader* set_file_node(i_file_object* node) override;
    // Copies the current reader's content to a new file at path (never an existing file
    // or a symbolic link). A short write pauses through the progress record (kind 0xD03)
    // and the same stretch is written again on the next pass.
    j8_result recover_file_to(const char* path, i_progress_wapper* progress) override;
    // The same into an open file (the recovery run makes its files through directory
    // descriptors). A short write is retried on the same descriptor after the pause; with
    // no progress channel to pause through, it ends the copy.
    j8_result recover_file_to_fd(int fd, i_progress_wapper* progress) override;
    unsigned int read_first_image(char* out, unsigned int size) override;
    void j8_release() override { delete this; }

    // The partition a node belongs to, or null when there is none at all.
    searched_pt_info* get_partition_for_node(j8_file_node_wapper* node);
    static bool is_cluster_size_valid(unsigned int sectors_per_unit, j8_file_node_wapper* node);
    unsigned int partition_count() const { return static_cast<unsigned int>(partitions_.size()); }

private:
    std::unique_ptr<char[]> transfer_;
    IFileReader* reader_ = nullptr;
    std::vector<std::unique_ptr<searched_pt_info>> partitions_;
    i_storage_device_object* device_ = nullptr;
    mutex_locker lock_;
};
