// Recovering a decmpfs-compressed file (zlib chunks in its resource fork, type 4) out of an
// HFS+ volume through the extractor, at 8 and 64 MiB: the compressed-file reader decodes
// only the chunks each read needs, so the MB/s of the two sizes should match (time linear
// in the size). The volume is written once per process by the tests' HFS+ fixture writer
// into VORLUNE_BENCH_DEST, or /dev/shm (memory) when it exists, else /tmp.
//
//   bench_recover_compressed [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DataRecovery/data_recovery_wapper.h"
#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "include/dir_tree.h"
#include "include/fs_searcher.h"
#include "include/j8_log.h"
#include "include/j8_ptr.h"
#include "include/progress.h"
#include "include/storage_device.h"
#include "tests/fixtures/hfs_image_writer.h"

namespace {

constexpr uint8_t kCompressedFlag = 0x20;  // BSD owner flag UF_COMPRESSED

std::string destination_folder() {
    // The override is taken as it stands; a folder that cannot be written shows up later, when the
    // volume's fopen fails.
    if (const char* path = getenv("VORLUNE_BENCH_DEST"))
        return path;
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// Text-like content that zlib packs about 4:1, like ordinary documents.
std::vector<uint8_t> content(size_t size) {
    std::vector<uint8_t> out(size);
    uint32_t x = 12345;
    static const char* words[] = {"recover ", "volume ",  "sector ", "catalog ", "extent ",
                                  "chunk ",   "folder ",  "name ",   "resource ", "fork ",
                                  "block ",   "journal ", "node ",   "leaf ",     "index "};
    size_t at = 0;
    while (at < size) {
        // A fixed seed and 32-bit wraparound give the same text on each run. The first step turns
        // 12345 into 3554416254; its upper half, 54236, modulo 15 is 11, so the text begins with
        // "journal ".
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 15];
        // The bound is tested per character, so the last word may be cut short but the result has
        // exactly size bytes.
        for (; *w && at < size; ++w) out[at++] = static_cast<uint8_t>(*w);
        if (((x >> 8) & 15) == 0 && at < size)
            out[at++] = static_cast<uint8_t>('0' + (x >> 24) % 10);
    }
    return out;
}

// An empty path means that the volume could not be written; the benchmark tests for that before
// opening it.
struct compressed_volume {
    std::string path;
    std::vector<size_t> sizes;
};

// One volume holding a type-4 file of each size, named "<MiB>.txt".
const compressed_volume& volume_image() {
    // The static initializer runs on the first call only, so both sizes and their repetitions read
    // the same image.
    static compressed_volume image = [] {
        compressed_volume v;
        v.path = destination_folder() + "/vorlune_bench_decmpfs_" + std::to_string(getpid()) +
                 ".img";
        v.sizes = {8u << 20, 64u << 20};
        vt::hfs::volume_options options;
        options.total_blocks = 16384;  // 64 MiB of 4 KiB blocks, for the forks
        vt::hfs::image_writer writer(options);
        for (size_t size : v.sizes) {
            vt::hfs::file_spec f;
            // The digit counts units of 8 MiB: the files come out as 1.txt and 8.txt. The
            // benchmark finds them by size, not by name.
            f.name = std::u16string(u"") + char16_t(u'0' + size / (8u << 20)) + u".txt";
            f.owner_flags = kCompressedFlag;
            // The decmpfs header: four magic bytes, the type 4 as a little-endian 32-bit number,
            // then the unpacked size as a little-endian 64-bit number. For 8 MiB (0x800000) the
            // size bytes are 00 00 80 00 00 00 00 00.
            std::vector<uint8_t> attribute = {'f', 'p', 'm', 'c', 4, 0, 0, 0};
            for (int i = 0; i < 8; ++i) attribute.push_back(static_cast<uint8_t>(size >> (8 * i)));
            f.inline_attributes = {{"com.apple.decmpfs", attribute}};
            f.rsrc.bytes = vt::hfs::decmpfs_zlib_fork(content(size), 65536, 1);
            writer.add_file(f);
        }
        const std::vector<uint8_t> bytes = writer.build();
        std::FILE* file = std::fopen(v.path.c_str(), "wb");
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
            v.path.clear();
        if (file)
            std::fclose(file);
        std::atexit([] { unlink(volume_image().path.c_str()); });
        return v;
    }();
    return image;
}

// Keeps the nodes that traverse() reports, so that the benchmark can look through them afterwards,
// and releases them in its destructor. It is declared after the volume there and so is destroyed
// before it.
class collecting_builder final : public i_dir_tree_builder {
public:
    ~collecting_builder() override {
        for (auto* node : nodes) node->j8_release();
    }
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType) override {
        // The downcast is unchecked: it holds only while the builder is given to an HFS+ volume's
        // traversal.
        nodes.push_back(static_cast<hfsfs_file_node*>(node));
        return 1;
    }
    signed char add_searcher_info(_tagSearcherType, long long) override { return 1; }
    void flush_dir_tree_build(_tagSearcherType) override {}
    void j8_release() override {}
    std::vector<hfsfs_file_node*> nodes;
};

