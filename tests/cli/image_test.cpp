// vorlune-cli image over a FAT32 volume (mkfs.fat + mtools) served by the failing-file FUSE
// program, read as a file and through a read-only loop device: the image equals the source
// outside the unreadable ranges, the map (GNU ddrescue's format) marks exactly those bad,
// ddrescue given the map finds nothing left to read, and a stopped run resumes without
// reading a finished area again (the loop device's read statistics count the sectors).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "StorageDevice/rescue_map.h"
#include "cli_test_support.h"
#include "fixtures/failing_image.h"
#include "fixtures/fat_fixtures.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

constexpr long long mib = 1 << 20;

rescue_map map_of(const vt::fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    rescue_map map;
    std::string error;
    EXPECT_TRUE(rescue_map::parse(text.str(), map, error)) << error << "\n" << text.str();
    return map;
}

// Sectors read from a block device so far (/sys/block/NAME/stat, third field).
long long sectors_read(const std::string& node) {
    std::ifstream stat("/sys/block/" + vt::fs::path(node).filename().string() + "/stat");
    long long ios = 0, merges = 0, sectors = -1;
    stat >> ios >> merges >> sectors;
    return sectors;
}

// A 40 MiB FAT32 volume holding /DATA/big.bin (6 MiB of random bytes) and /note.txt.
class ImageCommand : public ::testing::Test {
protected:
    vt::scratch_dir work{"cli-image"};
    vt::fs::path image = work / "vol.img";
    std::vector<uint8_t> big = vt::random_bytes(6 * mib, 11);
    const std::vector<uint8_t> note{'a', ' ', 'n', 'o', 't', 'e', '\n'};
    long long big_offset = -1;

    void SetUp() override {
        VT_REQUIRE_TOOL("mkfs.fat");
        VT_REQUIRE_TOOL("mcopy");
        VT_REQUIRE_TOOL("fusermount3");
        VT_REQUIRE_TOOL("ddrescue");
        vt::fat_image_options options;
        options.fat_bits = 32;
        options.size_kib = 40 * 1024;
        options.label = "IMAGING";
        vt::command_result made =
            vt::make_fat_volume(image, options, {{"/DATA/big.bin", big}, {"/note.txt", note}});
        ASSERT_EQ(made.status, 0) << made.output;
        big_offset = vt::offset_of_bytes(image, big);
        ASSERT_GE(big_offset, 0);
    }
};

TEST_F(ImageCommand, BadRangesAreZerosMarkedBadAndDdrescueFindsNothingLeft) {
    // One sector inside big.bin and 8 KiB of free space further on.
    const long long in_file = big_offset + 2 * mib + 512;
    const long long in_free = 32 * mib + 4096;
    vt::failing_plan plan;
    plan.failing = {{in_file, 512}, {in_free, 8192}};
    vt::failing_image served(image, work.path(), plan);
    ASSERT_EQ(served.error(), "");
    std::vector<uint8_t> source = vt::read_file(image);

    struct way {
        const char* name;
        bool loop;
        std::vector<vt::failing_range> bad;  // what the map must mark bad
    };
    // The copy reads the loop device with O_DIRECT, so its sector reads reach the file as
    // they are: the same sector fails both ways.
    for (const way& w : {way{"file", false, {{in_file, 512}, {in_free, 8192}}},
                         way{"loop device", true, {{in_file, 512}, {in_free, 8192}}}}) {
        SCOPED_TRACE(w.name);
        std::string node = served.path().string();
        if (w.loop) {
            node = served.attach_loop();
            ASSERT_NE(node, "") << served.error();
        }
        vt::fs::path out = work / (std::string("copy-") + (w.loop ? "loop" : "file") + ".img");
        vt::fs::path map_path = work / (std::string("copy-") + (w.loop ? "loop" : "file") + ".map");
        cli_result result = run_cli(work, "image --progress none --retries 1 " + shell_quote(node) + " " +
                                              shell_quote(out.string()));
        EXPECT_EQ(result.status, 4) << result.out << result.err;

        // The exact size, the source's bytes outside the bad ranges, zeros inside.
        std::vector<uint8_t> copy = vt::read_file(out);
        ASSERT_EQ(copy.size(), source.size());
        std::vector<uint8_t> expected = source;
        for (const vt::failing_range& r : w.bad)
            std::fill(expected.begin() + r.offset, expected.begin() + r.offset + r.length, 0);
        EXPECT_TRUE(copy == expected);

        // The map: exactly the bad ranges '-', the rest '+'.
        std::vector<rescue_area> want;
        long long pos = 0;
        for (const vt::failing_range& r : w.bad) {
            want.push_back({pos, r.offset - pos, '+'});
            want.push_back({r.offset, r.length, '-'});
            pos = r.offset + r.length;
        }
        want.push_back({pos, static_cast<long long>(source.size()) - pos, '+'});
        rescue_map map = map_of(map_path);
        ASSERT_EQ(map.areas().size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(map.areas()[i].pos, want[i].pos) << i;
            EXPECT_EQ(map.areas()[i].size, want[i].size) << i;
            EXPECT_EQ(map.areas()[i].status, want[i].status) << i;
        }

        // ddrescue resumes from the map and has nothing left to read.
        long long before = w.loop ? sectors_read(node) : 0;
        std::string digest = vt::sha256_file(out);
        vt::command_result again = vt::run("ddrescue -n " + shell_quote(node) + " " +
                                           shell_quote(out.string()) + " " + shell_quote(map_path.string()) +
                                           " 2>&1");
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_EQ(vt::sha256_file(out), digest);
        rescue_map after = map_of(map_path);
        EXPECT_EQ(after.areas().size(), want.size());
        EXPECT_EQ(after.bytes_with('+'), map.bytes_with('+'));
        if (w.loop) {
            EXPECT_EQ(sectors_read(node), before);
        }
    }
}

