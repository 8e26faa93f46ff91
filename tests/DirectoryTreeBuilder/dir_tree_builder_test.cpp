// The directory tree builder, fed with fake nodes and watched through a recording sink.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "DirectoryTreeBuilder/dir_tree_builder.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "tests/fixtures/engine_fakes.h"

namespace {

using vt::fake_node;

// The id given to the builder as the root of the tree. A node naming it as parent belongs directly
// under the root.
constexpr long long k_root = 2;

// One call of show_nodes_2_ui. The pointers are borrowed from the builder and may be used only
// until it is released.
struct batch {
    std::vector<i_file_object*> nodes;
    signed char last;
};

class recording_sink : public i_dir_tree_object {
public:
    signed char show_nodes_2_ui(i_file_object** nodes, unsigned int count,
                                signed char last) override {
        // The root has to be announced before the first batch, because the nodes in a batch hang
        // below it.
        EXPECT_FALSE(roots.empty()) << "a batch before its root";
        // The pointers are copied out of the array, so the record does not depend on the caller
        // keeping that array.
        batches.push_back({std::vector<i_file_object*>(nodes, nodes + count), last});
        return 1;
    }
    signed char show_fs_root_object(IFilesystemNode* root) override {
        roots.push_back(root);
        return 1;
    }
    std::vector<i_file_object*> shown() const {
        std::vector<i_file_object*> all;
        for (const batch& b : batches) all.insert(all.end(), b.nodes.begin(), b.nodes.end());
        return all;
    }
    // Returns the first match in the order of showing, or null if the name was never shown. Where
    // two nodes share a name, as the two ".Trash" folders do, a test has to look at their children
    // instead.
    i_file_object* shown_named(const std::string& name) const {
        for (i_file_object* node : shown())
            if (name == node->get_file_name())
                return node;
        return nullptr;
    }
    std::vector<IFilesystemNode*> roots;
    std::vector<batch> batches;
};

// The names from a node up to its root, joined with "/".
std::string path_of(i_file_object* node) {
    // The walk ends only at a node without a parent, so it must not be used on parent links that
    // form a loop. Each name is put in front, which places the root first; a null node gives an
    // empty string.
    std::string path;
    for (i_file_object* up = node; up; up = up->get_parent_node())
        path = "/" + std::string(up->get_file_name()) + path;
    return path;
}

// Sets HOME for one scope, or removes it when given null, and puts the earlier state back at the
// end. The environment belongs to the whole process, so a leftover value would reach later cases.
class scoped_home {
public:
    explicit scoped_home(const char* value) {
        // The value is copied because a later setenv may invalidate the pointer from getenv. An
        // empty optional means that HOME was not set, which differs from an empty value.
        if (const char* old = getenv("HOME"))
            old_ = old;
        if (value)
            setenv("HOME", value, 1);
        else
            unsetenv("HOME");
    }
    ~scoped_home() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

// A builder with a single open tree and a sink that records its output. The destructor releases
// the builder in its body, so the sink, a member, is still alive at that moment.
class tree_fixture {
public:
    explicit tree_fixture(_tagSearcherType type = SEARCHER_FAT) : type_(type) {
        // The filter object is shared: a change made through create_filter_object later also
        // affects this builder. Setting it here removes whatever an earlier test left in it.
        create_filter_object()->set_filter_types(FILTER_ALL);
        builder_ = create_dir_tree_builder();
        EXPECT_EQ(builder_->intialize("CARD", &sink, create_filter_object()), 1);
        EXPECT_EQ(builder_->add_searcher_info(type, k_root), 1);
    }
    ~tree_fixture() { builder_->j8_release(); }
    // Offers a node; a refused one is released here, as its searcher would.
    bool add(fake_node* node) {
        // Acceptance passes the node to the builder, which frees it on release. After a refusal
        // the caller still owns it.
        if (builder_->add_file_node(node, type_))
            return true;
        node->j8_release();
        return false;
    }
    fake_node* folder(const char* name, long long id, long long parent) {
        return new fake_node(name, true, id, parent);
    }
    fake_node* file(const char* name, long long id, long long parent) {
        return new fake_node(name, false, id, parent);
    }
    void flush() { builder_->flush_dir_tree_build(type_); }
    i_dir_tree_builder* builder() { return builder_; }

