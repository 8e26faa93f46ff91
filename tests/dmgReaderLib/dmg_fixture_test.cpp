// DMG images written at test time by the UDIF fixture writer, read back through the DMG
// reader and checked against the bytes they were made from (and against 7-Zip).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dmgReaderLib/dmg_decompressor.h"
#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/image_device_enum.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/udif_writer.h"

namespace {

constexpr uint32_t ZERO = 0, RAW = 1, IGNORE = 2, ADC = 0x80000004, ZLIB = 0x80000005,
                   BZIP2 = 0x80000006, LZFSE = 0x80000007, LZMA = 0x80000008;

// One partition of 96 sectors in six runs of every kind, 16 sectors each, so that reads
// cross runs of different kinds.
vt::udif_partition mixed_partition(long long id, const std::string& name_text) {
    vt::udif_partition partition{name_text, id, vt::patterned_bytes(96 * 512, 7), {}};
    std::memset(partition.content.data(), 0, 16 * 512);             // ZERO
    std::memset(partition.content.data() + 80 * 512, 0, 16 * 512);  // IGNORE
    partition.runs = {{ZERO, 16}, {RAW, 16}, {ZLIB, 16}, {BZIP2, 16}, {ADC, 16}, {IGNORE, 16}};
    return partition;
}

struct written_image {
    vt::scratch_dir dir{"dmg"};
    vt::fs::path path;
    std::vector<vt::udif_partition> partitions;
    explicit written_image(std::vector<vt::udif_partition> parts) : partitions(std::move(parts)) {
        path = dir / "fixture.dmg";
        std::vector<uint8_t> image = vt::write_udif(partitions);
        vt::write_file(path, image.data(), image.size());
    }
    std::shared_ptr<DMGDisk> open() {
        return std::make_shared<DMGDisk>(std::make_shared<FileReader>(path.string()));
    }
};

std::vector<uint8_t> read_bytes(Reader& reader, unsigned long long offset, int count) {
    std::vector<uint8_t> out(static_cast<size_t>(count));
    int got = reader.read(out.data(), count, offset);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t at, size_t n) {
    return {bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n)};
}

}  // namespace

TEST(DmgFixture, ListsNamesTypesAndExtentsOfEveryEntry) {
    written_image image({mixed_partition(0, "Protective Master Boot Record (MBR : 0)"),
                         mixed_partition(1, "GPT Header (Primary GPT Header : 1)"),
                         mixed_partition(2, "disk image (Apple_HFS : 2)"),
                         mixed_partition(3, " (Apple_Free : 3)")});
    auto disk = image.open();
    const auto& partitions = disk->partitions();
    ASSERT_EQ(partitions.size(), 4u);
    const char* names[] = {"Protective Master Boot Record", "GPT Header", "disk image", ""};
    const char* types[] = {"MBR", "Primary GPT Header", "Apple_HFS", "Apple_Free"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(partitions[i].name, names[i]);
        EXPECT_EQ(partitions[i].type, types[i]);
        EXPECT_EQ(partitions[i].offset, i * 96 * 512);
        EXPECT_EQ(partitions[i].size, 96u * 512);
    }
}

TEST(DmgFixture, ReadsInsideAcrossAndAtTheEndOfRuns) {
    written_image image(
        {mixed_partition(0, "a (Apple_HFS : 0)"), mixed_partition(1, "b (Apple_HFS : 1)")});
    auto disk = image.open();
    // Every combination of the run cache and the kept decoder gives the same bytes.
    for (auto [capacity, keep] : {std::pair{size_t{0}, false}, std::pair{size_t{0}, true},
                                  std::pair{CachedReader::default_capacity, true}}) {
        disk->set_cache_capacity(capacity);
        disk->set_keep_decoder(keep);
        std::shared_ptr<Reader> reader = disk->readerForPartition(1);
        const std::vector<uint8_t>& want = image.partitions[1].content;
        ASSERT_EQ(reader->length(), want.size());
        struct {
            unsigned long long offset;
            int count;
        } cases[] = {
            {0, 512},               // inside the zero run
            {17 * 512 + 100, 300},  // inside the raw run, unaligned
            {35 * 512 + 7, 1000},   // inside the zlib run
            {50 * 512, 512},        // inside the bzip2 run
            {70 * 512 + 3, 2000},   // inside the ADC run
            {10 * 512, 80 * 512},   // across all six runs
            {0, 96 * 512},          // the whole partition
        };
        for (const auto& c : cases)
            EXPECT_EQ(read_bytes(*reader, c.offset, c.count), slice(want, c.offset, c.count))
                << "offset " << c.offset << " capacity " << capacity;
        // 512 bytes before the end, asking for 4096, gives 512; at the end, nothing.
        EXPECT_EQ(read_bytes(*reader, want.size() - 512, 4096),
                  slice(want, want.size() - 512, 512));
        EXPECT_TRUE(read_bytes(*reader, want.size(), 512).empty());
    }
}

