// Boot-sector classification against boot sectors written by mkfs.fat, with mtools' minfo
// as the oracle for the field accessors.

#include "FATLib/fatfs_dbr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "tests/fixtures/fat_fixtures.h"

namespace {

// These tests format small images with mkfs.fat, read their leading bytes into memory and hand
// them to fatfs_dbr along with a device sector size and the buffer length. One test compares the
// accessors with the numbers minfo prints for the same image. Another changes a few bytes of a
// freshly read sector per case and checks which file system type comes out. The last one works on
// hand-made buffers and needs no tool. Bytes the image can't supply stay 0.
std::vector<uint8_t> first_sector(const vt::fs::path& image, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

// Finds the first decimal number that follows the key and a ':' or '='. The key becomes part of a
// regular expression, so parentheses in it must be escaped, as the "reserved \\(boot\\) sectors"
// call does.
uint64_t minfo_field(const std::string& info, const std::string& key) {
    std::smatch match;
    std::regex pattern(key + "[:=] *([0-9]+)");
    // A missing key gives all ones rather than 0, so it can't pass for a field that is really 0.
    if (!std::regex_search(info, match, pattern))
        return ~0ull;
    return std::stoull(match[1]);
}

// Stores the value low byte first, as boot sector fields are laid out: put16(b, 17, 200) writes
// 0xC8 at 17 and 0 at 18.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

class fatfs_dbr_test : public ::testing::Test {
protected:
    // Runs before each TEST_F below. The plain TEST at the end does not use the fixture, so it
    // runs without either tool.
    void SetUp() override {
        VT_REQUIRE_TOOL("mkfs.fat");
        VT_REQUIRE_TOOL("minfo");
    }
    vt::scratch_dir dir{"fatfs_dbr"};
};

TEST_F(fatfs_dbr_test, accessors_match_minfo) {
    struct shape {
        int bits;
        uint64_t kib;
        uint32_t sector_size;
        uint32_t per_cluster;
        enumFILE_SYSTEM_TYPE kind;
    };
    // The last shape has 65536 KiB / 4096 = 16384 sectors, far fewer than the 65525 clusters at
    // which a volume normally counts as FAT32. It passes only if the type does not rest on the
    // cluster count alone.
    for (const shape& s :
         {shape{16, 16384, 512, 4, FS_FAT16}, shape{32, 65536, 512, 1, FS_FAT32},
          shape{16, 65536, 4096, 1, FS_FAT16}, shape{32, 65536, 4096, 1, FS_FAT32}}) {
        SCOPED_TRACE(testing::Message() << "FAT" << s.bits << " sector " << s.sector_size);
        vt::fs::path image = dir / "v.img";
        vt::command_result made =
            vt::make_fat_image(image, {s.bits, s.kib, s.sector_size, s.per_cluster, ""});
        ASSERT_EQ(made.status, 0) << made.output;
        vt::command_result info = vt::mtools("minfo", image, "::");
        ASSERT_EQ(info.status, 0) << info.output;
        // Reads one whole device sector, so the 4096-byte shapes get 4096 bytes and not just the
        // first 512.
        std::vector<uint8_t> sector = first_sector(image, s.sector_size);
        fatfs_dbr dbr(sector.data(), s.sector_size, sector.size());
        ASSERT_EQ(dbr.get_fs_type(), s.kind);
        EXPECT_EQ(dbr.get_sector_per_cluster(), minfo_field(info.output, "cluster size"));
        EXPECT_EQ(dbr.get_resvd_sector_count(),
                  minfo_field(info.output, "reserved \\(boot\\) sectors"));
        EXPECT_EQ(dbr.get_fat_count(), minfo_field(info.output, "fats"));
        EXPECT_EQ(dbr.get_root_entry_count(),
                  minfo_field(info.output, "max available root directory slots"));
        // minfo prints the FAT length under another key for FAT32, which keeps it in a 32-bit
        // field. A FAT16 root directory lies in a fixed area outside the clusters, so its cluster
        // is expected to be 0.
        if (s.kind == FS_FAT32) {
            EXPECT_EQ(dbr.get_fat_sector_count(), minfo_field(info.output, "Big fatlen"));
            EXPECT_EQ(dbr.get_root_dir_cluster(), minfo_field(info.output, "rootCluster"));
        } else {
            EXPECT_EQ(dbr.get_fat_sector_count(), minfo_field(info.output, "sectors per fat"));
            EXPECT_EQ(dbr.get_root_dir_cluster(), 0u);
        }
        // The sector total sits in a 16-bit field, or in a 32-bit one when the first is 0. A 65536
        // KiB volume with 512-byte sectors has 131072 sectors, too many for 16 bits.
        uint64_t small = minfo_field(info.output, "small size");
        EXPECT_EQ(dbr.get_total_sectors(), small ? small : minfo_field(info.output, "big size"));
        // The same sector seen with another device sector size is not a FAT boot sector.
        EXPECT_FALSE(
            fatfs_dbr(sector.data(), s.sector_size == 512 ? 4096 : 512, 512).is_dbr_valid());
    }
}

TEST_F(fatfs_dbr_test, classification_cases) {
    vt::fs::path fat16 = dir / "16.img", fat16k = dir / "16k.img", fat32 = dir / "32.img",
                 fat12 = dir / "12.img";
    VT_RUN_OK("mkfs.fat -C -F 16 " + fat16.string() + " 16384");
    VT_RUN_OK("mkfs.fat -C -F 16 -S 4096 -s 1 " + fat16k.string() + " 65536");
    VT_RUN_OK("mkfs.fat -C -F 32 -s 1 " + fat32.string() + " 65536");
    VT_RUN_OK("mkfs.fat -C -F 12 " + fat12.string() + " 1440");
    using edit = std::function<void(std::vector<uint8_t>&)>;
    // sector_size is what fatfs_dbr is told about the device. It can differ from the size the
    // image was made with, as in the case of another sector size.
    struct classification_case {
        const char* name;
        vt::fs::path image;
        uint32_t sector_size;
        edit change;
        enumFILE_SYSTEM_TYPE kind;
    };
    // Root entries take 32 bytes each and must fill whole sectors: 200 make 6400 bytes, or 12.5
    // sectors of 512, while 512 make 16384 bytes, exactly 4 sectors of 4096. The edits use fixed
    // offsets: 13 sectors per cluster, 16 FAT count, 17 root entries, 22 and 36 FAT size, 54 and
    // 82 type text.
    const classification_case cases[] = {
        {"FAT16 as made", fat16, 512, [](auto&) {}, FS_FAT16},
        {"FAT16 type text in lower case", fat16, 512,
         [](auto& b) { std::memcpy(&b[54], "fat16   ", 8); }, FS_FAT16},
        {"FAT16 with one FAT", fat16, 512, [](auto& b) { b[16] = 1; }, FS_UNKNOWN},
        {"FAT16 with 200 root entries", fat16, 512, [](auto& b) { put16(b, 17, 200); }, FS_UNKNOWN},
        {"FAT16 with 225 root entries (not whole sectors)", fat16, 512,
         [](auto& b) { put16(b, 17, 225); }, FS_UNKNOWN},
        {"FAT16 with 512 root entries on 4096-byte sectors", fat16k, 4096,
         [](auto& b) { put16(b, 17, 512); }, FS_FAT16},
        {"FAT16 with 3 sectors per cluster", fat16, 512, [](auto& b) { b[13] = 3; }, FS_UNKNOWN},
        {"FAT16 with 0 sectors per cluster", fat16, 512, [](auto& b) { b[13] = 0; }, FS_UNKNOWN},
        {"FAT16 with a FAT size of 0", fat16, 512, [](auto& b) { put16(b, 22, 0); }, FS_UNKNOWN},
        {"FAT16 without its signature", fat16, 512, [](auto& b) { b[511] = 0; }, FS_UNKNOWN},
        {"FAT16 type text missing", fat16, 512, [](auto& b) { std::memset(&b[54], ' ', 8); },
         FS_UNKNOWN},
        {"FAT16 on a device of another sector size", fat16, 4096, [](auto&) {}, FS_UNKNOWN},
        {"FAT32 as made", fat32, 512, [](auto&) {}, FS_FAT32},
        {"FAT32 type text in mixed case", fat32, 512,
         [](auto& b) { std::memcpy(&b[82], "Fat32   ", 8); }, FS_FAT32},
        {"FAT32 with one FAT", fat32, 512, [](auto& b) { b[16] = 1; }, FS_UNKNOWN},
        {"FAT32 with a FAT size of 0", fat32, 512, [](auto& b) { std::memset(&b[36], 0, 4); },
         FS_UNKNOWN},
        {"FAT32 with 128 sectors per cluster", fat32, 512, [](auto& b) { b[13] = 128; }, FS_FAT32},
        {"FAT12 is never recognised", fat12, 512, [](auto&) {}, FS_UNKNOWN},
        {"blank sector", fat16, 512, [](auto& b) { std::fill(b.begin(), b.end(), 0); }, FS_UNKNOWN},
    };
    for (const classification_case& c : cases) {
        SCOPED_TRACE(c.name);
        // At least 512 bytes are needed because the edits reach up to b[511].
        std::vector<uint8_t> sector = first_sector(c.image, std::max<uint32_t>(c.sector_size, 512));
        // The edit touches only this copy in memory, so cases can share an image in any order.
        c.change(sector);
        fatfs_dbr dbr(sector.data(), c.sector_size, sector.size());
        EXPECT_EQ(dbr.get_fs_type(), c.kind);
        EXPECT_EQ(dbr.is_dbr_valid(), c.kind != FS_UNKNOWN);
        // A refused sector must report zeros, not the numbers still present in its bytes.
        if (c.kind == FS_UNKNOWN) {
            EXPECT_EQ(dbr.get_sector_per_cluster(), 0u);
            EXPECT_EQ(dbr.get_total_sectors(), 0u);
            EXPECT_EQ(dbr.get_fat_sector_count(), 0u);
        }
    }
}

TEST(fatfs_dbr, short_buffers_and_simple_check) {
    std::vector<uint8_t> sector(512, 0);
    EXPECT_FALSE(fatfs_dbr::simple_check(sector.data()));
    // The jump byte 0xEB and the 0x55 0xAA signature are enough for simple_check, though every
    // other field is 0. It is given no length, so the test passes a full 512 bytes.
    sector[0] = 0xEB;
    sector[510] = 0x55;
    sector[511] = 0xAA;
    EXPECT_TRUE(fatfs_dbr::simple_check(sector.data()));
    EXPECT_FALSE(fatfs_dbr::simple_check(nullptr));
    // A buffer shorter than a boot sector is never a boot sector, whatever it holds.
    EXPECT_FALSE(fatfs_dbr(sector.data(), 256, 256).is_dbr_valid());
    EXPECT_FALSE(fatfs_dbr(nullptr, 512).is_dbr_valid());
}

}  // namespace
