// vorlune-cli over sources that cannot be read in full: a FAT16 volume made by mkfs.fat and
// mtools, served through the failing-file FUSE program with unreadable sectors, read as a
// file and through a read-only loop device.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

#include "tests/cli/cli_test_support.h"
#include "tests/fixtures/failing_image.h"
#include "tests/fixtures/fat_fixtures.h"
#include "tests/fixtures/udif_writer.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

constexpr long long mib = 1 << 20;

// A 48 MiB FAT16 volume: /DATA/big.bin (10 MiB), /DATA/small.txt, /keep.txt.
class DamagedSource : public ::testing::Test {
protected:
    vt::scratch_dir work{"cli-damaged"};
    vt::fs::path image = work / "vol.img";
    std::vector<uint8_t> big = vt::random_bytes(10 * mib, 7);
    long long big_offset = -1;  // where big.bin's bytes lie in the image

    void SetUp() override {
        VT_REQUIRE_TOOL("mkfs.fat");
        VT_REQUIRE_TOOL("mcopy");
        VT_REQUIRE_TOOL("fusermount3");
        vt::fat_image_options options;
        options.fat_bits = 16;
        options.size_kib = 48 * 1024;
        options.label = "DAMAGED";
        const std::string small = "a small file\n";
        const std::vector<uint8_t> small_bytes(small.begin(), small.end());
        vt::command_result made = vt::make_fat_volume(
            image, options,
            {{"/DATA/big.bin", big}, {"/DATA/small.txt", small_bytes}, {"/keep.txt", small_bytes}});
        ASSERT_EQ(made.status, 0) << made.output;
        big_offset = vt::offset_of_bytes(image, big);
        ASSERT_GE(big_offset, 0);
    }

    // Where the volume's structures lie, from its boot sector (Microsoft's FAT
    // specification: reserved sectors, then the FATs, then the FAT16 root folder, then
    // cluster 2, here the first cluster of /DATA).
    long long fat_start() const { return le16(14); }
    long long root_start() const { return fat_start() + boot()[16] * le16(22); }
    long long data_start() const { return root_start() + le16(17) * 32 / 512; }
    std::vector<uint8_t> boot() const {
        std::vector<uint8_t> bytes = vt::read_file(image);
        bytes.resize(512);
        return bytes;
    }
    long long le16(size_t at) const {
        std::vector<uint8_t> b = boot();
        return b[at] | (b[at + 1] << 8);
    }

