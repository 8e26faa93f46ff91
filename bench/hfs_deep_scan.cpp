// The HFS+ deep searcher alone, as one whole process, for bench/hfs_deep_scan.sh:
//
//   bench_hfs_deep_scan make IMAGE   writes a 1 GiB HFS+ volume (the tests' HFS+ writer:
//                                    20 000 files in 200 folders, every tenth file in 12
//                                    extents) filling the image
//   bench_hfs_deep_scan scan IMAGE   runs the complete controller's block loop over the
//                                    image with the HFS+ searcher as its only searcher and
//                                    prints the files and folders it found
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/deep_pass.h"
#include "include/j8_log.h"
#include "tests/fixtures/hfs_image_writer.h"

namespace {

int make(const char* path) {
    vt::hfs::volume_options options;
    options.total_blocks = 262144;  // 1 GiB of 4 KiB blocks
    options.node_size = 8192;
    vt::hfs::image_writer writer(options);
    std::mt19937 random(1);
    std::vector<uint32_t> folders;
    for (int i = 0; i < 200; ++i)
        folders.push_back(writer.add_folder(2, u"folder" + std::u16string(1, u'A' + i % 26) +
                                                   std::u16string(1, u'a' + i / 26)));
    for (int i = 0; i < 20000; ++i) {
        vt::hfs::file_spec file;
        file.parent = folders[static_cast<size_t>(i) % folders.size()];
        std::string name = "file" + std::to_string(i) + ".bin";
        file.name.assign(name.begin(), name.end());
        file.data.bytes.resize(4096 + random() % 40000);
        for (auto& b : file.data.bytes) b = static_cast<uint8_t>(random());
        file.data.fragments = i % 10 == 0 ? 12 : 1;
        writer.add_file(file);
    }
    const std::vector<uint8_t> image = writer.build();
    FILE* out = std::fopen(path, "wb");
    if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() ||
        std::fclose(out) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}

int scan(const char* path) {
    j8::set_log_stream(nullptr);
    vorlune_bench::keep_only_complete_searcher(SEARCHER_HFSPLUS);
    std::unique_ptr<i_storage_device_object> device = vorlune_bench::open_image(path);
    if (!device)
        return 2;
    vorlune_bench::counting_sink sink;
    const j8_result result = vorlune_bench::run_complete_controller(device.get(), sink);
    std::printf("trees %llu, nodes %llu, result 0x%llx\n", sink.trees, sink.nodes,
                static_cast<unsigned long long>(result));
    return result == 0 && sink.nodes > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "make") == 0)
        return make(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "scan") == 0)
        return scan(argv[2]);
    std::fprintf(stderr, "usage: %s make|scan IMAGE\n", argv[0]);
    return 1;
}
