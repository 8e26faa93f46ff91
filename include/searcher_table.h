#pragma once
// The searcher plug-ins: one table of the searcher factories and the extractor hook.
// Each file-system module registers its factory by filling its entry in
// RecoveryController/searcher_table.cpp; an entry stays null until its searcher exists.
// The controllers find factories only here.

#include "include/FileNode.h"
#include "include/data_recovery.h"
#include "include/fs_searcher.h"

enum searcher_role : int {
    searcher_role_deleted = 0,   // quick scan of one volume
    searcher_role_complete = 1,  // deep scan, block by block
};

struct searcher_table_entry {
    const char* factory_name;  // the factory's name, for diagnostics and tests
    searcher_role role;
    _tagSearcherType searcher_type;
    i_fs_deleted_recovery_searcher* (*create_deleted)();  // role deleted
    i_fs_complete_searcher* (*create_complete)();         // role complete
};

// The table, and its length. Entries may be changed (tests put fakes in) only while no
// scan runs.
searcher_table_entry* searcher_table();
unsigned int searcher_table_size();

// The entry of a role and searcher type, or null.
searcher_table_entry* find_searcher_entry(searcher_role role, _tagSearcherType type);

// New searchers through the table; null when the entry is empty or the factory fails.
i_fs_deleted_recovery_searcher* make_deleted_searcher(_tagSearcherType type);
i_fs_complete_searcher* make_complete_searcher(_tagSearcherType type);

// The one way the controllers ask for a file-data extractor. Null until the extraction
// module fills the hook.
using data_recovery_object_factory = i_data_recovery_wapper* (*)();
data_recovery_object_factory& data_recovery_object_hook();
i_data_recovery_wapper* make_data_recovery_object();