    static nlohmann::json report_of(const vt::fs::path& out) {
        std::ifstream text(out / "recovered_fat_data_01" / "report.json");
        if (!text)
            return nullptr;
        return nlohmann::json::parse(text);
    }
    // Scans source served with one unreadable sector: status 4, one error at that sector,
    // and exactly the files kept listed.
    void expect_one_bad_sector_costs_only(const vt::fs::path& source, long long bad,
                                          const std::set<std::string>& kept) {
        vt::failing_plan plan;
        plan.failing = {{bad * 512, 512}};
        vt::failing_image fuse(source, work.path(), plan);
        ASSERT_EQ(fuse.error(), "");
        cli_result result =
            run_cli(work, "scan --progress none --json - " + shell_quote(fuse.path().string()));
        EXPECT_EQ(result.status, 4) << result.err;
        nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << result.out;
        ASSERT_EQ(document["errors"].size(), 1u) << document["errors"].dump();
        EXPECT_EQ(document["errors"][0]["sector"], bad);
        std::set<std::string> listed;
        for (const nlohmann::json& tree : document["trees"])
            for (const nlohmann::json& node : tree["nodes"])
                if (!node["dir"].get<bool>())
                    listed.insert(node["name"].get<std::string>());
        EXPECT_EQ(listed, kept);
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

// A deep scan of a damaged device read with O_DIRECT (a read-only loop device over the
// served image), its blocks read two at a time: bad sectors in blocks 1 and 2 (one for each
// reader) are reported as the one-thread loop and a single reader report them: the same
// document byte for byte, status 4, and the device's error from the first bad sector.
TEST_F(DamagedSource, DeepScanOfADamagedDeviceReportsTheSameWithEveryBlockLoop) {
    const long long bad[] = {(big_offset + 5 * mib) / 512 + 3, (big_offset + 9 * mib) / 512 + 5};
    vt::failing_plan plan;
    for (long long sector : bad) plan.failing.push_back({sector * 512, 512});
    vt::failing_image served(image, work.path(), plan);
    ASSERT_EQ(served.error(), "");
    const std::string loop = served.attach_loop();
    ASSERT_NE(loop, "") << served.error();
    struct loop_kind {
        const char* name;
        const char* threads;  // VORLUNE_SCAN_THREADS, null for unset
        const char* readers;  // VORLUNE_SCAN_READERS, null for unset
    };
    const loop_kind kinds[] = {
        {"one thread", "1", nullptr}, {"workers, two readers", nullptr, nullptr},
        {"workers, one reader", nullptr, "1"}};
    std::string documents[3];
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(kinds[k].name);
        auto set = [](const char* name, const char* value) {
            value ? setenv(name, value, 1) : unsetenv(name);
        };
        set("VORLUNE_SCAN_THREADS", kinds[k].threads);
        set("VORLUNE_SCAN_READERS", kinds[k].readers);
        cli_result result = run_cli(work, "scan --deep --progress none --json - " + shell_quote(loop));
        unsetenv("VORLUNE_SCAN_THREADS");
        unsetenv("VORLUNE_SCAN_READERS");
        EXPECT_EQ(result.status, 4) << result.err;
        documents[k] = result.out;
        nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << result.out;
        // One error for the device (its failures are summed): from the 4 KiB page of the
        // first bad sector, holding at least that page and the second one.
        ASSERT_EQ(document["errors"].size(), 1u) << document["errors"].dump();
        EXPECT_EQ(document["errors"][0]["sector"], bad[0] & ~7ll);
        EXPECT_GE(document["errors"][0]["sectors"].get<long long>(), 16);
    }
    EXPECT_EQ(documents[1], documents[0]);
    EXPECT_EQ(documents[2], documents[0]);
}

// Damaged sources, scanned: one line on standard error per volume that could not be read
// in full, the JSON's errors (volume, sector, offset, message), and status 2 when nothing
// could be read, 4 when a part could not.
TEST_F(DamagedSource, ScansOfDamagedSourcesSayWhatCouldNotBeRead) {
    enum source_kind { served, cut, dmg };
    struct damage {
        const char* what;
        source_kind kind;
        long long sector;  // the bad sector, the cut, or the damaged DMG run's first sector
        int status;
        const char* message;             // in the stderr line and the JSON error
        std::vector<std::string> listed;  // files the listing still holds
    };
    const long long fat = fat_start(), root = root_start(), data = data_start();
    const std::vector<damage> cases = {
        {"a bad sector inside the FAT", served, fat, 4, "read error",
         {"big.bin", "small.txt", "keep.txt"}},
        {"a bad sector inside a folder", served, data, 4, "read error", {"keep.txt"}},
        {"a bad sector inside the root folder", served, root, 2, "read error", {}},
        {"a bad sector inside a file", served, data + 8 + 4000, 0, nullptr,
         {"big.bin", "small.txt", "keep.txt"}},
        {"an image cut in the middle of a file", cut, data + 8 + 4000, 4,
         "the source ends at sector", {"big.bin"}},
        {"an image cut before its root folder", cut, root, 2, "the source ends at sector", {}},
        {"an image cut after its boot sector", cut, 1, 2, "the source ends at sector", {}},
        {"a DMG with one chunk's bytes corrupted", dmg, data, 4, "", {"keep.txt"}},
        {"a DMG with an unknown chunk type", dmg, root, 2, "unsupported chunk type", {}},
    };
    // The DMG's runs are 4 sectors long, zlib-compressed; the damaged one starts at sector.
    auto make_dmg = [&](long long damaged, bool unknown_type) {
        std::vector<uint8_t> content = vt::read_file(image);
        vt::udif_partition partition{"disk image (DOS_FAT_16 : 0)", 0, content, {}};
        long long sectors = static_cast<long long>(content.size() / 512);
        for (long long at = 0; at < sectors; at += 4) {
            vt::udif_run run{0x80000005u, 4};
            if (at == damaged && unknown_type)
                run = {0x80000042u, 4, std::vector<uint8_t>(64, 0x42)};
            else if (at == damaged)
                run = {0x80000005u, 4, {0x78, 0x9c, 0xff, 0xff, 0x00, 0x13, 0x37, 0x42}};
            partition.runs.push_back(run);
        }
        std::vector<uint8_t> bytes = vt::write_udif({partition});
        vt::fs::path file = work / (unknown_type ? "unknown.dmg" : "corrupt.dmg");
        vt::write_file(file, bytes.data(), bytes.size());
        return file;
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<vt::failing_image> fuse;
        std::string source;
        if (c.kind == served) {
            vt::failing_plan plan;
            plan.failing = {{c.sector * 512, 512}};
            fuse = std::make_unique<vt::failing_image>(image, work.path(), plan);
            ASSERT_EQ(fuse->error(), "");
            source = fuse->path().string();
        } else if (c.kind == cut) {
            vt::fs::copy_file(image, work / "cut.img", vt::fs::copy_options::overwrite_existing);
            vt::fs::resize_file(work / "cut.img", static_cast<uintmax_t>(c.sector) * 512);
            source = (work / "cut.img").string();
        } else {
            source = make_dmg(c.sector & ~3ll, std::string(c.what).find("unknown") !=
                                                   std::string::npos)
                         .string();
        }
        cli_result result =
            run_cli(work, "scan --progress none --json - " + shell_quote(source));
        EXPECT_EQ(result.status, c.status) << result.err;
        nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << result.out;
        ASSERT_TRUE(document["errors"].is_array());
        std::vector<std::string> lines = vt_cli::lines_of(result.err);
        if (!c.message) {
            EXPECT_TRUE(document["errors"].empty()) << document["errors"].dump();
            EXPECT_EQ(result.err, "");
        } else {
            ASSERT_EQ(document["errors"].size(), 1u) << document["errors"].dump();
            const nlohmann::json& error = document["errors"][0];
            const std::string volume = c.kind == dmg ? "disk image" : "RAW Partition";
            EXPECT_EQ(error["volume"], volume);
            EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos)
                << error.dump();
            if (c.kind != dmg) {
                EXPECT_EQ(error["sector"], c.sector);
                EXPECT_EQ(error["offset"], c.sector * 512);
            } else {
                // The first failed read starts in the damaged run's stretch or before it
                // (a read that takes in several runs).
                EXPECT_LE(error["sector"].get<long long>(), c.sector);
                EXPECT_GT(error["sector"].get<long long>() + error["sectors"].get<long long>(),
                          c.sector & ~3ll);
            }
            ASSERT_EQ(lines.size(), 1u) << result.err;
            EXPECT_EQ(lines[0].rfind("vorlune-cli: " + volume + " could not be read in full: ", 0),
                      0u)
                << lines[0];
            EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        }
        std::set<std::string> names;
        for (const nlohmann::json& tree : document["trees"])
            for (const nlohmann::json& node : tree["nodes"])
                if (!node["dir"].get<bool>())
                    names.insert(node["name"].get<std::string>());
        for (const std::string& name : c.listed) EXPECT_EQ(names.count(name), 1u) << name;
        EXPECT_EQ(document["files"], c.listed.size());
    }
}

