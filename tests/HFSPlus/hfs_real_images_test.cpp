// The live catalog walk of real HFS+ images against The Sleuth Kit's listing (fls) and
// file contents (icat).

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "Utility/unicode_text.h"
#include "tests/HFSPlus/hfs_test_support.h"

namespace {

// The inode stays text because it is only passed back to icat on the command line.
struct fls_entry {
    bool dir = false;
    std::string inode;
    uint64_t size = 0;
};

// fls -r -p -l, without TSK's own special files and the private data folders (which the
// tree builder hides).
std::map<std::string, fls_entry> fls_listing(const std::string& image) {
    std::map<std::string, fls_entry> out;
    vt::command_result r = vt::run("fls -r -p -l " + vt::shell_quote(image));
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        // The size is the seventh tab-separated field, so shorter lines cannot be used.
        if (fields.size() < 7)
            continue;
        const std::string& path = fields[1];
        // The special files are listed at the root with a leading '$'. A '$' deeper in a path does
        // not drop the entry.
        if (path.empty() || path[0] == '$')
            continue;
        // Every step of the path is tested, so what lies inside a private folder goes as well. The
        // shortened text matches both "HFS+ Private Data" and "HFS+ Private Directory Data".
        bool hidden = false;
        std::istringstream steps(path);
        std::string step;
        while (std::getline(steps, step, '/'))
            if (step.find("HFS+ Private D") != std::string::npos)
                hidden = true;
        if (hidden)
            continue;
        fls_entry e;
        e.dir = fields[0][0] == 'd';
        // The first field looks like "r/r 25:". Skipping four characters and stopping at the colon
        // leaves "25".
        e.inode = fields[0].substr(4, fields[0].find(':') - 4);
        e.size = std::stoull(fields[6]);
        // fls prints the stored (decomposed) names; nodes show them composed.
        out[j8::nfc(path)] = e;
    }
    return out;
}

// Applies the private-folder rule of fls_listing to our own paths, so both sides leave out the
// same folders. A path with an empty step, as in "a//b", is hidden too.
bool hidden_node(const std::string& path) {
    std::istringstream steps(path);
    std::string step;
    while (std::getline(steps, step, '/'))
        if (step.empty() || step.find("HFS+ Private D") != std::string::npos)
            return true;
    return false;
}

// Gives a path that the tools and the volume reader can open. Compressed images are unpacked into
// the scratch folder under the name without its three-character suffix, so "x.img.gz" becomes
// "x.img"; others are used where they lie.
std::string prepare(const vt::scratch_dir& dir, const std::string& name) {
    const auto source = vt::shared_testdata() / "hfsplus" / name;
    if (name.ends_with(".xz") || name.ends_with(".gz")) {
        const std::string out = (dir / name.substr(0, name.size() - 3)).string();
        const std::string tool = name.ends_with(".xz") ? "xz -dc " : "gzip -dc ";
        vt::command_result r =
            vt::run(tool + vt::shell_quote(source.string()) + " > " + vt::shell_quote(out));
        EXPECT_EQ(r.status, 0) << r.output;
        return out;
    }
    return source.string();
}

class real_image : public ::testing::TestWithParam<const char*> {};

