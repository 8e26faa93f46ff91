// vorlune-cli's signature search on images made by real tools: a FAT32 volume holding
// photos, quick-formatted by mkfs.fat (signature search alone, and with the deep scan in
// one pass); and a carving image of the shared benchmark scripts, scored by their own
// scorer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "tests/cli/cli_test_support.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

namespace fs = std::filesystem;

// sha256 → size of every file below a folder.
std::map<std::string, uintmax_t> digests_below(const fs::path& folder) {
    std::map<std::string, uintmax_t> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out[vt::sha256_file(entry.path())] = entry.file_size();
    return out;
}

TEST(CliRaw, PhotosOfAQuickFormattedFat32VolumeAreCarvedByteIdentical) {
    for (const char* tool : {"mkfs.fat", "mcopy"})
        ASSERT_TRUE(vt::have_tool(tool)) << tool << " is needed (Debian dosfstools, mtools)";
    vt::scratch_dir work("cli-raw-fat");
    const std::string image = (work / "card.img").string();
    const fs::path carve = vt::shared_testdata() / "carve";
    const std::vector<fs::path> photos = {
        carve / "file-type/fixture.jpg", carve / "file-type/fixture.png",
        carve / "file-type/fixture.gif", carve / "file-type/fixture.bmp",
        carve / "exiftool/Nikon.nef",    carve / "exiftool/GIF.gif",
        carve / "exiftool/ExifTool.tif", carve / "file-type/fixture.psd",
    };
    VT_RUN_OK("mkfs.fat -F 32 -s 1 -n CARD -C " + shell_quote(image) + " 65536 >/dev/null");
    VT_RUN_OK("mmd -i " + shell_quote(image) + " ::/DCIM");
    std::map<std::string, uintmax_t> originals;
    for (const fs::path& photo : photos) {
        ASSERT_TRUE(fs::exists(photo)) << "missing sample " << photo;
        VT_RUN_OK("mcopy -i " + shell_quote(image) + " " + shell_quote(photo.string()) +
                  " ::/DCIM/");
        originals[vt::sha256_file(photo)] = fs::file_size(photo);
    }
    // The quick format: a new boot sector, FATs and root; the clusters stay as they were.
    VT_RUN_OK("mkfs.fat -F 32 -s 1 -n EMPTY " + shell_quote(image) + " >/dev/null");
    VT_RUN_OK("test -z \"$(mdir -b -i " + shell_quote(image) + " ::/ 2>/dev/null)\"");

    cli_result scan = run_cli(work, "scan --raw --progress none --json - " + shell_quote(image));
    ASSERT_EQ(scan.status, 0) << scan.err;
    nlohmann::json document = nlohmann::json::parse(scan.out);
    EXPECT_EQ(document["mode"], "raw");
    std::vector<uint8_t> bytes = vt::read_file(image);
    std::set<std::string> carved;
    for (const auto& tree : document["trees"]) {
        EXPECT_EQ(tree["searcher"], "raw");
        for (const auto& node : tree["nodes"]) {
            if (node["dir"])
                continue;
            // The offset points at the carved bytes in the image.
            const auto offset = node["offset"].get<long long>();
            const auto size = node["size"].get<long long>();
            ASSERT_LE(offset + size, static_cast<long long>(bytes.size()));
            carved.insert(vt::sha256_bytes(bytes.data() + offset, static_cast<size_t>(size)));
        }
    }
    for (const auto& [digest, size] : originals)
        EXPECT_TRUE(carved.count(digest)) << "a photo of " << size << " bytes was not carved";

    const fs::path out = work / "out";
    cli_result recover = run_cli(work, "recover --raw --progress none --to " +
                                           shell_quote(out.string()) + " " + shell_quote(image));
    ASSERT_EQ(recover.status, 0) << recover.err << recover.out;
    ASSERT_TRUE(fs::exists(out / "recovered_raw_files_01")) << recover.out;
    std::map<std::string, uintmax_t> recovered = digests_below(out / "recovered_raw_files_01");
    for (const auto& [digest, size] : originals)
        EXPECT_TRUE(recovered.count(digest)) << "a photo of " << size << " bytes was not recovered";

    // The deep scan with the signature search in one pass: the rebuilt volume's files under
    // their names, and the carved ones.
    cli_result both =
        run_cli(work, "scan --deep --raw --progress none --json - " + shell_quote(image));
    ASSERT_EQ(both.status, 0) << both.err;
    document = nlohmann::json::parse(both.out);
    EXPECT_EQ(document["mode"], "deep+raw");
    std::map<std::string, std::set<std::string>> names_by_searcher;
    for (const auto& tree : document["trees"])
        for (const auto& node : tree["nodes"])
            if (!node["dir"])
                names_by_searcher[tree["searcher"]].insert(node["name"]);
    for (const fs::path& photo : photos)
        EXPECT_TRUE(names_by_searcher["fat"].count(photo.filename().string()))
            << photo.filename() << " is not in the rebuilt volume";
    EXPECT_EQ(names_by_searcher["raw"].size(), photos.size());
    const fs::path out_both = work / "out-both";
    cli_result recover_both =
        run_cli(work, "recover --deep --raw --progress none --to " + shell_quote(out_both.string()) +
                          " " + shell_quote(image));
    ASSERT_EQ(recover_both.status, 0) << recover_both.err << recover_both.out;
    for (const char* root : {"recovered_fat_data_01", "recovered_raw_files_01"}) {
        ASSERT_TRUE(fs::exists(out_both / root)) << root << "\n" << recover_both.out;
        std::map<std::string, uintmax_t> got = digests_below(out_both / root);
        for (const auto& [digest, size] : originals)
            EXPECT_TRUE(got.count(digest)) << root << ": a photo of " << size << " bytes is missing";
    }
}