TEST(DmgFixture, CacheDecodesEachRunOnceAndStaysBounded) {
    vt::udif_partition big{"big (Apple_HFS : 0)", 0, vt::patterned_bytes(16 * 256 * 512, 3), {}};
    // 16 zlib runs of 256 sectors (128 KiB each).
    for (int i = 0; i < 16; ++i) big.runs.push_back({ZLIB, 256});
    written_image image({big});
    auto disk = image.open();
    disk->set_cache_capacity(512 * 1024);  // room for four runs
    auto reader = std::dynamic_pointer_cast<CachedReader>(disk->readerForPartition(0));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), "part-0");
    std::vector<uint8_t> sector(512);
    for (unsigned long long at = 0; at < big.content.size(); at += 512) {
        ASSERT_EQ(reader->read(sector.data(), 512, at), 512);
        ASSERT_EQ(0, std::memcmp(sector.data(), big.content.data() + at, 512)) << at;
    }
    EXPECT_EQ(reader->blocks_filled(), 16u);
    EXPECT_LE(reader->bytes_held(), 512u * 1024);

    // Reads in a scattered order, across run ends, through blocks that come and go.
    uint32_t state = 12345;
    std::vector<uint8_t> piece(3000);
    for (int i = 0; i < 2000; ++i) {
        state = state * 1103515245u + 12345u;
        const unsigned long long at = (state >> 8) % (big.content.size() - piece.size());
        ASSERT_EQ(reader->read(piece.data(), static_cast<int>(piece.size()), at),
                  static_cast<int>(piece.size()));
        ASSERT_EQ(0, std::memcmp(piece.data(), big.content.data() + at, piece.size())) << at;
    }
    EXPECT_LE(reader->bytes_held(), 512u * 1024);
}

// LZMA chunks hold an .xz stream, LZFSE chunks an LZFSE stream (here of stored blocks);
// 7-Zip reads them the same way. Reads go forward, across the run's end and back again.
TEST(DmgFixture, LzmaAndLzfseRunsDecode) {
    VT_REQUIRE_TOOL("7z");
    for (uint32_t kind : {LZMA, LZFSE}) {
        SCOPED_TRACE(kind);
        vt::udif_partition partition{
            "x (Apple_HFS : 0)", 0, vt::patterned_bytes(64 * 512, 11), {{kind, 40}, {RAW, 24}}};
        written_image image({partition});
        auto reader = image.open()->readerForPartition(0);
        EXPECT_EQ(read_bytes(*reader, 0, 64 * 512), partition.content);
        EXPECT_EQ(read_bytes(*reader, 39 * 512, 1024), slice(partition.content, 39 * 512, 1024));
        EXPECT_EQ(read_bytes(*reader, 3 * 512, 512), slice(partition.content, 3 * 512, 512));
        vt::fs::path out = image.dir / "out";
        VT_RUN_OK("7z x -y -tdmg -o" + vt::shell_quote(out.string()) + " " +
                  vt::shell_quote(image.path.string()) + " >/dev/null");
        EXPECT_EQ(vt::read_file(out / "0.hfs"), partition.content);
    }
}

