// vorlune-cli scan --deep / recover --deep on FAT volumes lost in the common ways: images
// made at test time by mkfs.fat, mtools, sfdisk and dd (tests/fixtures/make_lost_fat_images.sh),
// each with the files put in and where the found volume must start.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "tests/cli/cli_test_support.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

// Runs the command-line deep scan and deep recovery on FAT images that shell scripts build at test
// time, and checks the results against lists the scripts leave beside the images. The first test
// reads a tab-separated list into rows of wanted volumes and files, scans, recovers into an output
// folder and then looks for each row among the results. The second test goes straight to recovery
// and compares content hashes alone, since the names are gone. Wanted entries must turn up, while
// additional volumes or files are tolerated.
struct expected_tree {
    std::string start;  // "-": anywhere
    // Compared for equality, so a change in how the scan scores a volume shows up here even when
    // the volume is still found.
    long long score = 0;
};
// The start is compared as text with the one reported for a recovered file, "-" again accepting
// any. The pattern has to match the whole relative path, not just a part of it.
struct expected_file {
    std::string start;
    std::string path_regex;
    std::string sha256;
};

}  // namespace

TEST(CliDeepScan, LostFatVolumesAreFoundAndTheirFilesRecoverByteIdentical) {
    for (const char* tool : {"mkfs.fat", "mcopy", "sfdisk", "python3"})
        ASSERT_TRUE(vt::have_tool(tool)) << "missing tool " << tool << " (see .ci/packages)";
    const std::string script =
        std::string(VORLUNE_SOURCE_DIR) + "/tests/fixtures/make_lost_fat_images.sh";
    for (const char* name :
         {"zeroed-boot", "fat16-reformat", "mbr-wiped", "odd-start", "fat32-reformat"}) {
        // The same assertions run for five images, so the trace puts the image's name into each
        // failure message.
        SCOPED_TRACE(name);
        vt::scratch_dir work(std::string("cli-deep-") + name);
        vt::command_result made = vt::run("bash " + shell_quote(script) + " " + name + " " +
                                          shell_quote(work.path().string()));
        // A fatal assertion leaves the whole test function, so the images after a failing one are
        // not tried.
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string image = (work / (std::string(name) + ".img")).string();

        std::vector<expected_tree> trees;
        std::vector<expected_file> files;
        std::ifstream expect(work / (std::string(name) + ".expect"));
        // Splits each line at tabs and picks the row type by field count and first word. For
        // example, "tree", "2048", "7" becomes a volume at sector 2048 with score 7. Lines of
        // another shape are passed over.
        for (std::string line; std::getline(expect, line);) {
            std::vector<std::string> fields;
            std::stringstream split(line);
            for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
            if (fields.size() == 3 && fields[0] == "tree")
                trees.push_back({fields[1], std::stoll(fields[2])});
            else if (fields.size() == 4 && fields[0] == "file")
                files.push_back({fields[1], fields[2], fields[3]});
        }
        // A list that could not be opened leaves both vectors empty, and the loops below would
        // then pass without checking anything.
        ASSERT_FALSE(trees.empty());
        ASSERT_FALSE(files.empty());

        // The found volumes, their starts and scores.
        vt_cli::deep_scan scan = vt_cli::scan_deep(work, image);
        ASSERT_EQ(scan.run.status, 0) << scan.run.err;
        nlohmann::json& document = scan.document;
        EXPECT_EQ(document["mode"], "deep");
        // Start and score must agree on one and the same tree. Along the way, each listed tree
        // must also name the "fat" searcher.
        for (const expected_tree& want : trees) {
            bool found = false;
            for (const auto& tree : document["trees"]) {
                EXPECT_EQ(tree["searcher"], "fat");
                ASSERT_TRUE(tree.contains("start_sector") && tree.contains("score"));
                // The "-" test has to come first: std::stoll throws on that text, and the short
                // circuit keeps it from being called.
                if ((want.start == "-" ||
                     tree["start_sector"].get<long long>() == std::stoll(want.start)) &&
                    tree["score"].get<long long>() == want.score)
                    found = true;
            }
            // The streamed operands are evaluated only when the expectation fails, so the second
            // scan for the listing costs nothing in a passing run.
            EXPECT_TRUE(found) << "no volume at " << want.start << " scoring " << want.score
                               << "\n"
                               << document["trees"].size() << " trees; listing:\n"
                               << run_cli(work, "scan --deep --progress none " +
                                                    shell_quote(image))
                                      .out;
        }

        // Every file put in comes back under its path (where the path survived), intact.
        vt_cli::deep_recovery recover = vt_cli::recover_deep(work, work / "out", image);
        ASSERT_EQ(recover.run.status, 0) << recover.run.err;
        const std::vector<vt_cli::recovered_file>& got = recover.files;
        for (const expected_file& want : files) {
            const std::regex path(want.path_regex);
            bool found = false;
            // Start, path and hash must all hold for a single recovered file; a right name with
            // other content does not count.
            for (const vt_cli::recovered_file& r : got)
                if ((want.start == "-" || r.start == want.start) &&
                    std::regex_match(r.relative, path) && r.sha256 == want.sha256)
                    found = true;
            std::string listing;
            for (const vt_cli::recovered_file& r : got)
                listing += r.start + ": " + r.relative + "\n";
            EXPECT_TRUE(found) << want.path_regex << " at " << want.start
                               << " not recovered intact; recovered:\n"
                               << listing;
        }
    }
}

