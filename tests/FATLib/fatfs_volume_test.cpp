// Volume labels read from images made by mkfs.fat and mlabel, and the cluster arithmetic.

#include "FATLib/fatfs_volume_wapper.h"

#include <gtest/gtest.h>

#include <cstring>

#include "FATLib/fatfs_dbr.h"
#include "tests/fixtures/fat_fixtures.h"

namespace {

// Checks the volume label lookup against FAT images that mkfs.fat and mlabel write, and the
// cluster to sector conversion against a boot sector set up by hand. The label tests make an image
// in the scratch directory, load it into a memory volume and ask label_of for the label. Two of
// them then patch the loaded bytes in place and ask again; this works because label_of reads and
// parses sector 0 anew on each call.
class fatfs_volume_test : public ::testing::Test {
protected:
    void SetUp() override {
        VT_REQUIRE_TOOL("mkfs.fat");
        VT_REQUIRE_TOOL("mlabel");
        VT_REQUIRE_TOOL("mcopy");
    }
    // A failed lookup comes back as the text "(none)", so a missing label can be compared like a
    // found one.
    std::string label_of(vt::memory_volume& volume) {
        std::vector<uint8_t> sector(volume.get_sector_size());
        volume.read_sector(sector.data(), 0, 1);
        fatfs_dbr dbr(sector.data(), volume.get_sector_size(), sector.size());
        char label[fatfs_volume_wapper::label_size];
        fatfs_volume_wapper reader(&volume);
        if (!reader.get_volume_label(0, dbr, label))
            return "(none)";
        return label;
    }
    std::unique_ptr<vt::memory_volume> load(const vt::fs::path& image, uint32_t sector_size) {
        return std::make_unique<vt::memory_volume>(vt::read_file(image), sector_size);
    }
    vt::scratch_dir dir{"fatfs_volume"};
};

TEST_F(fatfs_volume_test, labels_written_by_mkfs) {
    struct label_case {
        vt::fat_image_options options;
        const char* expected;
    };
    const label_case cases[] = {
        {{16, 16384, 512, 4, "DATA16"}, "DATA16"},
        {{16, 65536, 4096, 1, "BIGSECT"}, "BIGSECT"},
        {{32, 65536, 512, 1, "ELEVENCHARS"}, "ELEVENCHARS"},
        {{32, 65536, 4096, 1, "FAT32 4K"}, "FAT32 4K"},
        {{32, 65536, 512, 1, ""}, "(none)"},
        {{16, 16384, 512, 4, ""}, "(none)"},
    };
    for (const label_case& c : cases) {
        SCOPED_TRACE(c.expected);
        vt::fs::path image = dir / "v.img";
        vt::command_result made = vt::make_fat_image(image, c.options);
        ASSERT_EQ(made.status, 0) << made.output;
        auto volume = load(image, c.options.sector_size);
        EXPECT_EQ(label_of(*volume), c.expected);
    }
}

TEST_F(fatfs_volume_test, fat32_label_in_the_second_root_cluster) {
    vt::fs::path image = dir / "v.img";
    ASSERT_EQ(vt::make_fat_image(image, {32, 65536, 512, 1, ""}).status, 0);
    // 16 short-named files fill the first 512-byte root cluster.
    vt::write_file(dir / "f", "x", 1);
    // Each file takes one 32-byte entry and 16 * 32 = 512, so the label that mlabel adds next
    // needs a second root cluster.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(
            vt::mtools("mcopy", image, (dir / "f").string() + " ::/F" + std::to_string(i)).status,
            0);
    vt::command_result labelled = vt::mtools("mlabel", image, "::SECOND");
    ASSERT_EQ(labelled.status, 0) << labelled.output;
    auto volume = load(image, 512);
    EXPECT_EQ(label_of(*volume), "SECOND");

