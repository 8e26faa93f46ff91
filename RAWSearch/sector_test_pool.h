#pragma once
// A small fixed pool that helps one thread through a job cut into pieces: the calling
// thread takes pieces in order, and every worker that is awake takes pieces as well, each
// the next one not yet taken. The caller never waits for a worker that has not started
// (on a busy machine a worker may be woken late; then the caller does the pieces itself),
// only for pieces already being done. The signature search cuts the sector tests of each
// block into pieces; the threads live as long as the pool and serve every block.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class sector_test_pool {
public:
    // threads - 1 workers besides the calling thread (0 is taken as 1).
    explicit sector_test_pool(unsigned threads);
    ~sector_test_pool();
    sector_test_pool(const sector_test_pool&) = delete;
    sector_test_pool& operator=(const sector_test_pool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
    // Calls job(piece) once for every piece in 0 … pieces - 1, on this thread or a worker,
    // and returns when all have returned; the first exception of a piece is raised here
    // after the others are done. One caller at a time.
    void run(unsigned pieces, const std::function<void(unsigned)>& job);

    // The threads a scan uses: VORLUNE_SCAN_THREADS when it holds a number from 1 to 64,
    // else 1 (the calling thread alone).
    static unsigned threads_from_environment();

private:
    void work();
    // Takes and does pieces until none is left; the first exception goes to failure_.
    void take_pieces(const std::function<void(unsigned)>& job);

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable idle_;
    const std::function<void(unsigned)>* job_ = nullptr;  // guarded by mutex_; null between runs
    uint64_t generation_ = 0;                             // guarded by mutex_
    unsigned active_ = 0;                                 // workers inside a run; mutex_
    bool quit_ = false;                                   // guarded by mutex_
    std::exception_ptr failure_;                          // guarded by mutex_
    std::atomic<unsigned> next_{0};
    unsigned pieces_ = 0;  // written by run before the job is published
    std::vector<std::thread> workers_;
};
