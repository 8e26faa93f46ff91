// vorlune-cli over sources that cannot be read in full: a FAT16 volume made by mkfs.fat and
// mtools, served through the failing-file FUSE program with unreadable sectors, read as a
// file and through a read-only loop device.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "cli_test_support.h"
#include "fixtures/failing_image.h"
#include "fixtures/fat_fixtures.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

constexpr long long mib = 1 << 20;

std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

// A 48 MiB FAT16 volume: /DATA/big.bin (10 MiB), /DATA/small.txt, /keep.txt.
class DamagedSource : public ::testing::Test {
protected:
    vt::scratch_dir work{"cli-damaged"};
    vt::fs::path image = work / "vol.img";
    std::vector<uint8_t> big = random_bytes(10 * mib, 7);
    long long big_offset = -1;  // where big.bin's bytes lie in the image

    void SetUp() override {
        VT_REQUIRE_TOOL("mkfs.fat");
        VT_REQUIRE_TOOL("mcopy");
        VT_REQUIRE_TOOL("fusermount3");
        vt::fat_image_options options;
        options.fat_bits = 16;
        options.size_kib = 48 * 1024;
        options.label = "DAMAGED";
        vt::command_result made = vt::make_fat_image(image, options);
        ASSERT_EQ(made.status, 0) << made.output;
        vt::write_file(work / "big.bin", big.data(), big.size());
        std::string small = "a small file\n";
        vt::write_file(work / "small.txt", small.data(), small.size());
        ASSERT_EQ(vt::mtools("mmd", image, "::/DATA").status, 0);
        for (auto [from, to] : {std::pair{"big.bin", "::/DATA/big.bin"},
                                {"small.txt", "::/DATA/small.txt"}, {"small.txt", "::/keep.txt"}})
            ASSERT_EQ(vt::mtools("mcopy", image, shell_quote((work / from).string()) + " " + to)
                          .status,
                      0);
        // A fresh volume stores the file in one run: find its first bytes.
        std::vector<uint8_t> bytes = vt::read_file(image);
        auto at = std::search(bytes.begin(), bytes.end(), big.begin(), big.begin() + 4096);
        ASSERT_NE(at, bytes.end());
        big_offset = at - bytes.begin();
        ASSERT_TRUE(std::equal(big.begin(), big.end(), at));
    }

    static nlohmann::json report_of(const vt::fs::path& out) {
        std::ifstream text(out / "recovered_fat_data_01" / "report.json");
        if (!text)
            return nullptr;
        return nlohmann::json::parse(text);
    }
    static nlohmann::json record_of(const nlohmann::json& report, const std::string& tail) {
        for (const nlohmann::json& record : report["files"]) {
            std::string name = record["filename"];
            if (name.size() >= tail.size() && name.ends_with(tail))
                return record;
        }
        return nullptr;
    }
};

