// The signature search splits the sector tests of every block over a pool of threads and
// files what they found in sector order: the scan's JSON must not depend on the split.
// Compared byte for byte for one thread, three, eight and the default, on a
// carving image of the shared benchmark generator and on an image of every carving
// sample of the shared test data, alone and with the deep scan in the same pass.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <random>

#include "cli_test_support.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

namespace fs = std::filesystem;

// Sets VORLUNE_SCAN_THREADS for the programs this test starts ("" unsets it) and unsets
// it again.
class scan_threads {
public:
    explicit scan_threads(const std::string& value) {
        if (value.empty())
            unsetenv("VORLUNE_SCAN_THREADS");
        else
            setenv("VORLUNE_SCAN_THREADS", value.c_str(), 1);
    }
    ~scan_threads() { unsetenv("VORLUNE_SCAN_THREADS"); }
    scan_threads(const scan_threads&) = delete;
    scan_threads& operator=(const scan_threads&) = delete;
};

// Every carving sample, each at a sector start after 0 … 7 sectors of random bytes, with
// random bytes after the last: 6 MiB, so the samples run across blocks of 4 MiB and across
// the parts a block is split into.
fs::path samples_image(const fs::path& dir) {
    std::vector<fs::path> samples;
    for (const auto& entry : fs::recursive_directory_iterator(vt::shared_testdata() / "carve"))
        if (entry.is_regular_file() && entry.file_size() > 0)
            samples.push_back(entry.path());
    std::sort(samples.begin(), samples.end());
    std::mt19937 random(26);
    std::vector<uint8_t> image;
    auto noise = [&](size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) image.push_back(static_cast<uint8_t>(random() >> 7));
    };
    for (const fs::path& sample : samples) {
        noise(512 * (random() % 8));
        const std::vector<uint8_t> bytes = vt::read_file(sample);
        image.insert(image.end(), bytes.begin(), bytes.end());
        noise((512 - image.size() % 512) % 512);
    }
    noise(512 * 1024);
    const fs::path path = dir / "samples.img";
    vt::write_file(path, image.data(), image.size());
    return path;
}

TEST(CliRawSplit, JsonIsTheSameForEverySplitOfTheSectorTests) {
    const fs::path bench = vt::shared_testdata().parent_path() / "bench";
    ASSERT_TRUE(fs::exists(bench / "make_image.py")) << "missing " << bench;
    ASSERT_TRUE(fs::exists(vt::shared_testdata() / "carve")) << "missing carving samples";
    ASSERT_TRUE(vt::have_tool("python3")) << "python3 is needed";
    ASSERT_TRUE(vt::have_tool("convert")) << "ImageMagick's convert is needed (Debian imagemagick)";
    vt::scratch_dir work("cli-raw-split");
    const fs::path carving = work / "carving";
    VT_RUN_OK("python3 " + shell_quote((bench / "make_image.py").string()) + " --out " +
              shell_quote(carving.string()) +
              " --size-mib 64 --jpeg 8 --png 8 --pdf 4 --zip 4 --seed 26 --jobs 2 >/dev/null");
    struct image_case {
        fs::path image;
        size_t at_least;  // carved files the scan must show
    };
    const image_case images[] = {
        {carving / "image.dd", 24},
        {samples_image(work.path()), 40},
    };
    for (const image_case& c : images) {
        for (const char* mode : {"--raw", "--deep --raw"}) {
            SCOPED_TRACE(c.image.filename().string() + " " + mode);
            std::string first;
            for (const char* threads : {"1", "3", "8", ""}) {
                scan_threads chosen(threads);
                cli_result scan = run_cli(work, "scan " + std::string(mode) +
                                                    " --progress none --json - " +
                                                    shell_quote(c.image.string()));
                ASSERT_EQ(scan.status, 0) << scan.err;
                if (first.empty()) {
                    first = scan.out;
                    const nlohmann::json document = nlohmann::json::parse(scan.out);
                    EXPECT_GE(document["files"].get<size_t>(), c.at_least);
                } else {
                    const auto a = vt_cli::lines_of(first), b = vt_cli::lines_of(scan.out);
                    const size_t at = static_cast<size_t>(
                        std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
                    EXPECT_TRUE(scan.out == first)
                        << "threads " << (*threads ? threads : "default") << ": line " << at + 1
                        << " is \"" << (at < b.size() ? b[at] : "") << "\", one thread wrote \""
                        << (at < a.size() ? a[at] : "") << "\"";
                }
            }
        }
    }
}

}  // namespace
