#pragma once
// The file-data extractor of one found tree. Every operation holds the extractor's lock,
// so one extractor serves one caller at a time.

#include <memory>
#include <string>
#include <vector>

#include "include/data_recovery.h"
#include "include/fs_searcher.h"
#include "include/j8_ptr.h"
#include "include/j8_thread.h"
#include "include/storage_device.h"

// Kinds of the extraction module (0x0D).
enum j8_extract_kind : unsigned {
    extract_kind_create_failed = 0xF,  // the destination file cannot be created
    extract_kind_no_partition = 0xD01,
    extract_kind_no_reader = 0xD02,
    extract_kind_short_write = 0xD03,  // travels in the progress record only
    extract_kind_impossible_size = 0xD04,  // the file claims more bytes than its volume holds
};

class data_recovery_wapper final : public i_data_recovery_wapper {
public:
    static constexpr unsigned int transfer_size = 4194304;

    data_recovery_wapper();
    ~data_recovery_wapper() override;
    j8_result intialize(i_fs_searcher* searcher, i_storage_device_object* device) override;
    IFileReader* set_file_node(i_file_object* node) override;
    // Copies the current reader's content to a new file at path (never an existing file
    // or a symbolic link). The bytes go to "path.partial" first, which takes the real name
    // once the file's whole length is written; a copy cut short (a stop, or a destination
    // that stays full) is left as "path.partial", or removed when nothing was written.
    // A short write pauses through the progress record (kind 0xD03) and the same stretch
    // is written again on the next pass. A chunk that cannot be read is read again
    // sector by sector; only the sectors that still fail are zero-filled, and they are
    // listed in the result as unreadable.
    // path's folder is opened once and the copy goes on as recover_file_into.
    j8_result recover_file_to(const char* path, i_progress_wapper* progress) override;
    j8_result recover_file_into(const recovery_file_place* place,
                                i_progress_wapper* progress) override;
    const file_recovery_result* last_recovery_result() const override { return &result_; }
    bool read_whole_file(unsigned long long limit, file_copy_content& content) override;
    unsigned int read_first_image(char* out, unsigned int size) override;
    void j8_release() override { delete this; }
    // Plain files through their runs on the node's partition; compressed files cannot be
    // told (their data is placed by the compression's own tables).
    bool find_unserved_ranges(i_file_object* node, std::vector<file_byte_range>& out) override;

    // The partition a node belongs to, or null when there is none at all.
    searched_pt_info* get_partition_for_node(j8_file_node_wapper* node);
    static bool is_cluster_size_valid(unsigned int sectors_per_unit, j8_file_node_wapper* node);
    unsigned int partition_count() const { return static_cast<unsigned int>(partitions_.size()); }

private:
    std::unique_ptr<char[]> transfer_;
    // Reads [position, position + length) into out; stretches that cannot be read are
    // zero-filled and appended to result_.unreadable.
    void read_narrowed(unsigned long long position, char* out, unsigned int length);
    void note_unreadable(unsigned long long offset, unsigned long long length);

    j8_ptr<IFileReader> reader_;
    // The node of set_file_node: an empty file needs no reader; a size that cannot be
    // true for the volume gives none.
    bool empty_file_ = false;
    long long file_size_ = 0;
    std::string open_failure_;
    file_recovery_result result_;
    std::vector<std::unique_ptr<searched_pt_info>> partitions_;
    i_storage_device_object* device_ = nullptr;
    mutex_locker lock_;
};
