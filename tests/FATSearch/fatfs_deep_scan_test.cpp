// The FAT deep scan's searcher driven block by block over devices in memory: the evidence
// caps under a flood of copied directory and boot sectors, and the generated directory
// that becomes the named one when its entry turns up later.

#include <gtest/gtest.h>

#include <cstring>

#include "FATSearch/fatfs_complete_searcher.h"
#include "tests/FATSearch/fat_search_support.h"
#include "tests/fixtures/fat_fixtures.h"

namespace {

constexpr uint32_t sector_size = 512;

// Sector of the image whose first entry is "." (a directory's first sector), or -1.
long long first_directory_sector(const std::vector<uint8_t>& image) {
    for (size_t at = 0; at + sector_size <= image.size(); at += sector_size)
        if (std::memcmp(image.data() + at, ".          ", 11) == 0 &&
            std::memcmp(image.data() + at + 32, "..         ", 11) == 0)
            return static_cast<long long>(at / sector_size);
    return -1;
}

// Runs a whole deep scan of device through the searcher, in blocks of block sectors.
void scan(fatfs_complete_searcher& searcher, i_storage_device_object& device,
          i_dir_tree_builder& builder, int block, bool flush = true) {
    searcher.add_storage_device(&device);
    searcher.set_block_size(block);
    searcher.add_dir_tree_builder(&builder);
    searcher.init_searcher();
    for (long long first = 0; first < device.get_total_sectors(); first += block)
        searcher.analyze_block(first,
                               std::min<long long>(block, device.get_total_sectors() - first));
    if (flush)
        searcher.flush_searched_info();
}

}  // namespace

// 64 MiB of copies of one real directory sector with a real boot sector every 64 sectors:
// thousands of boot sectors and 129 024 directory starts that all name the same "."
// cluster. The per-cluster limit stops the directories from deriving more than 8 × 8
// candidates, each boot sector gives at most two, and at most 64 volumes are rebuilt.
TEST(FatDeepScan, AFloodOfCopiedSectorsStaysWithinTheCaps) {
    vt::scratch_dir dir{"fat-deep-flood"};
    const vt::fs::path image = dir / "source.img";
    ASSERT_EQ(vt::make_fat_image(image, {32, 65536, sector_size, 1, ""}).status, 0);
    ASSERT_EQ(vt::mtools("mmd", image, "::/docs").status, 0);
    std::vector<uint8_t> source = vt::read_file(image);
    const long long directory = first_directory_sector(source);
    ASSERT_GT(directory, 0) << "mmd wrote no directory";

    constexpr size_t sectors = 131072;
    std::vector<uint8_t> flood(sectors * sector_size);
    size_t boot_sectors = 0;
    for (size_t i = 0; i < sectors; ++i) {
        const bool boot = i % 64 == 0;
        boot_sectors += boot;
        std::memcpy(flood.data() + i * sector_size,
                    source.data() + (boot ? 0 : directory * sector_size), sector_size);
    }
    vt::memory_volume device(std::move(flood), sector_size);
    fat_test::recording_builder builder;
    fatfs_complete_searcher searcher;
    scan(searcher, device, builder, 8192, false);

    const size_t derived_limit = fatfs_complete_searcher::max_derivations_per_cluster *
                                 std::size(fatfs_complete_searcher::FAT_SUPPORTED_SECTORS_PER_CLUSTER);
    EXPECT_LE(searcher.candidate_count(), 2 * boot_sectors + derived_limit);
    EXPECT_GT(searcher.dropped_evidence(), 0u);
    EXPECT_EQ(searcher.directory_records().size(), sectors - boot_sectors);
    searcher.flush_searched_info();
    EXPECT_LE(searcher.kept_partitions().size(), fatfs_complete_searcher::max_kept_partitions);
    EXPECT_EQ(searcher.candidate_count(), 0u);
    EXPECT_EQ(searcher.expectation_count(), 0u);
}

// A FAT16 volume without its boot sector, with a folder whose cluster lies below its
// parent's (the parent was made before the child's cluster was freed): the child is met
// first, generated under its ".." cluster, and becomes the named folder when its parent is
// read. One node, not two.
TEST(FatDeepScan, AGeneratedFolderTakesTheNameOfItsLaterEntry) {
    vt::scratch_dir dir{"fat-deep-generated"};
    const vt::fs::path image = dir / "volume.img";
    ASSERT_EQ(vt::make_fat_image(image, {16, 65536, sector_size, 4, ""}).status, 0);
    // "hole" takes the first free clusters and is then removed; "late" is made after
    // "big", so its cluster is above big's; "late/early" reuses hole's low cluster.
    vt::fs::path filler = dir / "filler.bin";
    std::vector<uint8_t> bytes(40 * sector_size, 0x5A);
    vt::write_file(filler, bytes.data(), bytes.size());
    ASSERT_EQ(vt::mtools("mcopy", image, vt::shell_quote(filler.string()) + " ::/hole.bin").status, 0);
    ASSERT_EQ(vt::mtools("mcopy", image, vt::shell_quote(filler.string()) + " ::/big.bin").status, 0);
    ASSERT_EQ(vt::mtools("mmd", image, "::/late").status, 0);
    ASSERT_EQ(vt::mtools("mdel", image, "::/hole.bin").status, 0);
    ASSERT_EQ(vt::mtools("mmd", image, "::/late/early").status, 0);
    ASSERT_EQ(vt::mtools("mcopy", image, vt::shell_quote(filler.string()) + " ::/late/early/in.bin").status, 0);
    std::vector<uint8_t> volume = vt::read_file(image);
    std::memset(volume.data(), 0, sector_size);

    vt::memory_volume device(std::move(volume), sector_size);
    fat_test::recording_builder builder;
    fatfs_complete_searcher searcher;
    scan(searcher, device, builder, 8192);
    ASSERT_EQ(searcher.kept_partitions().size(), 1u);

    int early = 0, generated = 0;
    std::string listing;
    for (i_file_object* node : builder.nodes) {
        listing += builder.path_of(node) + "\n";
        const std::string name = node->get_file_name();
        early += node->is_dir() && name == "early";
        generated += name.rfind("dir_rebuild_", 0) == 0;
    }
    EXPECT_EQ(early, 1) << listing;
    EXPECT_EQ(generated, 0) << listing;
    EXPECT_EQ(builder.by_path(true).count("late/early/in.bin"), 1u) << listing;
}
