// Names as the user knows them, on images made at test time (mtools, exfat-fuse, sfdisk,
// sgdisk) and from the shared test data: UTF-16 with surrogate pairs, NFC names found by
// any case and normal form, names beginning with a dot, one volume name whatever the
// source; and recover's selections and cat on the sample disk.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/cli/cli_test_support.h"
#include "tests/cli/sample_fixture.h"
#include "tests/fixtures/disk_image_devices.h"

namespace {

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

// Path → node of every tree of a result document.
std::map<std::string, nlohmann::json> nodes_by_path(const nlohmann::json& document) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& tree : document["trees"])
        for (const auto& node : tree["nodes"]) out[node["path"].get<std::string>()] = node;
    return out;
}

std::set<std::string> roots_of(const nlohmann::json& document) {
    std::set<std::string> out;
    for (const auto& tree : document["trees"]) out.insert(tree["root"].get<std::string>());
    return out;
}

// Every regular file below folder (report files aside), by path relative to it.
std::map<std::string, std::string> files_below(const vt::fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!vt::fs::is_directory(folder))
        return out;
    for (const auto& entry : vt::fs::recursive_directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "report.json" && name != "report.csv")
            out[vt::fs::relative(entry.path(), folder).string()] = vt::sha256_file(entry.path());
    }
    return out;
}

class CliNames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = new vt::scratch_dir("cli-names");
        std::string script = std::string(VORLUNE_SOURCE_DIR) + "/tests/cli/make_names_images.sh";
        made_ = vt::run("bash " + shell_quote(script) + " " + shell_quote(work_->path().string()));
    }
    static void TearDownTestSuite() {
        delete work_;
        work_ = nullptr;
    }
    void SetUp() override {
        for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mkfs.exfat", "mount.exfat-fuse",
                                 "losetup", "sfdisk", "sgdisk", "python3"})
            VT_REQUIRE_TOOL(tool);
        ASSERT_EQ(made_.status, 0) << "making the name images failed:\n" << made_.output;
    }
    static std::string image(const char* name) { return (work_->path() / name).string(); }
    static nlohmann::json scan_json(const std::string& args) {
        cli_result result = run_cli(*work_, "scan --progress none --json - " + args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out.empty() ? nlohmann::json() : nlohmann::json::parse(result.out);
    }
    static std::string content(const char* file) {
        std::vector<uint8_t> bytes = vt::read_file(work_->path() / file);
        return std::string(bytes.begin(), bytes.end());
    }

    static inline vt::scratch_dir* work_ = nullptr;
    static inline vt::command_result made_;
};

TEST_F(CliNames, Utf16NamesOfFatAndExfat) {
    struct name_case {
        const char* image;
        const char* path;
        const char* data;  // the file that was copied in
    } cases[] = {
        {"fat.img", "/NAMESVOL/photo 1\U0001F600.txt", "one.txt"},
        {"fat.img", "/NAMESVOL/photo 1\U0001F601.txt", "two.txt"},
        {"fat.img", "/NAMESVOL/lone \uFFFD.txt", "lone.txt"},
        {"fat.img", "/NAMESVOL/\u65E5\u672C\u8A9E.txt", "cjk.txt"},
        {"exfat.img", "/NAMESXF/photo 1\U0001F600.txt", "one.txt"},
        {"exfat.img", "/NAMESXF/photo 1\U0001F601.txt", "two.txt"},
        {"exfat.img", "/NAMESXF/\u65E5\u672C\u8A9E.txt", "cjk.txt"},
    };
    std::map<std::string, std::map<std::string, nlohmann::json>> scanned;
    for (const char* name : {"fat.img", "exfat.img"})
        scanned[name] = nodes_by_path(scan_json(shell_quote(image(name))));
    for (const name_case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + c.path);
        auto found = scanned[c.image].find(c.path);
        ASSERT_NE(found, scanned[c.image].end());
        // The file behind the name is the one copied in: cat gives its bytes.
        cli_result cat = run_cli(*work_, "cat " + shell_quote(image(c.image)) + " " +
                                             std::to_string(found->second["id"].get<long long>()));
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(cat.out, content(c.data));
    }
}

