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
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void copy_writers::submit(job&& work) {
    const size_t bytes = static_cast<size_t>(work.content.result.size);
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return queue_.empty() || queued_bytes_ + bytes <= queue_bytes_; });
    queued_bytes_ += bytes;
    queue_.push_back(std::move(work));
    hold.unlock();
    changed_.notify_all();
}

void copy_writers::wait_idle() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return queue_.empty() && busy_ == 0; });
}

void copy_writers::run() {
    for (;;) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        job work = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= static_cast<size_t>(work.content.result.size);
        ++busy_;
        hold.unlock();
        changed_.notify_all();

        file_recovery_result& result = work.content.result;
        j8_result code = write_file_copy(work.place, work.content.bytes.get(), progress_, result);
        work.content.bytes.reset();
        done_(work.index, code, result);
        work.folder.reset();

        hold.lock();
        --busy_;
        hold.unlock();
        changed_.notify_all();
    }
}
