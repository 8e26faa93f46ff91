/*
 * Checks the paths that CUIRecoveryWapper builds for recovered files by handing it small in-memory
 * node trees and looking at what appears in a scratch folder. The fixture hangs nodes below a FAT
 * root, asks for a path, and puts a file there so that the next request meets a taken name. The
 * wrapper is a process-wide singleton that remembers its numbered root folder between calls, so
 * tests clear that state to begin a new run. Two plain tests at the end need no tree: they cover
 * opening a destination on behalf of another user and the cleaning of single names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "UI/CUIRecoveryWapper.h"
#include "UI/recovery_destination.h"
#include "Utility/file_node.h"
#include "tests/fixtures/test_support.h"

namespace fs = std::filesystem;

namespace {

class named_node final : public j8_file_node_wapper {
public:
    named_node(std::string name, bool dir) : name_(std::move(name)), dir_(dir) {}
    // The pointer refers to this node's own string, so it is valid only while the node lives.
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
    // The singleton outlives each test. Without clearing it here, a root folder number from an
    // earlier test could leak in and the expected "_01" would not hold.
    void SetUp() override { CUIRecoveryWapper::instance().ClearRecoveryRootDirectoryInfo(); }
    void TearDown() override { CUIRecoveryWapper::instance().ClearRecoveryRootDirectoryInfo(); }

    // The fixture owns the node and the parent is given a raw pointer. Holding each node through
    // unique_ptr keeps its address fixed when the vector grows.
    named_node* add(j8_file_node_wapper* parent, const std::string& name, bool dir) {
        nodes.push_back(std::make_unique<named_node>(name, dir));
        parent->add_children(nodes.back().get());
        return nodes.back().get();
    }
    // The path made for node (relative to the destination), creating the file there so
    // that the next request for the same name collides.
    std::string path_for(i_file_object* node) {
        // The call takes a mutable char buffer, hence a local string and data() instead of a
        // temporary's c_str().
        std::string destination = dir.path().string() + "/";
        char* made =
            CUIRecoveryWapper::instance().CreateFilePathForRecovery(node, destination.data());
        // A std::string cannot be built from null, so a refusal becomes a marker that tests can
        // compare with.
        if (!made)
            return "(null)";
        std::string path = made;
        // The returned buffer belongs to the caller and is released with free, after its text has
        // been copied.
        std::free(made);
        vt::write_file(path, "x", 1);
        return fs::relative(path, dir.path()).string();
    }

    vt::scratch_dir dir{"recovery-path"};
    // The second string, "CARD", is the one that shows up as the volume folder; SEARCHER_FAT
    // selects the "recovered_fat_data_" prefix.
    basic_fs_node root{"CARD (FAT/FAT32)", "CARD", SEARCHER_FAT, 2};
    std::vector<std::unique_ptr<named_node>> nodes;
};

TEST_F(recovery_paths, layout_numbering_and_runs) {
    named_node* dcim = add(&root, "DCIM", true);
    named_node* photo = add(dcim, "photo.jpg", false);
    // A folder with a dot in its name shows whether the number goes into the last path component
    // or at the first extension found.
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
    // With no extension to stay in front of, the number goes at the very end.
    EXPECT_EQ(path_for(bare), "recovered_fat_data_01/CARD/README_0001");

    std::string destination = dir.path().string() + "/";
    // A folder node yields no file path. DCIM itself is already on disk from the requests for
    // photo.
    EXPECT_EQ(CUIRecoveryWapper::instance().CreateFilePathForRecovery(dcim, destination.data()),
              nullptr);
    EXPECT_TRUE(fs::is_directory(dir / "recovered_fat_data_01/CARD/DCIM"));

    // A new run to the same destination gets the next root folder.
    CUIRecoveryWapper::instance().ClearRecoveryRootDirectoryInfo();
    // Folder 01 exists, so the cleared state leads to 02, and photo.jpg is free again there and
    // needs no number.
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
    // Both sides of the comparison are canonical, so a symlink in the scratch folder's own path
    // cannot upset the prefix check.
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
        // Exactly two components must follow CARD. If "a/b" became two folders the file would sit
        // too deep, and if an empty or "." folder name were dropped it would sit too high; both
        // fail here.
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
    // fs::relative folds ".." away, so a path that climbed out would start with "../" instead of
    // the root folder.
    EXPECT_EQ(relative.rfind("recovered_fat_data_01/", 0), 0u) << relative;
    EXPECT_EQ(relative.find("/../"), std::string::npos) << relative;
}

TEST_F(recovery_paths, hostile_names_become_plain_file_names) {
    // One underscore replaces each control character, not each byte: the three two-byte characters
    // after "nel" give three underscores. U+00A0 lies just past the last replaced code, U+009F,
    // and is kept. Literals are split before "2J" because a hex escape would otherwise swallow the
    // digit 2.
    struct {
        const char* on_disk;
        const char* recovered;
    } cases[] = {
        {"a\x1b[31mred.txt", "a_[31mred.txt"},  // ESC
        {"bell\x07.txt", "bell_.txt"},
        {"line\nbreak.txt", "line_break.txt"},
        {"tab\there\r.txt", "tab_here_.txt"},
        {"del\x7f.txt", "del_.txt"},
        {"csi\xc2\x9b" "2J.txt", "csi_2J.txt"},  // U+009B
        {"nel\xc2\x85\xc2\x80\xc2\x9f.txt", "nel___.txt"},
        {"\x9b" "2J\xff.txt", "_2J_.txt"},       // bytes that are no UTF-8
        {"\xe2\x80\xae" "gpj.exe", "\xe2\x80\xae" "gpj.exe"},  // a printable character
        {"\xc2\xa0nbsp \xc3\xa9t\xc3\xa9.txt", "\xc2\xa0nbsp \xc3\xa9t\xc3\xa9.txt"},
    };
    named_node* folder = add(&root, "in\x1b" "side", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on_disk);
        named_node* file = add(folder, c.on_disk, false);
        EXPECT_EQ(path_for(file), std::string("recovered_fat_data_01/CARD/in_side/") + c.recovered);
        EXPECT_STREQ(file->get_file_name(), c.on_disk) << "the node keeps its own name";
    }
}

// The folder keeps the plain name in either order. When the file is asked for first, no Photos
// folder is on disk yet, so its "_0001" has to come from the sibling node in the tree.
TEST_F(recovery_paths, a_folder_and_a_file_of_one_name_are_both_kept) {
    // The file comes first, then a file inside the folder, and the other way round.
    for (bool file_first : {true, false}) {
        SCOPED_TRACE(file_first ? "file first" : "folder first");
        CUIRecoveryWapper::instance().ClearRecoveryRootDirectoryInfo();
        named_node* parent = add(&root, file_first ? "one" : "two", true);
        named_node* file = add(parent, "Photos", false);
        named_node* folder = add(parent, "Photos", true);
        named_node* inner = add(folder, "a.jpg", false);
        std::string top = std::string(file_first ? "recovered_fat_data_01" : "recovered_fat_data_02") +
                          "/CARD/" + (file_first ? "one" : "two") + "/";
        std::string file_path = file_first ? path_for(file) : "";
        EXPECT_EQ(path_for(inner), top + "Photos/a.jpg");
        if (!file_first)
            file_path = path_for(file);
        EXPECT_EQ(file_path, top + "Photos_0001");
        EXPECT_TRUE(fs::is_regular_file(dir / file_path));
        EXPECT_TRUE(fs::is_regular_file(dir / (top + "Photos/a.jpg")));
    }
}

TEST_F(recovery_paths, planted_links_are_never_followed) {
    fs::path victim = dir / "victim";
    // The victim holds both a DCIM folder and a photo.jpg, so a followed link would find a
    // plausible target at whichever level it was planted.
    fs::create_directories(victim / "DCIM");
    vt::write_file(victim / "photo.jpg", "victim", 6);
    std::string destination = (dir / "dest").string() + "/";
    fs::create_directories(destination);
    auto made_for = [&](i_file_object* node) {
        char* made = CUIRecoveryWapper::instance().CreateFilePathForRecovery(
            node, const_cast<char*>(destination.c_str()));
        // fs::relative resolves symlinks, so a path leading through a planted link would read
        // "../victim/..." and fail the comparison.
        std::string path = made ? fs::relative(made, destination).string() : "(null)";
        std::free(made);
        return path;
    };
    named_node* dcim = add(&root, "DCIM", true);
    named_node* photo = add(dcim, "photo.jpg", false);
    fs::path dest = dir / "dest";

    // The root level: a link where the first root folder would go is passed over.
    fs::create_directory_symlink(victim, dest / "recovered_fat_data_01");
    EXPECT_EQ(made_for(photo), "recovered_fat_data_02/CARD/DCIM/photo.jpg");

    // Deeper levels are reached when a run takes up a root folder by its number.
    fs::create_directories(dest / "recovered_fat_data_03");
    fs::create_directory_symlink(victim, dest / "recovered_fat_data_03" / "CARD");
    fs::create_directories(dest / "recovered_fat_data_04" / "CARD");
    fs::create_directory_symlink(victim, dest / "recovered_fat_data_04" / "CARD" / "DCIM");
    fs::create_directories(dest / "recovered_fat_data_05" / "CARD" / "DCIM");
    fs::create_symlink(victim / "photo.jpg", dest / "recovered_fat_data_05/CARD/DCIM/photo.jpg");
    struct {
        int root_number;
        const char* level;
        const char* expected;
    } cases[] = {
        {1, "root folder", "(null)"},
        {3, "volume folder", "(null)"},
        {4, "file's folder", "(null)"},
        {5, "file", "recovered_fat_data_05/CARD/DCIM/photo_0001.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        CUIRecoveryWapper::instance().ClearRecoveryRootDirectoryInfo();
        // Choosing the root by number skips the search for a free one, which is how row 1 reaches
        // the linked folder that the search above passed over.
        CUIRecoveryWapper::instance().SetRecoveryRootDirectoryInfo(SEARCHER_FAT, c.root_number);
        EXPECT_EQ(made_for(photo), c.expected);
    }
    std::vector<std::string> in_victim;
    for (const auto& entry : fs::recursive_directory_iterator(victim))
        in_victim.push_back(fs::relative(entry.path(), victim).string());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(in_victim.begin(), in_victim.end());
    EXPECT_EQ(in_victim, (std::vector<std::string>{"DCIM", "photo.jpg"}));
    EXPECT_EQ(vt::read_file(victim / "photo.jpg").size(), 6u);
}

TEST(recovery_destination_owner, a_destination_the_user_cannot_write_is_refused) {
    // Root working for a user (pkexec) must not make folders where that user could not.
    vt::scratch_dir dir("recovery-owner");
    fs::path closed = dir / "closed", open_to_all = dir / "open";
    fs::create_directories(closed);
    fs::create_directories(open_to_all);
    // Modes are set explicitly because the umask trims those given at creation. 0755 lets just the
    // owner write, while 01777 lets everyone.
    fs::permissions(closed, fs::perms(0755));
    fs::permissions(open_to_all, fs::perms(01777));
    recovery_destination::hand_over nobody{true, 65534, 65534};
    struct {
        fs::path folder;
        recovery_destination::hand_over owner;
        bool opens;
    } cases[] = {
        {closed, nobody, false},
        {open_to_all, nobody, true},
        {closed, recovery_destination::hand_over{}, true},
    };
    for (const auto& c : cases) {
        recovery_destination destination;
        // Cleared so that a value left by an earlier call cannot pass for the expected EACCES.
        errno = 0;
        EXPECT_EQ(destination.open(c.folder.string(), c.owner), c.opens) << c.folder;
        if (!c.opens) {
            EXPECT_EQ(errno, EACCES);
        }
    }
}

TEST(recovery_names, safe_components) {
    EXPECT_EQ(CUIRecoveryWapper::safe_path_component("a/b"), "a_b");
    EXPECT_EQ(CUIRecoveryWapper::safe_path_component("photo.jpg"), "photo.jpg");
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";  // 400 bytes of é
    // The input is 405 bytes. Within 255, ".jpeg" takes 5 and leaves at most 250, or 125 whole
    // two-byte letters; cutting one in half would make the total even.
    std::string cut = CUIRecoveryWapper::safe_path_component(long_name + ".jpeg");
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 5), ".jpeg");
    EXPECT_EQ(cut.size() % 2, 1u) << "no é is split";  // even bytes of é plus ".jpeg"
    EXPECT_STREQ(CUIRecoveryWapper::GetRecoveryRootFolderName(SEARCHER_EXFAT),
                 "recovered_exfat_data_");
    EXPECT_STREQ(CUIRecoveryWapper::GetRecoveryRootFolderName(SEARCHER_NONE), "");
}

}  // namespace
