#pragma once
// One copy of a found file on the destination: made as an unnamed file of its folder
// (O_TMPFILE) and named only when complete, or, where the destination's file system has
// no unnamed files, as a fresh NAME.partial renamed at the end. A copy cut short keeps
// its bytes as NAME.partial (NAME_k.partial when taken); one without a byte is dropped.
// Used by the extractor (which reads and writes chunk by chunk) and by the recovery
// run's writer threads (which write a content read before in one piece).

#include <string>

#include "Utility/loaded_libraries.h"
#include "include/data_recovery.h"

class i_progress_wapper;

class destination_copy {
public:
    destination_copy() = default;
    ~destination_copy();
    destination_copy(const destination_copy&) = delete;
    destination_copy& operator=(const destination_copy&) = delete;

    // Makes the file in place's folder; false with result.message set (and errno).
    bool open(const recovery_file_place& place, file_recovery_result& result);
    // Writes size bytes at offset; false when the destination took less (it may hold
    // some of them: finish truncates the file to the bytes counted).
    bool write(const char* data, size_t size, unsigned long long offset);
    // Adds bytes to the copy's sha256 (in order, each byte once).
    void hash(const char* data, size_t size);
    // Ends the copy with current bytes written of result.size: names it (or NAME.partial)
    // and fills result's path, status, bytes_written, sha256 and message.
    void finish(unsigned long long current, bool write_failed, bool destination_failed,
                file_recovery_result& result);

private:
    int fd_ = -1;
    int folder_ = -1;
    bool unnamed_ = false;
    std::string name_;
    std::string work_name_;
    std::string shown_folder_;
    EVP_MD_CTX* digest_ = nullptr;
};

// Writes a whole content read before as place's file, whether or not the run has been
// stopped since (a file read is a file reached): a refused write pauses the run through
// progress (kind 0xD03) and is tried again while progress->continue_work() says go on
// (without a progress channel the copy ends cut). result.size and result.unreadable
// come filled; the rest is filled here. Returns 0, or the extraction module's
// create-failed result when no file could be made.
j8_result write_file_copy(const recovery_file_place& place, const char* data,
                          i_progress_wapper* progress, file_recovery_result& result);
