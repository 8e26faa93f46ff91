#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Utility/name_arena.h"

namespace {

using j8::arena_name;

TEST(arena_name, keeps_every_text_exactly) {
    const std::string with_nul("a\0b", 3);
    const std::string long_name(2047, 'x');
    const std::string huge(200 * 1024, 'y');  // longer than a block
    const std::string texts[] = {"", "a", "file.txt", "\xC3\xA9t\xC3\xA9.doc", with_nul, long_name,
                                 huge};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        arena_name name(text);
        EXPECT_EQ(name.view(), text);
        EXPECT_EQ(name.size(), text.size());
        EXPECT_EQ(name.empty(), text.empty());
        EXPECT_EQ(name.c_str()[text.size()], '\0');
    }
}

TEST(arena_name, copies_share_and_outlive_the_original_and_reassignment_is_safe) {
    auto* first = new arena_name("shared");
    arena_name copy(*first);
    EXPECT_EQ(copy.c_str(), first->c_str());
    delete first;
    EXPECT_EQ(copy, std::string_view("shared"));

    arena_name moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved, std::string_view("shared"));
    // A name set from a part of its own text, as the leading-dot cut does.
    moved.assign(moved.view().substr(2));
    EXPECT_EQ(moved, std::string_view("ared"));
    moved = moved;
    EXPECT_EQ(moved, std::string_view("ared"));
    moved.clear();
    EXPECT_STREQ(moved.c_str(), "");
}

// Every block comes back once its names are gone and the threads that filled them have
// ended, also when names made on one thread are freed on another.
TEST(arena_name, blocks_are_freed_with_their_last_name) {
    const size_t before = arena_name::block_bytes_in_use();
    std::vector<arena_name> names;
    std::thread maker([&] {
        for (int i = 0; i < 20000; ++i) names.emplace_back("folder/" + std::to_string(i) +
                                                           "_file_long_name.txt");
        names.emplace_back(std::string(100 * 1024, 'z'));
    });
    maker.join();
    const size_t during = arena_name::block_bytes_in_use() - before;
    // About 30 bytes a name, in 64 KiB blocks, plus the one long name's own block.
    EXPECT_GE(during, 600u * 1024);
    EXPECT_LE(during, 1024u * 1024 + 192 * 1024);
    for (int i = 0; i < 20000; i += 997)
        EXPECT_EQ(names[i].str(), "folder/" + std::to_string(i) + "_file_long_name.txt");
    names.clear();
    EXPECT_EQ(arena_name::block_bytes_in_use(), before);
}

}  // namespace
