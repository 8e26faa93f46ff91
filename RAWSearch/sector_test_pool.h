#pragma once
// A small fixed pool that runs one job in parts, the calling thread taking part 0 and one
// worker thread each of the others, and returns when every part is done. The signature
// search splits the sector tests of a block over it; the threads live as long as the pool
// and are reused for every block.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class sector_test_pool {
public:
    // parts - 1 worker threads (parts 0 is taken as 1).
    explicit sector_test_pool(unsigned parts);
    ~sector_test_pool();
    sector_test_pool(const sector_test_pool&) = delete;
    sector_test_pool& operator=(const sector_test_pool&) = delete;

    unsigned parts() const { return static_cast<unsigned>(threads_.size()) + 1; }
    // Calls job(part) once for every part in 0 … parts() - 1, part 0 on the calling thread,
    // and returns when all have returned; an exception of a part is raised here after the
    // others are done. One caller at a time.
    void run(const std::function<void(unsigned)>& job);

    // The parts a scan uses: VORLUNE_SCAN_THREADS when it holds a number from 1 to 64
    // (1 keeps the tests on the calling thread), else the machine's cores up to 8.
    static unsigned parts_from_environment();

private:
    void work(unsigned part);

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    const std::function<void(unsigned)>* job_ = nullptr;  // guarded by mutex_
    uint64_t generation_ = 0;                             // guarded by mutex_
    unsigned running_ = 0;                                // guarded by mutex_
    bool quit_ = false;                                   // guarded by mutex_
    std::vector<std::exception_ptr> failures_;            // one per part
    std::vector<std::thread> threads_;
};
