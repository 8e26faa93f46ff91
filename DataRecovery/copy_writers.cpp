#include "DataRecovery/copy_writers.h"

#include <unistd.h>

#include <algorithm>

#include "DataRecovery/destination_copy.h"

held_folder::~held_folder() {
    if (fd >= 0)
        ::close(fd);
}

copy_writers::copy_writers(unsigned threads, i_progress_wapper* progress, done_call done,
                           size_t queue_bytes)
    : progress_(progress), done_(std::move(done)), queue_bytes_(queue_bytes) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
}

copy_writers::~copy_writers() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void copy_writers::submit(job&& work) {
    const size_t bytes = static_cast<size_t>(work.content.result.size);
    std::unique_lock<std::mutex> hold(lock_);
    while (!queue_.empty() && queued_bytes_ + bytes > queue_bytes_) {
        reader_waits_ = true;
        room_.wait(hold);
    }
    queued_bytes_ += bytes;
    queue_.push_back(std::move(work));
    // A sleeping writer is woken when none is at work, or when the work waiting grows
    // beyond what the busy ones take up soon (each wake is a system call on this thread).
    bool wake = idle_writers_ > 0 && (busy_ == 0 || queue_.size() >= 8);
    hold.unlock();
    if (wake)
        work_.notify_one();
}

void copy_writers::wait_idle() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!queue_.empty() || busy_ > 0) {
        reader_waits_ = true;
        room_.wait(hold);
    }
}

void copy_writers::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        while (!closing_ && queue_.empty()) {
            ++idle_writers_;
            work_.wait(hold);
            --idle_writers_;
        }
        if (queue_.empty())
            return;
        job work = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= static_cast<size_t>(work.content.result.size);
        ++busy_;
        hold.unlock();

        file_recovery_result& result = work.content.result;
        j8_result code = write_file_copy(work.place, work.content.bytes.get(), progress_, result);
        work.content.bytes.reset();
        done_(work.index, code, result);
        work.folder.reset();

        hold.lock();
        --busy_;
        // The reader waits for room (some is made now) or for the last job's end.
        if (reader_waits_) {
            reader_waits_ = false;
            room_.notify_one();
        }
    }
}