// A small image of the benchmark's own generator: JPEGs and PNGs at aligned offsets in
// random fill. Its scorer compares what recover --raw wrote with the manifest.
TEST(CliRaw, BenchmarkCarvingImageIsRecoveredExactly) {
    const fs::path bench = vt::shared_testdata().parent_path() / "bench";
    ASSERT_TRUE(fs::exists(bench / "make_image.py")) << "missing " << bench;
    ASSERT_TRUE(vt::have_tool("python3")) << "python3 is needed";
    ASSERT_TRUE(vt::have_tool("convert")) << "ImageMagick's convert is needed (Debian imagemagick)";
    vt::scratch_dir work("cli-raw-bench");
    const fs::path dir = work / "image";
    VT_RUN_OK("python3 " + shell_quote((bench / "make_image.py").string()) + " --out " +
              shell_quote(dir.string()) +
              " --size-mib 48 --jpeg 12 --png 12 --pdf 0 --zip 0 --seed 5 --jobs 2 >/dev/null");
    const fs::path out = work / "out";
    cli_result recover =
        run_cli(work, "recover --raw --progress none --to " + shell_quote(out.string()) + " " +
                          shell_quote((dir / "image.dd").string()));
    ASSERT_EQ(recover.status, 0) << recover.err << recover.out;
    // The carved files below the device's folder; report.json sits beside it.
    vt::command_result score =
        vt::run("python3 " + shell_quote((bench / "score.py").string()) + " " +
                shell_quote(dir.string()) + " " +
                shell_quote((out / "recovered_raw_files_01" / "Disk").string()) + " --tsv");
    ASSERT_EQ(score.status, 0) << score.output;
    // type, embedded, exact, overlong, truncated, missed
    EXPECT_NE(score.output.find("jpg\t12\t12\t0\t0\t0"), std::string::npos) << score.output;
    EXPECT_NE(score.output.find("png\t12\t12\t0\t0\t0"), std::string::npos) << score.output;
    EXPECT_NE(score.output.find("unmatched outputs: 0 files"), std::string::npos) << score.output;
}

}  // namespace
