// The HFS+ deep searcher over memory disks: overflow extents found anywhere in the scan,
// the grouping of loose structures into candidates, and the bounds on what it keeps.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "HFSPlus/HFSPlusSearch/hfsfs_complete_searcher.h"
#include "tests/fixtures/hfs_image_writer.h"
#include "tests/fixtures/keeping_builder.h"
#include "tests/fixtures/test_devices.h"

namespace {

using bytes = std::vector<uint8_t>;

// Keeps the nodes it is given, by tree.
class keeping_builder final : public vt::keeping_builder {
public:
    // Copies suffix and description into trees, so a test can check which volumes were announced
    // and how. The type and the number are ignored.
    signed char add_volume_tree(_tagSearcherType, long long, const char* suffix,
                                const found_volume_desc& desc) override {
        trees.push_back({suffix, desc});
        return 1;
    }
    // Compares the bare name, not the path, and returns the first match in order of arrival. The
    // builder keeps ownership; null means that no such node came.
    i_file_object* find(const std::string& name) const {
        for (const j8_ptr<i_file_object>& node : nodes)
            if (name == node->get_file_name())
                return node.get();
        return nullptr;
    }

    std::vector<std::pair<std::string, found_volume_desc>> trees;
};

// The searcher is given a pointer to the builder. Members are destroyed in reverse order, so the
// searcher goes first and the builder outlives it.
struct scan_result {
    keeping_builder builder;
    hfsfs_complete_searcher searcher;
};

// Plays the part of the scanning engine: set up, init, blocks in ascending order, then one flush,
// after which the tests look at the results. The block is counted in sectors, and the last one is
// cut to what the device still has. The device must outlive r.
void scan(vt::memory_device& device, scan_result& r, int block = 8192) {
    r.searcher.add_storage_device(&device);
    r.searcher.set_block_size(block);
    r.searcher.add_dir_tree_builder(&r.builder);
    r.searcher.init_searcher();
    for (long long first = 0; first < device.get_total_sectors(); first += block)
        r.searcher.analyze_block(first,
                                 std::min<long long>(block, device.get_total_sectors() - first));
    r.searcher.flush_searched_info();
}

// Adds up the run lengths in blocks. -1 means no node or no run list, which a plain 0 would hide.
long long mapped_blocks(i_file_object* node) {
    i_data_run_container* runs = node ? node->get_data_run_list() : nullptr;
    long long total = 0;
    for (DataRun* run = runs ? runs->get_first() : nullptr; run; run = runs->get_next())
        total += run->count;
    return runs ? total : -1;
}

bytes fixture(vt::hfs::image_writer& writer, uint32_t fragments) {
    vt::hfs::file_spec file;
    file.name = u"twelve.bin";
    // 12 * 4096 + 100 bytes need 13 blocks, the last one holding 100 bytes. Twelve fragments are
    // more than the eight a catalog record can list, while a single one needs no overflow record.
    file.data.bytes.assign(12 * 4096 + 100, 0x5A);
    file.data.fragments = fragments;
    writer.add_file(file);
    return writer.build();
}

}  // namespace

// The overflow record of a 12-extent file counts wherever its extents leaf lies: before
// the catalog (where the volume keeps it), or moved past the volume's end, after the
// catalog leaf that names the file.
TEST(HfsCompleteSearcher, TwelveExtentFileIsCompleteWhenItsExtentsLeafIsSeenAnywhere) {
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "extents leaf after the catalog" : "extents leaf in place");
        vt::hfs::image_writer writer;
        bytes volume = fixture(writer, 12);
        bytes disk(volume.size() + 2 * 1024 * 1024, 0);
        // The volume starts at sector 4096, which is 2 MiB into the disk, and the start sector is
        // expected back below.
        std::copy(volume.begin(), volume.end(), disk.begin() + 4096 * 512);
        if (moved) {
            ASSERT_FALSE(writer.extents_layout().leaves.empty());
            const uint64_t at = 4096 * 512 + writer.node_offset(writer.extents_layout(),
                                                                writer.extents_layout().leaves[0]);
            // The leaf goes to the second-last 4096 bytes of the disk, behind the catalog. The
            // last 4096 bytes, with the place of the alternate volume header, stay as they are.
            std::copy_n(disk.begin() + static_cast<long>(at), 4096, disk.end() - 8192);
            // The original is wiped, so the file can be completed from the moved leaf alone.
            std::fill_n(disk.begin() + static_cast<long>(at), 4096, 0);
        }
        vt::memory_device device(disk, 512, DEVICE_DISK);
        scan_result r;
        scan(device, r);
        i_file_object* file = r.builder.find("twelve.bin");
        ASSERT_NE(file, nullptr);
        // Without the overflow record the four extents it holds would be missing from this sum.
        EXPECT_EQ(mapped_blocks(file), 13);
        ASSERT_EQ(r.builder.trees.size(), 1u);
        EXPECT_EQ(r.builder.trees[0].second.start_sector, 4096);
        // 4096-byte blocks over 512-byte sectors make 8.
        EXPECT_EQ(r.builder.trees[0].second.sectors_per_cluster, 8u);
    }
}