TEST_F(CliNames, VolumeNamesFollowTheVolumeNotTheSource) {
    // A GPT partition named with accents, its volume without a label.
    EXPECT_EQ(roots_of(scan_json(shell_quote(image("gpt.img")))),
              std::set<std::string>{"Donn\u00E9es (FAT/FAT32)"});
    EXPECT_TRUE(nodes_by_path(scan_json(shell_quote(image("gpt.img"))))
                    .count("/Donn\u00E9es/beach.txt"));

    // The same FAT32 volume as a volume image, as a partition of a disk image and as a
    // block device.
    const std::set<std::string> want{"NAMESVOL (FAT/FAT32)"};
    EXPECT_EQ(roots_of(scan_json(shell_quote(image("fat.img")))), want);
    EXPECT_EQ(roots_of(scan_json(shell_quote(image("disk.img")))), want);
    vt::loop_device loop(image("fat.img"), 512);
    ASSERT_FALSE(loop.path().empty()) << loop.error();
    EXPECT_EQ(roots_of(scan_json(loop.path())), want);
}

TEST_F(CliNames, MatchTakesFoldersAndAnyCase) {
    struct match_case {
        const char* image;
        const char* key;
        std::set<std::string> files;
    } cases[] = {
        {"fat.img", "holiday", {"/NAMESVOL/Holiday 2023/beach.txt"}},
        {"fat.img", "\U0001F601", {"/NAMESVOL/photo 1\U0001F601.txt"}},
        {"exfat.img", "HOLIDAY 2023", {"/NAMESXF/Holiday 2023/beach.txt"}},
        {"fat.img", "DOTDIR", {"/NAMESVOL/.dotdir/inside.txt"}},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " --match " + c.key);
        std::set<std::string> files;
        for (auto& [path, node] :
             nodes_by_path(scan_json("--match " + shell_quote(c.key) + " " + shell_quote(image(c.image)))))
            if (!node["dir"].get<bool>())
                files.insert(path);
        EXPECT_EQ(files, c.files);
    }
}

// Names beginning with a dot: in the JSON (hidden: true), left out of the text listing
// unless --all, recovered.
TEST_F(CliNames, DotFilesAndFoldersOfFatAndExfat) {
    for (const char* name : {"fat.img", "exfat.img"}) {
        SCOPED_TRACE(name);
        const std::string volume = std::string(name) == "fat.img" ? "NAMESVOL" : "NAMESXF";
        std::map<std::string, nlohmann::json> nodes = nodes_by_path(scan_json(shell_quote(image(name))));
        ASSERT_TRUE(nodes.count("/" + volume + "/.hidden.txt"));
        EXPECT_TRUE(nodes["/" + volume + "/.hidden.txt"]["hidden"].get<bool>());
        ASSERT_TRUE(nodes.count("/" + volume + "/.dotdir"));
        EXPECT_TRUE(nodes["/" + volume + "/.dotdir"]["hidden"].get<bool>());
        EXPECT_FALSE(nodes["/" + volume + "/.dotdir/inside.txt"]["hidden"].get<bool>());

        cli_result text = run_cli(*work_, "scan --progress none " + shell_quote(image(name)));
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.out.find(".hidden.txt"), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("inside.txt"), std::string::npos) << text.out;
        cli_result all = run_cli(*work_, "scan --all --progress none " + shell_quote(image(name)));
        EXPECT_NE(all.out.find("  .hidden.txt"), std::string::npos) << all.out;
        // The listing's columns (size, date) stand before the indented names.
        EXPECT_TRUE(std::regex_search(all.out, std::regex("  \\.dotdir/\n[^\n]*    inside\\.txt\n")))
            << all.out;

        vt::fs::path out = work_->path() / ("recovered-dots-" + volume);
        cli_result recovered = run_cli(*work_, "recover --progress none --to " +
                                                   shell_quote(out.string()) + " " +
                                                   shell_quote(image(name)));
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        std::map<std::string, std::string> files;
        for (const auto& entry : vt::fs::directory_iterator(out))
            for (auto& [path, sha] : files_below(entry.path())) files[path] = sha;
        EXPECT_EQ(files[volume + "/.hidden.txt"], vt::sha256_file(work_->path() / "hidden.txt"));
        EXPECT_EQ(files[volume + "/.dotdir/inside.txt"],
                  vt::sha256_file(work_->path() / "inside.txt"));
    }
}

