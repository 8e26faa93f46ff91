// vorlune-cli scan --deep / recover --deep on exFAT volumes lost in the common ways: images
// made at test time by mkfs.exfat with exfat-fuse writing the files, sgdisk and dd
// (tests/fixtures/make_lost_exfat_images.sh), each with the files put in and the geometry
// the found volume must have.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/cli/cli_test_support.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

// Splits each line at tabs into its fields. An empty field between two tabs is kept, one after a
// last tab is dropped, and an empty line gives an empty row, which the callers' size check skips.
// A file that cannot be opened gives no rows at all, so the caller has to check for an empty
// result.
std::vector<std::vector<std::string>> read_expect(const vt::fs::path& file) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

}  // namespace

TEST(CliDeepScan, LostExfatVolumesAreRebuiltAndTheirFilesRecoverByteIdentical) {
    // A missing tool fails the test instead of skipping it, before any image is made.
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "sgdisk", "python3"})
        ASSERT_TRUE(vt::have_tool(tool)) << "missing tool " << tool << " (see .ci/packages)";
    const std::string script =
        std::string(VORLUNE_SOURCE_DIR) + "/tests/fixtures/make_lost_exfat_images.sh";
    for (const char* name : {"zeroed-boot", "reformat", "gpt-wiped", "cut-set", "camera"}) {
        SCOPED_TRACE(name);
        vt::scratch_dir work(std::string("cli-exfat-deep-") + name);
        // The script gets the case name and the folder to write to, and leaves NAME.img and
        // NAME.expect there.
        vt::command_result made = vt::run("bash " + shell_quote(script) + " " + name + " " +
                                          shell_quote(work.path().string()));
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string image = (work / (std::string(name) + ".img")).string();
        const auto expect = read_expect(work / (std::string(name) + ".expect"));
        // Without this check an empty list would let both loops below pass with nothing compared.
        ASSERT_FALSE(expect.empty());

        // The found volumes with the geometry the scan inferred.
        vt_cli::deep_scan scan = vt_cli::scan_deep(work, image);
        ASSERT_EQ(scan.run.status, 0) << scan.run.err;
        nlohmann::json& document = scan.document;
        for (const auto& want : expect) {
            // Rows are "tree", boot sector or "-", first sector of the cluster heap, sectors per
            // cluster.
            if (want.size() != 4 || want[0] != "tree")
                continue;
            bool found = false;
            for (const auto& tree : document["trees"]) {
                if (tree["searcher"] != "exfat")
                    continue;
                const bool boot = tree["root"].get<std::string>().find("exFAT at sector") !=
                                  std::string::npos;
                // The "-" is tested first, so std::stoll never sees it. A row "tree, -, 4096, 8"
                // matches a tree whose root names no exFAT sector, with its heap at 4096 and 8
                // sectors per cluster; its start_sector is not compared.
                if ((want[1] == "-" ? !boot
                                    : boot && tree["start_sector"].get<long long>() ==
                                                  std::stoll(want[1])) &&
                    tree["geometry"]["first_data_sector"].get<long long>() == std::stoll(want[2]) &&
                    tree["geometry"]["sectors_per_cluster"].get<long long>() == std::stoll(want[3]))
                    found = true;
            }
            EXPECT_TRUE(found) << "no exFAT volume with boot sector " << want[1] << ", heap at "
                               << want[2] << ", " << want[3] << " sectors per cluster\n"
                               << document["trees"].dump(1).substr(0, 4000);
        }

        // Every file put in comes back under its path, intact.
        vt_cli::deep_recovery recover = vt_cli::recover_deep(work, work / "out", image);
        ASSERT_EQ(recover.run.status, 0) << recover.run.err;
        const std::vector<vt_cli::recovered_file>& got = recover.files;
        std::string listing;
        for (size_t i = 0; i < got.size() && i < 40; ++i)
            listing += got[i].volume_folder + ": " + got[i].relative + "\n";
        if (got.size() > 40)
            listing += "... " + std::to_string(got.size()) + " in all\n";
        for (const auto& want : expect) {
            // Rows are "file", volume folder, path, SHA-256.
            if (want.size() != 4 || want[0] != "file")
                continue;
            // Both fields are regular expressions, so a plain dot in them matches any character.
            // regex_match needs the whole string, hence the ".*" that lets the folder field give
            // just the end of the name.
            const std::regex folder(".*" + want[1]), path(want[2]);
            bool found = false;
            // The digest is part of the match: when several recovered files fit the path, one
            // intact copy is enough.
            for (const vt_cli::recovered_file& r : got)
                if (std::regex_match(r.volume_folder, folder) && std::regex_match(r.relative, path) &&
                    r.sha256 == want[3])
                    found = true;
            EXPECT_TRUE(found) << want[2] << " in " << want[1] << " not recovered intact; recovered:\n"
                               << listing;
        }
    }
}
