/*
 * Feeds hand-built big-endian buffers to the volume header check, the header decoder and the
 * catalog key decoder. One test turns table rows into 512-byte headers and compares the verdicts;
 * the other two write fields at fixed offsets, decode them and compare the resulting struct. Null
 * pointers, short buffers and oversized counts are tried beside well-formed input.
 */
#include "HFSPlus/HFSPlusLib/hfs_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Stores the high byte first: 0x482B becomes 0x48, 0x2B. The vector must already reach at + 1,
// since nothing grows it.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = v >> 8;
    b[at + 1] = v & 0xFF;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct header_case {
    const char* name;
    uint16_t signature;
    uint32_t block_size;
    uint16_t version;
    uint32_t total_blocks;
    uint32_t free_blocks;
    uint32_t journal_block;
    uint16_t length;
    bool valid;
};

// Fields without a column in the row stay 0. The row's length is not used here; it goes to the
// checker as the claimed buffer size.
std::vector<uint8_t> header_bytes(const header_case& c) {
    std::vector<uint8_t> b(512, 0);
    put16(b, 0, c.signature);
    put16(b, 2, c.version);
    put32(b, 12, c.journal_block);
    put32(b, 40, c.block_size);
    put32(b, 44, c.total_blocks);
    put32(b, 48, c.free_blocks);
    return b;
}

TEST(hfs_format, volume_header_checks) {
    // Each rejected row differs from an acceptable header in one value, so one rule has to catch
    // it. The limits are inclusive: 8 free blocks and journal block 8 pass with 8 blocks in total,
    // while 1001 of 1000 fails.
    const header_case cases[] = {
        {"HFS+ 4 KiB", 0x482B, 4096, 4, 1000, 10, 2, 512, true},
        {"HFSX version 5", 0x4858, 4096, 5, 1000, 10, 0, 512, true},
        {"512-byte blocks", 0x482B, 512, 4, 8, 8, 8, 512, true},
        {"bad signature", 0x4244, 4096, 4, 1000, 10, 0, 512, false},
        {"block size not a multiple of 512", 0x482B, 1000, 4, 1000, 10, 0, 512, false},
        {"block size 0", 0x482B, 0, 4, 1000, 10, 0, 512, false},
        {"version 17", 0x482B, 4096, 17, 1000, 10, 0, 512, false},
        {"free blocks beyond total", 0x482B, 4096, 4, 1000, 1001, 0, 512, false},
        {"journal block beyond total", 0x482B, 4096, 4, 1000, 10, 1001, 512, false},
        {"buffer too short", 0x482B, 4096, 4, 1000, 10, 0, 511, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = header_bytes(c);
        EXPECT_EQ(is_valid_vol_header(b.data(), c.length), c.valid) << c.name;
    }
    EXPECT_FALSE(is_valid_vol_header(nullptr, 512));
}

TEST(hfs_format, volume_header_fields_and_null) {
    std::vector<uint8_t> b(512, 0);
    put16(b, 0, 0x482B);
    put32(b, 40, 4096);
    // Four different bytes, so a wrong byte order cannot give the same value.
    put32(b, 44, 0x01020304);
    // catalogFile fork at 272: logicalSize, clumpSize, totalBlocks, first extent.
    put32(b, 272 + 4, 0x8000);
    put32(b, 272 + 12, 8);
    put32(b, 272 + 16, 100);
    put32(b, 272 + 20, 8);
    // The fork at 432 is 80 bytes long and ends the 512-byte header. Its eight 8-byte extents
    // start 16 bytes in, so offset 76 is the blockCount of extent 7.
    put32(b, 432 + 80 - 4, 0xAABBCCDD);  // last word of the startup fork
    HFSPlusVolumeHeader h;
    ASSERT_EQ(flip_vol_header(b.data(), b.size(), &h), 0u);
    EXPECT_EQ(h.signature, 0x482B);
    EXPECT_EQ(h.blockSize, 4096u);
    EXPECT_EQ(h.totalBlocks, 0x01020304u);
    EXPECT_EQ(h.catalogFile.logicalSize, 0x8000u);
    EXPECT_EQ(h.catalogFile.totalBlocks, 8u);
    EXPECT_EQ(h.catalogFile.extents.extents[0].startBlock, 100u);
    EXPECT_EQ(h.catalogFile.extents.extents[0].blockCount, 8u);
    EXPECT_EQ(h.startupFile.extents.extents[7].blockCount, 0xAABBCCDDu);
    EXPECT_EQ(result_kind(flip_vol_header(nullptr, 512, &h)), hfs_kind_bad_argument);
    EXPECT_EQ(result_kind(flip_vol_header(b.data(), 100, &h)), hfs_kind_bad_argument);
    EXPECT_EQ(result_module(flip_vol_header(b.data(), 512, nullptr)), 0x05u);
}

TEST(hfs_format, catalog_key_names_read_slash_as_colon_and_stay_in_bounds) {
    // keyLength 6 + 2n, parentID 2, name "a/b".
    std::vector<uint8_t> b(14, 0);
    put16(b, 0, 12);
    put32(b, 2, 2);
    put16(b, 6, 3);
    put16(b, 8, 'a');
    put16(b, 10, '/');
    put16(b, 12, 'b');
    HFSPlusCatalogKey key;
    ASSERT_EQ(flip_catalog_key(b.data(), b.size(), &key), 0u);
    EXPECT_EQ(key.parentID, 2u);
    ASSERT_EQ(key.nodeName.length, 3);
    EXPECT_EQ(key.nodeName.unicode[1], 0x3A);
    // A name count larger than the key's bytes is cut to what is there.
    put16(b, 6, 200);
    // keyLength is still 12. The parent id and the name count take 6 of those bytes, which leaves
    // 6, or three units.
    ASSERT_EQ(flip_catalog_key(b.data(), b.size(), &key), 0u);
    EXPECT_EQ(key.nodeName.length, 3);
}

}  // namespace
