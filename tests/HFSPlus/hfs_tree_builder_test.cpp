// The catalog walk of real volumes through the engine's directory tree builder: what it
// shows is The Sleuth Kit's listing without what the builder leaves out by design (names
// beginning with a dot, the hard-link store, folders without files).

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "Utility/unicode_text.h"
#include "include/file_filter.h"
#include "include/j8_ptr.h"
#include "tests/HFSPlus/hfs_test_support.h"
#include "tests/fixtures/recording_sink.h"

namespace {

using vt::recording_sink;

// Runs fls and the engine's directory tree builder over the same volume and compares the two
// results path by path, in both directions. shown_listing turns the text of fls into a map from
// path to kind and size. check_shown walks the catalog into a builder, flushes it into a recording
// sink and holds the sink's paths against that map. The two tests differ in where the volume comes
// from: a raw image read by both sides, or a DMG which the engine opens itself while fls reads the
// volume that 7z extracted.
struct listed {
    bool dir = false;
    long long size = 0;
};

// fls -r -p -l as the builder shows it.
std::map<std::string, listed> shown_listing(const std::string& image) {
    std::map<std::string, listed> all;
    vt::command_result r = vt::run("fls -r -p -l " + vt::shell_quote(image));
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) f.push_back(field);
        // Field 1 is the path and field 6 the size, so a line with fewer than seven fields cannot
        // be used.
        if (f.size() < 7 || f[1].empty() || f[1][0] == '$' ||
            f[1].find("HFS+ Private D") != std::string::npos)
            continue;
        // fls prints the stored (decomposed) names; nodes show them composed.
        all[j8::nfc(f[1])] = listed{f[0][0] == 'd', std::stoll(f[6])};
    }
    std::map<std::string, listed> out;
    for (const auto& [path, entry] : all) {
        std::vector<std::string> names;
        std::istringstream parts(path);
        std::string part;
        while (std::getline(parts, part, '/')) names.push_back(part);
        bool has_file = !entry.dir;
        // A folder stays when some file's path begins with its own path plus "/". The slash keeps
        // "a" from claiming "ab/x".
        for (const auto& [other, e] : all)
            if (entry.dir && !e.dir && other.rfind(path + "/", 0) == 0)
                has_file = true;
        if (!has_file)
            continue;
        out[path] = entry;
    }
    return out;
}

void check_shown(hfsfs_vol_wapper& volume, const std::string& oracle_image) {
    const auto expected = shown_listing(oracle_image);
    // Two empty listings would agree with each other, so an empty one must stop the check here.
    ASSERT_FALSE(expected.empty());
    j8_ptr<i_file_filter_object> filter(create_filter_object());
    filter->set_filter_types(127);
    recording_sink sink;
    j8_ptr<i_dir_tree_builder> builder(create_dir_tree_builder());
    ASSERT_EQ(builder->intialize("disk", &sink, filter.get()), 1);
    builder->add_searcher_info(SEARCHER_HFSPLUS, 2);
    EXPECT_EQ(volume.traverse(4, builder.get(), nullptr), 0u);
    // The roots and paths are read from the sink after this flush, which ends the build.
    builder->flush_dir_tree_build(SEARCHER_HFSPLUS);
    ASSERT_EQ(sink.roots.size(), 1u);
    auto shown = sink.by_path();
    shown.erase("Lost files");
    for (const auto& [path, want] : expected) {
        auto found = shown.find(path);
        if (found == shown.end()) {
            ADD_FAILURE() << "not shown: " << path;
            continue;
        }
        EXPECT_EQ(found->second->is_dir() != 0, want.dir) << path;
        if (!want.dir) {
            EXPECT_EQ(found->second->get_file_size(), want.size) << path;
        }
    }
    // The loop above finds missing paths; this one finds paths that fls does not have.
    for (const auto& [path, node] : shown) {
        EXPECT_TRUE(expected.count(path)) << "extra: " << path;
    }
    // Locals are destroyed in reverse order, so the builder goes before the sink. The sink drops
    // its nodes here, while builder and filter still exist.
    sink.shown.clear();
}

TEST(hfs_tree_builder, raw_volume_shows_what_fls_lists) {
    VT_REQUIRE_TOOL("fls");
    const std::string image = (vt::shared_testdata() / "hfsplus/dfvfs-hfsplus.raw").string();
    hfs_test::opened_volume v = hfs_test::open_volume(image);
    ASSERT_TRUE(v.volume);
    check_shown(*v.volume, image);
}

TEST(hfs_tree_builder, dmg_volume_with_hard_links_shows_what_fls_lists) {
    VT_REQUIRE_TOOL("fls");
    VT_REQUIRE_TOOL("7z");
    for (const char* name : {"keramics-hfsplus_zlib.dmg", "keramics-hfsplus_lzfse.dmg"}) {
        SCOPED_TRACE(name);
        vt::scratch_dir dir("hfs_builder_dmg");
        const auto dmg = vt::shared_testdata() / "dmg" / name;
        // 7z e writes into the current directory, hence the cd into the scratch folder.
        VT_RUN_OK("cd " + vt::shell_quote(dir.path().string()) + " && 7z e -tdmg " +
                  vt::shell_quote(dmg.string()) + " > /dev/null");
        hfs_test::dmg_volume image;
        hfs_test::open_dmg_volume(dmg.string(), image);
        ASSERT_NE(image.hfs, nullptr);
        // The volume works on the device held by image, so it is declared later and destroyed
        // first.
        hfsfs_vol_wapper volume(image.hfs);
        check_shown(volume, (dir / "4.hfs").string());
    }
}

}  // namespace