// Stands in for the HFS+ searcher: one partition, the whole volume.
class one_partition final : public i_fs_searcher {
public:
    // Both pointers are borrowed, so the volume and the device must outlive this object.
    one_partition(hfsfs_vol_wapper* volume, i_storage_device_object* device)
        : volume_(volume), device_(device) {}
    void add_dir_tree_builder(i_dir_tree_builder*) override {}
    int get_searched_pt(searched_pt_info** out, int max) override {
        // With no room in out nothing is written, but the count of one is still returned.
        if (max < 1)
            return 1;
        auto* info = new searched_pt_info(static_cast<unsigned>(device_->get_sector_size()));
        info->index = 0;
        info->kind = FS_HFSPLUS;
        // Blocks are converted to sectors: a 4096-byte block on 512-byte sectors gives 8.
        info->sectors_per_cluster = volume_->block_size() / info->sector_size;
        info->total_sectors = device_->get_total_sectors();
        info->private_data = volume_;
        out[0] = info;
        return 1;
    }

private:
    hfsfs_vol_wapper* volume_;
    i_storage_device_object* device_;
};

class go_on final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}
};

void BM_recover_compressed(benchmark::State& state) {
    j8::set_log_stream(nullptr);
    const compressed_volume& image = volume_image();
    if (image.path.empty())
        return state.SkipWithError("cannot write the volume");
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::unique_ptr<i_storage_device_object> device(create_vol_device_object(image.path.c_str()));
    if (!device || !device->j8_open())
        return state.SkipWithError("cannot open the volume");
    hfsfs_vol_wapper volume(device.get());
    collecting_builder builder;
    volume.traverse(4, &builder, nullptr);
    hfsfs_file_node* node = nullptr;
    // The two files differ in size, so the unpacked size alone picks the right one. Node details
    // are refreshed before the size is read.
    for (hfsfs_file_node* n : builder.nodes) {
        n->update_node_info();
        if (!n->is_dir() && n->get_file_size() == static_cast<long long>(size))
            node = n;
    }
    if (!node)
        return state.SkipWithError("the compressed file was not found");
    const std::string out = destination_folder() + "/vorlune_bench_decmpfs.out";
    one_partition searcher(&volume, device.get());
    go_on progress;
    for (auto _ : state) {
        unlink(out.c_str());
        // A new extractor per iteration puts its setup and the opening of the reader inside the
        // measured time.
        data_recovery_wapper extractor;
        extractor.intialize(&searcher, device.get());
        j8_ptr<IFileReader> copy(extractor.set_file_node(node));
        if (extractor.recover_file_to(out.c_str(), &progress) != 0)
            state.SkipWithError("recovery failed");
    }
    unlink(out.c_str());
    // Counts unpacked bytes, so the MB/s is the rate of recovered data, not of compressed input.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

// Each argument is in MiB and must have a file of that size in volume_image(), or the run ends
// with "not found". Rates use wall time, so waiting for I/O counts too.
BENCHMARK(BM_recover_compressed)
    ->Arg(8)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

BENCHMARK_MAIN();
