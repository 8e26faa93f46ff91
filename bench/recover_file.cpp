// Recovering one 1 GiB file out of an image through the extractor (data runs, 4 MiB
// chunks, progress records), next to `cp` of the same bytes out of the same image into
// the same folder. Both run in one process with the image in the page cache.
//
// The image is VORLUNE_BENCH_IMAGE, or a 1 GiB file made once in /tmp; the destination
// folder is VORLUNE_BENCH_DEST, or /dev/shm (memory) when it exists, else /tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DataRecovery/data_recovery_wapper.h"
#include "bench/bench_image.h"
#include "include/FileNode.h"
#include "include/j8_log.h"
#include "include/j8_ptr.h"
#include "include/progress.h"
#include "include/storage_device.h"

namespace {

using vorlune_bench::file_bytes;
using vorlune_bench::image_path;

std::string destination_folder() {
    if (const char* path = getenv("VORLUNE_BENCH_DEST"))
        return path;
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

void warm(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(1 << 20);
    while (fd >= 0 && read(fd, buffer.data(), buffer.size()) > 0) {
    }
    if (fd >= 0)
        close(fd);
}

// The whole image is one file: one run of 4 KiB units from the first sector.
class whole_image_file final : public j8_file_node_wapper {
public:
    explicit whole_image_file(long long size) : size_(size) {
        i_data_run_container* runs = CreateDataRunList();
        DataRun run{0, size / 4096};
        runs->add_data_run(&run);
        set_data_run_list(runs);
    }
    const char* get_file_name() override { return "image.bin"; }
    long long get_file_size() override { return size_; }
    unsigned int get_file_attr() override { return 0; }
    _FILETIME get_created_time() override { return {}; }
    _FILETIME get_modified_time() override { return {}; }
    _FILETIME get_last_access_time() override { return {}; }
    signed char is_dir() override { return 0; }
    signed char is_deleted() override { return 0; }
    i_file_object* clone() override { return nullptr; }
    void mark_as_deleted() override {}
    void get_file_name_before_dot() override {}

private:
    long long size_;
};

class one_partition final : public i_fs_searcher {
public:
    void add_dir_tree_builder(i_dir_tree_builder*) override {}
    int get_searched_pt(searched_pt_info** out, int max) override {
        if (max < 1)
            return 1;
        out[0] = new searched_pt_info(512);
        out[0]->index = 0;
        out[0]->sectors_per_cluster = 8;
        out[0]->total_sectors = 1ll << 40;
        return 1;
    }
};

class go_on final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}
};

void BM_recover_file(benchmark::State& state) {
    const std::string image = image_path();
    if (image.empty())
        return state.SkipWithError("no image");
    warm(image);
    const long long size = file_bytes(image) / 4096 * 4096;
    const std::string out = destination_folder() + "/vorlune_bench_recovered.bin";
    i_storage_device_object* device = create_vol_device_object(image.c_str());
    if (!device || !device->j8_open())
        return state.SkipWithError("cannot open the image");
    whole_image_file node(size);
    one_partition searcher;
    go_on progress;
    for (auto _ : state) {
        unlink(out.c_str());
        data_recovery_wapper extractor;
        extractor.intialize(&searcher, device);
        j8_ptr<IFileReader> copy(extractor.set_file_node(&node));
        if (extractor.recover_file_to(out.c_str(), &progress) != 0)
            state.SkipWithError("recovery failed");
    }
    unlink(out.c_str());
    delete device;
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_cp_file(benchmark::State& state) {
    const std::string image = image_path();
    if (image.empty())
        return state.SkipWithError("no image");
    warm(image);
    const std::string out = destination_folder() + "/vorlune_bench_copied.bin";
    const std::string command = "cp '" + image + "' '" + out + "'";
    for (auto _ : state) {
        unlink(out.c_str());
        if (system(command.c_str()) != 0)
            state.SkipWithError("cp failed");
    }
    unlink(out.c_str());
    state.SetBytesProcessed(state.iterations() * file_bytes(image));
}

}  // namespace

BENCHMARK(BM_recover_file)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_cp_file)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->UseRealTime();

int main(int argc, char** argv) {
    j8::set_log_stream(nullptr);  // the reader's run dump is not part of the measurement
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
