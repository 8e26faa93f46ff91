// Deleted FAT files judged by the allocation state of their clusters, on a FAT16 volume
// written by mtools (which gives each new file the first free clusters): a file whose
// clusters went to a new file is overwritten; one written around a live file's cluster and
// then deleted comes back whole by stepping over the clusters in use (uncertain); a plain
// contiguous one is likely. The Sleuth Kit's icat -r reads the fragmented one the same way.
// exFAT volumes written through exfat-fuse are judged the same way by their allocation bitmap.

#include <gtest/gtest.h>

#include <regex>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include <csignal>

#include "tests/cli/cli_test_support.h"
#include "tests/fixtures/disk_image_devices.h"
#include "tests/fixtures/fat_fixtures.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {
// A listed path without its volume folder ("/LABEL/A/x" -> "A/x").
std::string below_volume(const std::string& path) {
    size_t at = path.find('/', 1);
    return at == std::string::npos ? path : path.substr(at + 1);
}
}  // namespace

TEST(CliRecoverable, DeletedFatFilesAreMarkedAndComeBackByTheSkipRule) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    VT_REQUIRE_TOOL("icat");
    vt::scratch_dir work("cli-recoverable");
    vt::fs::path image = work / "card.img";
    vt::fat_image_options options;
    options.fat_bits = 16;
    options.size_kib = 16 * 1024;
    options.sectors_per_cluster = 4;  // 2 KiB clusters
    vt::command_result made = vt::make_fat_image(image, options);
    ASSERT_EQ(made.status, 0) << made.output;
    std::mt19937 random(11);
    std::map<std::string, std::vector<uint8_t>> put;
    auto write = [&](const std::string& name, size_t size) {
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        vt::write_file(work / name, bytes.data(), bytes.size());
        put[name] = bytes;
    };
    write("old.jpg", 4000);
    write("new.txt", 4000);
    write("plain.jpg", 6000);
    write("hole.bin", 2000);
    write("live.bin", 2000);
    write("frag.jpg", 7000);
    auto mt = [&](const std::string& tool, const std::string& args) {
        vt::command_result r = vt::mtools(tool, image, args);
        ASSERT_EQ(r.status, 0) << tool << " " << args << ": " << r.output;
    };
    auto copy = [&](const std::string& name, const std::string& to) {
        mt("mcopy", shell_quote((work / name).string()) + " ::" + to);
    };
    mt("mmd", "::/A ::/B ::/C");
    copy("old.jpg", "/A/old.jpg");
    mt("mdel", "::/A/old.jpg");
    copy("new.txt", "/new.txt");  // takes old.jpg's clusters
    copy("plain.jpg", "/C/plain.jpg");
    copy("hole.bin", "/B/hole.bin");
    copy("live.bin", "/live.bin");
    mt("mdel", "::/B/hole.bin");
    copy("frag.jpg", "/B/frag.jpg");  // hole.bin's cluster, then past live.bin's
    mt("mdel", "::/B/frag.jpg");
    mt("mdel", "::/C/plain.jpg");

    cli_result scan = run_cli(work, "scan --progress none --json - " + shell_quote(image.string()));
    ASSERT_EQ(scan.status, 0) << scan.err;
    nlohmann::json document = nlohmann::json::parse(scan.out);
    std::map<std::string, std::string> judged;  // folder -> mark of its deleted file
    for (const nlohmann::json& node : document["trees"][0]["nodes"])
        if (node["deleted"].get<bool>() && !node["dir"].get<bool>())
            judged[below_volume(node["path"].get<std::string>())] = node.value("recoverable", "");
    EXPECT_EQ(judged, (std::map<std::string, std::string>{{"A/#ld.jpg", "overwritten"},
                                                           {"B/#rag.jpg", "uncertain"},
                                                           {"C/#lain.jpg", "likely"}}));
    for (const nlohmann::json& node : document["trees"][0]["nodes"]) {
        if (!node["deleted"].get<bool>()) {
            EXPECT_FALSE(node.contains("recoverable")) << node.dump();
        }
    }

    cli_result listing = run_cli(work, "scan --progress none " + shell_quote(image.string()));
    // Size column, date column, then the name and its mark.
    EXPECT_TRUE(std::regex_search(
        listing.out, std::regex(" 4\\.00 KB  [-0-9: ]{16}  +#ld\\.jpg  \\[deleted, overwritten\\]\n")))
        << listing.out;
    EXPECT_TRUE(std::regex_search(
        listing.out, std::regex(" 7\\.00 KB  [-0-9: ]{16}  +#rag\\.jpg  \\[deleted\\]\n")))
        << listing.out;

    vt::fs::path out = work / "out";
    cli_result recovered = run_cli(work, "recover --deleted-only --progress none --to " +
                                             shell_quote(out.string()) + " " +
                                             shell_quote(image.string()));
    ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    vt::fs::path volume = out / "recovered_fat_data_01" / "FAT16";
    EXPECT_TRUE(vt::read_file(volume / "B" / "#rag.jpg") == put["frag.jpg"]);
    EXPECT_TRUE(vt::read_file(volume / "C" / "#lain.jpg") == put["plain.jpg"]);
    // The overwritten one reads the new file's bytes, as its mark says.
    EXPECT_TRUE(vt::read_file(volume / "A" / "#ld.jpg") == put["new.txt"]);

    // The Sleuth Kit's recovery mode reads the fragmented file the same way.
    vt::command_result fls = vt::run("fls -r " + shell_quote(image.string()));
    size_t at = fls.output.find("rag.jpg");
    ASSERT_NE(at, std::string::npos) << fls.output;
    size_t star = fls.output.rfind("* ", at);
    std::string inode = fls.output.substr(star + 2, fls.output.find(':', star) - star - 2);
    vt::fs::path tsk = work / "tsk.jpg";
    VT_RUN_OK("icat -r " + shell_quote(image.string()) + " " + inode + " > " +
              shell_quote(tsk.string()));
    EXPECT_TRUE(vt::read_file(tsk) == put["frag.jpg"]);

    std::ifstream text(out / "recovered_fat_data_01" / "report.json");
    nlohmann::json report = nlohmann::json::parse(text);
    std::map<std::string, std::string> reported;
    for (const nlohmann::json& record : report["files"])
        reported[below_volume(record["filename"].get<std::string>())] =
            record.value("recoverable", "");
    EXPECT_EQ(reported["B/#rag.jpg"], "uncertain") << report.dump(1);
}

