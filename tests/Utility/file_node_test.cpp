/*
 * Tests the tree nodes that stand for found files and folders, together with the time conversions.
 * A small concrete node class supplies name, size and kind, while links, check marks, visibility
 * and ids come from the shared base. Changes travel both ways in the tree: checking a folder marks
 * its shown descendants, and a change in a child updates the ancestors. Further tests cover the
 * refusal of cycles, merging of two finds of one file, the packed state fields and the bounded
 * climb to the root.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Utility/file_node.h"
#include "include/filetime.h"

namespace {

using run_pairs = std::vector<std::pair<long long, long long>>;

// Uses the list's own position, so it must not be called in the middle of another walk over the
// same list.
run_pairs runs_of(i_data_run_container* list) {
    run_pairs runs;
    for (DataRun* run = list->get_first(); run; run = list->get_next())
        runs.emplace_back(run->start, run->count);
    return runs;
}

// The smallest concrete node: a named file or folder.
class test_node final : public j8_file_node_wapper {
public:
    // An id of -1 is the default for nodes whose test does not care about ids; the setters hand
    // both ids to the base, which stores them.
    test_node(std::string name, bool dir, long long id = -1, long long parent_id = -1)
        : name_(std::move(name)), dir_(dir) {
        set_current_node_id(id);
        set_parent_node_id(parent_id);
    }
    // The pointer is valid until name_ changes or the node is destroyed.
    const char* get_file_name() override { return name_.c_str(); }
    long long get_file_size() override { return size_; }
    unsigned int get_file_attr() override { return dir_ ? 0x10 : 0; }
    _FILETIME get_created_time() override { return {}; }
    _FILETIME get_modified_time() override { return {}; }
    _FILETIME get_last_access_time() override { return {}; }
    signed char is_dir() override { return dir_; }
    signed char is_deleted() override { return 0; }
    // Copies name and kind; the new node starts with size 0, default ids and no links.
    i_file_object* clone() override { return new test_node(name_, dir_); }
    void mark_as_deleted() override {}
    void get_file_name_before_dot() override {
        // The base name must be spelled out, because this override hides the base function of the
        // same name that takes a string.
        name_ = j8_file_node_wapper::get_file_name_before_dot(name_);
    }
    void update_file_size(long long size) override { size_ = size; }

private:
    std::string name_;
    bool dir_;
    long long size_ = 0;
};

// root ── a ── {f1, f2}
//      └─ b ── {f3}
class check_tree : public ::testing::Test {
protected:
    // Runs before each test of the fixture on a fresh object, so marks and hidden nodes do not
    // carry over from one test to the next.
    void SetUp() override {
        root.add_children(&a);
        root.add_children(&b);
        a.add_children(&f1);
        a.add_children(&f2);
        b.add_children(&f3);
    }
    // The nodes are plain members. They are destroyed in reverse order, which means the files go
    // first and root last.
    test_node root{"root", true}, a{"a", true}, b{"b", true};
    test_node f1{"f1", false}, f2{"f2", false}, f3{"f3", false};
};

TEST_F(check_tree, checks_climb_as_partly_then_fully) {
    // One of two files is checked, so a is partly checked, and a partly checked child makes root
    // partly checked as well.
    f1.set_checked_status(CHECKED_ALL);
    EXPECT_EQ(f1.get_checked_status(), CHECKED_ALL);
    EXPECT_EQ(a.get_checked_status(), CHECKED_PARTLY);
    EXPECT_EQ(root.get_checked_status(), CHECKED_PARTLY);

    f2.set_checked_status(CHECKED_ALL);
    EXPECT_EQ(a.get_checked_status(), CHECKED_ALL);
    EXPECT_EQ(root.get_checked_status(), CHECKED_PARTLY) << "b is still unchecked";

    f3.set_checked_status(CHECKED_ALL);
    EXPECT_EQ(b.get_checked_status(), CHECKED_ALL);
    EXPECT_EQ(root.get_checked_status(), CHECKED_ALL);

    // Taking one mark away lowers both ancestors from fully to partly, since f2 and f3 are still
    // checked.
    f1.set_checked_status(CHECKED_NONE);
    EXPECT_EQ(a.get_checked_status(), CHECKED_PARTLY);
    EXPECT_EQ(root.get_checked_status(), CHECKED_PARTLY);
}

TEST_F(check_tree, folder_check_goes_down_and_skips_hidden_subtrees) {
    root.set_checked_status(CHECKED_ALL);
    for (test_node* n : {&a, &b, &f1, &f2, &f3})
        EXPECT_EQ(n->get_checked_status(), CHECKED_ALL) << n->get_file_name();
    // Two fully checked children weigh 4, so each of them counts 2.
    EXPECT_EQ(root.get_children_check_weight(), 4u);

    root.set_checked_status(CHECKED_NONE);
    for (test_node* n : {&root, &a, &b, &f1, &f2, &f3})
        EXPECT_EQ(n->get_checked_status(), CHECKED_NONE);
    // The weights must fall back to 0 on both levels; a leftover would distort the status computed
    // after the next check.
    EXPECT_EQ(root.get_children_check_weight(), 0u);
    EXPECT_EQ(a.get_children_check_weight(), 0u);

    // Hidden nodes ignore checks, and a hidden sibling's subtree is skipped.
    f3.set_node_shown(0);  // hides b too: its last shown child
    EXPECT_FALSE(b.is_node_can_be_shown());
    // The check goes down through a but passes over b, which is hidden along with its only file.
    root.set_checked_status(CHECKED_ALL);
    EXPECT_EQ(f3.get_checked_status(), CHECKED_NONE);
    EXPECT_EQ(f1.get_checked_status(), CHECKED_ALL);
    // A hidden file ignores a direct check just as it ignores one that comes from a folder.
    f3.set_checked_status(CHECKED_ALL);
    EXPECT_EQ(f3.get_checked_status(), CHECKED_NONE);
    // The cast forces in a value outside the known statuses; f1 keeps the mark it got from root.
    f1.set_checked_status(static_cast<_tagCheckedStatus>(3));
    EXPECT_EQ(f1.get_checked_status(), CHECKED_ALL) << "an unknown status is ignored";
}

TEST_F(check_tree, shown_counts_climb_and_fall) {
    // Counts direct children, so a and b make 2 and the three files do not add to it.
    EXPECT_EQ(root.get_shown_children_count(), 2u);
    f1.set_node_shown(0);
    EXPECT_EQ(a.get_shown_children_count(), 1u);
    EXPECT_TRUE(a.is_node_can_be_shown());
    // With its last shown file gone, a disappears too and root drops from 2 to 1.
    f2.set_node_shown(0);
    EXPECT_FALSE(a.is_node_can_be_shown());
    EXPECT_EQ(root.get_shown_children_count(), 1u);
    f3.set_node_shown(0);
    EXPECT_FALSE(b.is_node_can_be_shown());
    EXPECT_FALSE(root.is_node_can_be_shown())
        << "hiding climbs while ancestors lose their last child";
    // The count is unsigned and already 0, so a second decrement would wrap to a huge number.
    f3.set_node_shown(0);
    EXPECT_EQ(b.get_shown_children_count(), 0u) << "hiding twice counts once";

    // Showing one file brings back its hidden ancestors, but not b, which lies on another branch,
    // so root counts 1.
    f2.set_node_shown(1);
    EXPECT_TRUE(a.is_node_can_be_shown());
    EXPECT_TRUE(root.is_node_can_be_shown());
    EXPECT_EQ(root.get_shown_children_count(), 1u);
    EXPECT_FALSE(b.is_node_can_be_shown());
}

TEST(file_node, links_order_and_cycles) {
    test_node top{"top", true}, mid{"mid", true};
    test_node a{"a", false}, b{"b", false}, c{"c", false};
    ASSERT_TRUE(top.add_children(&mid));
    for (test_node* n : {&a, &b, &c}) ASSERT_TRUE(mid.add_children(n));
    std::vector<std::string> order;
    for (i_file_object* n = mid.get_first_children(); n; n = n->get_brother_node())
        order.push_back(n->get_file_name());
    // Each new child goes to the front of the list, so the order is the reverse of adding.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));

    // top is already the parent of mid. Accepting it as a child would make any climb towards the
    // root endless.
    EXPECT_FALSE(mid.add_children(&top)) << "an ancestor would close a cycle";
    EXPECT_FALSE(mid.add_children(&mid));
    EXPECT_FALSE(mid.add_children(nullptr));
    // The refused calls must leave the count of shown children at 3.
    EXPECT_EQ(mid.get_shown_children_count(), 3u);
    EXPECT_EQ(top.get_parent_node(), nullptr);

    // A node of another class, to show that brother links are not tied to one node type.
    basic_fs_node foreign("x", "", SEARCHER_FAT, 1);
    // a was added first and is therefore the last child, so the new brother has nothing behind it.
    ASSERT_TRUE(a.add_brother(&foreign));
    EXPECT_EQ(a.get_brother_node(), &foreign);
    EXPECT_EQ(foreign.get_brother_node(), nullptr) << "a had no brother before";
}

TEST(file_node, names_before_dot) {
    // Despite the function's name, what is removed is the run of dots and blanks at the front, and
    // the extension stays: ". .name.txt" becomes "name.txt" and "a.b" is unchanged. A name made of
    // dots alone becomes empty.
    struct {
        const char* in;
        const char* out;
    } cases[] = {{".hidden", "hidden"}, {". .name.txt", "name.txt"},
                 {"...", ""},           {"", ""},
                 {"plain", "plain"},    {"a.b", "a.b"}};
    for (const auto& c : cases)
        EXPECT_EQ(j8_file_node_wapper::get_file_name_before_dot(c.in), c.out) << c.in;
}

TEST(file_node, equality_and_merge) {
    // Name, kind and both ids agree, so the partition is the one thing that can tell the two files
    // apart below.
    test_node file1{"x", false, 5, 2}, file2{"x", false, 5, 2};
    file2.set_partition_index(3);
    EXPECT_FALSE(file1 == file2) << "files of different partitions differ";
    file2.set_partition_index(-1);
    EXPECT_TRUE(file1 == file2);
    test_node dir1{"x", true, 5, 2}, dir2{"x", true, 5, 2};
    dir2.set_partition_index(3);
    EXPECT_TRUE(dir1 == dir2) << "folders ignore the partition";
    // A folder and a file differ even with the same name and ids.
    EXPECT_FALSE(dir1 == file1);
    test_node other_name{"y", false, 5, 2};
    EXPECT_FALSE(file1 == other_name);

    i_data_run_container* runs = CreateDataRunList();
    DataRun run{7, 1};
    runs->add_data_run(&run);
    // From here on file2 holds the list, and the test does not release it itself.
    file2.set_data_run_list(runs);
    file2.update_file_size(4096);
    file1.merge_file_node(&file2);
    // Stops the test on null, as runs_of would dereference the pointer.
    ASSERT_NE(file1.get_data_run_list(), nullptr);
    EXPECT_EQ(runs_of(file1.get_data_run_list()), (run_pairs{{7, 1}}));
    // The merge moves the list instead of sharing it, so one node holds it afterwards.
    EXPECT_EQ(file2.get_data_run_list(), nullptr);
    // The size comes along with the runs; file1 had 0 before.
    EXPECT_EQ(file1.get_file_size(), 4096);
}

TEST(file_node, state_word_fields) {
    test_node n{"n", false};
    EXPECT_EQ(n.get_checked_status(), CHECKED_NONE);
    EXPECT_TRUE(n.is_node_can_be_shown());
    EXPECT_EQ(n.get_partition_index(), -1);
    EXPECT_EQ(n.get_metadata_sector_number(), -1);
    // 0x7FFF sets 15 bits and the sector number below sets 39, so a field written too wide would
    // show up in its neighbours.
    n.set_partition_index(0x7FFF);
    n.set_metadata_sector_number(0x7FFFFFFFFFll);  // the largest 40-bit value
    EXPECT_EQ(n.get_partition_index(), 0x7FFF);
    EXPECT_EQ(n.get_metadata_sector_number(), 0x7FFFFFFFFFll);
    EXPECT_EQ(n.get_checked_status(), CHECKED_NONE) << "fields do not bleed into each other";
    EXPECT_TRUE(n.is_node_can_be_shown());
    EXPECT_EQ(n.get_recoverability(), node_recoverability::unknown);
    // unknown comes last, so setting it has to clear the bits of an earlier value and not merely
    // match the default.
    for (node_recoverability value :
         {node_recoverability::overwritten, node_recoverability::likely,
          node_recoverability::uncertain, node_recoverability::unknown}) {
        n.set_recoverability(value);
        n.set_checked_status(CHECKED_ALL);
        EXPECT_EQ(n.get_recoverability(), value);
        EXPECT_EQ(n.get_checked_status(), CHECKED_ALL);
        EXPECT_TRUE(n.is_node_can_be_shown());
        EXPECT_EQ(n.get_partition_index(), 0x7FFF);
        EXPECT_EQ(n.get_metadata_sector_number(), 0x7FFFFFFFFFll);
        // The mark is removed before the node is hidden, because a hidden node ignores checks.
        n.set_checked_status(CHECKED_NONE);
        n.set_node_shown(0);
        EXPECT_EQ(n.get_recoverability(), value);
        EXPECT_FALSE(n.is_node_can_be_shown());
        // Shown again, so that the next pass can set its mark.
        n.set_node_shown(1);
    }
}

TEST(file_node, root_of_a_node_is_bounded) {
    basic_fs_node root("Disk (FAT/FAT32)", "Disk", SEARCHER_FAT, 2);
    // Owns the nodes through pointers, so their addresses stay the same while the vector grows;
    // the tree links depend on that.
    std::vector<std::unique_ptr<test_node>> chain;
    j8_file_node_wapper* parent = &root;
    for (int i = 0; i < 1100; ++i) {
        chain.push_back(std::make_unique<test_node>("d" + std::to_string(i), true));
        parent->add_children(chain.back().get());
        parent = chain.back().get();
    }
    // chain[10] lies 11 steps below root, well within the limit.
    EXPECT_EQ(GetFileSystemNode(chain[10].get()), &root);
    EXPECT_EQ(GetSearcherTypeViaFileNode(chain[10].get()), SEARCHER_FAT);
    // 1100 levels deep: 1024 steps up from the last node end at chain[1099 - 1024].
    EXPECT_EQ(GetFileSystemNode(chain.back().get()), chain[1099 - 1024].get());
    // The climb stops at chain[75], which is an ordinary node and not a file system, so no
    // searcher type is found.
    EXPECT_EQ(GetSearcherTypeViaFileNode(chain.back().get()), SEARCHER_NONE);
    EXPECT_EQ(GetFileSystemNode(nullptr), nullptr);
    EXPECT_EQ(GetSearcherTypeViaFileNode(nullptr), SEARCHER_NONE);
    // A node without a parent is its own root.
    EXPECT_EQ(GetFileSystemNode(&root), &root);

    // Unlink before the chain is destroyed.
    i_file_object* cloned = root.clone();
    EXPECT_STREQ(cloned->get_file_name(), "Disk (FAT/FAT32)");
    // Unlike the clone of test_node, this one keeps its id and its searcher type.
    EXPECT_EQ(cloned->get_current_node_id(), 2);
    EXPECT_EQ(cloned->get_searcher_type(), SEARCHER_FAT);
    EXPECT_TRUE(cloned->is_dir());
    // The caller holds the clone and gives it back through j8_release.
    cloned->j8_release();
}

TEST(filetime, conversions) {
    // A zero HFS+ time stays zero and does not become the year 1904, so an unset time remains
    // recognisable.
    EXPECT_EQ(j8::filetime_value(j8::filetime_from_hfs(0)), 0u);
    // One second is 10000000 ticks of 100 ns; the second number is the distance from 1601 to 1904
    // in such ticks.
    EXPECT_EQ(j8::filetime_value(j8::filetime_from_hfs(1)), 10000000ull + 95616288000000000ull);
    // 1970-01-01 in HFS+ seconds (2082844800) is the Unix epoch.
    EXPECT_EQ(j8::filetime_to_unix(j8::filetime_from_hfs(2082844800u)), 0);
    // DOS 2024-05-01 10:00:00 (TZ=UTC in tests).
    uint16_t date = static_cast<uint16_t>(((2024 - 1980) << 9) | (5 << 5) | 1);
    // The hour sits above bit 11, and the minutes and two-second units below it are 0.
    uint16_t time = static_cast<uint16_t>(10 << 11);
    EXPECT_EQ(j8::filetime_to_unix(j8::filetime_from_dos(date, time)), 1714557600);
    // Date 0 has month 0 and day 0, which is no calendar day, so the result is 0 although the time
    // part is valid.
    EXPECT_EQ(j8::filetime_value(j8::filetime_from_dos(0, time)), 0u);
    int year = 0, month = 0;
    ASSERT_TRUE(j8::filetime_year_month(j8::filetime_from_dos(date, time), year, month));
    EXPECT_EQ(year, 2024);
    EXPECT_EQ(month, 5);
    // An empty time has no year or month, and the function reports that by returning false.
    EXPECT_FALSE(j8::filetime_year_month(_FILETIME{}, year, month));
}

}  // namespace
