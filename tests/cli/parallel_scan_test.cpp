// scan --deep --raw with each searcher on a worker of its own gives the same JSON document,
// byte for byte, as the one-thread block loop (VORLUNE_SCAN_THREADS=1), on images made at
// test time by the benchmark's carving generator, mkfs.fat + mtools, mkfs.exfat + exfat-fuse,
// and on a Linux-written HFS+ image of the shared test data.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli_test_support.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

// Binary mode keeps every byte as written, which the byte-for-byte comparison relies on. A file
// that can't be opened gives an empty string rather than an error; for the first document, the
// JSON parse then throws and the test fails there.
std::string read_text(const vt::fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Scans image twice, with the one-thread loop and with the workers, and compares the two
// documents; each must list a tree of every searcher in want.
void expect_same_json(const vt::scratch_dir& work, const std::string& image,
                      const std::set<std::string>& want) {
    std::string documents[2];
    // Pass 0 is the one-thread reference and pass 1 the run with workers; the same index picks the
    // slot in documents. The variable is also cleared for pass 1, so a value inherited from the
    // caller's shell can't turn it into a second one-thread run.
    for (int parallel = 0; parallel < 2; ++parallel) {
        const vt::fs::path json = work / (parallel ? "workers.json" : "one-thread.json");
        if (parallel)
            unsetenv("VORLUNE_SCAN_THREADS");
        else
            setenv("VORLUNE_SCAN_THREADS", "1", 1);
        cli_result scan = run_cli(work, "scan --deep --raw --progress none --json " +
                                            shell_quote(json.string()) + " " +
                                            shell_quote(image));
        // Cleared before the status check, because ASSERT_EQ returns from this function on failure
        // and would otherwise leave the one-thread setting in place for later scans in this
        // process.
        unsetenv("VORLUNE_SCAN_THREADS");
        ASSERT_EQ(scan.status, 0) << scan.err;
        documents[parallel] = read_text(json);
    }
    // Not two empty listings: each expected searcher found something.
    nlohmann::json document = nlohmann::json::parse(documents[0]);
    std::set<std::string> found;
    // Trees without nodes don't count, and several trees of one searcher collapse into one entry.
    // Searchers beyond those in want are accepted. Checking the first document is enough, since
    // the second must equal it.
    for (const auto& tree : document["trees"])
        if (!tree["nodes"].empty())
            found.insert(tree["searcher"].get<std::string>());
    for (const std::string& searcher : want)
        EXPECT_TRUE(found.count(searcher)) << "no " << searcher << " tree";
    EXPECT_GT(document["files"].get<long long>(), 0);
    // Comparing inside EXPECT_TRUE keeps gtest from printing both whole documents on a mismatch;
    // only their sizes are shown.
    EXPECT_TRUE(documents[0] == documents[1])
        << "the documents differ (" << documents[0].size() << " and " << documents[1].size()
        << " bytes); see " << work.path();
}

}  // namespace

TEST(CliParallelScan, WorkersGiveTheOneThreadJsonOnCarvingFatAndHfsImages) {
    for (const char* tool : {"python3", "convert", "mkfs.fat", "mcopy", "sfdisk", "xz"})
        ASSERT_TRUE(vt::have_tool(tool)) << "missing tool " << tool << " (see .ci/packages)";
    const vt::fs::path bench = vt::shared_testdata().parent_path() / "bench";
    ASSERT_TRUE(vt::fs::exists(bench / "make_image.py")) << "missing " << bench;
    const vt::fs::path hfs = vt::shared_testdata() / "hfsplus" / "linux-hfsplus-deleted.img.xz";
    ASSERT_TRUE(vt::fs::exists(hfs)) << "missing " << hfs;
    const std::string fat_script =
        std::string(VORLUNE_SOURCE_DIR) + "/tests/fixtures/make_lost_fat_images.sh";

    // For the two FAT cases, what is also the script's argument and the stem of the image name:
    // "mbr-wiped" leads to mbr-wiped.img in the scratch directory.
    struct image_case {
        const char* what;
        std::set<std::string> searchers;
    } cases[] = {
        {"carving", {"raw"}},
        {"mbr-wiped", {"fat"}},
        {"fat32-reformat", {"fat"}},
        {"hfs+", {"hfs+"}},
    };
    for (const image_case& c : cases) {
        // Names the case in failures raised inside expect_same_json, whose source lines are the
        // same for each image. A fatal failure there ends only that call, so the remaining cases
        // still run.
        SCOPED_TRACE(c.what);
        vt::scratch_dir work(std::string("cli-parallel-") + c.what);
        std::string image;
        const std::string what = c.what;
        if (what == "carving") {
            VT_RUN_OK("python3 " + shell_quote((bench / "make_image.py").string()) + " --out " +
                      shell_quote((work / "carve").string()) +
                      " --size-mib 64 --jpeg 10 --png 10 --pdf 6 --zip 6 --seed 3 --jobs 2"
                      " >/dev/null");
            image = (work / "carve" / "image.dd").string();
        } else if (what == "hfs+") {
            image = (work / "hfs.img").string();
            // With -c the unpacked data goes to standard output, so the shared compressed image
            // stays as it is and the copy lands in the scratch directory.
            VT_RUN_OK("xz -dc " + shell_quote(hfs.string()) + " >" + shell_quote(image));
        } else {
            VT_RUN_OK("bash " + shell_quote(fat_script) + " " + what + " " +
                      shell_quote(work.path().string()) + " >/dev/null");
            image = (work / (what + ".img")).string();
        }
        expect_same_json(work, image, c.searchers);
    }
}

TEST(CliParallelScan, WorkersGiveTheOneThreadJsonOnALostExfatVolume) {
    vt::require_loop_device_lock("the exFAT image is written through exfat-fuse");
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "sgdisk", "python3"})
        ASSERT_TRUE(vt::have_tool(tool)) << "missing tool " << tool << " (see .ci/packages)";
    const std::string script =
        std::string(VORLUNE_SOURCE_DIR) + "/tests/fixtures/make_lost_exfat_images.sh";
    vt::scratch_dir work("cli-parallel-exfat");
    // The script's argument has to match the image name scanned below: cut-set gives cut-set.img.
    VT_RUN_OK("bash " + shell_quote(script) + " cut-set " + shell_quote(work.path().string()) +
              " >/dev/null");
    expect_same_json(work, (work / "cut-set.img").string(), {"exfat"});
}
