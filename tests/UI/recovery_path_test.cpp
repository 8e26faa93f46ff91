#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "UI/CUIRecoveryWapper.h"
#include "fixtures/test_support.h"

namespace fs = std::filesystem;

namespace {

class named_node final : public j8_file_node_wapper {
public:
    named_node(std::string name, bool dir) : name_(std::move(name)), dir_(dir) {}
    const char* get_file_name() override { return name_.c_str(); }
    long long get_file_size() override { return 0; }
    unsigned int get_file_attr() override { return dir_ ? 0x10 : 0; }
    _FILETIME get_created_time() override { return {}; }
    _FILETIME get_modified_time() override { return {}; }
    _FILETIME get_last_access_time() override { return {}; }
    signed char is_dir() override { return dir_; }
    signed char is_deleted() override { return 0; }
    i_file_object* clone() override { return nullptr; }
    void mark_as_deleted() override {}
    void get_file_name_before_dot() override {}

private:
    std::string name_;
    bool dir_;
};

// A tree under a FAT root; nodes live as long as the fixture.
class recovery_paths : public ::testing::Test {
protected:
    void SetUp() override { CUIRecoveryWapper::instance().ClearRecoveryRootDirectoryInfo(); }
    void TearDown() override { CUIRecoveryWapper::instance().ClearRecoveryRootDirectoryInfo(); }

    named_node* add(j8_file_node_wapper* parent, const std::string& name, bool dir) {
        nodes.push_back(std::make_unique<named_node>(name, dir));
        parent->add_children(nodes.back().get());
        return nodes.back().get();
    }
    // The path made for node (relative to the destination), creating the file there so
    // that the next request for the same name collides.
    std::string path_for(i_file_object* node) {
        std::string destination = dir.path().string() + "/";
        char* made =
            CUIRecoveryWapper::instance().CreateFilePathForRecovery(node, destination.data());
        if (!made)
            return "(null)";
        std::string path = made;
        std::free(made);
        vt::write_file(path, "x", 1);
        return fs::relative(path, dir.path()).string();
    }

    vt::scratch_dir dir{"recovery-path"};
    basic_fs_node root{"CARD (FAT/FAT32)", "CARD", SEARCHER_FAT, 2};
    std::vector<std::unique_ptr<named_node>> nodes;
};

TEST_F(recovery_paths, layout_numbering_and_runs) {
    named_node* dcim = add(&root, "DCIM", true);
    named_node* photo = add(dcim, "photo.jpg", false);
    named_node* odd_folder = add(&root, "x.jpg", true);
    named_node* inner = add(odd_folder, "inner.jpg", false);
    named_node* bare = add(&root, "README", false);

    EXPECT_EQ(path_for(photo), "recovered_fat_data_01/CARD/DCIM/photo.jpg");
    EXPECT_EQ(path_for(photo), "recovered_fat_data_01/CARD/DCIM/photo_0001.jpg");
    EXPECT_EQ(path_for(photo), "recovered_fat_data_01/CARD/DCIM/photo_0002.jpg");
    EXPECT_EQ(path_for(inner), "recovered_fat_data_01/CARD/x.jpg/inner.jpg");
    EXPECT_EQ(path_for(inner), "recovered_fat_data_01/CARD/x.jpg/inner_0001.jpg")
        << "the folder's name is not numbered";
    EXPECT_EQ(path_for(bare), "recovered_fat_data_01/CARD/README");
    EXPECT_EQ(path_for(bare), "recovered_fat_data_01/CARD/README_0001");

    std::string destination = dir.path().string() + "/";
    EXPECT_EQ(CUIRecoveryWapper::instance().CreateFilePathForRecovery(dcim, destination.data()),
              nullptr);
    EXPECT_TRUE(fs::is_directory(dir / "recovered_fat_data_01/CARD/DCIM"));

    // A new run to the same destination gets the next root folder.
    CUIRecoveryWapper::instance().ClearRecoveryRootDirectoryInfo();
    EXPECT_EQ(path_for(photo), "recovered_fat_data_02/CARD/DCIM/photo.jpg");

    // A hidden node, or one without a typed root, gets no path.
    photo->set_node_shown(0);
    EXPECT_EQ(path_for(photo), "(null)");
    named_node loose("loose.txt", false);
    EXPECT_EQ(path_for(&loose), "(null)");
}

TEST_F(recovery_paths, names_from_disk_stay_inside_the_destination) {
    struct {
        const char* folder;
        const char* file;
    } cases[] = {{"..", "x"}, {"ok", ".."}, {"ok", "../../x"}, {"a/b", "c"},
                 {"", ""},    {".", "."},   {"..", "../.."}};
    fs::path root_folder = fs::weakly_canonical(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " | " + c.file);
        named_node* folder = add(&root, c.folder, true);
        named_node* file = add(folder, c.file, false);
        std::string relative = path_for(file);
        ASSERT_NE(relative, "(null)");
        fs::path made = fs::weakly_canonical(dir.path() / relative);
        EXPECT_EQ(made.string().rfind(root_folder.string() + "/recovered_fat_data_01/CARD/", 0), 0u)
            << made;
        EXPECT_EQ(made.parent_path().parent_path(), root_folder / "recovered_fat_data_01" / "CARD")
            << made;
    }
    // Nothing was written beside the destination.
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        top.push_back(entry.path().filename().string());
    EXPECT_EQ(top, (std::vector<std::string>{"recovered_fat_data_01"}));

    // A volume name from the disk is made safe the same way.
    basic_fs_node sneaky("x (FAT/FAT32)", "../..", SEARCHER_FAT, 2);
    named_node leaf("f", false);
    sneaky.add_children(&leaf);
    std::string relative = path_for(&leaf);
    EXPECT_EQ(relative.rfind("recovered_fat_data_01/", 0), 0u) << relative;
    EXPECT_EQ(relative.find("/../"), std::string::npos) << relative;
}

TEST(recovery_names, safe_components) {
    EXPECT_EQ(CUIRecoveryWapper::safe_path_component("a/b"), "a_b");
    EXPECT_EQ(CUIRecoveryWapper::safe_path_component("photo.jpg"), "photo.jpg");
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";  // 400 bytes of é
    std::string cut = CUIRecoveryWapper::safe_path_component(long_name + ".jpeg");
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 5), ".jpeg");
    EXPECT_EQ(cut.size() % 2, 1u) << "no é is split";  // even bytes of é plus ".jpeg"
    EXPECT_STREQ(CUIRecoveryWapper::GetRecoveryRootFolderName(SEARCHER_EXFAT),
                 "recovered_exfat_data_");
    EXPECT_STREQ(CUIRecoveryWapper::GetRecoveryRootFolderName(SEARCHER_NONE), "");
}

}  // namespace
