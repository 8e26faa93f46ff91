// The exFAT quick scan of a volume stored in a zlib DMG (1 MiB chunks, as hdiutil writes
// UDZO images), against the same scan of the flat volume image, with the decoded-run cache
// of the DMG partition reader on and off. The volume is the exFAT image of the shared test
// data; the DMG is written at start-up by the tests' UDIF writer.
//
//   bench_dmg_quick_scan

#include <benchmark/benchmark.h>
#include <lzma.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "ExFat/exfatfs_deleted_recovery_searcher.h"
#include "dir_tree.h"
#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/image_device_enum.h"
#include "fixtures/udif_writer.h"
#include "progress.h"

namespace {

namespace fs = std::filesystem;

// Keeps every node it is offered, so that the searcher walks into every folder.
class keeping_builder final : public i_dir_tree_builder {
public:
    ~keeping_builder() override {
        for (i_file_object* node : nodes_) node->j8_release();
    }
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType) override {
        nodes_.push_back(node);
        return 1;
    }
    signed char add_searcher_info(_tagSearcherType, long long) override { return 1; }
    void flush_dir_tree_build(_tagSearcherType) override {}
    void j8_release() override {}
    size_t count() const { return nodes_.size(); }

private:
    std::vector<i_file_object*> nodes_;
};

class running_progress final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}
};

struct bench_images {
    fs::path flat;
    fs::path dmg;
};

const bench_images& images() {
    static bench_images made = [] {
        fs::path source =
            fs::path(__FILE__).parent_path() / "../../shared/testdata/exfat/leavatail-exfat.img.xz";
        std::FILE* in = std::fopen(source.c_str(), "rb");
        if (!in) {
            std::fprintf(stderr, "missing %s\n", source.c_str());
            std::exit(2);
        }
        std::vector<uint8_t> packed;
        uint8_t chunk[65536];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            packed.insert(packed.end(), chunk, chunk + got);
        std::fclose(in);
        std::vector<uint8_t> volume(256u << 20);
        size_t in_pos = 0, out_pos = 0;
        uint64_t limit = UINT64_MAX;
        if (lzma_stream_buffer_decode(&limit, 0, nullptr, packed.data(), &in_pos, packed.size(),
                                      volume.data(), &out_pos, volume.size()) != LZMA_OK) {
            std::fprintf(stderr, "cannot decompress %s\n", source.c_str());
            std::exit(2);
        }
        volume.resize(out_pos);

        bench_images out;
        fs::path dir = fs::temp_directory_path();
        out.flat = dir / ("vorlune-bench-" + std::to_string(::getpid()) + ".img");
        out.dmg = dir / ("vorlune-bench-" + std::to_string(::getpid()) + ".dmg");
        vt::udif_partition partition{"disk image (Apple_HFS : 0)", 0, volume, {}};
        for (uint64_t sectors = volume.size() / 512; sectors > 0;) {
            const uint64_t n = sectors < 2048 ? sectors : 2048;
            partition.runs.push_back({0x80000005, n});
            sectors -= n;
        }
        std::vector<uint8_t> dmg = vt::write_udif({partition});
        for (auto [path, bytes] : {std::pair{out.flat, &volume}, std::pair{out.dmg, &dmg}}) {
            std::FILE* file = std::fopen(path.c_str(), "wb");
            std::fwrite(bytes->data(), 1, bytes->size(), file);
            std::fclose(file);
        }
        std::atexit([] {
            fs::remove(images().flat);
            fs::remove(images().dmg);
        });
        return out;
    }();
    return made;
}

size_t quick_scan(i_storage_device_object* volume) {
    keeping_builder builder;
    running_progress progress;
    exfatfs_deleted_recovery_searcher searcher;
    searcher.add_dir_tree_builder(&builder);
    searcher.search_deleted_files(volume, &progress);
    return builder.count();
}

void BM_quick_scan_flat(benchmark::State& state) {
    images();  // made once, outside the timed loop
    size_t nodes = 0;
    for (auto _ : state) {
        std::unique_ptr<i_storage_device_object> volume(
            create_vol_device_object(images().flat.c_str()));
        if (!volume || !volume->j8_open()) {
            state.SkipWithError("cannot open the flat image");
            return;
        }
        nodes = quick_scan(volume.get());
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}

// The image is opened once; each scan gets a fresh partition device, and with it a fresh
// partition reader and cache.
void run_dmg(benchmark::State& state, size_t capacity, bool keep_decoder) {
    images();
    auto file = std::make_shared<FileReader>(images().dmg.string());
    auto disk = std::make_shared<DMGDisk>(file);
    disk->set_cache_capacity(capacity);
    disk->set_keep_decoder(keep_decoder);
    size_t nodes = 0;
    for (auto _ : state) {
        CDMGPartitionDevice volume(0, disk, file);
        if (!volume.j8_open()) {
            state.SkipWithError("cannot open the DMG partition");
            return;
        }
        nodes = quick_scan(&volume);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_quick_scan_dmg_as_specified(benchmark::State& state) {
    run_dmg(state, 0, false);
}
void BM_quick_scan_dmg_decoder_kept(benchmark::State& state) {
    run_dmg(state, 0, true);
}
void BM_quick_scan_dmg_cached(benchmark::State& state) {
    run_dmg(state, CachedReader::default_capacity, true);
}

}  // namespace

BENCHMARK(BM_quick_scan_flat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quick_scan_dmg_as_specified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quick_scan_dmg_decoder_kept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quick_scan_dmg_cached)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
