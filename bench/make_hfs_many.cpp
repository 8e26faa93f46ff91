// Writes an HFS+ image holding many small files in many folders, for the directory-walk
// and recovery benchmarks against `fls -r -p` and `tsk_recover -a` (Debian has no HFS+
// formatter; the image comes from the tests' TN1150 fixture writer).
//
//   make_hfs_many OUT.img [NFILES] [NFOLDERS] [MAX_FILE_BYTES]
// Defaults: 20 000 files in 200 folders, 512 to 16 384 bytes each (seeded, repeatable);
// file i lies in folder i % NFOLDERS and is named "%05d_file_long_name.txt".
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/fixtures/hfs_image_writer.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.img [NFILES] [NFOLDERS] [MAX_FILE_BYTES]\n", argv[0]);
        return 2;
    }
    const unsigned files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    const unsigned folders = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200;
    const unsigned max_bytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 16384;
    if (files == 0 || folders == 0 || max_bytes < 512) {
        std::fprintf(stderr, "make_hfs_many: NFILES and NFOLDERS above 0, MAX_FILE_BYTES >= 512\n");
        return 2;
    }
    std::mt19937 random(5);
    std::uniform_int_distribution<unsigned> size(512, max_bytes);
    std::vector<unsigned> sizes(files);
    unsigned long long blocks = 64 + folders;  // headers, bitmap margin
    for (unsigned& s : sizes) {
        s = size(random);
        blocks += (s + 4095) / 4096;
    }
    vt::hfs::volume_options options;
    options.volume_name = u"BENCH";
    // Room for the forks, the catalog (records of up to 300 bytes in half-full nodes, two per
    // folder) and the allocation bitmap, with a margin.
    blocks += (static_cast<unsigned long long>(files) + 2 * folders) * 640 / 4096 + 8192;
    options.total_blocks = static_cast<uint32_t>(blocks);
    vt::hfs::image_writer writer(options);
    std::vector<uint32_t> folder_ids;
    char name[64];
    for (unsigned i = 0; i < folders; ++i) {
        std::snprintf(name, sizeof name, "dir%04u", i);
        std::string n(name);
        folder_ids.push_back(writer.add_folder(2, std::u16string(n.begin(), n.end())));
    }
    for (unsigned i = 0; i < files; ++i) {
        vt::hfs::file_spec file;
        file.parent = folder_ids[i % folders];
        std::snprintf(name, sizeof name, "%05u_file_long_name.txt", i);
        std::string n(name);
        file.name.assign(n.begin(), n.end());
        file.data.bytes.resize(sizes[i]);
        for (uint8_t& b : file.data.bytes) b = static_cast<uint8_t>(random());
        writer.add_file(file);
    }
    std::vector<uint8_t> image = writer.build();
    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
