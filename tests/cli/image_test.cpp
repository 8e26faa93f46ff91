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
#include <map>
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

// The sectors TSK's istat gives for the file at path (a volume image): the oracle of
// where each 512-byte piece of the file lies.
std::vector<long long> istat_sectors(const vt::fs::path& volume, const std::string& path) {
    vt::command_result fls = vt::run("fls -r -p " + shell_quote(volume.string()));
    std::istringstream lines(fls.output);
    std::string line, inode;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        if (line.rfind("r/r ", 0) == 0 && tab != std::string::npos && line.substr(tab + 1) == path)
            inode = line.substr(4, line.find(':') - 4);
    }
    EXPECT_NE(inode, "") << fls.output;
    vt::command_result stat = vt::run("istat " + shell_quote(volume.string()) + " " + inode);
    std::vector<long long> sectors;
    size_t at = stat.output.find("Sectors:");
    EXPECT_NE(at, std::string::npos) << stat.output;
    std::istringstream numbers(stat.output.substr(at + 8));
    for (long long sector; numbers >> sector;) sectors.push_back(sector);
    return sectors;
}

// A scan of the image with its map, before anything is recovered: the files whose data
// lies in areas the map marks bad are listed partial with exactly those stretches (the
// sectors TSK places them on decide which), the others carry no mark, and the recovery
// later reports the same stretches.
TEST_F(ImageCommand, TheScanMarksFilesCrossingBadAreasWithTheirRanges) {
    VT_REQUIRE_TOOL("fls");
    VT_REQUIRE_TOOL("istat");
    // Two small files written one after the other, so that one bad range can end the first
    // and begin the second.
    const std::vector<uint8_t> a = vt::random_bytes(10000, 21), b = vt::random_bytes(20000, 22);
    vt::write_file(work / "a.bin", a.data(), a.size());
    vt::write_file(work / "b.bin", b.data(), b.size());
    for (const char* name : {"a.bin", "b.bin"})
        ASSERT_EQ(vt::mtools("mcopy", image, shell_quote((work / name).string()) + " ::/" + name).status, 0);
    struct file {
        std::string path;
        long long size;
        std::vector<long long> sectors;
    };
    std::vector<file> files = {{"DATA/big.bin", static_cast<long long>(big.size()), {}},
                               {"a.bin", 10000, {}},
                               {"b.bin", 20000, {}},
                               {"note.txt", 7, {}}};
    for (file& f : files) {
        f.sectors = istat_sectors(image, f.path);
        ASSERT_GE(static_cast<long long>(f.sectors.size()) * 512, f.size) << f.path;
    }
    // One sector inside big.bin, the last sector of a.bin with the first two of b.bin, and
    // free space.
    const std::vector<long long>& big_s = files[0].sectors;
    const std::vector<long long>& a_s = files[1].sectors;
    const std::vector<long long>& b_s = files[2].sectors;
    vt::failing_plan plan;
    plan.failing = {{big_s[4096] * 512, 512},
                    {a_s.back() * 512, 512},
                    {b_s[0] * 512, 1024},
                    {32 * mib + 4096, 8192}};
    ASSERT_EQ(b_s[1], b_s[0] + 1);
    std::sort(plan.failing.begin(), plan.failing.end(),
              [](const vt::failing_range& x, const vt::failing_range& y) { return x.offset < y.offset; });
    auto bad_sector = [&](long long sector) {
        for (const vt::failing_range& r : plan.failing)
            if (sector * 512 >= r.offset && sector * 512 < r.offset + r.length)
                return true;
        return false;
    };
    // The expected stretches of each file, from its sectors.
    std::map<std::string, nlohmann::json> expected;
    for (const file& f : files) {
        nlohmann::json ranges = nlohmann::json::array();
        for (size_t i = 0; static_cast<long long>(i) * 512 < f.size; ++i) {
            if (!bad_sector(f.sectors[i]))
                continue;
            long long from = static_cast<long long>(i) * 512;
            long long len = std::min<long long>(512, f.size - from);
            if (!ranges.empty() && ranges.back()["file_offset"].get<long long>() +
                                           ranges.back()["len"].get<long long>() == from)
                ranges.back()["len"] = ranges.back()["len"].get<long long>() + len;
            else
                ranges.push_back({{"file_offset", from}, {"len", len}});
        }
        expected[vt::fs::path(f.path).filename().string()] = ranges;
    }
    ASSERT_EQ(expected["big.bin"].size(), 1u);
    ASSERT_EQ(expected["a.bin"], nlohmann::json::parse(R"([{"file_offset":9728,"len":272}])"));
    ASSERT_EQ(expected["b.bin"], nlohmann::json::parse(R"([{"file_offset":0,"len":1024}])"));
    ASSERT_TRUE(expected["note.txt"].empty());

    // The volume as an image of its own, and inside an MBR disk from sector 2048.
    struct layout {
        const char* name;
        long long start_sector;
    } layouts[] = {{"volume image", 0}, {"MBR disk, the volume at sector 2048", 2048}};
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        vt::fs::path source = image;
        if (l.start_sector) {
            VT_REQUIRE_TOOL("sfdisk");
            source = work / "disk.img";
            const long long volume_bytes = static_cast<long long>(vt::fs::file_size(image));
            vt::command_result made = vt::run(
                "truncate -s " + std::to_string(l.start_sector * 512 + volume_bytes) + " " +
                shell_quote(source.string()) + " && echo 'start=" + std::to_string(l.start_sector) +
                ", type=c' | sfdisk -q " + shell_quote(source.string()) + " && dd if=" +
                shell_quote(image.string()) + " of=" + shell_quote(source.string()) +
                " bs=512 seek=" + std::to_string(l.start_sector) + " conv=notrunc status=none 2>&1");
            ASSERT_EQ(made.status, 0) << made.output;
        }
        vt::failing_plan shifted = plan;
        for (vt::failing_range& r : shifted.failing) r.offset += l.start_sector * 512;
        vt::fs::path copy = work / (std::string("copy-") + std::to_string(l.start_sector) + ".img");
        {
            vt::failing_image served(source, work.path(), shifted);
            ASSERT_EQ(served.error(), "");
            cli_result imaged = run_cli(work, "image --progress none " +
                                                  shell_quote(served.path().string()) + " " +
                                                  shell_quote(copy.string()));
            ASSERT_EQ(imaged.status, 4) << imaged.err;
        }

        for (const char* mode : {"--quick", "--deep"}) {
            SCOPED_TRACE(mode);
            cli_result scanned = run_cli(work, std::string("scan --progress none --json - ") + mode +
                                                   " " + shell_quote(copy.string()));
            EXPECT_EQ(scanned.status, 4) << scanned.err;
            EXPECT_NE(scanned.err.find("3 files lie partly in areas"), std::string::npos) << scanned.err;
            nlohmann::json document = nlohmann::json::parse(scanned.out);
            std::map<std::string, int> seen;
            for (const nlohmann::json& tree : document["trees"])
                for (const nlohmann::json& node : tree["nodes"]) {
                    const std::string name = node["name"];
                    if (node["dir"] || node["deleted"] || !expected.count(name))
                        continue;
                    ++seen[name];
                    if (expected[name].empty()) {
                        EXPECT_FALSE(node.contains("status")) << node.dump();
                        EXPECT_FALSE(node.contains("unreadable")) << node.dump();
                    } else {
                        EXPECT_EQ(node.value("status", ""), "partial") << node.dump();
                        EXPECT_EQ(node.value("unreadable", nlohmann::json()), expected[name]) << name;
                    }
                }
            for (const auto& [name, ranges] : expected) EXPECT_GE(seen[name], 1) << name;
        }

        // The listing marks the same files; the recovery reports the same stretches.
        cli_result listed = run_cli(work, "scan --progress none " + shell_quote(copy.string()));
        EXPECT_EQ(listed.status, 4) << listed.err;
        std::istringstream lines(listed.out);
        std::map<std::string, bool> marked;
        for (std::string line; std::getline(lines, line);)
            for (const auto& [name, ranges] : expected)
                if (line.find(" " + name) != std::string::npos)
                    marked[name] = line.find("[partial: ") != std::string::npos;
        for (const auto& [name, ranges] : expected) EXPECT_EQ(marked[name], !ranges.empty()) << name;

        vt::fs::path out = work / ("out-" + std::to_string(l.start_sector));
        cli_result recovered = run_cli(work, "recover --progress none --to " + shell_quote(out.string()) +
                                                 " " + shell_quote(copy.string()));
        EXPECT_EQ(recovered.status, 4) << recovered.err;
        vt::fs::path root;
        for (const auto& entry : vt::fs::directory_iterator(out)) root = entry.path();
        std::ifstream text(root / "report.json");
        ASSERT_TRUE(text);
        nlohmann::json report = nlohmann::json::parse(text);
        for (const nlohmann::json& record : report["files"]) {
            std::string name = vt::fs::path(record["filename"].get<std::string>()).filename().string();
            if (!expected.count(name))
                continue;
            EXPECT_EQ(record["status"], expected[name].empty() ? "ok" : "partial") << name;
            EXPECT_EQ(record.value("unreadable", nlohmann::json::array()), expected[name]) << name;
        }
    }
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
