// Quick scans of a volume stored in a zlib DMG (1 MiB chunks, as hdiutil writes UDZO
// images), against the same scan of the flat volume image. Three DMG readers: "as
// specified" (every read decodes its run from the start), "decoder kept" (the decoder of the
// last run stays open) and "cached" (the default: decoder kept and runs cached).
//
// Volumes: the exFAT image of the shared test data, and a FAT32 volume made at start-up with
// mkfs.fat and mtools (400 files in 20 folders, 100 of them deleted). The DMGs are written
// with the tests' UDIF writer.
//
//   bench_dmg_quick_scan

#include <benchmark/benchmark.h>
#include <lzma.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/image_device_enum.h"
#include "include/dir_tree.h"
#include "include/fs_searcher.h"
#include "include/progress.h"
#include "tests/fixtures/keeping_builder.h"
#include "tests/fixtures/udif_writer.h"

namespace {

namespace fs = std::filesystem;

// Keeps every node it is offered, so that the searcher walks into every folder.
using vt::keeping_builder;

// Lets a scan run to its end: continue_work always answers 1 and isOperationFinished always 0, and
// nothing is reported, so no output adds to the timings.
class running_progress final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}
};

// Ends the process with status 2 and never returns, so the helpers below can use their results
// without passing errors up.
[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "bench_dmg_quick_scan: %s\n", why.c_str());
    std::exit(2);
}

// Reads in 64 KiB pieces until fread returns 0, so the size needn't be known first; an empty file
// gives an empty vector.
std::vector<uint8_t> read_whole(const fs::path& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        give_up("missing " + path.string());
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(in);
    return bytes;
}

// A short write counts as a failure just like a file that cannot be opened.
void write_whole(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
        give_up("cannot write " + path.string());
    std::fclose(out);
}

// The packed image is found relative to this source file's compile-time path, so the working
// directory doesn't matter.
std::vector<uint8_t> exfat_volume() {
    std::vector<uint8_t> packed = read_whole(fs::path(__FILE__).parent_path() /
                                             "../../shared/testdata/exfat/leavatail-exfat.img.xz");
    // The one-call decoder can't grow its output, so 256 MiB is the largest image accepted; a
    // bigger one makes the call fail and ends the run.
    std::vector<uint8_t> volume(256u << 20);
    size_t in_pos = 0, out_pos = 0;
    uint64_t limit = UINT64_MAX;
    if (lzma_stream_buffer_decode(&limit, 0, nullptr, packed.data(), &in_pos, packed.size(),
                                  volume.data(), &out_pos, volume.size()) != LZMA_OK)
        give_up("cannot decompress the exFAT image");
    // out_pos is the number of bytes really decoded; without the cut, the volume would carry a
    // tail of zeros.
    volume.resize(out_pos);
    return volume;
}

std::vector<uint8_t> fat32_volume(const fs::path& work) {
    const std::string image = (work / "fat32.img").string();
    // set -e makes the first failing command fail the whole script, which the single status check
    // at the end relies on. The script is later wrapped in double quotes, so its own quoting uses
    // only single quotes.
    std::string script = "set -e; truncate -s 64M '" + image + "'; mkfs.fat -F 32 -n BENCH '" +
                         image + "' >/dev/null; cd '" + work.string() + "'; echo data > f.txt;";
    for (int d = 0; d < 20; ++d) {
        script += " mmd -i '" + image + "' ::/d" + std::to_string(d) + ";";
        for (int f = 0; f < 20; ++f)
            script += " mcopy -i '" + image + "' f.txt ::/d" + std::to_string(d) + "/file" +
                      std::to_string(f) + ".txt;";
        // Deletes file0 to file4 of each folder once all 20 are there: 20 * 5 = 100 deleted, 300
        // left.
        for (int f = 0; f < 5; ++f)
            script += " mdel -i '" + image + "' ::/d" + std::to_string(d) + "/file" +
                      std::to_string(f) + ".txt;";
    }
    if (std::system(("MTOOLS_SKIP_CHECK=1 sh -c \"" + script + "\"").c_str()) != 0)
        give_up("mkfs.fat or mtools failed (Debian dosfstools, mtools)");
    // The whole volume is returned in memory, so the caller may delete the work folder afterwards.
    return read_whole(image);
}

// One volume in both forms, with what a scan of it needs. make_searcher returns a new searcher
// that the caller must delete.
struct scan_case {
    fs::path flat;
    fs::path dmg;
    uint32_t fs_type;
    i_fs_deleted_recovery_searcher* (*make_searcher)();
};

scan_case make_case(const std::string& tag, std::vector<uint8_t> volume, uint32_t fs_type,
                    i_fs_deleted_recovery_searcher* (*make_searcher)()) {
    fs::path dir = fs::temp_directory_path();
    // The process id keeps two runs at the same time from overwriting each other's images.
    const std::string stem = "vorlune-bench-" + tag + "-" + std::to_string(::getpid());
    scan_case made{dir / (stem + ".img"), dir / (stem + ".dmg"), fs_type, make_searcher};
    vt::udif_partition partition{"volume (Apple_HFS : 0)", 0, volume, {}};
    // Cuts the volume into runs of at most 2048 sectors (1 MiB), in volume order. The 64 MiB FAT32
    // volume has 131072 sectors and gets 64 full runs; 5000 sectors would give 2048, 2048 and 904.
    // An empty volume gets none.
    for (uint64_t sectors = volume.size() / 512; sectors > 0;) {
        const uint64_t n = sectors < 2048 ? sectors : 2048;
        partition.runs.push_back({0x80000005, n});
        sectors -= n;
    }
    write_whole(made.flat, volume);
    write_whole(made.dmg, vt::write_udif({partition}));
    return made;
}

