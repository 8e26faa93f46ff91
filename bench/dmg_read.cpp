// Reading a zlib DMG sector by sector through the image partition devices, against the
// same bytes read from its flattened image, with the decoded-run cache on and off.
//
//   bench_dmg_read [--benchmark_filter=...]   (VORLUNE_BENCH_DMG=path picks another image)

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/image_device_enum.h"
#include "dmgReaderLib/partition_map_disks.h"

namespace {

namespace fs = std::filesystem;

fs::path dmg_path() {
    if (const char* chosen = std::getenv("VORLUNE_BENCH_DMG"))
        return chosen;
    return fs::path(__FILE__).parent_path() / "../../shared/testdata/dmg/keramics-hfsplus_zlib.dmg";
}

// The DMG's partitions written one after another, as a flat image, once per process.
const fs::path& flat_path() {
    static fs::path path = [] {
        fs::path out =
            fs::temp_directory_path() / ("vorlune-bench-flat-" + std::to_string(::getpid()));
        DMGDisk disk(std::make_shared<FileReader>(dmg_path().string()));
        disk.set_cache_capacity(0);
        std::FILE* file = std::fopen(out.c_str(), "wb");
        std::vector<char> buffer(1 << 20);
        for (size_t i = 0; i < disk.partitions().size(); ++i) {
            std::shared_ptr<Reader> reader = disk.readerForPartition(static_cast<int>(i));
            for (unsigned long long at = 0; at < reader->length(); at += buffer.size()) {
                int got = reader->read(buffer.data(), static_cast<int>(buffer.size()), at);
                if (got > 0)
                    std::fwrite(buffer.data(), 1, static_cast<size_t>(got), file);
            }
        }
        std::fclose(file);
        std::atexit([] { fs::remove(flat_path()); });
        return out;
    }();
    return path;
}

// Reads every sector of every partition device of disk, one sector per call.
int64_t read_all_sectors(const std::shared_ptr<PartitionedDisk>& disk,
                         const std::shared_ptr<Reader>& file) {
    int64_t bytes = 0;
    char sector[512];
    for (size_t i = 0; i < disk->partitions().size(); ++i) {
        CDMGPartitionDevice device(static_cast<int>(i), disk, file);
        if (!device.j8_open())
            continue;
        const long long total = device.get_total_sectors();
        for (long long s = 0; s < total; ++s)
            if (device.read_sector(sector, s, 1))
                bytes += 512;
    }
    return bytes;
}

void run_dmg(benchmark::State& state, size_t capacity) {
    auto file = std::make_shared<FileReader>(dmg_path().string());
    int64_t bytes = 0;
    for (auto _ : state) {
        auto disk = std::make_shared<DMGDisk>(file);
        disk->set_cache_capacity(capacity);
        bytes += read_all_sectors(disk, file);
    }
    state.SetBytesProcessed(bytes);
}

void BM_dmg_sectors_cached(benchmark::State& state) {
    run_dmg(state, CachedReader::default_capacity);
}
void BM_dmg_sectors_uncached(benchmark::State& state) {
    run_dmg(state, 0);
}

void BM_flat_sectors(benchmark::State& state) {
    auto file = std::make_shared<FileReader>(flat_path().string());
    int64_t bytes = 0;
    for (auto _ : state) bytes += read_all_sectors(std::make_shared<CRAWImageDisk>(file), file);
    state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(BM_flat_sectors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmg_sectors_cached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmg_sectors_uncached)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