// HFS+ from the shared test data: a name stored decomposed (NFD) is shown composed, keeps
// its stored form as stored_name, and is found by a key typed composed in another case;
// the journal's dot files are listed as hidden and recovered.
TEST_F(CliNames, HfsNamesAndDotFiles) {
    VT_REQUIRE_TOOL("xz");
    vt::fs::path deleted = vt::shared_testdata() / "hfsplus" / "linux-hfsplus-deleted.img.xz";
    vt::fs::path journaled = vt::shared_testdata() / "hfsplus" / "linux-hfsplus-journaled.img.xz";
    ASSERT_TRUE(vt::fs::exists(deleted)) << deleted;
    ASSERT_TRUE(vt::fs::exists(journaled)) << journaled;
    const std::string hfs = image("hfs-deleted.img"), hfsj = image("hfs-journaled.img");
    VT_RUN_OK("xz -dc " + shell_quote(deleted.string()) + " >" + shell_quote(hfs));
    VT_RUN_OK("xz -dc " + shell_quote(journaled.string()) + " >" + shell_quote(hfsj));

    const std::string composed = "Gr\u00FC\u00DFe \u00DCn\u00EFcode.txt";
    const std::string stored = "Gru\u0308\u00DFe U\u0308ni\u0308code.txt";
    for (const char* key : {"gr\u00FC\u00DFe \u00FCn\u00EF", "GR\u00DCSSE", "u\u0308ni\u0308"}) {
        SCOPED_TRACE(key);
        std::vector<nlohmann::json> files;
        for (auto& [path, node] :
             nodes_by_path(scan_json("--match " + shell_quote(key) + " " + shell_quote(hfs))))
            if (!node["dir"].get<bool>())
                files.push_back(node);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0]["name"], composed);
        EXPECT_EQ(files[0]["stored_name"], stored);
    }

    std::map<std::string, nlohmann::json> nodes = nodes_by_path(scan_json(shell_quote(hfsj)));
    std::string journal;
    for (auto& [path, node] : nodes)
        if (node["name"] == ".journal_info_block")
            journal = path;
    ASSERT_FALSE(journal.empty());
    EXPECT_TRUE(nodes[journal]["hidden"].get<bool>());
    EXPECT_FALSE(nodes[journal].contains("stored_name"));
    cli_result text = run_cli(*work_, "scan --progress none " + shell_quote(hfsj));
    EXPECT_EQ(text.out.find(".journal_info_block"), std::string::npos);
    cli_result all = run_cli(*work_, "scan --all --progress none " + shell_quote(hfsj));
    EXPECT_NE(all.out.find(".journal_info_block"), std::string::npos);
    vt::fs::path out = work_->path() / "recovered-hfs-dots";
    cli_result recovered = run_cli(*work_, "recover --progress none --path " +
                                               shell_quote(journal) + " --to " +
                                               shell_quote(out.string()) + " " + shell_quote(hfsj));
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    std::map<std::string, std::string> files = files_below(out / "recovered_hfs_plus_data_01");
    ASSERT_EQ(files.size(), 1u) << recovered.out;
    EXPECT_EQ(vt::fs::path(files.begin()->first).filename(), ".journal_info_block");
}

// An HFS+ volume is named by its root folder's catalog record, whatever the source: raw
// volumes checked against The Sleuth Kit's fsstat, disk images against their manifest.
TEST_F(CliNames, HfsVolumesAreNamedByTheirCatalog) {
    VT_REQUIRE_TOOL("xz");
    VT_REQUIRE_TOOL("fsstat");
    const vt::fs::path hfs = vt::shared_testdata() / "hfsplus";
    struct volume_case {
        vt::fs::path source;
        std::string name;  // empty: ask fsstat
    } cases[] = {
        {hfs / "dfvfs-hfsplus.raw", ""},
        {hfs / "securityronin-hfs_plus_volume.bin", ""},
        {hfs / "linux-hfsplus-deleted.img.xz", ""},
        {hfs / "linux-hfsx-casesensitive.img.xz", ""},
        {vt::shared_testdata() / "dmg" / "node-udif-raw.dmg", "CD DVD"},
        {vt::shared_testdata() / "dmg" / "node-udif-gpt.dmg", "Single Partition"},
        {vt::shared_testdata() / "dmg" / "keramics-hfsplus_zlib.dmg", "hfsplus_test"},
    };
    for (volume_case& c : cases) {
        SCOPED_TRACE(c.source.string());
        ASSERT_TRUE(vt::fs::exists(c.source));
        std::string source = c.source.string();
        if (c.source.extension() == ".xz") {
            source = image("hfs-name.img");
            VT_RUN_OK("xz -dc " + shell_quote(c.source.string()) + " >" + shell_quote(source));
        }
        if (c.name.empty()) {
            vt::command_result stat = vt::run("fsstat " + shell_quote(source));
            ASSERT_EQ(stat.status, 0) << stat.output;
            const std::string field = "Volume Name: ";
            size_t at = stat.output.find(field);
            ASSERT_NE(at, std::string::npos) << stat.output;
            at += field.size();
            c.name = stat.output.substr(at, stat.output.find('\n', at) - at);
        }
        EXPECT_EQ(roots_of(scan_json(shell_quote(source))),
                  std::set<std::string>{c.name + " (HFS+)"});
    }
}

