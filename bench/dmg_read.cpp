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

// Reads every sector of every partition device of disk, one sector per call: front to
// back, or (backward) from the last sector of each 64-sector group to its first, as a walk
// of linked structures reads.
int64_t read_all_sectors(const std::shared_ptr<PartitionedDisk>& disk,
                         const std::shared_ptr<Reader>& file, bool backward = false) {
    int64_t bytes = 0;
    char sector[512];
    for (size_t i = 0; i < disk->partitions().size(); ++i) {
        CDMGPartitionDevice device(static_cast<int>(i), disk, file);
        if (!device.j8_open())
            continue;
        const long long total = device.get_total_sectors();
        for (long long s = 0; s < total; ++s) {
            const long long at = backward ? (s | 63) - (s & 63) : s;
            if (at < total && device.read_sector(sector, at, 1))
                bytes += 512;
        }
    }
    return bytes;
}

void run_dmg(benchmark::State& state, size_t capacity, bool keep_decoder, bool backward) {
    auto file = std::make_shared<FileReader>(dmg_path().string());
    int64_t bytes = 0;
    for (auto _ : state) {
        auto disk = std::make_shared<DMGDisk>(file);
        disk->set_cache_capacity(capacity);
        disk->set_keep_decoder(keep_decoder);
        bytes += read_all_sectors(disk, file, backward);
    }
    state.SetBytesProcessed(bytes);
}

// "as specified": every read decodes its run from the start; "decoder kept": the decoder of
// the last run stays open; "cached": the default reader, decoder kept and runs cached.
void BM_dmg_sectors_as_specified(benchmark::State& state) {
    run_dmg(state, 0, false, false);
}
void BM_dmg_sectors_decoder_kept(benchmark::State& state) {
    run_dmg(state, 0, true, false);
}
void BM_dmg_sectors_cached(benchmark::State& state) {
    run_dmg(state, CachedReader::default_capacity, true, false);
}
void BM_dmg_backward_as_specified(benchmark::State& state) {
    run_dmg(state, 0, false, true);
}
void BM_dmg_backward_decoder_kept(benchmark::State& state) {
    run_dmg(state, 0, true, true);
}
void BM_dmg_backward_cached(benchmark::State& state) {
    run_dmg(state, CachedReader::default_capacity, true, true);
}

void run_flat(benchmark::State& state, bool backward) {
    auto file = std::make_shared<FileReader>(flat_path().string());
    int64_t bytes = 0;
    for (auto _ : state)
        bytes += read_all_sectors(std::make_shared<CRAWImageDisk>(file), file, backward);
    state.SetBytesProcessed(bytes);
}
void BM_flat_sectors(benchmark::State& state) {
    run_flat(state, false);
}
void BM_flat_backward(benchmark::State& state) {
    run_flat(state, true);
}

}  // namespace

BENCHMARK(BM_flat_sectors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmg_sectors_as_specified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmg_sectors_decoder_kept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmg_sectors_cached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flat_backward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmg_backward_as_specified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmg_backward_decoder_kept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmg_backward_cached)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