// Compares in both directions: each listed path must be found with the same kind, size and
// content, and then no file may be found that was not listed.
TEST_P(real_image, walk_lists_what_fls_lists_and_reads_what_icat_reads) {
    VT_REQUIRE_TOOL("fls");
    VT_REQUIRE_TOOL("icat");
    vt::scratch_dir dir("hfs_real");
    const std::string name = GetParam();
    std::string oracle_image;
    // The order of these locals matters on exit. dmg_hfs reads through a device held by dmg, so it
    // is declared later and destroyed first.
    hfs_test::opened_volume raw;
    hfs_test::dmg_volume dmg;
    std::unique_ptr<hfsfs_vol_wapper> dmg_hfs;
    hfsfs_vol_wapper* volume = nullptr;
    if (name.ends_with(".dmg")) {
        // 7-Zip flattens each partition of the image to its own file: the oracle's volume.
        VT_REQUIRE_TOOL("7z");
        const auto source = vt::shared_testdata() / "dmg" / name;
        // 7z extracts into the current directory, hence the cd into the scratch folder.
        VT_RUN_OK("cd " + vt::shell_quote(dir.path().string()) + " && 7z e -tdmg " +
                  vt::shell_quote(source.string()) + " > /dev/null");
        for (const auto& entry : vt::fs::directory_iterator(dir.path()))
            if (entry.path().extension() == ".hfs")
                oracle_image = entry.path().string();
        ASSERT_FALSE(oracle_image.empty());
        hfs_test::open_dmg_volume(source.string(), dmg);
        // A failed ASSERT inside open_dmg_volume returns from that helper alone, so the result has
        // to be checked again here.
        ASSERT_NE(dmg.hfs, nullptr);
        dmg_hfs = std::make_unique<hfsfs_vol_wapper>(dmg.hfs);
        volume = dmg_hfs.get();
    } else {
        oracle_image = prepare(dir, name);
        raw = hfs_test::open_volume(oracle_image);
        volume = raw.volume.get();
    }
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->get_last_err(), 0u);
    auto expected = fls_listing(oracle_image);
    // With an empty listing the loop over expected paths would pass without checking anything.
    ASSERT_FALSE(expected.empty());

    // Declared after the volume, so its nodes are released while the volume still exists.
    hfs_test::collecting_builder builder;
    EXPECT_EQ(volume->traverse(4, &builder, nullptr), 0u);

    // Borrowed pointers; the builder keeps ownership of the nodes.
    std::map<std::string, hfsfs_file_node*> found;
    for (auto* node : builder.nodes) {
        const std::string path = builder.path_of(node);
        if (!hidden_node(path))
            found[path] = node;
    }
    for (const auto& [path, entry] : expected) {
        auto it = found.find(path);
        ASSERT_NE(it, found.end()) << "missing " << path;
        hfsfs_file_node* node = it->second;
        node->update_node_info();
        EXPECT_EQ(node->is_dir() != 0, entry.dir) << path;
        if (entry.dir)
            continue;
        EXPECT_EQ(static_cast<uint64_t>(node->get_file_size()), entry.size) << path;
        const std::vector<uint8_t> ours = hfs_test::read_content(*volume, *node);
        vt::command_result icat =
            vt::run("icat " + vt::shell_quote(oracle_image) + " " + entry.inode);
        // TSK refuses the attribute of an empty file whose extended attribute is kept in
        // extents (testdir1/large_xattr); there is nothing to read there.
        if (icat.status != 0 && entry.size == 0) {
            EXPECT_TRUE(ours.empty()) << path;
            continue;
        }
        ASSERT_EQ(icat.status, 0) << path << " " << entry.inode << icat.output;
        // Comparing digests keeps a mismatch report short, where unequal contents would be printed
        // in full.
        EXPECT_EQ(vt::sha256_bytes(ours.data(), ours.size()),
                  vt::sha256_bytes(icat.output.data(), icat.output.size()))
            << path;
    }
    // Folders are left out of this direction, so an extra one does not fail the test.
    for (const auto& [path, node] : found) {
        if (node->is_dir())
            continue;
        EXPECT_TRUE(expected.count(path)) << "extra file " << path;
    }
}

// The file name chooses the route: .dmg goes through 7z and the image reader, .xz and .gz are
// unpacked first, and other names are opened directly.
INSTANTIATE_TEST_SUITE_P(
    hfsplus, real_image,
    ::testing::Values("dfvfs-hfsplus.raw", "gofs-hfsplus.img.gz",
                      "securityronin-hfs_plus_volume.bin", "nps-2009-hfsjtest1-image.gen1.img.xz",
                      "linux-hfsplus-deleted.img.xz", "linux-hfsx-casesensitive.img.xz",
                      "linux-hfsplus-journaled.img.xz", "node-udif-raw.dmg", "node-udif-gpt.dmg",
                      "keramics-hfsplus_zlib.dmg", "keramics-hfsplus_bzip2.dmg",
                      "keramics-hfsplus_lzfse.dmg"));

}  // namespace
