// Decoding the LZFSE DMG images of the shared test data: every partition read front to
// back through the DMG reader, next to `7z e -tdmg` of the same image into a folder, in
// one run. Both figures are bytes of decoded partitions per second; 7-Zip's include its
// process start and its file writes, so the images' small size favours the reader. The
// decoders alone: the three "bvx2" chunks and the two LZVN chunks of the shared decmpfs
// resource forks, in memory.
//
//   bench_dmg_lzfse_decode [--benchmark_filter=...]   (VORLUNE_BENCH_DMG=path adds an image)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Compression/lzfse_decoder.h"
#include "Compression/lzvn_decoder.h"
#include "dmgReaderLib/dmg_disk.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> images() {
    const fs::path dir = fs::path(__FILE__).parent_path() / "../../shared/testdata/dmg";
    std::vector<fs::path> out = {dir / "keramics-hfsplus_lzfse.dmg",
                                 dir / "node-udif-compression-lzfse.dmg"};
    if (const char* chosen = std::getenv("VORLUNE_BENCH_DMG"))
        out.push_back(chosen);
    return out;
}

// Reads every partition front to back in 1 MiB reads; the bytes read.
int64_t decode_all(const fs::path& image) {
    DMGDisk disk(std::make_shared<FileReader>(image.string()));
    disk.set_cache_capacity(0);
    std::vector<char> buffer(1 << 20);
    int64_t bytes = 0;
    for (size_t i = 0; i < disk.partitions().size(); ++i) {
        std::shared_ptr<Reader> reader = disk.readerForPartition(static_cast<int>(i));
        for (unsigned long long at = 0; at < reader->length();) {
            const int got = reader->read(buffer.data(), static_cast<int>(buffer.size()), at);
            if (got <= 0)
                throw io_error("short read");
            at += static_cast<unsigned long long>(got);
            bytes += got;
        }
    }
    return bytes;
}

void BM_reader_decode(benchmark::State& state, fs::path image) {
    int64_t bytes = 0;
    try {
        for (auto _ : state) bytes += decode_all(image);
    } catch (const std::exception& error) {
        return state.SkipWithError(error.what());
    }
    state.SetBytesProcessed(bytes);
}

void BM_seven_zip_extract(benchmark::State& state, fs::path image) {
    int64_t per_run = 0;
    try {
        per_run = decode_all(image);
    } catch (const std::exception& error) {
        return state.SkipWithError(error.what());
    }
    const fs::path out = fs::temp_directory_path() / ("vorlune-bench-7z-" + std::to_string(getpid()));
    const std::string command =
        "7z e -tdmg -y -o'" + out.string() + "' '" + image.string() + "' >/dev/null 2>&1";
    for (auto _ : state) {
        fs::remove_all(out);
        if (std::system(command.c_str()) != 0)
            return state.SkipWithError("7z failed (is p7zip-full installed?)");
    }
    fs::remove_all(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_run);
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::vector<uint8_t> out(fs::exists(path) ? fs::file_size(path) : 0);
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        out.resize(std::fread(out.data(), 1, out.size(), f));
        std::fclose(f);
    }
    return out;
}

// Decodes the chunks of a resource fork laid out as a table of u32 offsets.
void BM_decoder(benchmark::State& state, const char* fork_name, size_t content, bool lzfse) {
    const std::vector<uint8_t> fork = read_bytes(
        fs::path(__FILE__).parent_path() / "../../shared/testdata/decmpfs" / fork_name);
    if (fork.size() < 8)
        return state.SkipWithError("missing shared test data");
    auto u32 = [&](size_t at) {
        return fork[at] | fork[at + 1] << 8 | fork[at + 2] << 16 | uint32_t{fork[at + 3]} << 24;
    };
    const size_t chunks = (content + 65535) / 65536;
    std::vector<uint8_t> out(65536);
    for (auto _ : state) {
        for (size_t i = 0; i < chunks; ++i) {
            std::span<const uint8_t> in(fork.data() + u32(4 * i), u32(4 * i + 4) - u32(4 * i));
            const size_t room = std::min<size_t>(65536, content - i * 65536);
            decode_result r = lzfse ? lzfse_decode(in, {out.data(), room})
                                    : lzvn_decode(in, {out.data(), room});
            if (!r.ok())
                return state.SkipWithError(r.error);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content));
}

const bool registered = [] {
    benchmark::RegisterBenchmark("decoder/lzfse", BM_decoder, "real_lzfse_rsrc.rsrc", 150000,
                                 true)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("decoder/lzvn", BM_decoder, "lzvn.rsrc", 80000, false)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    for (const fs::path& image : images()) {
        const std::string name = image.filename().string();
        benchmark::RegisterBenchmark(("reader/" + name).c_str(), BM_reader_decode, image)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("7z/" + name).c_str(), BM_seven_zip_extract, image)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