// The image scanned with its map: what the map does not mark copied reads as unreadable,
// so the file crossing a bad range comes back partial with exactly that range, the others
// byte-identical; without the map the same file would pass as whole (zeros inside).
TEST_F(ImageCommand, TheImageReadWithItsMapReportsWhatWasNotCopied) {
    const long long in_file = big_offset + 2 * mib + 512;
    vt::failing_plan plan;
    plan.failing = {{in_file, 512}, {32 * mib + 4096, 8192}};
    vt::fs::path copy = work / "copy.img", map = work / "copy.map";
    {
        vt::failing_image served(image, work.path(), plan);
        ASSERT_EQ(served.error(), "");
        cli_result imaged = run_cli(work, "image --progress none " +
                                              shell_quote(served.path().string()) + " " +
                                              shell_quote(copy.string()));
        ASSERT_EQ(imaged.status, 4) << imaged.err;
    }
    vt::fs::path elsewhere = work / "kept-apart.map";
    struct reading {
        const char* what;
        std::string args;  // before the source
        bool map_beside;
        int status;
        const char* big_status;
    } readings[] = {
        {"the map beside the image", "", true, 4, "partial"},
        {"--map naming it", "--map " + shell_quote(elsewhere.string()), false, 4, "partial"},
        {"a deep scan with the map beside", "--deep", true, 4, "partial"},
        {"no map", "", false, 0, "ok"},
    };
    int run = 0;
    for (const reading& r : readings) {
        SCOPED_TRACE(r.what);
        if (r.map_beside && !vt::fs::exists(map))
            vt::fs::rename(elsewhere, map);
        if (!r.map_beside && vt::fs::exists(map))
            vt::fs::rename(map, elsewhere);
        vt::fs::path out = work / ("out-" + std::to_string(run++));
        cli_result result = run_cli(work, "recover --progress none " + r.args + " --to " +
                                              shell_quote(out.string()) + " " +
                                              shell_quote(copy.string()));
        EXPECT_EQ(result.status, r.status) << result.out << result.err;
        vt::fs::path root;
        for (const auto& entry : vt::fs::directory_iterator(out)) root = entry.path();
        std::ifstream text(root / "report.json");
        ASSERT_TRUE(text) << result.out << result.err;
        nlohmann::json report = nlohmann::json::parse(text);
        bool saw_big = false, saw_note = false;
        for (const nlohmann::json& record : report["files"]) {
            const std::string name = record["filename"];
            if (name.ends_with("/big.bin")) {
                saw_big = true;
                EXPECT_EQ(record["status"], r.big_status) << record.dump();
                if (std::string(r.big_status) == "partial") {
                    EXPECT_EQ(record["unreadable"],
                              nlohmann::json::parse("[{\"file_offset\":" +
                                                    std::to_string(in_file - big_offset) +
                                                    ",\"len\":512}]"));
                }
            } else if (name.ends_with("/note.txt")) {
                saw_note = true;
                EXPECT_EQ(record["status"], "ok");
                EXPECT_EQ(record["sha256"], vt::sha256_bytes(note.data(), note.size()));
            }
        }
        EXPECT_TRUE(saw_big && saw_note) << report.dump(1);
    }

    // A map that is not one is refused before anything is read.
    vt::write_file(map, "not a map\n", 10);
    cli_result bad = run_cli(work, "scan --progress none " + shell_quote(copy.string()));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("cannot be read"), std::string::npos) << bad.err;
}