// Runs holding real "bvx2" streams (two 64 KiB chunks of a resource fork that macOS
// compressed with LZFSE), read as 7-Zip reads them and equal to the original text.
TEST(DmgFixture, RealLzfseStreamsDecodeAsSevenZipReadsThem) {
    VT_REQUIRE_TOOL("7z");
    const auto data = vt::shared_testdata() / "decmpfs";
    const std::vector<uint8_t> fork = vt::read_file(data / "real_lzfse_rsrc.rsrc");
    const std::vector<uint8_t> text = vt::read_file(data / "zlib.expected");
    ASSERT_GE(fork.size(), 16u) << "missing " << data;
    ASSERT_GE(text.size(), 2u * 65536);
    auto u32 = [&](size_t at) {
        return fork[at] | fork[at + 1] << 8 | fork[at + 2] << 16 | uint32_t{fork[at + 3]} << 24;
    };
    auto chunk = [&](size_t i) {
        return std::vector<uint8_t>(fork.begin() + u32(4 * i), fork.begin() + u32(4 * i + 4));
    };
    vt::udif_partition partition{"x (Apple_HFS : 0)", 0, slice(text, 0, 2 * 65536),
                                 {{LZFSE, 128, chunk(0)}, {LZFSE, 128, chunk(1)}}};
    written_image image({partition});
    auto reader = image.open()->readerForPartition(0);
    EXPECT_EQ(read_bytes(*reader, 0, 2 * 65536), partition.content);
    EXPECT_EQ(read_bytes(*reader, 65000, 2000), slice(partition.content, 65000, 2000));
    vt::fs::path out = image.dir / "out";
    VT_RUN_OK("7z x -y -tdmg -o" + vt::shell_quote(out.string()) + " " +
              vt::shell_quote(image.path.string()) + " >/dev/null");
    EXPECT_EQ(vt::read_file(out / "0.hfs"), partition.content);
}

TEST(DmgFixture, UnsupportedAndDamagedRunsFailWithAClearMessage) {
    struct {
        const char* label;
        vt::udif_run run;
        const char* message;
    } cases[] = {
        {"LZFSE without a block magic", {LZFSE, 8, std::vector<uint8_t>(64, 0x62)},
         "Error decompressing stream: LZFSE: unknown block magic"},
        {"LZFSE shorter than the run",
         {LZFSE, 8, {'b', 'v', 'x', '-', 2, 0, 0, 0, 'h', 'i', 'b', 'v', 'x', '$'}},
         "LZFSE run decodes to 2 of its 4096 bytes"},
        {"unknown kind", {0x12345678, 8, std::vector<uint8_t>(8, 1)}, "0x12345678"},
        {"broken zlib", {ZLIB, 8, std::vector<uint8_t>(64, 0xFF)}, "Error decompressing stream"},
        {"short zlib", {ZLIB, 8, {0x78, 0x9C, 0x63}}, "cannot read from stream"},
        {"ADC back-reference before the start", {ADC, 8, {0x00, 0x05}}, "Error decompressing"},
    };
    for (const auto& c : cases) {
        vt::udif_partition partition{
            "p (Apple_HFS : 0)", 0, std::vector<uint8_t>(8 * 512), {c.run}};
        written_image image({partition});
        auto reader = image.open()->readerForPartition(0);
        std::vector<uint8_t> buffer(512);
        try {
            reader->read(buffer.data(), 512, 0);
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.label << ": " << error.what();
        }
    }
}

TEST(DmgFixture, AgreesWithSevenZip) {
    VT_REQUIRE_TOOL("7z");
    written_image image({mixed_partition(-1, "Master Boot Record (MBR : 0)"),
                         mixed_partition(0, "disk image (Apple_HFS : 1)")});
    vt::fs::path out = image.dir / "out";
    VT_RUN_OK("7z x -y -tdmg -o" + vt::shell_quote(out.string()) + " " +
              vt::shell_quote(image.path.string()) + " >/dev/null");
    // 7-Zip names its files "<index>.<type>"; the second entry is the HFS one.
    vt::command_result listing = vt::run("ls " + vt::shell_quote(out.string()));
    ASSERT_NE(listing.output.find("1.hfs"), std::string::npos) << listing.output;
    EXPECT_EQ(vt::read_file(out / "1.hfs"), image.partitions[1].content);
    auto reader = image.open()->readerForPartition(0);
    EXPECT_EQ(read_bytes(*reader, 0, 96 * 512), vt::read_file(out / "1.hfs"));
}
