// The searcher table lists every searcher factory exactly once, each under its role and
// searcher type, and the controllers' look-ups go through it.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "include/searcher_table.h"

namespace {

// Equal sizes, as many distinct names as rows, and a hit for each expected pair together leave no
// room for a missing, extra or repeated factory.
TEST(SearcherTable, ListsEveryFactoryOnceUnderItsRoleAndType) {
    struct expected {
        const char* name;
        searcher_role role;
        _tagSearcherType type;
    };
    const expected table[] = {
        {"create_hfsfs_deleted_recovery_searcher", searcher_role_deleted, SEARCHER_HFSPLUS},
        {"create_exfatfs_deleted_recovery_searcher", searcher_role_deleted, SEARCHER_EXFAT},
        {"create_fatfs_deleted_recovery_searcher", searcher_role_deleted, SEARCHER_FAT},
        {"create_hfsfs_searcher", searcher_role_complete, SEARCHER_HFSPLUS},
        {"create_exfatfs_searcher", searcher_role_complete, SEARCHER_EXFAT},
        {"get_fatfs_searcher", searcher_role_complete, SEARCHER_FAT},
        {"create_rawfile_searcher", searcher_role_complete, SEARCHER_RAW},
    };
    ASSERT_EQ(searcher_table_size(), std::size(table));
    std::set<std::string> names;
    for (unsigned int i = 0; i < searcher_table_size(); ++i) {
        const searcher_table_entry& entry = searcher_table()[i];
        // The set drops a repeated name, so a factory listed twice leaves fewer names than rows at
        // the size check after the loop.
        names.insert(entry.factory_name);
        // A role's entry never carries the other role's factory.
        if (entry.role == searcher_role_deleted)
            EXPECT_EQ(entry.create_complete, nullptr) << entry.factory_name;
        else
            EXPECT_EQ(entry.create_deleted, nullptr) << entry.factory_name;
    }
    EXPECT_EQ(names.size(), std::size(table));
    for (const expected& e : table) {
        // Role and type are both needed as the key: SEARCHER_FAT gives
        // create_fatfs_deleted_recovery_searcher under one role and get_fatfs_searcher under the
        // other.
        searcher_table_entry* entry = find_searcher_entry(e.role, e.type);
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_STREQ(entry->factory_name, e.name);
    }
    // SEARCHER_RAW has a row for the complete role only, so the look-up must give null and not
    // fall back to the other role's row.
    EXPECT_EQ(find_searcher_entry(searcher_role_deleted, SEARCHER_RAW), nullptr);
    EXPECT_EQ(find_searcher_entry(searcher_role_complete, SEARCHER_NONE), nullptr);
}

// Every registered factory makes a searcher; an empty entry makes none.
TEST(SearcherTable, MakesSearchersThroughRegisteredFactories) {
    for (unsigned int i = 0; i < searcher_table_size(); ++i) {
        const searcher_table_entry& entry = searcher_table()[i];
        if (entry.role == searcher_role_deleted) {
            i_fs_deleted_recovery_searcher* searcher = make_deleted_searcher(entry.searcher_type);
            // Comparing the two null tests covers both kinds of entry at once: a row with a
            // factory must give a searcher, and a row without one must give null.
            EXPECT_EQ(searcher != nullptr, entry.create_deleted != nullptr) << entry.factory_name;
            // The caller owns the searcher. Deleting null does nothing, so entries without a
            // factory need no branch.
            delete searcher;
        } else {
            i_fs_complete_searcher* searcher = make_complete_searcher(entry.searcher_type);
            EXPECT_EQ(searcher != nullptr, entry.create_complete != nullptr) << entry.factory_name;
            delete searcher;
        }
    }
    EXPECT_EQ(make_deleted_searcher(SEARCHER_RAW), nullptr);
    i_data_recovery_wapper* extractor = make_data_recovery_object();
    EXPECT_EQ(extractor != nullptr, data_recovery_object_hook() != nullptr);
    // The extractor goes back through j8_release and not delete. It is null here when no hook is
    // set.
    j8_release(extractor);
}

}  // namespace
