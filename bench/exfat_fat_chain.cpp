// Walking exFAT FAT chains through the windowed FAT cache (1 MiB windows, at most nine
// held) against reading the whole FAT into memory first, on a 16 MiB FAT (4 194 302
// clusters of 512 bytes). The chain visits every other cluster up to the end of the heap,
// so it crosses all sixteen windows; the cache holds at most 9 MiB of them.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ExFat/exfatfs_volume_wapper.h"
#include "include/j8_ptr.h"
#include "tests/fixtures/test_devices.h"

namespace {

constexpr uint32_t cluster_count = 4 * 1024 * 1024 - 2;
constexpr uint32_t fat_offset = 24;
constexpr uint32_t fat_sectors = (cluster_count + 2) * 4 / 512;

std::vector<uint8_t> fat_bytes() {
    std::vector<uint8_t> bytes(size_t{fat_offset + fat_sectors} * 512, 0);
    for (uint32_t c = 2; c < cluster_count + 2; c += 2) {
        uint32_t next = c + 2 < cluster_count + 2 ? c + 2 : 0xFFFFFFFFu;
        std::memcpy(&bytes[size_t{fat_offset} * 512 + size_t{c} * 4], &next, 4);
    }
    return bytes;
}

vt::memory_device& device() {
    static vt::memory_device d(fat_bytes(), 512, DEVICE_VOLUME,
                               fat_offset + fat_sectors + cluster_count);
    return d;
}

_tagFileBaseInfo chained_file() {
    _tagFileBaseInfo info;
    info.first_cluster = 2;
    info.size = static_cast<int64_t>(cluster_count / 2) * 512;
    info.in_use = 1;
    return info;
}

void windowed_cache(benchmark::State& state) {
    for (auto _ : state) {
        exfatfs_volume_wapper volume;
        volume.set_geometry(512, 1, cluster_count, 4, fat_offset + fat_sectors, 0,
                            device().get_total_sectors());
        volume.create_fat_table(&device(), fat_offset, fat_sectors, cluster_count);
        j8_ptr<i_data_run_container> runs(volume.build_data_run_list_for_file(chained_file()));
        benchmark::DoNotOptimize(runs->get_first());
    }
}
BENCHMARK(windowed_cache)->Unit(benchmark::kMillisecond);

// Baseline: the whole FAT read at once, the same chain walked over it.
void whole_fat_in_memory(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<uint8_t> fat(size_t{fat_sectors} * 512);
        device().read_sector(fat.data(), fat_offset, fat_sectors);
        j8_ptr<i_data_run_container> runs(CreateDataRunList());
        uint64_t remaining = static_cast<uint64_t>(chained_file().size);
        uint32_t cluster = 2;
        while (remaining > 0 && cluster >= 2 && cluster <= cluster_count + 1) {
            DataRun run{static_cast<long long>(cluster) - 2, 1};
            runs->add_data_run(&run);
            remaining = remaining > 512 ? remaining - 512 : 0;
            std::memcpy(&cluster, &fat[size_t{cluster} * 4], 4);
        }
        benchmark::DoNotOptimize(runs->get_first());
    }
}
BENCHMARK(whole_fat_in_memory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
