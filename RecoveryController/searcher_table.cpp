/*
 * Maps a role and a file-system type to the factory of the matching searcher, and keeps one more
 * factory for the extractor. The make functions look up the entry and call its factory, and give
 * null when either is absent. The table and the extractor hook can be changed from outside for the
 * whole process with no lock, so changes belong before a scan starts.
 */
#include "include/searcher_table.h"

namespace {

// Register a searcher by putting its factory in place of the nullptr of its entry.
searcher_table_entry g_searchers[] = {
    {"create_hfsfs_deleted_recovery_searcher", searcher_role_deleted, SEARCHER_HFSPLUS,
     create_hfsfs_deleted_recovery_searcher, nullptr},
    {"create_exfatfs_deleted_recovery_searcher", searcher_role_deleted, SEARCHER_EXFAT,
     create_exfatfs_deleted_recovery_searcher, nullptr},
    {"create_fatfs_deleted_recovery_searcher", searcher_role_deleted, SEARCHER_FAT,
     create_fatfs_deleted_recovery_searcher, nullptr},
    {"create_hfsfs_searcher", searcher_role_complete, SEARCHER_HFSPLUS, nullptr,
     create_hfsfs_searcher},
    {"create_exfatfs_searcher", searcher_role_complete, SEARCHER_EXFAT, nullptr,
     create_exfatfs_searcher},
    {"get_fatfs_searcher", searcher_role_complete, SEARCHER_FAT, nullptr, get_fatfs_searcher},
    {"create_rawfile_searcher", searcher_role_complete, SEARCHER_RAW, nullptr,
     create_rawfile_searcher},
};

// Register the extractor by putting get_data_recovery_object here.
data_recovery_object_factory g_data_recovery_object = get_data_recovery_object;

}  // namespace

searcher_table_entry* searcher_table() {
    return g_searchers;
}

unsigned int searcher_table_size() {
    return sizeof(g_searchers) / sizeof(g_searchers[0]);
}

// The first entry with this role and type wins. The pointer leads into the table itself, so a
// write through it changes later lookups.
searcher_table_entry* find_searcher_entry(searcher_role role, _tagSearcherType type) {
    for (auto& entry : g_searchers)
        if (entry.role == role && entry.searcher_type == type)
            return &entry;
    return nullptr;
}

i_fs_deleted_recovery_searcher* make_deleted_searcher(_tagSearcherType type) {
    searcher_table_entry* entry = find_searcher_entry(searcher_role_deleted, type);
    // Both tests are needed: the type may have no entry, and an entry may hold no factory for this
    // role.
    return entry && entry->create_deleted ? entry->create_deleted() : nullptr;
}

i_fs_complete_searcher* make_complete_searcher(_tagSearcherType type) {
    searcher_table_entry* entry = find_searcher_entry(searcher_role_complete, type);
    return entry && entry->create_complete ? entry->create_complete() : nullptr;
}

// Given by reference so that an assignment replaces the extractor for later calls. Setting it to
// null makes make_data_recovery_object return null.
data_recovery_object_factory& data_recovery_object_hook() {
    return g_data_recovery_object;
}

i_data_recovery_wapper* make_data_recovery_object() {
    return g_data_recovery_object ? g_data_recovery_object() : nullptr;
}
