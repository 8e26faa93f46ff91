#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "dmgReaderLib/reader.h"
#include "fixtures/test_support.h"

namespace {
// A reader over bytes held in memory.
class memory_reader : public Reader {
public:
    explicit memory_reader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    int read(void* buf, int count, unsigned long long offset) override {
        if (offset >= bytes_.size() || count <= 0)
            return 0;
        size_t n = std::min<size_t>(static_cast<size_t>(count), bytes_.size() - offset);
        std::memcpy(buf, bytes_.data() + offset, n);
        return static_cast<int>(n);
    }
    unsigned long long length() override { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};
}  // namespace

TEST(FileReader, ReadsPositionallyAndRaisesWithThePath) {
    vt::scratch_dir dir("reader");
    std::vector<uint8_t> bytes(10000);
    std::iota(bytes.begin(), bytes.end(), 0);
    vt::write_file(dir / "f.bin", bytes.data(), bytes.size());
    FileReader reader((dir / "f.bin").string());
    EXPECT_EQ(reader.length(), 10000u);
    uint8_t buffer[512];
    EXPECT_EQ(reader.read(buffer, 512, 9800), 200);
    EXPECT_EQ(buffer[0], bytes[9800]);
    EXPECT_EQ(reader.read(buffer, 512, 10000), 0);
    const std::string missing = (dir / "missing.img").string();
    try {
        FileReader gone(missing);
        ADD_FAILURE() << "no exception";
    } catch (const file_not_found_error& error) {
        EXPECT_EQ(error.what(), missing);
    }
}

TEST(SubReader, WindowEdges) {
    std::vector<uint8_t> bytes(8192);
    std::iota(bytes.begin(), bytes.end(), 0);
    auto parent = std::make_shared<memory_reader>(bytes);
    SubReader window(parent, 1000, 3000);
    struct {
        unsigned long long offset;
        int count;
        int got;
    } cases[] = {
        {0, 100, 100},     // inside
        {2900, 512, 100},  // crossing the end is shortened
        {3000, 512, 0},    // exactly at the end
        {3001, 512, 0},    // past the end
        {0, 5000, 3000},   // larger than the window
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer(static_cast<size_t>(c.count));
        ASSERT_EQ(window.read(buffer.data(), c.count, c.offset), c.got) << c.offset;
        if (c.got > 0) {
            EXPECT_EQ(buffer[0], bytes[1000 + c.offset]) << c.offset;
        }
    }
    unsigned long long start = 0, end = 0;
    EXPECT_EQ(window.adviseOptimalBlock(100, start, end), 3000u);
    EXPECT_EQ(start, 0u);   // the parent's block 0..4096 moved up to the window's start
    EXPECT_EQ(end, 3000u);  // and cut at its end
    window.adviseOptimalBlock(2999, start, end);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 3000u);
    SubReader tail(parent, 5000, 3192);
    tail.adviseOptimalBlock(100, start, end);
    EXPECT_EQ(start, 0u);  // parent block 4096..8192 starts before the window
    EXPECT_EQ(end, 3192u);
}

// What an image read with its map says it cannot serve, told without reading: the missing
// ranges cut to the asked range, through a window in the window's offsets; a plain reader
// cannot tell.
TEST(RescuedImageReader, TellsTheRangesItCannotServeThroughAWindow) {
    auto plain = std::make_shared<memory_reader>(std::vector<uint8_t>(20000, 7));
    auto rescued = std::make_shared<RescuedImageReader>(
        plain, image_byte_ranges{{1000, 24}, {4096, 512}, {9000, 3000}});
    image_byte_ranges none;
    EXPECT_FALSE(plain->unreadRanges(0, 20000, none));
    struct asked {
        unsigned long long window_at, window_length, offset, length;
        image_byte_ranges want;
    } cases[] = {
        {0, 20000, 0, 20000, {{1000, 24}, {4096, 512}, {9000, 3000}}},
        {0, 20000, 1010, 4000, {{1010, 14}, {4096, 512}}},
        {0, 20000, 1024, 3072, {}},  // between two ranges
        {4000, 6000, 0, 6000, {{96, 512}, {5000, 1000}}},  // the window ends inside the last
        {4000, 6000, 5500, 4000, {{5500, 500}}},           // cut at the window's end
        {12000, 8000, 0, 8000, {}},
    };
    for (const asked& c : cases) {
        SubReader window(rescued, c.window_at, c.window_length);
        image_byte_ranges got;
        EXPECT_TRUE(window.unreadRanges(c.offset, c.length, got)) << c.window_at << " " << c.offset;
        EXPECT_EQ(got, c.want) << c.window_at << " " << c.offset;
    }
    SubReader over_plain(plain, 100, 1000);
    EXPECT_FALSE(over_plain.unreadRanges(0, 1000, none));
}