// Sectors that look like structures but are not, and structures that make no volume.
TEST(HfsCompleteSearcher, LooseStructuresAndTheirGrouping) {
    vt::hfs::image_writer writer;
    const bytes volume = fixture(writer, 1);
    // The volume header is the 512 bytes at offset 1024.
    const bytes header(volume.begin() + 1024, volume.begin() + 1536);

    struct case_row {
        const char* name;
        int sector_size;
        std::function<void(bytes&)> make;
        size_t candidates;  // in the searcher
        int reported;       // by get_searched_pt
    };
    const std::vector<case_row> rows = {
        {"a header followed by a non-zero piece that is no header (4096-byte sectors)", 4096,
         [&](bytes& d) {
             // Offset 1024 is the third 512-byte piece of sector 8.
             std::copy(header.begin(), header.end(), d.begin() + 8 * 4096 + 1024);
             // The first byte of the piece after the header. This byte is the one difference from
             // the next row: the candidate remains, but it is no longer reported.
             d[8 * 4096 + 1536] = 1;
         },
         1, 0},
        {"the header as the third piece of a 4096-byte sector", 4096,
         [&](bytes& d) { std::copy(header.begin(), header.end(), d.begin() + 8 * 4096 + 1024); },
         1, 1},
        {"a journal info block whose tail is not all 0xDB", 512,
         [&](bytes& d) {
             std::fill(d.begin() + 512 * 9 + 180, d.begin() + 512 * 10, 0xDB);
             // One wrong byte in the tail rules sector 9 out, so the two candidates are sectors 20
             // and 30.
             d[512 * 9 + 300] = 0;
             std::fill(d.begin() + 512 * 20 + 180, d.begin() + 512 * 21, 0xDB);  // a good one
             std::fill(d.begin() + 512 * 30 + 180, d.begin() + 512 * 31, 0xDB);  // and another
         },
         2, 0},
        {"a lone journal header makes an unreported candidate", 512,
         [&](bytes& d) {
             const uint32_t words[] = {0x4A4E4C78, 0x12345678};
             std::memcpy(d.data() + 512 * 7, words, sizeof words);  // this machine's order
             // A second header ten sectors on does not join the first, hence two candidates.
             std::memcpy(d.data() + 512 * 17, words, sizeof words);
         },
         2, 0},
    };
    for (const case_row& row : rows) {
        SCOPED_TRACE(row.name);
        bytes disk(1024 * 1024, 0);
        row.make(disk);
        vt::memory_device device(disk, row.sector_size, DEVICE_DISK);
        scan_result r;
        // Blocks of 64 sectors split the 1 MiB disk into 32 calls with 512-byte sectors and 4 with
        // 4096-byte ones.
        scan(device, r, 64);
        EXPECT_EQ(r.searcher.candidates().size(), row.candidates);
        EXPECT_EQ(r.searcher.get_searched_pt(nullptr, 0), row.reported);
        // None of the rows has a catalog, so no volume tree may be announced, not even for the
        // reported header.
        EXPECT_TRUE(r.builder.trees.empty());
    }
}

// A disk full of copies of one catalog leaf: the scan ends with one candidate and each
// record once, whatever the number of copies.
TEST(HfsCompleteSearcher, CopiesOfOneLeafAreKeptOnce) {
    vt::hfs::image_writer writer;
    for (int i = 0; i < 20; ++i) {
        vt::hfs::file_spec file;
        std::string name = "f" + std::to_string(i);
        file.name.assign(name.begin(), name.end());
        file.data.bytes.assign(100, static_cast<uint8_t>(i));
        writer.add_file(file);
    }
    const bytes volume = writer.build();
    const uint64_t leaf = writer.node_offset(writer.catalog_layout(),
                                             writer.catalog_layout().leaves[0]);
    // 64 MiB hold 16384 copies of the 4096-byte leaf, so keeping each copy's records would show at
    // once in the counts below.
    bytes disk(64 * 1024 * 1024);
    for (size_t at = 0; at < disk.size(); at += 4096)
        std::copy_n(volume.begin() + static_cast<long>(leaf), 4096, disk.begin() + static_cast<long>(at));
    vt::memory_device device(disk, 512, DEVICE_DISK);
    scan_result r;
    scan(device, r);
    ASSERT_EQ(r.searcher.candidates().size(), 1u);
    // Twenty files and the root folder are the upper limit. One leaf need not hold them all, hence
    // "at most".
    EXPECT_LE(r.builder.nodes.size(), 21u);
    // The limit above would also accept an empty result; this makes sure that records were kept.
    EXPECT_NE(r.builder.find("f3"), nullptr);
}