    recording_sink sink;

private:
    _tagSearcherType type_;
    i_dir_tree_builder* builder_;
};

// A named scenario that gets a tree_fixture of its own, so the cases can use the same ids without
// meeting each other's nodes.
struct tree_case {
    const char* what;
    std::function<void(tree_fixture&)> run;
};

const tree_case k_tree_cases[] = {
    {"a file before its folder is linked once the folder arrives",
     [](tree_fixture& t) {
         // Parent 5 is unknown at this point. The file has to wait until folder 5 has been added.
         ASSERT_TRUE(t.add(t.file("a.txt", 10, 5)));
         ASSERT_TRUE(t.add(t.folder("DOCS", 5, k_root)));
         EXPECT_TRUE(t.sink.batches.empty()) << "no pass before 1024 nodes or 3 s";
         t.flush();
         i_file_object* file = t.sink.shown_named("a.txt");
         ASSERT_NE(file, nullptr);
         // The root's displayed name joins the volume name and the file system, while get_vol_name
         // returns the volume name alone.
         EXPECT_EQ(path_of(file), "/CARD (FAT/FAT32)/DOCS/a.txt");
         EXPECT_NE(t.sink.shown_named("DOCS"), nullptr);
         ASSERT_EQ(t.sink.roots.size(), 1u);
         EXPECT_STREQ(t.sink.roots[0]->get_file_name(), "CARD (FAT/FAT32)");
         EXPECT_STREQ(t.sink.roots[0]->get_vol_name(), "CARD");
     }},
    {"a folder holding only empty folders is never shown",
     [](tree_fixture& t) {
         ASSERT_TRUE(t.add(t.folder("OUTER", 5, k_root)));
         ASSERT_TRUE(t.add(t.folder("INNER", 6, 5)));
         // Parent 99 never arrives, so this is an orphan, but an empty one: it must not cause a
         // "Lost files" folder to appear either.
         ASSERT_TRUE(t.add(t.folder("LONE", 7, 99)));
         t.flush();
         EXPECT_TRUE(t.sink.batches.empty());
         // With nothing to show, even the root is not announced.
         EXPECT_TRUE(t.sink.roots.empty());
     }},
    {"names beginning with a dot are kept as they are, files and folders alike",
     [](tree_fixture& t) {
         EXPECT_TRUE(t.add(t.file("._a.jpg", 10, k_root)));
         EXPECT_TRUE(t.add(t.file(".DS_Store", 11, k_root)));
         ASSERT_TRUE(t.add(t.folder(".git", 5, k_root)));
         ASSERT_TRUE(t.add(t.file("config", 12, 5)));
         t.flush();
         EXPECT_NE(t.sink.shown_named(".git"), nullptr);
         EXPECT_NE(t.sink.shown_named(".DS_Store"), nullptr);
         EXPECT_EQ(path_of(t.sink.shown_named("config")), "/CARD (FAT/FAT32)/.git/config");
         // The four are the two files, the folder and the file in it. The root is announced
         // separately and does not count.
         EXPECT_EQ(t.sink.shown().size(), 4u);
     }},
    {"\".Trashes\" under the root deletes its subtree",
     [](tree_fixture& t) {
         // The mark has to travel down two levels, from ".Trashes" through "501" to the file, and
         // must leave the file next to ".Trashes" alone.
         ASSERT_TRUE(t.add(t.folder(".Trashes", 3, k_root)));
         ASSERT_TRUE(t.add(t.folder("501", 4, 3)));
         ASSERT_TRUE(t.add(t.file("gone.doc", 10, 4)));
         ASSERT_TRUE(t.add(t.file("kept.doc", 11, k_root)));
         t.flush();
         i_file_object* gone = t.sink.shown_named("gone.doc");
         ASSERT_NE(gone, nullptr);
         EXPECT_TRUE(gone->is_deleted());
         EXPECT_TRUE(t.sink.shown_named("501")->is_deleted());
         EXPECT_EQ(path_of(gone), "/CARD (FAT/FAT32)/.Trashes/501/gone.doc");
         EXPECT_FALSE(t.sink.shown_named("kept.doc")->is_deleted());
     }},
    {"the home \".Trash\" is recognised through HOME, another user's is not",
     [](tree_fixture& t) {
         // The path of a ".Trash" folder is compared with HOME: /Users/bob/.Trash matches and
         // /Users/alice/.Trash does not, although the folder names are equal.
         scoped_home home("/Users/bob");
         ASSERT_TRUE(t.add(t.folder("Users", 4, k_root)));
         ASSERT_TRUE(t.add(t.folder("bob", 5, 4)));
         ASSERT_TRUE(t.add(t.folder("alice", 6, 4)));
         ASSERT_TRUE(t.add(t.folder(".Trash", 7, 5)));
         ASSERT_TRUE(t.add(t.folder(".Trash", 8, 6)));
         ASSERT_TRUE(t.add(t.file("mine.txt", 10, 7)));
         ASSERT_TRUE(t.add(t.file("hers.txt", 11, 8)));
         t.flush();
         EXPECT_TRUE(t.sink.shown_named("mine.txt")->is_deleted());
         EXPECT_FALSE(t.sink.shown_named("hers.txt")->is_deleted());
     }},
    // Its files were linked (and shown) by the flush's first passes, before the check.
    {"the home \".Trash\" found before its parents is recognised at the flush",
     [](tree_fixture& t) {
         // HOME ends in a slash here and must still match. The folders arrive from the bottom up,
         // so the path of ".Trash" cannot be worked out before "Users" is added.
         scoped_home home("/Users/bob/");
         ASSERT_TRUE(t.add(t.folder(".Trash", 7, 5)));
         ASSERT_TRUE(t.add(t.file("mine.txt", 10, 7)));
         ASSERT_TRUE(t.add(t.folder("bob", 5, 4)));
         ASSERT_TRUE(t.add(t.folder("Users", 4, k_root)));
         t.flush();
         ASSERT_NE(t.sink.shown_named(".Trash"), nullptr);
         EXPECT_TRUE(t.sink.shown_named(".Trash")->is_deleted());
     }},
    {"the home-trash path walk gives up on a loop of parent ids",
     [](tree_fixture& t) {
         scoped_home home("/Users/bob");
         // X names Y as its parent and Y names X, so a walk up from ".Trash" never meets the root.
         // It has to stop by itself, and the file is shown without a deleted mark.
         ASSERT_TRUE(t.add(t.folder("X", 5, 6)));
         ASSERT_TRUE(t.add(t.folder("Y", 6, 5)));
         ASSERT_TRUE(t.add(t.folder(".Trash", 7, 5)));
         ASSERT_TRUE(t.add(t.file("f.txt", 10, 7)));
         t.flush();
         i_file_object* file = t.sink.shown_named("f.txt");
         ASSERT_NE(file, nullptr);
         EXPECT_FALSE(file->is_deleted());
     }},
    {"no HOME: no user trash",
     [](tree_fixture& t) {
         scoped_home home(nullptr);
         // Without HOME there is no path to compare with, so a ".Trash" folder in a user's folder
         // is an ordinary one.
         ASSERT_TRUE(t.add(t.folder("bob", 5, k_root)));
         ASSERT_TRUE(t.add(t.folder(".Trash", 7, 5)));
         ASSERT_TRUE(t.add(t.file("mine.txt", 10, 7)));
         t.flush();
         EXPECT_FALSE(t.sink.shown_named("mine.txt")->is_deleted());
     }},
    {"a duplicate is refused and, when older, merged into the first copy",
     [](tree_fixture& t) {
         // The first copy has size 100 and time 2000. The copy with time 3000 is newer and is
         // dropped; the one with time 1000 is older, so its size 50 replaces the 100. Both are
         // refused either way, and the caller releases them.
         ASSERT_TRUE(t.add(t.file("photo.jpg", 10, k_root)->size(100)->times(0, 2000, 0)));
         EXPECT_FALSE(t.add(t.file("photo.jpg", 10, k_root)->size(300)->times(0, 3000, 0)));
         EXPECT_FALSE(t.add(t.file("photo.jpg", 10, k_root)->size(50)->times(0, 1000, 0)));
         // Another name under the same id is another node.
         ASSERT_TRUE(t.add(t.file("other.jpg", 10, k_root)));
         t.flush();
         ASSERT_EQ(t.sink.shown().size(), 2u);
         EXPECT_EQ(t.sink.shown_named("photo.jpg")->get_file_size(), 50);
     }},
    {"orphans go to \"Lost files\" below the root in the last batch",
     [](tree_fixture& t) {
         // Parents 99 and 98 are never added. A lost folder moves as a whole, so "inner.mp3" stays
         // inside LOSTDIR and does not land directly in "Lost files".
         ASSERT_TRUE(t.add(t.file("orphan.mp3", 10, 99)));
         ASSERT_TRUE(t.add(t.folder("LOSTDIR", 20, 98)));
         ASSERT_TRUE(t.add(t.file("inner.mp3", 21, 20)));
         ASSERT_TRUE(t.add(t.file("top.mp3", 11, k_root)));
         t.flush();
         ASSERT_FALSE(t.sink.batches.empty());
         const batch& last = t.sink.batches.back();
         EXPECT_EQ(last.last, 1);
         ASSERT_FALSE(last.nodes.empty());
         // "Lost files" is made by the builder itself and comes as the final node of the final
         // batch, the only one whose last flag is 1.
         EXPECT_STREQ(last.nodes.back()->get_file_name(), "Lost files");
         EXPECT_EQ(path_of(t.sink.shown_named("orphan.mp3")),
                   "/CARD (FAT/FAT32)/Lost files/orphan.mp3");
         EXPECT_EQ(path_of(t.sink.shown_named("inner.mp3")),
                   "/CARD (FAT/FAT32)/Lost files/LOSTDIR/inner.mp3");
         EXPECT_EQ(path_of(t.sink.shown_named("top.mp3")), "/CARD (FAT/FAT32)/top.mp3");
         for (size_t i = 0; i + 1 < t.sink.batches.size(); ++i)
             EXPECT_EQ(t.sink.batches[i].last, 0);
     }},
    {"refusals: null, own parent, no tree of the type",
     [](tree_fixture& t) {
         EXPECT_EQ(t.builder()->add_file_node(nullptr, SEARCHER_FAT), 0);
         EXPECT_FALSE(t.add(t.file("self.txt", 7, 7)));
         fake_node* node = t.file("x.txt", 8, k_root);
         // This call goes past the add helper, so the refused node has to be released by hand.
         EXPECT_EQ(t.builder()->add_file_node(node, SEARCHER_EXFAT), 0);
         node->j8_release();
     }},
    {"a folder loop is linked no further than it goes",
     [](tree_fixture& t) {
         ASSERT_TRUE(t.add(t.folder("A", 5, 6)));
         ASSERT_TRUE(t.add(t.folder("B", 6, 5)));
         ASSERT_TRUE(t.add(t.file("f.txt", 10, 5)));
         t.flush();
         i_file_object* file = t.sink.shown_named("f.txt");
         ASSERT_NE(file, nullptr);
         EXPECT_NE(GetFileSystemNode(file), nullptr);
         // A and B are each other's parent, so neither leads to the root by its own ids. The file
         // must still end up in a chain that reaches the root node.
         EXPECT_EQ(GetFileSystemNode(file)->get_current_node_id(), k_root);
     }},
};

TEST(DirTreeBuilder, Cases) {
    for (const tree_case& c : k_tree_cases) {
        SCOPED_TRACE(c.what);
        tree_fixture tree;
        // A failed ASSERT inside a case returns from that case's function only, so the remaining
        // cases still run.
        c.run(tree);
    }
}

TEST(DirTreeBuilder, FilterNarrowsFilesButKeepsFolders) {
    tree_fixture t;
    create_filter_object()->set_filter_types(FILTER_PICTURE);
    // The filter is applied when a node is offered: a music file is refused at once under the
    // picture filter, while a folder is taken whatever its name.
    EXPECT_FALSE(t.add(t.file("song.mp3", 10, k_root)));
    EXPECT_TRUE(t.add(t.file("a.png", 11, 5)));
    EXPECT_TRUE(t.add(t.folder("MUSIC", 5, k_root)));
    // The filter is opened again before the flush. What was refused earlier does not come back,
    // and the two nodes shown are "a.png" and its folder.
    create_filter_object()->set_filter_types(FILTER_ALL);
    t.flush();
    EXPECT_EQ(t.sink.shown().size(), 2u);
}

TEST(DirTreeBuilder, HfsPrivateDataGatesLinkPasses) {
    tree_fixture t(SEARCHER_HFSPLUS);
    const long long store = 18;
    // Children of the store are refused only once the store has been seen. This one comes earlier
    // and is accepted, so it has to be kept out of the output later.
    ASSERT_TRUE(t.add(t.folder("iNode", 30, store)));  // inside the store, not known yet
    for (long long i = 0; i < 1100; ++i) ASSERT_TRUE(t.add(t.file("f.txt", 1000 + i, k_root)));
    EXPECT_TRUE(t.sink.batches.empty()) << "no pass before the private-data folder";
    // The folder is refused as a node, but offering it tells the builder the id of the store. From
    // then on children of 18 are refused and link passes may run.
    EXPECT_FALSE(t.add(t.folder("HFS+ Private Data", store, k_root)));
    EXPECT_FALSE(t.add(t.folder("iNode2", 31, store)));
    // The next pass is due at once: 1100 nodes have been counted.
    ASSERT_TRUE(t.add(t.file("g.txt", 5000, k_root)));
    ASSERT_EQ(t.sink.batches.size(), 1u);
    // The 1100 files held back so far and the one that set off the pass are shown together.
    EXPECT_EQ(t.sink.batches[0].nodes.size(), 1101u);
    EXPECT_STREQ(t.sink.roots[0]->get_file_name(), "CARD (HFS+)");
    t.flush();
    EXPECT_EQ(t.sink.shown_named("iNode"), nullptr);
}

TEST(DirTreeBuilder, BatchesOf1024) {
    tree_fixture t;
    // The names are all the same, but the ids differ, so none of these counts as a duplicate. The
    // 1024th node sets off the pass.
    for (long long i = 0; i < 1023; ++i) ASSERT_TRUE(t.add(t.file("f.txt", 100 + i, k_root)));
    EXPECT_TRUE(t.sink.batches.empty());
    ASSERT_TRUE(t.add(t.file("f.txt", 5000, k_root)));
    ASSERT_EQ(t.sink.batches.size(), 1u);
    EXPECT_EQ(t.sink.batches[0].nodes.size(), 1024u);
    EXPECT_EQ(t.sink.batches[0].last, 0);
    // The count starts again after a pass. Another 1023 nodes stay below the limit, and the flush
    // delivers them: 1024 + 1023 = 2047.
    for (long long i = 0; i < 1023; ++i) ASSERT_TRUE(t.add(t.file("f.txt", 6000 + i, k_root)));
    EXPECT_EQ(t.sink.batches.size(), 1u);
    t.flush();
    EXPECT_EQ(t.sink.shown().size(), 2047u);
}

// Nodes waiting for a parent that never comes are revisited by each pass; the next pass
// waits for as many new nodes as are waiting, so that the passes cost no more than the
// nodes themselves.
TEST(DirTreeBuilder, PassesWaitForAsManyNewNodesAsAreWaiting) {
    tree_fixture t;
    // Passes after 1024 and 2048 orphans (nothing to show); then 2048 waiting.
    for (long long i = 0; i < 3000; ++i)
        ASSERT_TRUE(t.add(t.file("orphan.txt", 100 + i, 90000 + i)));
    EXPECT_TRUE(t.sink.batches.empty());
    // The second pass left 2048 orphans waiting, so the next one needs 2048 new nodes. The loop
    // above added 952 after that pass, and 952 + 1095 = 2047 is one short. The file after this
    // loop completes the number, and its batch holds 1095 + 1 files.
    for (long long i = 0; i < 1095; ++i) ASSERT_TRUE(t.add(t.file("f.txt", 10000 + i, k_root)));
    EXPECT_TRUE(t.sink.batches.empty()) << "952 orphans and 1095 files are fewer than 2048";
    ASSERT_TRUE(t.add(t.file("f.txt", 20000, k_root)));
    ASSERT_EQ(t.sink.batches.size(), 1u);
    EXPECT_EQ(t.sink.batches[0].nodes.size(), 1096u);
    t.flush();
    // The orphans end in "Lost files", every one of them.
    EXPECT_EQ(t.sink.shown().size(), 1096u + 3000u + 1u);
}

// The builder's table of nodes by id against std::map, over random inserts, second nodes
// of an id and removals: ranges small enough for long probe runs, negative ids, ids far
// apart, ids across the end of the range kept by id, many blocks of dense ids (refused
// blocks, later taken over with the ids hashed meanwhile), and tables that learn the step
// of their ids (too few to learn one; multiples of 4096; 3 + multiples of 8).
TEST(DirTreeBuilder, NodeTableAgreesWithAMap) {
    // A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::vector<std::unique_ptr<fake_node>> nodes;
    // Only the addresses of these nodes matter. With just eight of them, the same node often ends
    // up several times under one id.
    for (int i = 0; i < 8; ++i) nodes.push_back(std::make_unique<fake_node>("n", false, i, 0));
    struct table_case {
        long long range;  // ids are base + scale * k, k in [-range/4, range]
        long long scale;
        long long base;
        bool learn;
        int inserts = 6;  // in ten operations; the others remove
        uint64_t step = 1;  // the step the table ends with
    };
    // Ids of the case built on this value run from limit - 225 to limit + 150, so lookups and
    // removals fall on both sides of the border.
    const long long limit = static_cast<long long>(_nodes_by_id::direct_ids);
    // In the learning cases, ids 3 + 8k must lead to step 8 and multiples of 4096 to step 4096.
    // The learning case with range 300 has at most 376 different ids, too few for a step, and
    // therefore stays at 1.
    const table_case cases[] = {
        {40, 1, 0, false},         {300, 1, 0, false},         {5000, 4096, 0, false},
        {300, 1, limit - 150, false}, {60000, 1, 0, false},    {40000, 1, 0, false, 9},
        {300, 1, 0, true},         {5000, 4096, 0, true, 6, 4096},
        {20000, 8, 3, true, 9, 8},
    };
    for (const table_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.range << " scale " << c.scale << " base "
                                        << c.base << (c.learn ? " learning" : ""));
        _nodes_by_id table;
        if (c.learn)
            table.learn_id_step();
        std::map<long long, std::vector<i_file_object*>> want;
        std::uniform_int_distribution<long long> pick_id(-c.range / 4, c.range);
        std::uniform_int_distribution<int> pick_op(0, 9), pick_node(0, 7);
        const auto key_of = [&](long long k) { return c.base + k * c.scale; };
        for (int step = 0; step < 20000; ++step) {
            const long long id = key_of(pick_id(random));
            const int op = pick_op(random);
            if (op < c.inserts) {
                i_file_object* node = nodes[pick_node(random)].get();
                table[id].push_back(node);
                want[id].push_back(node);
            } else if (_PARENT_INFO* info = table.find(id)) {
                // Remove one node; the id goes when it has none left.
                i_file_object* node = info->front();
                // Both sides remove every entry equal to the node, so one that was added twice
                // under this id must give 2. When the last node goes, the id has to disappear as
                // well.
                ASSERT_EQ(table.erase(id, node), size_t(std::erase(want[id], node)));
                if (want[id].empty())
                    want.erase(id);
            } else {
                ASSERT_EQ(want.count(id), 0u) << id;
            }
            // Comparing the whole table is slow, so it is done every 97 steps, and after each step
            // only for the smallest range.
            if (step % 97 == 0 || c.range == 40) {
                ASSERT_EQ(table.size(), want.size());
                for (long long probe = -c.range / 4; probe <= c.range; ++probe) {
                    const long long key = key_of(probe);
                    // The probes include ids that were never added or have been removed. The
                    // lookup goes through the const overload, which cannot insert an entry for
                    // them.
                    const _PARENT_INFO* info = std::as_const(table).find(key);
                    auto it = want.find(key);
                    ASSERT_EQ(info != nullptr, it != want.end()) << key;
                    if (info) {
                        // The order of the nodes under an id counts too: it must be the order in
                        // which they were added, also after removals.
                        ASSERT_EQ(std::vector<i_file_object*>(info->nodes().begin(),
                                                              info->nodes().end()),
                                  it->second)
                            << key;
                    }
                }
                size_t visited = 0;
                table.for_each([&](long long key, const _PARENT_INFO&) {
                    ++visited;
                    EXPECT_EQ(want.count(key), 1u) << key;
                });
                // Together with the membership check, the equal count shows that the visit leaves
                // out no id, as long as none is visited twice.
                ASSERT_EQ(visited, want.size());
            }
        }
        EXPECT_EQ(table.step(), c.step);
        // While a table is set to learn but has found no step, it must not keep entries by id.
        if (c.learn && c.step == 1) {
            EXPECT_EQ(table.direct_size(), 0u);
        }
        table.clear();
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.find(want.empty() ? 0 : want.begin()->first), nullptr);
        table[5].push_back(nodes[0].get());  // usable again after clear
        EXPECT_EQ(table.find(5)->front(), nodes[0].get());
    }
}