// One bad sector inside a folder costs only the entries it holds: the folder's other
// sectors are read one by one, their files listed, and the scan says the volume was not
// read in full (status 4). Which file's entry lies in which sector comes from the image.
TEST_F(DamagedSource, ABadSectorInAFolderCostsOnlyTheEntriesItHolds) {
    for (const char* folder : {"::/MANY", "::/"}) {
        SCOPED_TRACE(folder);
        vt::fs::path small = work / "many.img";
        vt::fat_image_options options;
        options.fat_bits = 16;
        options.size_kib = 16 * 1024;
        options.sectors_per_cluster = 8;
        ASSERT_EQ(vt::make_fat_image(small, options).status, 0);
        std::string names;
        std::map<std::string, std::string> entries;  // file name → its 8.3 entry name
        for (int i = 0; i < 60; ++i) {
            char name[16], entry[16];
            std::snprintf(name, sizeof name, "F%02d.TXT", i);
            std::snprintf(entry, sizeof entry, "F%02d     TXT", i);
            entries[name] = entry;
            std::string text = std::string("file ") + name + "\n";
            vt::write_file(work / name, text.data(), text.size());
            names += " " + shell_quote((work / name).string());
        }
        if (std::string(folder) != "::/") {
            ASSERT_EQ(vt::mtools("mmd", small, folder).status, 0);
        }
        ASSERT_EQ(vt::mtools("mcopy", small, names.substr(1) + " " + folder).status, 0);
        std::vector<uint8_t> bytes = vt::read_file(small);
        std::map<std::string, long long> sector_of;
        for (auto& [name, entry] : entries) {
            auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
            ASSERT_NE(at, bytes.end()) << entry;
            sector_of[name] = (at - bytes.begin()) / 512;
        }
        const long long bad = sector_of["F20.TXT"];
        std::set<std::string> kept;
        for (auto& [name, sector] : sector_of)
            if (sector != bad)
                kept.insert(name);
        ASSERT_GT(kept.size(), 40u);
        ASSERT_LT(kept.size(), 60u);

        expect_one_bad_sector_costs_only(small, bad, kept);
    }
}

