// The complete controller's block loop over an image file, with one searcher that does
// nothing, next to a plain sequential read of the same file (what `cat file > /dev/null`
// does: 128 KiB reads). Both run in one process with the file in the page cache. The
// third benchmark runs the two in turns and gives their ratio; read that one.
//
// The image is VORLUNE_BENCH_IMAGE, or a 1 GiB file made once in /tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_image.h"
#include "bench/deep_pass.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/progress.h"
#include "include/recovery_controller.h"
#include "include/searcher_table.h"
#include "include/storage_device.h"
#include "tests/fixtures/test_devices.h"

namespace {

using vorlune_bench::file_bytes;
using vorlune_bench::image_path;

class idle_searcher : public i_fs_complete_searcher {
public:
    void add_dir_tree_builder(i_dir_tree_builder*) override {}
    int get_searched_pt(searched_pt_info**, int) override { return 0; }
    void add_storage_device(i_storage_device_object*) override {}
    void set_block_size(int) override {}
    void init_searcher() override {}
    void flush_searched_info() override {}
    signed char analyze_block(long long, long long) override { return 1; }
};

// Passes everything to the image's device and notes when the first sector is read: the
// controller's setup before it (its tree builder, and a sync() of every file system, whose
// length depends on what other programs have written) is not the block loop.
class first_read_clock : public vt::forwarding_device {
public:
    explicit first_read_clock(i_storage_device_object* inner) : vt::forwarding_device(*inner) {}
    signed char read_sector(void* buf, long long first, long long count) override {
        if (!started_.exchange(true))
            first_read_ = std::chrono::steady_clock::now();
        return inner_.read_sector(buf, first, count);
    }

    void restart() { started_ = false; }
    std::chrono::steady_clock::time_point first_read() const { return first_read_; }

private:
    // Set by the first read (the scan thread's, of the blocks read ahead before the reader
    // starts); read back after the controller has joined its threads.
    std::atomic<bool> started_{false};
    std::chrono::steady_clock::time_point first_read_{};
};

void read_whole_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    std::vector<char> buffer(128 * 1024);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
}

void BM_sequential_read(benchmark::State& state) {
    const std::string path = image_path();
    if (path.empty())
        return state.SkipWithError("no image");
    read_whole_file(path);  // into the page cache
    for (auto _ : state) read_whole_file(path);
    state.SetBytesProcessed(state.iterations() * file_bytes(path));
}

// Registers the idle searcher as the only one, for the life of the object.
class only_idle_searcher {
public:
    only_idle_searcher() : saved_(searcher_table(), searcher_table() + searcher_table_size()) {
        for (unsigned int i = 0; i < searcher_table_size(); ++i)
            searcher_table()[i].create_complete = nullptr;
        find_searcher_entry(searcher_role_complete, SEARCHER_FAT)->create_complete =
            []() -> i_fs_complete_searcher* { return new idle_searcher(); };
    }
    ~only_idle_searcher() {
        for (unsigned int i = 0; i < searcher_table_size(); ++i) searcher_table()[i] = saved_[i];
    }

private:
    std::vector<searcher_table_entry> saved_;
};

j8_result scan_once(i_storage_device_object* device) {
    vorlune_bench::counting_sink sink;
    return vorlune_bench::run_complete_controller(device, sink);
}

bool run_block_loop_once(const std::string& path) {
    only_idle_searcher searchers;
    i_storage_device_object* device = create_vol_device_object(path.c_str());
    if (!device || !device->j8_open())
        return false;
    const bool ok = scan_once(device) == 0;
    delete device;
    return ok;
}

void BM_complete_block_loop(benchmark::State& state) {
    const std::string path = image_path();
    if (path.empty())
        return state.SkipWithError("no image");
    read_whole_file(path);
    only_idle_searcher searchers;
    i_storage_device_object* device = create_vol_device_object(path.c_str());
    if (!device || !device->j8_open())
        return state.SkipWithError("cannot open the image");
    for (auto _ : state) benchmark::DoNotOptimize(scan_once(device));
    state.SetBytesProcessed(state.iterations() * device->get_total_sectors() *
                            device->get_sector_size());
    delete device;
}

// The two side by side, in turns: each iteration reads the file once as cat does and
// runs the controller once, and the figures of merit are the controller's speed over the
// read's, pair by pair (the median pair), so that a machine whose speed drifts between the
// two separate benchmarks above does not tilt the comparison. "ratio" times the block loop,
// from the first sector read (the ten blocks read ahead included) to the controller's
// return; "ratio_whole_call" times all of start_data_recovery, its setup included.
void BM_block_loop_against_sequential_read(benchmark::State& state) {
    const std::string path = image_path();
    if (path.empty())
        return state.SkipWithError("no image");
    read_whole_file(path);
    only_idle_searcher searchers;
    i_storage_device_object* device = create_vol_device_object(path.c_str());
    if (!device || !device->j8_open())
        return state.SkipWithError("cannot open the image");
    first_read_clock clocked(device);
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios, whole_ratios;
    double read_seconds = 0, loop_seconds = 0, setup_seconds = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        read_whole_file(path);
        const auto t1 = clock::now();
        clocked.restart();
        benchmark::DoNotOptimize(scan_once(&clocked));
        const auto t2 = clock::now();
        const double read = std::chrono::duration<double>(t1 - t0).count();
        const double loop = std::chrono::duration<double>(t2 - clocked.first_read()).count();
        const double whole = std::chrono::duration<double>(t2 - t1).count();
        read_seconds += read;
        loop_seconds += loop;
        setup_seconds += whole - loop;
        ratios.push_back(read / loop);
        whole_ratios.push_back(read / whole);
        state.SetIterationTime(loop);
    }
    const auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double bytes =
        static_cast<double>(device->get_total_sectors()) * device->get_sector_size();
    const double n = static_cast<double>(state.iterations());
    state.counters["loop_GiB_s"] = bytes * n / loop_seconds / (1 << 30);
    state.counters["cat_GiB_s"] = bytes * n / read_seconds / (1 << 30);
    state.counters["setup_ms"] = setup_seconds / n * 1e3;
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_whole_call"] = median(whole_ratios);
    delete device;
}

BENCHMARK(BM_sequential_read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_complete_block_loop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_block_loop_against_sequential_read)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(4.0);

}  // namespace

// "--once": one controller pass over the image and nothing else, for timing the whole
// process from outside next to `cat image > /dev/null`.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--once") {
        const std::string path = image_path();
        return path.empty() || !run_block_loop_once(path) ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
