// The scan filter's classes, its mask, and the extension hash table under it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RecoveryFilter/file_type_manager.h"
#include "UI/CJ8FileFilterWapper.h"
#include "include/file_filter.h"
#include "tests/fixtures/engine_fakes.h"

namespace {

using vt::fake_node;

// The class follows from the text after the last dot, whatever its case. archive.tar.gz is judged
// by "gz" alone, song.mp3.abcdefghi is not audio despite the mp3 in its middle, and .jpg counts as
// a picture although nothing stands before the dot.
TEST(ScanFilter, ClassOfAName) {
    struct name_case {
        const char* name;
        _FILTER_TYPE type;
    } cases[] = {
        {"IMG_0001.JPG", FILTER_PICTURE},
        {"archive.tar.gz", FILTER_OTHER},
        {"README", FILTER_OTHER},
        {"ends.with.", FILTER_OTHER},
        {"main.M", FILTER_DOCUMENT},
        {"main.m", FILTER_DOCUMENT},
        {"song.mp3", FILTER_AUDIO},
        {"clip.MOV", FILTER_VIDEO},
        {"font.ttf", FILTER_ARCHIVE},
        {"mail.emlx", FILTER_EMAIL},
        {"chat.vcf", FILTER_EMAIL},
        {"x.svg", FILTER_PICTURE},
        {"y.aif", FILTER_AUDIO},
        {"z.Strings", FILTER_DOCUMENT},
        {".jpg", FILTER_PICTURE},
        {"", FILTER_OTHER},
        {"a.jpgx", FILTER_OTHER},
        {"b.jp", FILTER_OTHER},
        {"\xc3\xa9t\xc3\xa9.png", FILTER_PICTURE},
        // Extensions of every length, in names shorter and longer than eight bytes.
        {"a.c", FILTER_DOCUMENT},
        {"abcdefgh.c", FILTER_DOCUMENT},
        {"n.pptx", FILTER_DOCUMENT},
        {"x.numbers", FILTER_DOCUMENT},
        {"sheet.numbers", FILTER_DOCUMENT},
        {"table.numbersx", FILTER_OTHER},
        {"a.12345678", FILTER_OTHER},
        {"song.mp3.abcdefghi", FILTER_OTHER},
        {"mp3.a_long_extension", FILTER_OTHER},
        {"a_long_name_without_any_dot", FILTER_OTHER},
        {"photo.jpeg", FILTER_PICTURE},
        {"p.jpeg", FILTER_PICTURE},
        {".", FILTER_OTHER},
    };
    // This is the shared filter that CJ8FileFilterWapper also hands out, as the mask test checks,
    // so it is not deleted here.
    i_file_filter_object* filter = create_filter_object();
    for (int round = 0; round < 2; ++round)  // the second round meets kept answers
        for (const name_case& c : cases) {
            // Each case builds a new node with the same numbers 1 and 2, so an answer kept by
            // those numbers and not by the name would show up as the wrong class.
            fake_node node(c.name, false, 1, 2);
            EXPECT_EQ(filter->get_file_node_type(&node), c.type) << c.name;
        }
    EXPECT_EQ(filter->get_file_node_type(nullptr), FILTER_OTHER);
    EXPECT_TRUE(filter->is_show_normal_files());
}

// Mask bits add up: FILTER_PICTURE | FILTER_AUDIO passes a.png and song.mp3 but drops notes.xyz,
// which is FILTER_OTHER. A mask of 0 narrows nothing and gives the same answers as FILTER_ALL.
TEST(ScanFilter, MaskNarrowsFilesOnly) {
    CJ8FileFilterWapper& holder = CJ8FileFilterWapper::instance();
    ASSERT_NE(holder.GetFilter(), nullptr);
    EXPECT_EQ(holder.GetFilter(), create_filter_object());
    fake_node song("song.mp3", false, 1, 2);
    fake_node picture("a.png", false, 3, 2);
    // The folder's name has no extension, yet it must pass under FILTER_PICTURE too, so it passes
    // for being a folder and not for its class.
    fake_node folder("MUSIC", true, 4, 2);
    fake_node other("notes.xyz", false, 5, 2);
    struct mask_case {
        unsigned int mask;
        bool song, picture, folder, other;
    } cases[] = {
        {FILTER_PICTURE, false, true, true, false},
        {FILTER_PICTURE | FILTER_AUDIO, true, true, true, false},
        {FILTER_OTHER, false, false, true, true},
        {FILTER_ALL, true, true, true, true},
        {0, true, true, true, true},
    };
    for (const mask_case& c : cases) {
        holder.ResetFilter(c.mask);
        // The filter is fetched again after each reset, so the checks do not depend on the pointer
        // staying the same.
        i_file_filter_object* filter = holder.GetFilter();
        EXPECT_EQ(filter->is_file_node_valid(&song), c.song) << c.mask;
        EXPECT_EQ(filter->is_file_node_valid(&picture), c.picture) << c.mask;
        EXPECT_EQ(filter->is_file_node_valid(&folder), c.folder) << c.mask;
        EXPECT_EQ(filter->is_file_node_valid(&other), c.other) << c.mask;
        EXPECT_FALSE(filter->is_file_node_valid(nullptr));
    }
    // The shared filter outlives this test, and the last case leaves its mask at 0, so the full
    // mask is put back for whoever uses it next.
    holder.ResetFilter(FILTER_ALL);
}

TEST(ExtensionTable, LookupsAndFullTable) {
    file_type_manager types;
    // The look-ups work straight after construction, before the explicit intialize() call below.
    EXPECT_EQ(types.GetFileTypeID("JPEG"), FILE_TYPE_PICTURE);
    EXPECT_EQ(types.GetFileTypeID("pdf"), FILE_TYPE_DOCUMENT);
    EXPECT_EQ(types.GetFileTypeID(nullptr), FILE_TYPE_OTHER);
    EXPECT_EQ(types.GetFileTypeID("gz"), FILE_TYPE_OTHER);
    types.intialize();  // a second fill changes nothing
    EXPECT_EQ(types.GetFileTypeID("zip"), FILE_TYPE_ARCHIVE);

    // A table three quarters full, with runs of used slots that keys share: each key is
    // found with its value, and keys never inserted are not.
    {
        auto partly = std::make_unique<CKeHashTable>();
        const unsigned int held = CKeHashTable::slot_count * 3 / 4;
        // Values start at 1 while found starts at 0, so a find that returned true without writing
        // the value would fail on the first key.
        for (unsigned int i = 0; i < held; ++i)
            ASSERT_TRUE(partly->insert(("ext" + std::to_string(i)).c_str(), i + 1));
        unsigned int found = 0;
        for (unsigned int i = 0; i < held; ++i) {
            ASSERT_TRUE(partly->find(("EXT" + std::to_string(i)).c_str(), &found)) << i;
            EXPECT_EQ(found, i + 1);
        }
        // These keys share the prefix of the stored ones, so a search that meets used slots has to
        // compare keys and go on until it can tell that the key is absent.
        for (unsigned int i = held; i < 2 * held; ++i)
            EXPECT_FALSE(partly->find(("ext" + std::to_string(i)).c_str(), &found)) << i;
    }

    CKeHashTable table;
    EXPECT_EQ(table.hash("", 0), 0x7FED7FEDu);
    EXPECT_EQ(table.hash("abc", 1), table.hash("ABC", 1));
    EXPECT_NE(table.hash("abc", 1), table.hash("abc", 2));
    unsigned int value = 0;
    // There are as many keys as slots, so the last insert must reach the single free slot wherever
    // its hash points.
    for (unsigned int i = 0; i < CKeHashTable::slot_count; ++i)
        ASSERT_TRUE(table.insert(("k" + std::to_string(i)).c_str(), i)) << i;
    EXPECT_FALSE(table.insert("one more", 1)) << "every slot is used";
    ASSERT_TRUE(table.find("K2047", &value));
    EXPECT_EQ(value, 2047u);
    // With every slot used, no free slot can end the search, so find has to stop by itself after
    // trying the whole table.
    EXPECT_FALSE(table.find("absent", &value));
    EXPECT_EQ(filter_type_of_file_type_id(1), FILTER_OTHER);
    EXPECT_EQ(filter_type_of_file_type_id(FILE_TYPE_EMAIL), FILTER_EMAIL);
}

}  // namespace
