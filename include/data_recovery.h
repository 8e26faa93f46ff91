#pragma once
// The file-data extractor of one found tree: picks the partition a file belongs to,
// opens a reader over its content and copies it to a destination.

#include "FileNode.h"
#include "IFileReader.h"
#include "j8_result.h"

class i_fs_searcher;
class i_progress_wapper;
class i_storage_device_object;

class i_data_recovery_wapper {
public:
    virtual ~i_data_recovery_wapper() = default;
    // Takes the searcher's partition list; the device is not owned.
    virtual j8_result intialize(i_fs_searcher* searcher, i_storage_device_object* device) = 0;
    // A copy of the reader just opened for the node (owned by the caller), null on
    // failure.
    virtual IFileReader* set_file_node(i_file_object* node) = 0;
    virtual j8_result recover_file_to(const char* path, i_progress_wapper* progress) = 0;
    virtual unsigned int read_first_image(char* out, unsigned int size) = 0;
    virtual void j8_release() = 0;
    // Copies the current reader's content into a file the caller made and opened for
    // writing (fd stays the caller's); a negative fd is a missing argument.
    virtual j8_result recover_file_to_fd(int fd, i_progress_wapper* progress) = 0;
};

// A new extractor. Defined by the extraction module and registered in the searcher
// table's extractor hook (RecoveryController/searcher_table.cpp).
i_data_recovery_wapper* get_data_recovery_object();

inline void j8_release(i_data_recovery_wapper* extractor) {
    if (extractor)
        extractor->j8_release();
}