// The same on exFAT (written through exfat-fuse): the entry sets that touch the bad sector
// are lost, the others are listed. A set is a file, a stream and a name entry (32 bytes
// each, exFAT specification 6.2-7.7), found here by its UTF-16 name; 8 KiB clusters keep
// the folder's 180 entries in one cluster, so every set lies in one piece.
TEST_F(DamagedSource, ABadSectorInAnExfatFolderCostsOnlyTheEntrySetsItHolds) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "mountpoint"})
        VT_REQUIRE_TOOL(tool);
    vt::fs::path card = work / "card.img";
    // exfat-fuse runs in the foreground (-d) so that its end, after the last write, can be
    // waited for before the image is read.
    const std::string make =
        "set -e; cd " + shell_quote(work.path().string()) +
        "; truncate -s 16M card.img; mkfs.exfat -c 8K card.img >/dev/null; mkdir -p mnt;"
        " loop=$(losetup -f --show card.img);"
        " trap 'umount mnt 2>/dev/null || true; losetup -d $loop' EXIT;"
        " mount.exfat-fuse -d $loop mnt >/dev/null 2>&1 & pid=$!;"
        " for i in $(seq 100); do mountpoint -q mnt && break; sleep 0.05; done; mkdir mnt/MANY;"
        " for i in $(seq -w 0 59); do echo \"file F$i\" > mnt/MANY/F$i.TXT; done;"
        " umount mnt; wait $pid";
    vt::command_result made = vt::run("bash -c " + shell_quote(make));
    ASSERT_EQ(made.status, 0) << made.output;
    std::vector<uint8_t> bytes = vt::read_file(card);
    std::map<std::string, long long> set_start;  // file name → byte offset of its file entry
    for (int i = 0; i < 60; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%02d.TXT", i);
        std::vector<uint8_t> utf16;
        for (const char* c = name; *c; ++c) utf16.insert(utf16.end(), {uint8_t(*c), 0});
        auto at = std::search(bytes.begin(), bytes.end(), utf16.begin(), utf16.end());
        ASSERT_NE(at, bytes.end()) << name;
        // The name entry: type 0xC1, flags, then the name from byte 2.
        const long long name_entry = (at - bytes.begin()) - 2;
        ASSERT_EQ(bytes[name_entry], 0xC1) << name;
        ASSERT_EQ(bytes[name_entry - 64], 0x85) << name;
        set_start[name] = name_entry - 64;
    }
    const long long bad = (set_start["F20.TXT"] + 64) / 512;
    std::set<std::string> kept;
    for (auto& [name, start] : set_start)
        if (start / 512 != bad && (start + 95) / 512 != bad)
            kept.insert(name);
    ASSERT_GT(kept.size(), 40u);
    ASSERT_LT(kept.size(), 60u);

    expect_one_bad_sector_costs_only(card, bad, kept);
}

