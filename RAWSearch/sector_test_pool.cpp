#include "RAWSearch/sector_test_pool.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

sector_test_pool::sector_test_pool(unsigned parts) {
    parts = std::max(parts, 1u);
    failures_.resize(parts);
    threads_.reserve(parts - 1);
    for (unsigned part = 1; part < parts; ++part) threads_.emplace_back([this, part] { work(part); });
}

sector_test_pool::~sector_test_pool() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void sector_test_pool::work(unsigned part) {
    uint64_t seen = 0;
    for (;;) {
        const std::function<void(unsigned)>* job = nullptr;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            start_.wait(hold, [&] { return quit_ || generation_ != seen; });
            if (quit_)
                return;
            seen = generation_;
            job = job_;
        }
        try {
            (*job)(part);
        } catch (...) {
            failures_[part] = std::current_exception();
        }
        bool last = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            last = --running_ == 0;
        }
        if (last)
            finished_.notify_one();
    }
}

void sector_test_pool::run(const std::function<void(unsigned)>& job) {
    std::fill(failures_.begin(), failures_.end(), nullptr);
    if (!threads_.empty()) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            job_ = &job;
            running_ = static_cast<unsigned>(threads_.size());
            ++generation_;
        }
        start_.notify_all();
    }
    try {
        job(0);
    } catch (...) {
        failures_[0] = std::current_exception();
    }
    if (!threads_.empty()) {
        std::unique_lock<std::mutex> hold(mutex_);
        finished_.wait(hold, [&] { return running_ == 0; });
        job_ = nullptr;
    }
    for (const std::exception_ptr& failure : failures_)
        if (failure)
            std::rethrow_exception(failure);
}

unsigned sector_test_pool::parts_from_environment() {
    if (const char* text = std::getenv("VORLUNE_SCAN_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n >= 1 && n <= 64)
            return static_cast<unsigned>(n);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 8u);
}