// Dense ids end in the table indexed by id whatever their order (here in the order of a
// catalog whose files were made in turn in 200 folders: each folder's files lie across
// the whole range, so most blocks are refused first and taken over later); ids one block
// apart keep it to its first blocks; ids a step apart are kept by id / step once the
// step is known.
TEST(DirTreeBuilder, NodeTableKeepsDenseIdsByIdAndScatteredOnesHashed) {
    // One node serves for all the ids, because the test looks only at where the ids are stored.
    fake_node node("n", false, 1, 0);
    struct order_case {
        const char* name;
        long long count;
        std::function<long long(long long)> id_of;  // the i-th id added
        // direct_at_least is the least number of ids kept by id, and blocks_at_most is the limit
        // on the blocks used for them.
        size_t direct_at_least, blocks_at_most;
        bool learn = false;
    };
    const long long folders = 200, files = 100000;
    // A block covers 512 ids, so ids 16 to 100015 need 196 blocks, within the limit of 200. In the
    // folder order the ids run 16, 516, 1016 and so on, and i = 200 returns to 17. Ids a block
    // apart would take a block each, 20000 in all, hence the limit of 64. With step 8, ids 2048 +
    // 8i become 256 + i and are dense again.
    const order_case cases[] = {
        {"in order", files, [](long long i) { return 16 + i; }, size_t(files), 200},
        {"across 200 folders", files,
         [&](long long i) { return 16 + (i % folders) * (files / folders) + i / folders; },
         size_t(files), 200},
        {"a block apart", 20000, [](long long i) { return i * 512 + 3; }, 0, 64},
        {"a cluster's sectors apart", files, [](long long i) { return 2048 + 8 * i; },
         size_t(files), 200, true},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        _nodes_by_id table;
        if (c.learn)
            table.learn_id_step();
        for (long long i = 0; i < c.count; ++i) table[c.id_of(i)].push_back(&node);
        EXPECT_EQ(table.size(), size_t(c.count));
        EXPECT_GE(table.direct_size(), c.direct_at_least);
        EXPECT_LE(table.direct_blocks(), c.blocks_at_most);
        for (long long i = 0; i < c.count; ++i)
            ASSERT_NE(table.find(c.id_of(i)), nullptr) << c.id_of(i);
        // In the stepped case the last id is 802040, and 802041 divided by 8 gives the same whole
        // number, 100255. The lookup must still tell them apart and find nothing.
        EXPECT_EQ(table.find(c.id_of(c.count - 1) + 1), nullptr);
    }
}

