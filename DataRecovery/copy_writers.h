#pragma once
// Writer threads for the copies of small files. Creating, writing and naming a file is
// the destination file system's work, and on ext4 it scales with threads where one
// thread leaves most of the time to waiting on it: 20 000 files of 0.5-16 KiB made
// unnamed, written and linked took 2.7 s on one thread and 1.2-1.3 s on four (same
// folders, one machine, in turns). The run's one reader reads each file whole, in order,
// and hands the content to the writers; results come back by the job's index, so the
// run keeps its records (and reports) in its own order whatever order the writes end in.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "include/data_recovery.h"

class i_progress_wapper;

// A folder descriptor held for the copies still to be written into it.
struct held_folder {
    explicit held_folder(int descriptor) : fd(descriptor) {}
    ~held_folder();
    held_folder(const held_folder&) = delete;
    held_folder& operator=(const held_folder&) = delete;
    int fd = -1;
};

class copy_writers {
public:
    struct job {
        size_t index = 0;                     // the caller's number for the result
        std::shared_ptr<held_folder> folder;  // keeps place.folder_fd open
        recovery_file_place place;
        file_copy_content content;
    };
    // Called on a writer thread once a job's copy has ended (write_file_copy's result).
    using done_call = std::function<void(size_t index, j8_result code, file_recovery_result& result)>;

    // threads writers; progress (thread-safe, may be null) gets the pauses of refused
    // writes; at most queue_bytes of content wait at once (a bigger job waits alone).
    copy_writers(unsigned threads, i_progress_wapper* progress, done_call done,
                 size_t queue_bytes);
    ~copy_writers();
    copy_writers(const copy_writers&) = delete;
    copy_writers& operator=(const copy_writers&) = delete;

    // Queues a job; waits while the queue is full.
    void submit(job&& work);
    // Waits until every job queued has ended; the writers stay for more.
    void wait_idle();

private:
    void run();

    i_progress_wapper* progress_;
    done_call done_;
    size_t queue_bytes_;
    std::mutex lock_;
    // Each waiter has its own condition, and is woken only when it waits: the writers for
    // work, the reader for room in the queue or for the end of every job.
    std::condition_variable work_;
    std::condition_variable room_;
    size_t idle_writers_ = 0;
    bool reader_waits_ = false;
    std::deque<job> queue_;
    size_t queued_bytes_ = 0;
    size_t busy_ = 0;  // jobs taken and not ended
    bool closing_ = false;
    std::vector<std::thread> threads_;
};
