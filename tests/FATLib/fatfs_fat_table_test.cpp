// FAT loading and validation over tables laid out in memory as the Microsoft FAT
// specification describes them (entry 0 media mark, entry 1 end-of-chain mark, chains of
// next-cluster numbers).

#include "FATLib/fatfs_fat_table.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/fixtures/fat_fixtures.h"

namespace {

// The tests describe a table as a map of entries, lay it out as bytes, place it in a memory volume
// and ask the creator to load it. loads() reduces that to accepted or refused, which serves the
// validation cases. Other tests go through create_fat_table_object and read single entries with
// get_next_cluster, which also shows which of the two copies is in use. The last test repeats the
// loading with volumes formatted by mkfs.fat. Cases fill the fields by position: width, sector
// size, sector count, entries.
struct fat_layout {
    uint32_t width = 4;  // 2 FAT16, 4 FAT32
    uint32_t sector_size = 512;
    uint32_t fat_sectors = 256;
    std::map<uint32_t, uint32_t> entries;  // index 2 and up
};

// A volume holding FAT #1 at sector 1 and FAT #2 right after it.
std::vector<uint8_t> fat_bytes(const fat_layout& layout) {
    std::vector<uint8_t> fat(static_cast<size_t>(layout.fat_sectors) * layout.sector_size, 0);
    // Writes one entry of 2 or 4 bytes, low byte first. The index isn't checked, so index × width
    // must lie inside the table: 12 sectors of FAT16 hold 12 × 512 / 2 = 3072 entries.
    auto put = [&](uint32_t index, uint32_t value) {
        for (uint32_t i = 0; i < layout.width; ++i)
            fat[index * layout.width + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    // FAT32 entries use 28 bits, so the top four bits of both marks stay 0.
    if (layout.width == 4) {
        put(0, 0x0FFFFFF8);
        put(1, 0x0FFFFFFF);
    } else {
        put(0, 0xFFF8);
        put(1, 0xFFFF);
    }
    for (auto [index, value] : layout.entries) put(index, value);
    return fat;
}

// One zeroed sector comes first, which is why the tests pass 1 as the first FAT sector. The second
// copy starts at 1 plus the length of the first, and may be empty.
std::unique_ptr<vt::memory_volume> volume_with(const std::vector<uint8_t>& fat1,
                                               const std::vector<uint8_t>& fat2,
                                               uint32_t sector_size) {
    std::vector<uint8_t> bytes(sector_size, 0);
    bytes.insert(bytes.end(), fat1.begin(), fat1.end());
    bytes.insert(bytes.end(), fat2.begin(), fat2.end());
    return std::make_unique<vt::memory_volume>(std::move(bytes), sector_size);
}

enumFILE_SYSTEM_TYPE kind_of(const fat_layout& layout) {
    return layout.width == 4 ? FS_FAT32 : FS_FAT16;
}

// Both copies are the same here, so a refusal comes from the layout itself. The creator signals it
// with a null table.
bool loads(const fat_layout& layout) {
    std::vector<uint8_t> fat = fat_bytes(layout);
    auto volume = volume_with(fat, fat, layout.sector_size);
    return fatfs_fat_table_creator::inner_create_fat_table(volume.get(), kind_of(layout), 1,
                                                           layout.fat_sectors) != nullptr;
}

TEST(fatfs_fat_table, validation_cases) {
    struct validation_case {
        const char* name;
        fat_layout layout;
        bool valid;
    };
    // The FAT32 lower bound is one of bytes, not sectors: 256 × 512 and 32 × 4096 are both 131072.
    // A FAT16 table of 257 sectors would hold 65792 entries, more than 16-bit numbers can reach.
    // With 256 sectors FAT32 has 32768 entries, so a link to 40000 leaves the table. A cluster may
    // have just one predecessor, which rules out joins like 2 and 3 both leading to 4, as well as
    // loops.
    const validation_case cases[] = {
        {"empty FAT32", {}, true},
        {"FAT32 of 255 sectors at 512 bytes is below the bound", {4, 512, 255, {}}, false},
        {"FAT32 of 128000 sectors is the upper bound", {4, 512, 128000, {}}, true},
        {"FAT32 of 128001 sectors is above it", {4, 512, 128001, {}}, false},
        {"FAT32 of 32 sectors at 4096 bytes", {4, 4096, 32, {}}, true},
        {"FAT32 of 31 sectors at 4096 bytes", {4, 4096, 31, {}}, false},
        {"sectors below 512 bytes get no table", {4, 256, 512, {}}, false},
        {"two chains", {4, 512, 256, {{2, 3}, {3, 0x0FFFFFFF}, {4, 5}, {5, 0x0FFFFFF8}}}, true},
        {"a bad cluster", {4, 512, 256, {{2, 0x0FFFFFF7}}}, true},
        {"a chain that runs downwards",
         {4, 512, 256, {{40, 30}, {30, 20}, {20, 10}, {10, 0x0FFFFFFF}}},
         true},
        {"two chains ending in the same cluster",
         {4, 512, 256, {{2, 4}, {3, 4}, {4, 0x0FFFFFFF}}},
         false},
        {"a chain that loops", {4, 512, 256, {{2, 3}, {3, 4}, {4, 2}}}, false},
        {"a loop entered from a chain", {4, 512, 256, {{2, 3}, {3, 4}, {4, 3}}}, false},
        {"an entry pointing at itself", {4, 512, 256, {{7, 7}}}, false},
        {"an entry of 1", {4, 512, 256, {{7, 1}}}, false},
        {"an entry beyond the table", {4, 512, 256, {{7, 40000}}}, false},
        {"empty FAT16", {2, 512, 12, {}}, true},
        {"FAT16 of 11 sectors", {2, 512, 11, {}}, false},
        {"FAT16 of 257 sectors", {2, 512, 257, {}}, false},
        {"FAT16 chains", {2, 512, 16, {{2, 3}, {3, 0xFFFF}, {9, 0xFFF7}}}, true},
        {"FAT16 loop", {2, 512, 16, {{2, 3}, {3, 2}}}, false},
        {"FAT16 join", {2, 512, 16, {{2, 5}, {3, 5}, {5, 0xFFF8}}}, false},
    };
    for (const validation_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loads(c.layout), c.valid);
    }
}

TEST(fatfs_fat_table, a_chain_spanning_the_whole_table_is_rejected) {
    fat_layout layout{2, 512, 12, {}};
    uint32_t entries = 12 * 512 / 2;
    // Links 2 to 3 and so on up to 3070 to 3071, one chain through all 3070 data entries. The last
    // entry is set apart because it has no successor.
    for (uint32_t i = 2; i + 1 < entries; ++i) layout.entries[i] = i + 1;
    layout.entries[entries - 1] = 0xFFFF;
    EXPECT_FALSE(loads(layout));
    // Ending the chain at 1536 leaves 1537 without a predecessor, so it starts a second chain.
    // Each then has 1535 clusters, and the same table is accepted.
    layout.entries[entries / 2] = 0xFFFF;  // two halves
    EXPECT_TRUE(loads(layout));
}

TEST(fatfs_fat_table, fat16_values_map_onto_fat32_thresholds) {
    fat_layout layout{2, 512, 16, {{2, 0xFFF8}, {3, 0xFFF7}, {4, 0xFFFF}, {5, 6}, {6, 0xFFF8}}};
    std::vector<uint8_t> fat = fat_bytes(layout);
    auto volume = volume_with(fat, fat, 512);
    std::unique_ptr<IFATTable> table = fatfs_fat_table_creator::create_fat_table_object(
        volume.get(), 1, FS_FAT16, 16, true, false);
    // FAT16 marks come back as their FAT32 counterparts, so callers need just one set of limits.
    // Both 0xFFF8 and 0xFFFF turn into 0x0FFFFFF8, while an ordinary link such as 5 to 6 is
    // unchanged.
    EXPECT_EQ(table->get_next_cluster(2), 0x0FFFFFF8u);
    EXPECT_EQ(table->get_next_cluster(3), 0x0FFFFFF7u);
    EXPECT_EQ(table->get_next_cluster(4), 0x0FFFFFF8u);
    EXPECT_EQ(table->get_next_cluster(5), 6u);
    EXPECT_EQ(table->get_next_cluster(16 * 512 / 2), 0u);  // past the table
}

TEST(fatfs_fat_table, a_damaged_first_copy_falls_back_to_the_second_when_allowed) {
    fat_layout good{4, 512, 256, {{2, 3}, {3, 0x0FFFFFFF}}};
    fat_layout damaged = good;
    damaged.entries[9] = 3;  // joins the chain of 2
    auto volume = volume_with(fat_bytes(damaged), fat_bytes(good), 512);
    // The last argument decides whether the second copy may be tried. With false the damaged first
    // copy is refused, yet an object still comes back, and it answers 0 for the lookup below.
    std::unique_ptr<IFATTable> first_only = fatfs_fat_table_creator::create_fat_table_object(
        volume.get(), 1, FS_FAT32, 256, true, false);
    EXPECT_EQ(first_only->get_next_cluster(2), 0u);  // no table: every chain ends
    std::unique_ptr<IFATTable> both = fatfs_fat_table_creator::create_fat_table_object(
        volume.get(), 1, FS_FAT32, 256, true, true);
    EXPECT_EQ(both->get_next_cluster(2), 3u);
    // The cast gives access to the two copies one by one. The refused first copy must stay null,
    // so that lookups are answered by the second.
    auto* wrapper = static_cast<fatfs_fat_table_wapper*>(both.get());
    EXPECT_EQ(wrapper->first_table(), nullptr);
    ASSERT_NE(wrapper->second_table(), nullptr);
}

TEST(fatfs_fat_table, a_fat_beyond_the_device_is_not_read) {
    fat_layout layout{4, 512, 256, {}};
    std::vector<uint8_t> fat = fat_bytes(layout);
    // Leaves 128 of the 256 sectors. Together with the leading sector the volume has 129, so
    // reading 256 from sector 1 would run past its end.
    fat.resize(fat.size() / 2);
    auto volume = volume_with(fat, {}, 512);
    EXPECT_EQ(fatfs_fat_table_creator::inner_create_fat_table(volume.get(), FS_FAT32, 1, 256),
              nullptr);
    EXPECT_EQ(fatfs_fat_table_creator::inner_create_fat_table(volume.get(), FS_FAT12, 1, 256),
              nullptr);
}

TEST(fatfs_fat_table, first_sector_tests) {
    struct header_case {
        std::vector<uint8_t> bytes;
        bool valid;
    };
    // The bytes are entries 0 and 1 as they lie on disk. Byte 3 is the top of entry 0 in FAT32
    // (0x0F) but the top of entry 1 in FAT16 (0xFF). The dirty mark clears one bit of entry 1,
    // which turns 0x0F into 0x07 or 0xFF into 0x7F, and such a volume must still be recognised.
    const header_case cases[] = {
        {{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, true},  // FAT32
        {{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x07}, true},  // FAT32, dirty volume bit
        {{0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, true},              // FAT16
        {{0xF8, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, true},              // FAT16, dirty volume bit
        {{0xF0, 0xFF, 0xFF, 0x00, 0, 0, 0, 0}, false},             // FAT12 floppy
        {{0, 0, 0, 0, 0, 0, 0, 0}, false},
        {{0xF8, 0xFF, 0xFF}, false},  // too short
    };
    for (const header_case& c : cases)
        EXPECT_EQ(
            fatfs_fat_table_analyzer::is_valid_for_first_fattable(c.bytes.data(), c.bytes.size()),
            c.valid);
    // Data clusters start at 2, since entries 0 and 1 hold marks. Values from 0x0FFFFFF0 up are
    // reserved, among them the bad-cluster and end-of-chain marks.
    EXPECT_FALSE(fatfs_fat_table_analyzer::is_cluster_used(1));
    EXPECT_TRUE(fatfs_fat_table_analyzer::is_cluster_used(2));
    EXPECT_TRUE(fatfs_fat_table_analyzer::is_cluster_used(0x0FFFFFEF));
    EXPECT_FALSE(fatfs_fat_table_analyzer::is_cluster_used(0x0FFFFFF0));
}

TEST(fatfs_fat_table, real_tables_load) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    vt::scratch_dir dir("fatfs_fat_table");
    for (int bits : {16, 32}) {
        vt::fs::path image = dir / "v.img";
        // With one 512-byte sector per cluster, 16384 KiB gives 32768 sectors, which suits FAT16.
        // The 65536 KiB volume has 131072, enough clusters for FAT32.
        ASSERT_EQ(
            vt::make_fat_image(image, {bits, bits == 16 ? 16384u : 65536u, 512, 1, ""}).status, 0);
        // 20000 bytes need 40 clusters of 512 bytes, so the table holds a real chain and not just
        // its two marks.
        std::vector<uint8_t> payload(20000, 'x');
        vt::write_file(dir / "f.bin", payload.data(), payload.size());
        ASSERT_EQ(vt::mtools("mcopy", image, (dir / "f.bin").string() + " ::/f.bin").status, 0);
        vt::device_ptr volume = vt::open_volume_image(image, bits == 16 ? FS_FAT16 : FS_FAT32);
        ASSERT_TRUE(volume);
        std::vector<uint8_t> sector(512);
        ASSERT_TRUE(volume->read_sector(sector.data(), 0, 1));
        uint32_t reserved = sector[14] | (sector[15] << 8);
        // FAT16 keeps its FAT size in 16 bits at offset 22, FAT32 in 32 bits at offset 36. Three
        // bytes of the latter are enough here, as about 131072 entries of 4 bytes take around 1024
        // sectors.
        uint32_t fat_sectors = bits == 16 ? (sector[22] | (sector[23] << 8))
                                          : (sector[36] | (sector[37] << 8) | (sector[38] << 16));
        // The reserved sectors come before the first FAT, so their count is also the sector where
        // it begins.
        EXPECT_NE(fatfs_fat_table_creator::inner_create_fat_table(
                      volume.get(), bits == 16 ? FS_FAT16 : FS_FAT32, reserved, fat_sectors),
                  nullptr)
            << "FAT" << bits;
    }
}

}  // namespace