// The quick-formatted FAT32 image of the shared make-images.sh: mkfs.fat cleared the root
// folder, so no name survives; the deep scan with the signature search brings back every
// file its manifest lists, byte-identical (the manifest's sha256).
TEST(CliDeepScan, QuickFormattedFat32OfTheSharedImagesComesBackThroughTheCarver) {
    for (const char* tool : {"mkfs.fat", "mcopy", "python3"})
        ASSERT_TRUE(vt::have_tool(tool)) << "missing tool " << tool << " (see .ci/packages)";
    const vt::fs::path script = vt::shared_testdata() / "make-images.sh";
    ASSERT_TRUE(vt::fs::exists(script)) << "missing " << script;
    vt::scratch_dir work("cli-deep-quickformatted");
    vt::command_result made = vt::run("bash " + shell_quote(script.string()) + " " +
                                      shell_quote(work.path().string()) + " 1");
    ASSERT_EQ(made.status, 0) << made.output;
    const vt::fs::path image = work / "fat32-quickformatted-carve.img";
    ASSERT_TRUE(vt::fs::exists(image)) << made.output;

    // A multiset keeps equal hashes apart, so its size is the number of manifest rows, and a count
    // on the recovered side shows content that came back twice.
    std::multiset<std::string> wanted;
    std::ifstream manifest(work / "fat32-quickformatted-carve.img.manifest.tsv");
    std::string line;
    std::getline(manifest, line);  // header
    while (std::getline(manifest, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // The hash is the fourth column; shorter rows, such as a blank line, add nothing.
        if (fields.size() >= 4)
            wanted.insert(fields[3]);
    }
    // Guards the last loop, which would check too little or nothing if the manifest were missing
    // or cut short.
    ASSERT_EQ(wanted.size(), 5u);

    const vt::fs::path out = work / "out";
    cli_result recover = run_cli(work, "recover --deep --raw --progress none --to " +
                                           shell_quote(out.string()) + " " +
                                           shell_quote(image.string()));
    ASSERT_EQ(recover.status, 0) << recover.err;
    std::multiset<std::string> got;
    // Hashes the whole output tree whatever the folders and names are, leaving out report.json.
    for (const auto& entry : vt::fs::recursive_directory_iterator(out))
        if (entry.is_regular_file() && entry.path().filename() != "report.json")
            got.insert(vt::sha256_file(entry.path()));
    // Exactly one copy of each wanted content is accepted: zero means lost or altered, two means
    // recovered twice.
    for (const std::string& sha : wanted)
        EXPECT_EQ(got.count(sha), 1u) << sha << " not recovered intact\n" << recover.out;
}
