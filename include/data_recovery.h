#pragma once
// The file-data extractor of one found tree: picks the partition a file belongs to,
// opens a reader over its content and copies it to a destination.

#include <memory>
#include <string>
#include <vector>

#include "include/FileNode.h"
#include "include/IFileReader.h"
#include "include/j8_result.h"

class i_fs_searcher;
class i_progress_wapper;
class i_storage_device_object;

// What one copy of a found file gave.
enum class file_recovery_status {
    ok,       // every byte read and written
    partial,  // written in full length, but some stretches could not be read (zero-filled)
    failed,   // not written, or cut short (stop, full destination): kept only as NAME.partial
    skipped,  // not tried (the run was stopped before it)
};
const char* file_recovery_status_name(file_recovery_status status);

// A stretch of a file, in bytes from the file's start.
struct file_byte_range {
    unsigned long long offset = 0;
    unsigned long long length = 0;
};

struct file_recovery_result {
    file_recovery_status status = file_recovery_status::skipped;
    std::string path;  // what is on the destination: the file, NAME.partial, or "" (nothing)
    unsigned long long size = 0;           // the length the file claims
    unsigned long long bytes_written = 0;  // bytes of path, from its start
    std::string sha256;                    // hex digest of those bytes; "" when none
    std::vector<file_byte_range> unreadable;  // zero-filled stretches, in order, merged
    std::string message;                      // why it is not ok; "" when it is
};

// Where a recovery run wants one file: a folder it holds open, the file's name in that
// folder (one path component), the path text reports show for it, and the user the file
// is handed to through its descriptor (owner_uid -1: nobody).
struct recovery_file_place {
    int folder_fd = -1;
    std::string name;
    std::string shown_path;
    unsigned int owner_uid = static_cast<unsigned int>(-1);
    unsigned int owner_gid = static_cast<unsigned int>(-1);
    // The caller found the name free a moment ago; the copy does not look again before it
    // starts (it never takes a name that is held when it ends).
    bool name_checked = false;
};

// The whole content of a small found file, read ahead of its copy: the bytes (unreadable
// stretches zero-filled) and a result with size and unreadable filled.
struct file_copy_content {
    std::unique_ptr<char[]> bytes;
    file_recovery_result result;
};

class i_data_recovery_wapper {
public:
    virtual ~i_data_recovery_wapper() = default;
    // Takes the searcher's partition list; the device is not owned.
    virtual j8_result intialize(i_fs_searcher* searcher, i_storage_device_object* device) = 0;
    // A copy of the reader just opened for the node (owned by the caller), null on
    // failure.
    virtual IFileReader* set_file_node(i_file_object* node) = 0;
    virtual j8_result recover_file_to(const char* path, i_progress_wapper* progress) = 0;
    // What the last recover_file_to gave; null for an extractor that does not keep it.
    virtual const file_recovery_result* last_recovery_result() const { return nullptr; }
    virtual unsigned int read_first_image(char* out, unsigned int size) = 0;
    virtual void j8_release() = 0;
    // The stretches of a found file's data that its device is known not to serve (sectors
    // of an image never copied from its disk), found from where the file's data lies,
    // without reading it. False when that cannot be told for the node.
    virtual bool find_unserved_ranges(i_file_object*, std::vector<file_byte_range>& out) {
        out.clear();
        return false;
    }
    // recover_file_to, with the file made relative to a folder the caller holds open:
    // every name is looked up, made, renamed and removed in place.folder_fd, links never
    // followed. Null or a negative descriptor is a missing argument.
    virtual j8_result recover_file_into(const struct recovery_file_place* place,
                                        i_progress_wapper* progress) = 0;
    // Reads the whole content of the file of the last set_file_node when it has at most
    // limit bytes, for a copy written elsewhere (write_file_copy); false when it is larger
    // or cannot be read this way (recover_file_into then copies and reports it).
    virtual bool read_whole_file(unsigned long long limit, file_copy_content& content) {
        (void)limit;
        (void)content;
        return false;
    }
};

// A new extractor. Defined by the extraction module and registered in the searcher
// table's extractor hook (RecoveryController/searcher_table.cpp).
i_data_recovery_wapper* get_data_recovery_object();

inline void j8_release(i_data_recovery_wapper* extractor) {
    if (extractor)
        extractor->j8_release();
}