    // A root chain that loops back on itself still ends: patch the root's second cluster
    // to point at the first, and wipe the label so the search must walk the loop.
    std::vector<uint8_t>& bytes = volume->bytes();
    uint32_t reserved = bytes[14] | (bytes[15] << 8);
    uint32_t fat_sectors = bytes[36] | (bytes[37] << 8) | (bytes[38] << 16);
    size_t fat = static_cast<size_t>(reserved) * 512;
    // FAT32 entries are 4 bytes and the root is cluster 2, so the entry 8 bytes into the FAT names
    // the root's next cluster.
    uint32_t second = bytes[fat + 2 * 4] | (bytes[fat + 2 * 4 + 1] << 8);
    ASSERT_GE(second, 3u);
    std::memcpy(&bytes[fat + second * 4], "\x02\x00\x00\x00", 4);
    // Data clusters are numbered from 2 and hold one sector here: cluster 19 would lie 17 sectors
    // past the end of the second FAT.
    size_t second_sector = reserved + 2 * fat_sectors + (second - 2);
    // 0xE5 marks the entry deleted, so the search goes on past it and into the loop; a zero byte
    // would end the search here.
    std::memset(&bytes[second_sector * 512], 0xE5, 1);  // delete the label entry
    EXPECT_EQ(label_of(*volume), "(none)");
}

TEST_F(fatfs_volume_test, an_all_zero_entry_ends_the_search) {
    vt::fs::path image = dir / "v.img";
    ASSERT_EQ(vt::make_fat_image(image, {16, 16384, 512, 4, "LATER"}).status, 0);
    auto volume = load(image, 512);
    std::vector<uint8_t>& bytes = volume->bytes();
    uint32_t reserved = bytes[14] | (bytes[15] << 8);
    uint32_t fat_sectors = bytes[22] | (bytes[23] << 8);
    // On FAT16 the root directory directly follows the FAT copies, and its first slot holds the
    // label.
    size_t root = (reserved + 2 * fat_sectors) * 512ull;
    // Move the label entry to slot 3 behind a never-used entry.
    std::memcpy(&bytes[root + 96], &bytes[root], 32);
    std::memset(&bytes[root], 0, 32);
    EXPECT_EQ(label_of(*volume), "(none)");
    // The same 32 bytes are found again in slot 0, so it was the zero entry and not the label's
    // content that stopped the first lookup.
    std::memcpy(&bytes[root], &bytes[root + 96], 32);
    EXPECT_EQ(label_of(*volume), "LATER");
}

TEST(fatfs_volume, cluster_to_sector) {
    std::vector<uint8_t> sector(512, 0);
    sector[11] = 0x00, sector[12] = 0x02;  // 512 bytes per sector
    sector[13] = 4;
    sector[14] = 4;  // reserved
    sector[16] = 2;
    sector[17] = 0x00, sector[18] = 0x02;  // 512 root entries
    sector[22] = 20;                       // FAT size
    std::memcpy(&sector[54], "FAT16   ", 8);
    sector[510] = 0x55, sector[511] = 0xAA;
    fatfs_dbr fat16(sector.data(), 512);
    ASSERT_EQ(fat16.get_fs_type(), FS_FAT16);
    // Start 100, 4 reserved sectors, 2 * 20 FAT sectors and 512 * 32 / 512 = 32 root sectors give
    // 176 for cluster 2; cluster 5 lies (5 - 2) * 4 = 12 sectors further, at 188.
    EXPECT_EQ(fatfs_volume_wapper::convert_cluster_2_sector(100, fat16, 2), 100u + 4 + 40 + 32);
    EXPECT_EQ(fatfs_volume_wapper::convert_cluster_2_sector(100, fat16, 5),
              100u + 4 + 40 + 32 + 12);
    std::memset(&sector[54], ' ', 8);
    // The layout fields are unchanged and only the type text is blank, yet the conversion must
    // give ~0ull instead of a plausible sector.
    fatfs_dbr unknown(sector.data(), 512);
    EXPECT_EQ(fatfs_volume_wapper::convert_cluster_2_sector(0, unknown, 2), ~0ull);
}

}  // namespace