// A size field that cannot be true for the volume (0xFFFFFFFF on this 48 MiB FAT16): the
// file is listed with it and recovered as failed, not as an empty success.
TEST_F(DamagedSource, AnImpossibleSizeIsListedAndFails) {
    std::vector<uint8_t> bytes = vt::read_file(image);
    const std::string entry = "KEEP    TXT";
    auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
    ASSERT_NE(at, bytes.end());
    std::fill(at + 28, at + 32, 0xFF);
    vt::fs::path patched = work / "huge.img";
    vt::write_file(patched, bytes.data(), bytes.size());
    cli_result scan = run_cli(work, "scan --progress none " + shell_quote(patched.string()));
    EXPECT_EQ(scan.status, 0) << scan.err;
    // The size column, then the date, then the name.
    EXPECT_TRUE(std::regex_search(scan.out, std::regex(" 4\\.29 GB  [-0-9: ]{16}  keep\\.txt\n")))
        << scan.out;
    vt::fs::path out = work / "out";
    cli_result recovered = run_cli(work, "recover --progress none --to " +
                                             shell_quote(out.string()) + " " +
                                             shell_quote(patched.string()));
    EXPECT_EQ(recovered.status, 4) << recovered.out;
    EXPECT_NE(recovered.out.find("failed: /DAMAGED/keep.txt: the size field (4294967295 "
                                 "bytes) is larger than the volume"),
              std::string::npos)
        << recovered.out;
    nlohmann::json record = record_of(report_of(out), "/keep.txt");
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["filesize"], 4294967295ll);
    EXPECT_EQ(record["bytes_written"], 0);
    EXPECT_FALSE(vt::fs::exists(out / "recovered_fat_data_01" / "DAMAGED" / "keep.txt"));
}

