#include "RAWSearch/sector_test_pool.h"

#include <algorithm>
#include <cstdlib>

sector_test_pool::sector_test_pool(unsigned threads) {
    threads = std::max(threads, 1u);
    workers_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

sector_test_pool::~sector_test_pool() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
    }
    start_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void sector_test_pool::take_pieces(const std::function<void(unsigned)>& job) {
    for (;;) {
        const unsigned piece = next_.fetch_add(1, std::memory_order_relaxed);
        if (piece >= pieces_)
            return;
        try {
            job(piece);
        } catch (...) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
        }
    }
}

void sector_test_pool::work() {
    uint64_t seen = 0;
    for (;;) {
        const std::function<void(unsigned)>* job = nullptr;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            // A worker joins a run only while its caller is inside run(): job_ is cleared
            // (with no worker active) before run returns.
            start_.wait(hold, [&] { return quit_ || (job_ && generation_ != seen); });
            if (quit_)
                return;
            seen = generation_;
            job = job_;
            ++active_;
        }
        take_pieces(*job);
        bool last = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            last = --active_ == 0;
        }
        if (last)
            idle_.notify_one();
    }
}

void sector_test_pool::run(unsigned pieces, const std::function<void(unsigned)>& job) {
    if (workers_.empty() || pieces <= 1) {
        for (unsigned piece = 0; piece < pieces; ++piece) job(piece);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        pieces_ = pieces;
        next_.store(0, std::memory_order_relaxed);
        failure_ = nullptr;
        job_ = &job;
        ++generation_;
    }
    start_.notify_all();
    take_pieces(job);
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        idle_.wait(hold, [&] { return active_ == 0; });
        job_ = nullptr;
        failure = failure_;
        failure_ = nullptr;
    }
    if (failure)
        std::rethrow_exception(failure);
}

unsigned sector_test_pool::threads_from_environment() {
    // Measured on the 1 GiB carving image in the page cache (15 cores, whole processes):
    // with the block copied once into the ring, the read of the 4 MiB blocks bounds the
    // scan, and eight threads gave the same wall time as one (ratio 1.01 for scan --raw,
    // 1.06 for --deep --raw against two) for 6-28 % more CPU time. So the scan thread
    // tests alone unless more threads are asked for.
    if (const char* text = std::getenv("VORLUNE_SCAN_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n >= 1 && n <= 64)
            return static_cast<unsigned>(n);
    }
    return 1;
}