// A copy stopped by Ctrl-C in the middle keeps a consistent image and map; the next run
// reads only what the map left open, and the result equals the source.
TEST_F(ImageCommand, StoppedRunResumesWithoutReadingFinishedAreasAgain) {
    vt::failing_plan plan;
    plan.slow = {{20 * mib, 4096}};
    plan.slow_ms = 3000;
    vt::failing_image served(image, work.path(), plan);
    ASSERT_EQ(served.error(), "");
    std::string node = served.attach_loop();
    ASSERT_NE(node, "") << served.error();
    vt::fs::path out = work / "copy.img";
    vt::fs::path map_path = work / "copy.map";

    long long start = sectors_read(node);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string program = vt_cli::cli_path();
        ::execl(program.c_str(), program.c_str(), "image", "--progress", "none", node.c_str(),
                out.c_str(), nullptr);
        ::_exit(127);
    }
    // Wait until the copy is inside the slow range, then stop it.
    for (int i = 0; i < 3000 && sectors_read(node) - start < 20 * mib / 512 - 2048; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);

    rescue_map first = map_of(map_path);
    long long open_bytes = first.bytes_with('?');
    EXPECT_EQ(first.bytes_with('+') + open_bytes, first.extent());
    EXPECT_GE(first.bytes_with('+'), 19 * mib);
    EXPECT_GT(open_bytes, 0);
    EXPECT_EQ(first.bytes_with('+') + open_bytes, static_cast<long long>(vt::fs::file_size(image)));

    served.set(vt::failing_plan());
    long long before = sectors_read(node);
    cli_result result = run_cli(work, "image --progress none " + shell_quote(node) + " " +
                                          shell_quote(out.string()));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ((sectors_read(node) - before) * 512, open_bytes);
    EXPECT_EQ(vt::sha256_file(out), vt::sha256_file(image));
    EXPECT_EQ(map_of(map_path).bytes_with('+'), static_cast<long long>(vt::fs::file_size(image)));
}

// The image may not be written onto the device being imaged.
TEST_F(ImageCommand, RefusesToWriteOntoTheSource) {
    cli_result result = run_cli(work, "image --progress none " + shell_quote(image.string()) + " " +
                                          shell_quote(image.string()));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("the device being imaged"), std::string::npos) << result.err;
}

TEST(RescueMap, ParsesAndMarks) {
    for (const char* text : {"", "0x0 ? 1\n0x10 0x10 +\n", "0x0 ? 1\n0x0 0x10 x\n",
                             "0x0 ? 1\n0x0 0 +\n", "0x0 Q\n", "0 ? 1\n0 0x7fffffffffffffff +\n1 1 +\n",
                             "0 ? 1 9\n"}) {
        rescue_map map;
        std::string error;
        EXPECT_FALSE(rescue_map::parse(text, map, error)) << text;
    }
    rescue_map map;
    std::string error;
    ASSERT_TRUE(rescue_map::parse("# c\n0x200 / 2\n0 0x400 +\n0x400 1024 +\n04000 0x1000 ?\n", map, error))
        << error;
    EXPECT_EQ(map.current_pos, 0x200);
    EXPECT_EQ(map.current_status, '/');
    EXPECT_EQ(map.current_pass, 2);
    ASSERT_EQ(map.areas().size(), 2u);
    EXPECT_EQ(map.extent(), 0x1800);
    map.mark(0x100, 0x1000, '-');
    rescue_map again;
    ASSERT_TRUE(rescue_map::parse(map.text({"x"}), again, error)) << error;
    ASSERT_EQ(again.areas().size(), 3u);
    EXPECT_EQ(again.areas()[1].pos, 0x100);
    EXPECT_EQ(again.areas()[1].size, 0x1000);
    EXPECT_EQ(again.areas()[2].status, '?');
    EXPECT_EQ(again.areas()[2].size, 0x700);
}

}  // namespace
