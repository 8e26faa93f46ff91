/*
 * Checks how exfatfs_dbr_wapper judges a boot sector, starting from a real one rather than a
 * hand-built one. mkfs.exfat formats a scratch image once, and its first 512 bytes are kept for
 * both tests. The table test damages or adjusts a copy per case and compares the is_valid verdict,
 * while the second test reads the decoded values and then tries unusable buffers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ExFat/exfatfs_dbr_wapper.h"
#include "tests/fixtures/test_support.h"

namespace {

// Writes little-endian, lowest byte first: a value of 1 at 92 gives 01 00 00 00. There is no
// bounds check, so at + 4 must lie within s.
void put32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The boot sector that mkfs.exfat writes for a 64 MiB volume with 4 KiB clusters.
std::vector<uint8_t> made_boot_sector() {
    // Only a successful result is kept here; after a failure it stays empty, so the next call
    // tries again.
    static std::vector<uint8_t> sector;
    if (!sector.empty())
        return sector;
    if (!vt::have_tool("mkfs.exfat"))
        return {};
    vt::scratch_dir dir("exfat-boot");
    std::string image = (dir / "volume.img").string();
    vt::command_result made = vt::run("truncate -s 64M " + vt::shell_quote(image) +
                                      " && mkfs.exfat -c 4K " + vt::shell_quote(image));
    if (made.status != 0)
        return {};
    std::vector<uint8_t> bytes = vt::read_file(image);
    sector.assign(bytes.begin(), bytes.begin() + 512);
    return sector;
}

// change edits the sector in place, and sector_size is the device's sector size handed to
// is_valid, not the length of the buffer.
struct boot_case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    uint32_t sector_size;
    bool valid;
};

TEST(exfat_boot_sector, test_table) {
    VT_REQUIRE_TOOL("mkfs.exfat");
    const std::vector<uint8_t> made = made_boot_sector();
    ASSERT_EQ(made.size(), 512u) << "mkfs.exfat did not make an image";

    auto nothing = [](std::vector<uint8_t>&) {};
    const boot_case cases[] = {
        {"as made", nothing, 512, true},
        {"shift 9 on a 4096-byte device", nothing, 4096, false},
        {"shift 12 on a 4096-byte device", [](auto& s) { s[108] = 12; }, 4096, true},
        {"shift 8", [](auto& s) { s[108] = 8; }, 256, false},
        {"shift 13", [](auto& s) { s[108] = 13; }, 8192, false},
        {"cluster of 32 MiB",
         [](auto& s) {
             // The sector shift stays 9, so a cluster is 2^(9+16) bytes, 32 MiB or 65536 sectors.
             // The count drops to 1 because the old count of such clusters would run far past the
             // 131072-sector volume.
             s[109] = 16;
             put32(s, 92, 1);
         },
         512, true},
        {"cluster of 64 MiB",
         [](auto& s) {
             // 2^(9+17) bytes is 64 MiB, one step above the accepted 32 MiB.
             s[109] = 17;
             put32(s, 92, 1);
         },
         512, false},
        {"no signature", [](auto& s) { s[510] = 0; }, 512, false},
        {"name NTFS", [](auto& s) { std::memcpy(&s[3], "NTFS    ", 8); }, 512, false},
        {"MustBeZero byte 11 set", [](auto& s) { s[11] = 1; }, 512, false},
        {"MustBeZero byte 63 set", [](auto& s) { s[63] = 1; }, 512, false},
        {"no FAT", [](auto& s) { s[110] = 0; }, 512, false},
        {"two FATs", [](auto& s) { s[110] = 2; }, 512, true},
        {"three FATs", [](auto& s) { s[110] = 3; }, 512, false},
        {"FatLength 0", [](auto& s) { put32(s, 84, 0); }, 512, false},
        {"FatOffset 0", [](auto& s) { put32(s, 80, 0); }, 512, false},
        {"ClusterHeapOffset 0", [](auto& s) { put32(s, 88, 0); }, 512, false},
        {"ClusterCount 0", [](auto& s) { put32(s, 92, 0); }, 512, false},
        {"VolumeLength 0", [](auto& s) { put64(s, 72, 0); }, 512, false},
        {"root cluster 1", [](auto& s) { put32(s, 96, 1); }, 512, false},
        {"FAT runs into the heap", [](auto& s) { put32(s, 84, s[88] | s[89] << 8 | s[90] << 16); },
         512, false},
        {"heap beyond the volume", [](auto& s) { put64(s, 72, 100); }, 512, false},
        {"one cluster too many",
         [](auto& s) {
             // The top byte is cast first because a byte promotes to int, where shifting 0x80 or
             // more by 24 would reach the sign bit.
             uint32_t count = s[92] | s[93] << 8 | s[94] << 16 | uint32_t(s[95]) << 24;
             put32(s, 92, count + 8);
         },
         512, false},
        {"all-ones counts",
         [](auto& s) {
             // With 8 sectors per cluster the heap would end near sector 38.6 billion, which does
             // not fit in 32 bits.
             put32(s, 92, 0xFFFFFFFF);
             put32(s, 88, 0xFFFFFFFF);
         },
         512, false},
    };
    for (const boot_case& c : cases) {
        // A fresh copy per case keeps one change from leaking into the next.
        std::vector<uint8_t> sector = made;
        c.change(sector);
        exfatfs_dbr_wapper boot(sector.data(), sector.size());
        EXPECT_EQ(boot.is_valid(c.sector_size), c.valid) << c.name;
    }
}

TEST(exfat_boot_sector, values_and_short_buffers) {
    VT_REQUIRE_TOOL("mkfs.exfat");
    const std::vector<uint8_t> made = made_boot_sector();
    ASSERT_EQ(made.size(), 512u);
    exfatfs_dbr_wapper boot(made.data(), made.size());
    ASSERT_TRUE(boot.is_valid(512));
    EXPECT_EQ(boot.get_sector_per_cluster(), 8u);
    // A MiB holds 2048 sectors of 512 bytes, so 64 MiB is 131072 sectors.
    EXPECT_EQ(boot.get_total_sectors(), 64u * 2048);
    EXPECT_EQ(boot.get_fat_count(), 1u);
    EXPECT_EQ(boot.get_fs_type(), 7);
    // exFAT numbers its clusters from 2.
    EXPECT_GE(boot.get_root_dir_cluster(), 2u);
    EXPECT_LT(boot.get_fat_table_start_sector(), boot.get_exfat_data_start_sector());

    // The bytes are the valid ones, so only the length, one short of a sector, can cause the
    // refusal.
    exfatfs_dbr_wapper cut(made.data(), 511);
    EXPECT_FALSE(cut.is_valid(512));
    exfatfs_dbr_wapper none(nullptr, 512);
    EXPECT_FALSE(none.is_valid(512));
}

}  // namespace