const scan_case& exfat_case() {
    // Built on the first call only; later calls, including those inside the timed loops and at
    // exit, return the same case.
    static scan_case made =
        make_case("exfat", exfat_volume(), FS_EXFAT, create_exfatfs_deleted_recovery_searcher);
    return made;
}

const scan_case& fat32_case() {
    static scan_case made = [] {
        fs::path work =
            fs::temp_directory_path() / ("vorlune-bench-fat-" + std::to_string(::getpid()));
        fs::create_directories(work);
        // make_case puts its two images directly in the temporary directory, not in work, so they
        // survive the removal of work below.
        scan_case result = make_case("fat32", fat32_volume(work), FS_FAT32,
                                     create_fatfs_deleted_recovery_searcher);
        fs::remove_all(work);
        return result;
    }();
    return made;
}

void remove_images() {
    for (const scan_case* c : {&exfat_case(), &fat32_case()}) {
        // Removing a file that is already gone is not an error here.
        fs::remove(c->flat);
        fs::remove(c->dmg);
    }
}

// A volume record of the scanned kind, as the device manager attaches one.
void attach_record(i_storage_device_object* volume, uint32_t fs_type) {
    auto* record = new CVolumeDeviceData();
    _tagVOLUME_INFORMATION info;
    info.fs_type = fs_type;
    info.bytes_per_sector = 512;
    // The size comes from the device, so callers open the device before attaching the record.
    info.total_sectors = volume->get_total_sectors();
    record->set_vol_info(&info);
    volume->set_user_data(record);
}

size_t quick_scan(const scan_case& c, i_storage_device_object* volume) {
    keeping_builder builder;
    running_progress progress;
    // Declared after the builder and the progress object, so the searcher is destroyed before
    // them.
    std::unique_ptr<i_fs_deleted_recovery_searcher> searcher(c.make_searcher());
    searcher->add_dir_tree_builder(&builder);
    searcher->search_deleted_files(volume, &progress);
    // The node count becomes a benchmark counter, which shows whether the flat and DMG scans found
    // equally much.
    return builder.nodes.size();
}

void run_flat(benchmark::State& state, const scan_case& c) {
    size_t nodes = 0;
    for (auto _ : state) {
        // Opening the volume and attaching its record are timed along with the scan, as in the DMG
        // runs.
        std::unique_ptr<i_storage_device_object> volume(create_vol_device_object(c.flat.c_str()));
        if (!volume || !volume->j8_open()) {
            state.SkipWithError("cannot open the flat image");
            return;
        }
        attach_record(volume.get(), c.fs_type);
        // Overwritten, not summed, so the counter shows the nodes of one scan however many
        // iterations run.
        nodes = quick_scan(c, volume.get());
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}

// The image is opened once; each scan gets a fresh partition device, and with it a fresh
// partition reader and cache.
void run_dmg(benchmark::State& state, const scan_case& c, size_t capacity, bool keep_decoder) {
    auto file = std::make_shared<FileReader>(c.dmg.string());
    auto disk = std::make_shared<DMGDisk>(file);
    // Both settings are made before any partition device exists, so every iteration runs with the
    // same reader setup. Capacity 0 means no cached runs.
    disk->set_cache_capacity(capacity);
    disk->set_keep_decoder(keep_decoder);
    size_t nodes = 0;
    for (auto _ : state) {
        // make_case writes exactly one partition, so index 0 is the scanned volume.
        CDMGPartitionDevice volume(0, disk, file);
        if (!volume.j8_open()) {
            state.SkipWithError("cannot open the DMG partition");
            return;
        }
        attach_record(&volume, c.fs_type);
        nodes = quick_scan(c, &volume);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}

// Registers four variants of one volume. The lambdas run long after this function has returned, so
// they capture the function pointer by value.
void register_case(const char* name, const scan_case& (*which)()) {
    const std::string prefix = std::string("quick_scan_") + name;
    benchmark::RegisterBenchmark((prefix + "_flat").c_str(), [which](benchmark::State& s) {
        run_flat(s, which());
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "_dmg_as_specified").c_str(), [which](
                                                                             benchmark::State& s) {
        run_dmg(s, which(), 0, false);
    })->Unit(benchmark::kMillisecond);
    // Differs from the variant above only in the kept decoder, and from the one below only in the
    // cache, so each step's gain can be read separately.
    benchmark::RegisterBenchmark((prefix + "_dmg_decoder_kept").c_str(), [which](
                                                                             benchmark::State& s) {
        run_dmg(s, which(), 0, true);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "_dmg_cached").c_str(), [which](benchmark::State& s) {
        run_dmg(s, which(), CachedReader::default_capacity, true);
    })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    // The images are made before any timing starts.
    exfat_case();
    fat32_case();
    // Registered after both cases are built: exit work runs in reverse order, so the images are
    // removed while the static cases holding their paths still exist.
    std::atexit(remove_images);
    register_case("exfat", exfat_case);
    register_case("fat32", fat32_case);
    benchmark::Initialize(&argc, argv);
    // The registered lambdas run here, once Initialize has read the command-line flags.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
