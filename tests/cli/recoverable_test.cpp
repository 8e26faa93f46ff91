// Deleted FAT files judged by the allocation state of their clusters, on a FAT16 volume
// written by mtools (which gives each new file the first free clusters): a file whose
// clusters went to a new file is overwritten; one written around a live file's cluster and
// then deleted comes back whole by stepping over the clusters in use (uncertain); a plain
// contiguous one is likely. The Sleuth Kit's icat -r reads the fragmented one the same way.

#include <gtest/gtest.h>

#include <regex>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "cli_test_support.h"
#include "fixtures/fat_fixtures.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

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
            judged[node["path"].get<std::string>().substr(0, node["path"].get<std::string>().rfind('/'))] =
                node.value("recoverable", "");
    EXPECT_EQ(judged, (std::map<std::string, std::string>{{"/FAT16/A", "overwritten"},
                                                           {"/FAT16/B", "uncertain"},
                                                           {"/FAT16/C", "likely"}}));
    for (const nlohmann::json& node : document["trees"][0]["nodes"])
        if (!node["deleted"].get<bool>())
            EXPECT_FALSE(node.contains("recoverable")) << node.dump();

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
        reported[record["filename"].get<std::string>()] = record.value("recoverable", "");
    EXPECT_EQ(reported["/FAT16/B/#rag.jpg"], "uncertain") << report.dump(1);
}
