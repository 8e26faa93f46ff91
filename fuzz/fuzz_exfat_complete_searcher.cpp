// The exFAT deep scan over a device made of the input: every sector through the classifier
// and the directory-run recogniser, then the candidate volumes and the trees they hand
// over. The first byte picks the sector size and the block size. The input is also fed to
// the recogniser alone, sector by sector, and its file sets are read.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ExFat/exfat_complete_searcher.h"
#include "ExFat/exfatfs_fdt_complete_analyzer.h"
#include "storage_device.h"
#include "fuzz/scan_harness.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint32_t sector_size = (data[0] & 1) ? 4096 : 512;
    const int block = 1 + (data[0] >> 1) % 64;
    vt::memory_device device = fuzz_harness::input_disk(data, size, sector_size);
    fuzz_harness::keeping_builder builder;
    {
        exfat_complete_searcher searcher;
        fuzz_harness::run_deep_scan(searcher, device, builder, block, device.get_total_sectors());
    }
    {
        // Each sector followed by the recogniser's tail bytes (zeros past the input).
        exfatfs_fdt_complete_analyzer recogniser;
        const long long total = device.get_total_sectors();
        recogniser.prepare_fdt_analyze(sector_size == 4096 ? 12 : 9, 25, total);
        std::vector<uint8_t> buffer(3 * sector_size);
        for (long long s = 0; s < total; ++s) {
            std::fill(buffer.begin(), buffer.end(), 0);
            device.read_sector(buffer.data(), s, std::min<long long>(3, total - s));
            if (recogniser.analyze_fdt(s, buffer.data()))
                if (auto set = recogniser.get_file_set()) {
                    std::vector<exfat_folder_ref> folders;
                    set->get_folder_list(folders);
                    exfat_cluster_intervals clusters;
                    set->get_cluster_list(clusters, uint64_t{sector_size} << 3);
                    recogniser.get_next(set->get_first_sector());
                    recogniser.get_last(set->get_first_sector());
                }
        }
        recogniser.end_analyze();
    }
    return 0;
}