// FAT keeps local times, read in the zone --tz names and written in that zone with its
// offset; exFAT as exfat-fuse writes it keeps UTC offsets, so its times do not move with
// the zone and stay in UTC.
TEST_F(CliNames, TimeZonesMoveFatTimesOnly) {
    auto nodes_of = [](const std::string& args) {
        cli_result result = run_cli(*work_, "scan --progress none --json - " + args);
        EXPECT_EQ(result.status, 0) << result.err;
        return nlohmann::json::parse(result.out.empty() ? "{}" : result.out)["trees"][0]["nodes"];
    };
    auto text_of = [&](const std::string& args, const std::string& name) -> std::string {
        for (const auto& node : nodes_of(args))
            if (node["name"] == name)
                return node["modified"].get<std::string>();
        ADD_FAILURE() << "no " << name << " in " << args;
        return "";
    };
    // The instant an RFC 3339 text names ("Z" or a ±HH:MM offset).
    auto instant = [](const std::string& text) -> long long {
        std::tm fields{};
        std::istringstream in(text.substr(0, 19));
        in >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%S");
        EXPECT_FALSE(in.fail()) << text;
        long long seconds = static_cast<long long>(timegm(&fields));
        const std::string zone = text.size() > 19 ? text.substr(19) : "";
        if (zone == "Z")
            return seconds;
        EXPECT_EQ(zone.size(), 6u) << text;
        if (zone.size() != 6)
            return seconds;
        long long offset = std::stoll(zone.substr(1, 2)) * 3600 + std::stoll(zone.substr(4, 2)) * 60;
        return zone[0] == '-' ? seconds + offset : seconds - offset;
    };
    struct zone_case {
        const char* image;
        const char* zone;
        long long shift;     // seconds earlier than the same scan with --tz UTC
        const char* suffix;  // how the zone is written
    } cases[] = {
        {"fat.img", "Asia/Tokyo", 9 * 3600, "+09:00"},
        {"fat.img", "America/New_York", -5 * 3600, "-05:00"},
        {"fat.img", "UTC", 0, "Z"},
        {"exfat.img", "Asia/Tokyo", 0, "Z"},
        {"exfat.img", "America/New_York", 0, "Z"},
    };
    for (const zone_case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " --tz " + c.zone);
        const std::string source = shell_quote(image(c.image));
        const std::string utc = text_of("--tz UTC " + source, "beach.txt");
        const std::string zoned = text_of(std::string("--tz ") + c.zone + " " + source, "beach.txt");
        ASSERT_GE(zoned.size(), 19u);
        EXPECT_EQ(zoned.substr(19), c.suffix);
        EXPECT_EQ(instant(utc) - instant(zoned), c.shift);
        // FAT's stored wall clock is what every zone shows.
        if (std::string(c.image) == "fat.img") {
            EXPECT_EQ(zoned.substr(0, 19), utc.substr(0, 19));
        }
    }
    cli_result unknown = run_cli(*work_, "scan --tz Nowhere/Land " + shell_quote(image("fat.img")));
    EXPECT_EQ(unknown.status, 1);
    cli_result page = run_cli(*work_, "scan --codepage CP99999 " + shell_quote(image("fat.img")));
    EXPECT_EQ(page.status, 1);
}

}  // namespace