namespace {

// exfat-fuse serving a loop device, unmounted (and its daemon waited for) when the object
// ends.
class exfat_fuse_mount {
public:
    exfat_fuse_mount(const std::string& device, const vt::fs::path& dir) : dir_(dir) {
        vt::fs::create_directories(dir);
        vt::command_result started =
            vt::run("mount.exfat-fuse -d " + shell_quote(device) + " " + shell_quote(dir.string()) +
                    " >/dev/null 2>&1 & echo $!");
        pid_ = std::atoi(started.output.c_str());
        for (int i = 0; i < 100 && !mounted_; ++i) {
            mounted_ = vt::run("mountpoint -q " + shell_quote(dir.string())).status == 0;
            if (!mounted_)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~exfat_fuse_mount() { unmount(); }
    bool mounted() const { return mounted_; }
    void unmount() {
        if (mounted_)
            vt::run("umount " + shell_quote(dir_.string()));
        mounted_ = false;
        for (int i = 0; pid_ > 0 && i < 200 && ::kill(pid_, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pid_ = 0;
    }

private:
    vt::fs::path dir_;
    int pid_ = 0;
    bool mounted_ = false;
};

}  // namespace

// Deleted exFAT files judged by the allocation bitmap, on a volume written through
// exfat-fuse: one whose clusters went to a new file is overwritten, a plain one is likely,
// and one written around a live file's cluster comes back whole.
TEST(CliRecoverable, DeletedExfatFilesAreJudgedByTheBitmap) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "mountpoint", "losetup"})
        VT_REQUIRE_TOOL(tool);
    vt::scratch_dir work("cli-recoverable-exfat");
    vt::fs::path image = work / "card.img";
    VT_RUN_OK("truncate -s 16M " + shell_quote(image.string()));
    std::mt19937 random(12);
    std::map<std::string, std::string> put;
    {
        vt::loop_device loop(image, 512);
        ASSERT_FALSE(loop.path().empty()) << loop.error();
        VT_RUN_OK("mkfs.exfat -c 4K " + loop.path());
        exfat_fuse_mount mount(loop.path(), work / "mnt");
        ASSERT_TRUE(mount.mounted()) << "exfat-fuse did not mount";
        vt::fs::path m = work / "mnt";
        auto write = [&](const std::string& path, size_t size) {
            std::string bytes(size, '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            std::ofstream(m / path, std::ios::binary).write(bytes.data(), bytes.size());
            put[path] = bytes;
        };
        for (const char* dir : {"A", "B", "C"}) vt::fs::create_directory(m / dir);
        write("A/old.jpg", 9000);
        vt::fs::remove(m / "A/old.jpg");
        write("new.txt", 9000);  // takes old.jpg's clusters
        write("C/plain.jpg", 10000);
        write("B/hole.bin", 3000);
        write("live.bin", 3000);
        vt::fs::remove(m / "B/hole.bin");
        write("B/frag.jpg", 11000);  // hole.bin's cluster, then past live.bin's
        vt::fs::remove(m / "B/frag.jpg");
        vt::fs::remove(m / "C/plain.jpg");
        mount.unmount();
    }

    cli_result scan = run_cli(work, "scan --progress none --json - " + shell_quote(image.string()));
    ASSERT_EQ(scan.status, 0) << scan.err;
    nlohmann::json document = nlohmann::json::parse(scan.out);
    std::map<std::string, std::string> judged;  // name -> mark of a deleted file
    for (const nlohmann::json& node : document["trees"][0]["nodes"]) {
        if (!node["deleted"].get<bool>() && !node["dir"].get<bool>())
            EXPECT_FALSE(node.contains("recoverable")) << node.dump();
        else if (!node["dir"].get<bool>())
            judged[below_volume(node["path"].get<std::string>())] = node.value("recoverable", "");
    }
    EXPECT_EQ(judged, (std::map<std::string, std::string>{
                          {"A/old.jpg", "overwritten"},
                          {"B/frag.jpg", "uncertain"},
                          {"C/plain.jpg", "likely"}}));

    cli_result listing = run_cli(work, "scan --progress none " + shell_quote(image.string()));
    EXPECT_NE(listing.out.find("old.jpg  [deleted, overwritten]"), std::string::npos)
        << listing.out;

    vt::fs::path out = work / "out";
    cli_result recovered = run_cli(work, "recover --deleted-only --progress none --to " +
                                             shell_quote(out.string()) + " " +
                                             shell_quote(image.string()));
    ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    vt::fs::path root;
    for (const auto& entry : vt::fs::directory_iterator(out)) root = entry.path();
    auto text = [](const vt::fs::path& path) {
        std::vector<uint8_t> bytes = vt::read_file(path);
        return std::string(bytes.begin(), bytes.end());
    };
    vt::fs::path volume;  // the run's one volume folder
    for (const auto& entry : vt::fs::directory_iterator(root))
        if (entry.is_directory()) volume = entry.path();
    EXPECT_EQ(text(volume / "C" / "plain.jpg"), put["C/plain.jpg"]);
    EXPECT_EQ(text(volume / "B" / "frag.jpg"), put["B/frag.jpg"]);
    EXPECT_EQ(text(volume / "A" / "old.jpg"), put["new.txt"]);
    std::ifstream report_file(root / "report.json");
    nlohmann::json report = nlohmann::json::parse(report_file);
    std::map<std::string, std::string> reported;
    for (const nlohmann::json& record : report["files"])
        reported[below_volume(record["filename"].get<std::string>())] =
            record.value("recoverable", "");
    EXPECT_EQ(reported["B/frag.jpg"], "uncertain") << report.dump(1);
}
