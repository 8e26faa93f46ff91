// The FAT32 quick scan (volume device, deleted-files controller, tree builder) next to
// The Sleuth Kit's `fls -r -p` listing the same image, in one run with the image in the
// page cache. The scan also reports how much of the volume it read.
//
// The image is VORLUNE_BENCH_FAT32_IMAGE, or the 1 GiB FAT32 image of 20 000 files in 200
// folders (every 10th deleted) that ../shared/bench/make_fs_images.sh makes, built once
// into /tmp/vorlune_bench_fat.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "include/device_info.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/progress.h"
#include "include/recovery_controller.h"
#include "include/searcher_table.h"
#include "include/storage_device.h"
#include "tests/fixtures/keeping_builder.h"
#include "tests/fixtures/test_devices.h"

namespace {

std::string image_path() {
    if (const char* path = getenv("VORLUNE_BENCH_FAT32_IMAGE"))
        return path;
    const std::string folder = "/tmp/vorlune_bench_fat";
    const std::string image = folder + "/fat32.img";
    if (access(image.c_str(), R_OK) != 0) {
        // This file lies in <repository>/bench; the shared folder is beside the repository.
        std::string source = __FILE__;
        source = source.substr(0, source.rfind('/'));
        source = source.substr(0, source.rfind('/'));
        const std::string make =
            "sh " + source + "/../shared/bench/make_fs_images.sh " + folder + " >/dev/null 2>&1";
        if (system(make.c_str()) != 0 && access(image.c_str(), R_OK) != 0)
            return std::string();
    }
    return image;
}

// Forwards to a device and counts the bytes read through it.
class counting_device final : public vt::forwarding_device {
public:
    using vt::forwarding_device::forwarding_device;
    signed char read_sector(void* buf, long long first, long long count) override {
        bytes_read += static_cast<uint64_t>(count) * static_cast<uint64_t>(get_sector_size());
        return inner_.read_sector(buf, first, count);
    }
    uint64_t bytes_read = 0;
};

class counting_sink final : public i_dir_tree_object {
public:
    signed char show_nodes_2_ui(i_file_object**, unsigned int count, signed char) override {
        nodes += count;
        return 1;
    }
    signed char show_fs_root_object(IFilesystemNode*) override { return 1; }
    uint64_t nodes = 0;
};

class go_on final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}
};

void warm_page_cache(const std::string& image) {
    std::string command = "cat " + image + " >/dev/null";
    if (system(command.c_str()) != 0)
        return;
}

void BM_fat32_quick_scan(benchmark::State& state) {
    const std::string image = image_path();
    if (image.empty()) {
        state.SkipWithError("no FAT32 benchmark image (make_fs_images.sh failed)");
        return;
    }
    warm_page_cache(image);
    struct stat info {};
    stat(image.c_str(), &info);
    uint64_t read = 0, nodes = 0;
    for (auto _ : state) {
        auto* volume = create_vol_device_object(image.c_str());
        volume->j8_open();
        auto* record = new _tagVOLUME_INFORMATION;
        record->fs_type = FS_FAT32;
        record->bytes_per_sector = 512;
        record->total_sectors = info.st_size / 512;
        copy_record_text(record->vol_name, "BENCH");
        volume->set_user_data(create_volume_info_wapper(record));
        std::unique_ptr<i_storage_device_object> owned(volume);
        counting_device device(*volume);
        counting_sink sink;
        go_on progress;
        i_data_recovery_controller* controller =
            create_recovery_controller(RECOVERY_CONTROLLER_DELETED);
        controller->intialize(create_filter_object());
        j8_result result = controller->start_data_recovery(&device, &progress, &sink);
        j8_release(controller);
        if (result)
            state.SkipWithError("scan failed");
        read = device.bytes_read;
        nodes = sink.nodes;
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["MiB_read"] = static_cast<double>(read) / (1 << 20);
    state.counters["pct_of_volume_read"] =
        100.0 * static_cast<double>(read) / static_cast<double>(info.st_size);
}
BENCHMARK(BM_fat32_quick_scan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The FAT searcher alone, feeding a builder that only keeps the nodes: the share of the
// scan that is the FAT walk itself.
using vt::keeping_builder;

void BM_fat32_searcher_only(benchmark::State& state) {
    const std::string image = image_path();
    if (image.empty()) {
        state.SkipWithError("no FAT32 benchmark image (make_fs_images.sh failed)");
        return;
    }
    warm_page_cache(image);
    struct stat info {};
    stat(image.c_str(), &info);
    for (auto _ : state) {
        auto* volume = create_vol_device_object(image.c_str());
        volume->j8_open();
        auto* record = new _tagVOLUME_INFORMATION;
        record->fs_type = FS_FAT32;
        record->bytes_per_sector = 512;
        record->total_sectors = info.st_size / 512;
        volume->set_user_data(create_volume_info_wapper(record));
        std::unique_ptr<i_storage_device_object> owned(volume);
        counting_device device(*volume);
        keeping_builder builder;
        go_on progress;
        i_fs_deleted_recovery_searcher* searcher = make_deleted_searcher(SEARCHER_FAT);
        searcher->add_dir_tree_builder(&builder);
        if (searcher->search_deleted_files(&device, &progress))
            state.SkipWithError("scan failed");
        delete searcher;
    }
}
BENCHMARK(BM_fat32_searcher_only)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the whole fls process, as a user runs it.
void BM_fls_r_p(benchmark::State& state) {
    const std::string image = image_path();
    if (image.empty() || system("command -v fls >/dev/null") != 0) {
        state.SkipWithError("no image or no fls (Debian package sleuthkit)");
        return;
    }
    warm_page_cache(image);
    const std::string command = "fls -r -p " + image + " >/dev/null";
    for (auto _ : state)
        if (system(command.c_str()) != 0)
            state.SkipWithError("fls failed");
}
BENCHMARK(BM_fls_r_p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
