// One whole process that passes every sector of an image through the exFAT deep searcher
// alone: the complete controller's block loop (read-ahead device, 4 MiB blocks) with only the
// exFAT entry of the searcher table registered, then its flush (candidate volumes and
// trees). Prints the trees it found. bench/exfat_deep_scan.sh times it next to cat.
//
//   bench_exfat_deep_pass IMAGE

#include <cstdio>

#include "bench/deep_pass.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    vorlune_bench::keep_only_complete_searcher(SEARCHER_EXFAT);
    std::unique_ptr<i_storage_device_object> device = vorlune_bench::open_image(argv[1]);
    if (!device)
        return 1;
    vorlune_bench::counting_sink sink(true);
    const j8_result result = vorlune_bench::run_complete_controller(device.get(), sink);
    std::printf("nodes: %llu\n", sink.nodes);
    return result == 0 ? 0 : 1;
}
