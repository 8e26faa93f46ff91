// The quick scan of real journaled HFS+ images: every file and folder that The Sleuth
// Kit's fls lists is found live, and what each journal holds is stated.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "Utility/unicode_text.h"
#include "HFSPlus/HFSPlusSearch/hfs_journal.h"
#include "HFSPlus/HFSPlusSearch/hfsfs_deleted_recovery_searcher.h"
#include "tests/HFSPlus/hfs_test_support.h"

namespace {

class null_progress : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        state = info->state;
        return 0;
    }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}
    int state = -1;
};

// fls -r -p: path → is a folder, without TSK's own special files and the hard-link store
// (which the tree builder hides).
std::map<std::string, bool> fls_listing(const std::string& image) {
    std::map<std::string, bool> out;
    vt::command_result r = vt::run("fls -r -p " + vt::shell_quote(image));
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.size() < 3)
            continue;
        const std::string path = line.substr(tab + 1);
        if (path.empty() || path[0] == '$' || path.find("HFS+ Private D") != std::string::npos)
            continue;
        out[j8::nfc(path)] = line[0] == 'd';  // fls prints the stored (decomposed) form
    }
    return out;
}

long long runs_start(hfsfs_file_node* node) {
    i_data_run_container* runs = node->get_data_run_list();
    DataRun* first = runs ? runs->get_first() : nullptr;
    return first ? first->start : -1;
}

struct journaled_image {
    const char* name;
    bool usable_journal;  // a journal header this machine can use
};

class journaled_real_image : public ::testing::TestWithParam<journaled_image> {};

TEST_P(journaled_real_image, scan_lists_the_live_files_that_fls_lists) {
    VT_REQUIRE_TOOL("fls");
    const journaled_image param = GetParam();
    const std::string name = param.name;
    vt::scratch_dir dir("hfs_journal_real");
    std::string oracle;
    hfs_test::dmg_volume dmg;
    std::unique_ptr<i_storage_device_object> raw;
    i_storage_device_object* device = nullptr;
    if (name.ends_with(".dmg")) {
        VT_REQUIRE_TOOL("7z");
        const auto source = vt::shared_testdata() / "dmg" / name;
        VT_RUN_OK("cd " + vt::shell_quote(dir.path().string()) + " && 7z e -tdmg " +
                  vt::shell_quote(source.string()) + " > /dev/null");
        for (const auto& entry : vt::fs::directory_iterator(dir.path()))
            if (entry.path().extension() == ".hfs")
                oracle = entry.path().string();
        hfs_test::open_dmg_volume(source.string(), dmg);
        device = dmg.hfs;
    } else {
        oracle = (dir / "volume.img").string();
        VT_RUN_OK("xz -dc " + vt::shell_quote((vt::shared_testdata() / "hfsplus" / name).string()) +
                  " > " + vt::shell_quote(oracle));
        raw.reset(create_vol_device_object(oracle.c_str()));
        ASSERT_TRUE(raw && raw->j8_open());
        device = raw.get();
    }
    ASSERT_FALSE(oracle.empty());
    ASSERT_NE(device, nullptr);

    hfsfs_deleted_recovery_searcher searcher;
    hfs_test::collecting_builder builder;
    null_progress progress;
    searcher.add_dir_tree_builder(&builder);
    ASSERT_EQ(searcher.search_deleted_files(device, &progress), 0u) << name;
    EXPECT_EQ(progress.state, PROGRESS_FINISHED);
    hfsfs_vol_wapper* volume = searcher.volume_holder()->volume();
    ASSERT_NE(volume->journal(), nullptr);
    EXPECT_EQ(volume->journal()->header() != nullptr, param.usable_journal) << name;

    std::map<std::string, hfsfs_file_node*> live;
    std::set<std::string> deleted;
    for (hfsfs_file_node* node : builder.nodes) {
        const std::string path = builder.path_of(node);
        if (node->is_deleted())
            deleted.insert(path);
        else
            live[path] = node;
    }
    const auto expected = fls_listing(oracle);
    ASSERT_FALSE(expected.empty());
    for (const auto& [path, is_dir] : expected) {
        auto it = live.find(path);
        ASSERT_NE(it, live.end()) << name << ": missing " << path;
        EXPECT_EQ(it->second->is_dir() != 0, is_dir) << path;
    }
    if (name.starts_with("nps-")) {
        // The journal keeps an older catalog record of file1.txt (the one with its first
        // content's extent) under the same key and CNID as the live record: the entry
        // still exists, so the old record is dropped, not shown as a deleted file.
        // The manifest places those copies' first extent at journal offsets 0xdcca and
        // 0x14cca (the journal starts at byte 12288): start block 2312, one block.
        const std::vector<uint8_t> bytes = vt::read_file(oracle);
        for (size_t at : {size_t{12288 + 0xdcca}, size_t{12288 + 0x14cca}}) {
            ASSERT_GT(bytes.size(), at + 8);
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                           bytes.begin() + static_cast<long>(at) + 8),
                      (std::vector<uint8_t>{0, 0, 0x09, 0x08, 0, 0, 0, 1}));
        }
        ASSERT_TRUE(live.count("file1.txt"));
        EXPECT_EQ(runs_start(live.at("file1.txt")), 2315);
        EXPECT_EQ(live.at("file1.txt")->get_file_size(), 28);
        EXPECT_FALSE(deleted.count("file1.txt"));
    }
    if (!param.usable_journal) {
        EXPECT_TRUE(deleted.empty());
    }
    // A deleted entry never repeats a live one (same id under the same path).
    for (hfsfs_file_node* node : builder.nodes) {
        if (!node->is_deleted())
            continue;
        auto it = live.find(builder.path_of(node));
        if (it != live.end()) {
            EXPECT_NE(it->second->get_current_node_id(), node->get_current_node_id())
                << builder.path_of(node);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(hfsplus, journaled_real_image,
                         ::testing::Values(journaled_image{"nps-2009-hfsjtest1-image.gen1.img.xz",
                                                           true},
                                           // Its journal header is all zeros: never initialised.
                                           journaled_image{"linux-hfsplus-journaled.img.xz", false},
                                           journaled_image{"node-udif-raw.dmg", true},
                                           journaled_image{"node-udif-gpt.dmg", true}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

}  // namespace