TEST(DirTreeBuilder, BatchEveryThreeSeconds) {
    tree_fixture t;
    ASSERT_TRUE(t.add(t.file("a.txt", 10, k_root)));
    EXPECT_TRUE(t.sink.batches.empty());
    // A pass is due when 3 s have passed since the last one, whatever the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    // Waiting alone shows nothing, as the time is checked when a node is added. The new node is
    // part of the pass it sets off, so the batch holds both files.
    ASSERT_TRUE(t.add(t.file("b.txt", 11, k_root)));
    ASSERT_EQ(t.sink.batches.size(), 1u);
    EXPECT_EQ(t.sink.batches[0].nodes.size(), 2u);
}

TEST(DirTreeBuilder, SearcherInfoOpensOneTreePerType) {
    recording_sink sink;
    i_dir_tree_builder* builder = create_dir_tree_builder();
    // A missing sink is refused, and the same builder can still be initialized properly
    // afterwards.
    EXPECT_EQ(builder->intialize("", nullptr, create_filter_object()), 0);
    // An empty volume name is replaced by "Disk" in the names of the roots.
    ASSERT_EQ(builder->intialize("", &sink, create_filter_object()), 1);
    builder->add_searcher_info(SEARCHER_EXFAT, 5);
    builder->add_searcher_info(SEARCHER_EXFAT, 7);  // only moves the root id
    builder->add_searcher_info(SEARCHER_RAW, 1);
    auto* under_new_root = new fake_node("a.txt", false, 10, 7);
    ASSERT_EQ(builder->add_file_node(under_new_root, SEARCHER_EXFAT), 1);
    // This node has the same id as the exFAT one. Each type has its own tree, so the two do not
    // clash.
    auto* raw = new fake_node("b.jpg", false, 10, 1);
    ASSERT_EQ(builder->add_file_node(raw, SEARCHER_RAW), 1);
    builder->flush_dir_tree_build(SEARCHER_EXFAT);
    builder->flush_dir_tree_build(SEARCHER_RAW);
    ASSERT_EQ(sink.roots.size(), 2u);
    EXPECT_STREQ(sink.roots[0]->get_file_name(), "Disk (ExFat)");
    EXPECT_STREQ(sink.roots[1]->get_file_name(), "Disk (RAW Files)");
    // The path is read through the node itself, so this has to happen before the builder is
    // released and frees it.
    EXPECT_EQ(path_of(under_new_root), "/Disk (ExFat)/a.txt");
    builder->j8_release();
}

// A builder released without a flush frees what it accepted (the leak checker watches).
TEST(DirTreeBuilder, ReleaseWithoutFlushFreesAcceptedNodes) {
    tree_fixture t;
    ASSERT_TRUE(t.add(t.file("a.txt", 10, 5)));
    ASSERT_TRUE(t.add(t.folder("D", 5, k_root)));
}

TEST(DirTreeBuilder, FirstBatchPauseIsASetting) {
    EXPECT_EQ(get_dir_tree_first_batch_pause(), 0u);
    // The setting holds for every builder, so it is put back to 0 at the end; otherwise later
    // tests would wait as well.
    set_dir_tree_first_batch_pause(200);
    {
        tree_fixture t;
        ASSERT_TRUE(t.add(t.file("a.txt", 10, k_root)));
        auto start = std::chrono::steady_clock::now();
        t.flush();
        // The pause takes place inside the flush, before it returns. Only a lower bound is
        // checked, since a busy machine may take longer.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    }
    set_dir_tree_first_batch_pause(0);
}

}  // namespace