// One bad sector in the middle of the 10 MiB file costs that sector only: the file is
// written in full with it zero-filled, reported as partial with exactly that range, the
// report's sha256 is the written bytes', and the status is 4. Through a loop device the
// kernel reads whole 4 KiB pages, so the range is the page holding the sector.
TEST_F(DamagedSource, OneBadSectorInABigFileCostsOneSector) {
    const long long bad_in_file = 5 * mib + 3 * 512;
    vt::failing_plan plan;
    plan.failing = {{big_offset + bad_in_file, 512}};
    vt::failing_image served(image, work.path(), plan);
    ASSERT_EQ(served.error(), "");
    struct way {
        const char* name;
        bool loop;
        long long expected_offset, expected_length;
    };
    for (const way& w : {way{"file", false, bad_in_file, 512},
                         way{"loop device", true, bad_in_file & ~4095ll, 4096}}) {
        SCOPED_TRACE(w.name);
        std::string source = served.path().string();
        if (w.loop) {
            source = served.attach_loop();
            ASSERT_NE(source, "") << served.error();
        }
        vt::fs::path out = work / (std::string("out-") + (w.loop ? "loop" : "file"));
        cli_result result = run_cli(work, "recover --report-csv --progress none --to " +
                                              shell_quote(out.string()) + " " +
                                              shell_quote(source));
        EXPECT_EQ(result.status, 4) << result.out << result.err;
        EXPECT_TRUE(std::regex_search(result.out, std::regex("\npartial: /[^\n]*/DATA/big.bin: " +
                                                              std::to_string(w.expected_length) +
                                                              " bytes could not be read")))
            << result.out;
        EXPECT_NE(result.out.find("1 file recovered in part"), std::string::npos) << result.out;

        nlohmann::json report = report_of(out);
        ASSERT_FALSE(report.is_null()) << result.out;
        EXPECT_EQ(report["summary"]["partial"], 1);
        EXPECT_EQ(report["summary"]["ok"], 2);
        nlohmann::json record = record_of(report, "/DATA/big.bin");
        ASSERT_FALSE(record.is_null()) << report.dump(1);
        EXPECT_EQ(record["status"], "partial");
        EXPECT_EQ(record["filesize"], 10 * mib);
        EXPECT_EQ(record["bytes_written"], 10 * mib);
        EXPECT_EQ(record["unreadable"],
                  nlohmann::json::parse("[{\"file_offset\":" + std::to_string(w.expected_offset) +
                                        ",\"len\":" + std::to_string(w.expected_length) + "}]"));
        vt::fs::path copy = out / "recovered_fat_data_01" / record["recovered_path"].get<std::string>();
        std::vector<uint8_t> written = vt::read_file(copy);
        EXPECT_EQ(record["sha256"], vt::sha256_bytes(written.data(), written.size()));
        std::vector<uint8_t> expected = big;
        std::fill(expected.begin() + w.expected_offset,
                  expected.begin() + w.expected_offset + w.expected_length, 0);
        EXPECT_TRUE(written == expected);
        for (const char* other : {"/DATA/small.txt", "/keep.txt"})
            EXPECT_EQ(record_of(report, other)["status"], "ok") << other;
        // The CSV beside it: a header and one line per file.
        std::ifstream csv(out / "recovered_fat_data_01" / "report.csv");
        std::string line;
        int lines = 0;
        bool partial_line = false;
        while (std::getline(csv, line)) {
            ++lines;
            partial_line = partial_line || (line.find("big.bin") != std::string::npos &&
                                            line.find(",partial,") != std::string::npos);
        }
        EXPECT_EQ(lines, 4);
        EXPECT_TRUE(partial_line);
    }
}

// A destination that fills up during the big file: the file stays NAME.partial (the real
// name never appears), is named as failed, is not counted, and the status is 4.
TEST_F(DamagedSource, AFullDestinationLeavesThePartialName) {
    vt::fs::path small = work / "small";
    vt::fs::create_directories(small);
    VT_RUN_OK("mount -t tmpfs -o size=6m vorlune-test " + shell_quote(small.string()));
    cli_result result = run_cli(work, "recover --progress none --to " +
                                          shell_quote(small.string()) + " " +
                                          shell_quote(image.string()));
    vt::fs::path folder = small / "recovered_fat_data_01" / "RAW Partition" / "DATA";
    bool real_name = vt::fs::exists(folder / "big.bin");
    bool partial = vt::fs::exists(folder / "big.bin.partial");
    vt::run("umount " + shell_quote(small.string()));
    EXPECT_EQ(result.status, 4) << result.out << result.err;
    EXPECT_FALSE(real_name);
    EXPECT_TRUE(partial);
    EXPECT_TRUE(std::regex_search(result.out,
                                  std::regex("\nfailed: /[^\n]*/DATA/big.bin: the destination "
                                             "refused a write[^\n]*big.bin.partial")))
        << result.out;
    EXPECT_EQ(result.out.find("Recovered 3 files"), std::string::npos) << result.out;
}

}  // namespace