// Encrypted disk images (version 2 begins with "encrcdsa", version 1 ends with
// "cdsaencr") cannot be read without their key, and say so.
TEST_F(DamagedSource, EncryptedDiskImagesSaySo) {
    std::vector<uint8_t> body(64 * 1024, 0x5A);
    for (bool at_end : {false, true}) {
        std::vector<uint8_t> bytes = body;
        const char* magic = at_end ? "cdsaencr" : "encrcdsa";
        bytes.insert(at_end ? bytes.end() : bytes.begin(), magic, magic + 8);
        vt::fs::path file = work / (at_end ? "v1.dmg" : "v2.dmg");
        vt::write_file(file, bytes.data(), bytes.size());
        cli_result result = run_cli(work, "scan --progress none " + shell_quote(file.string()));
        EXPECT_EQ(result.status, 2) << magic;
        EXPECT_EQ(result.err, "vorlune-cli: cannot read " + file.string() +
                                  ": encrypted disk image: not supported\n");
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
    vt::fs::path folder = small / "recovered_fat_data_01" / "DAMAGED" / "DATA";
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

// A volume whose structures a quick scan cannot start from: the CLI names the module and
// the cause where the engine's result code used to be the only trace, and the scan
// finishes with failures (status 4) rather than as an empty success. Volumes by mkfs.fat
// and mkfs.exfat, then one field or entry overwritten (offsets from Microsoft's FAT and
// exFAT specifications).
TEST(EngineFailureText, NamesTheModuleAndTheCause) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mmd");
    VT_REQUIRE_TOOL("mkfs.exfat");
    vt::scratch_dir work{"cli-failure-text"};
    auto le = [](const std::vector<uint8_t>& b, size_t at, int bytes) {
        uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | b[at + static_cast<size_t>(i)];
        return value;
    };
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint64_t value) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = uint8_t(value >> (8 * i));
    };
    // FAT32, one sector a cluster: the root is cluster 2, /DCIM (made first) cluster 3.
    auto fat32 = [&](const vt::fs::path& image) {
        vt::fat_image_options options;
        options.size_kib = 64 * 1024;
        options.sectors_per_cluster = 1;
        vt::command_result made = vt::make_fat_volume(image, options, {{"/DCIM/a.txt", {'a'}}});
        EXPECT_EQ(made.status, 0) << made.output;
        return vt::read_file(image);
    };
    auto cluster_offset = [&](const std::vector<uint8_t>& b, uint64_t cluster) {
        uint64_t first_data = le(b, 14, 2) + b[16] * le(b, 36, 4);
        return static_cast<size_t>((first_data + cluster - 2) * 512);
    };
    auto exfat = [&](const vt::fs::path& image) {
        vt::command_result made = vt::run("truncate -s 16M " + shell_quote(image.string()) +
                                          " && mkfs.exfat " + shell_quote(image.string()));
        EXPECT_EQ(made.status, 0) << made.output;
        return vt::read_file(image);
    };
    struct failure_case {
        const char* name;
        std::function<std::vector<uint8_t>(const vt::fs::path&)> make;
        std::function<std::string(std::vector<uint8_t>&)> damage;  // returns the cause
    };
    const std::vector<failure_case> cases = {
        {"a FAT32 root that begins like a subfolder", fat32,
         [&](std::vector<uint8_t>& b) {
             const char dot[12] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x10};
             std::copy(dot, dot + 12, b.begin() + static_cast<long>(cluster_offset(b, 2)));
             return std::string("FAT: the root folder at cluster 2 could not be read");
         }},
        {"a FAT32 root cluster field naming a subfolder", fat32,
         [&](std::vector<uint8_t>& b) {
             put32(b, 44, 3);
             return std::string("FAT: the root folder at cluster 3 could not be read");
         }},
        {"an exFAT root cluster outside the heap", exfat,
         [&](std::vector<uint8_t>& b) {
             uint64_t count = le(b, 92, 4);
             put32(b, 96, count + 100);
             return "exFAT: the root folder's first cluster " + std::to_string(count + 100) +
                    " lies outside the cluster heap (clusters 2 to " +
                    std::to_string(count + 1) + ")";
         }},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::fs::path image = work / "damaged.img";
        vt::fs::remove(image);
        std::vector<uint8_t> bytes = c.make(image);
        ASSERT_GT(bytes.size(), 1u << 20);
        std::string cause = c.damage(bytes);
        vt::write_file(image, bytes.data(), bytes.size());
        cli_result result =
            run_cli(work, "scan --progress none --json - " + shell_quote(image.string()));
        EXPECT_EQ(result.status, 4) << result.err;
        EXPECT_EQ(result.err, "vorlune-cli: nothing found in " + image.string() + " (" + cause +
                                  ")\n");
        nlohmann::json listing = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_FALSE(listing.is_discarded()) << result.out;
        EXPECT_EQ(listing["files"], 0);
        EXPECT_TRUE(listing["trees"].empty());
        EXPECT_TRUE(listing["errors"].empty());
    }
}

}  // namespace
