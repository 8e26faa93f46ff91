#pragma once
// The found trees as the front end lists them: every shown node below each root, in a
// stable order (folders first, then by name), with its depth and desktop path.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "include/FileNode.h"
#include "include/data_recovery.h"

struct listed_node {
    i_file_object* node = nullptr;
    int depth = 0;     // 1 for the children of the root
    std::string path;  // "/" + the root's volume name + "/" + the names down to the node
    bool hidden = false;        // its name begins with a dot
    bool below_hidden = false;  // a folder above it has a name beginning with a dot
};

struct listed_tree {
    IFilesystemNode* root = nullptr;
    std::vector<listed_node> nodes;  // pre-order; the root itself is not listed
    unsigned long long files = 0;
    unsigned long long deleted_files = 0;  // of files
    unsigned long long bytes = 0;
    // Of the counts above, the files that are hidden or lie below a hidden folder.
    unsigned long long hidden_files = 0;
    unsigned long long hidden_deleted_files = 0;
    unsigned long long hidden_bytes = 0;
    // Filled by mark_unserved_files only: the files whose data lies partly on areas of the
    // source known to be unreadable (an image's areas that its rescue map marks as never
    // copied), with those stretches of the file; and the files for which it cannot be told.
    std::unordered_map<const i_file_object*, std::vector<file_byte_range>> unserved;
    std::unordered_set<const i_file_object*> unchecked;
};

// One node of a walk: path is valid during the visit only.
struct walked_node {
    i_file_object* node = nullptr;
    int depth = 0;
    std::string_view path;
    std::string_view name;  // the last component of path: the node's name ("" for none)
    bool hidden = false;
    bool below_hidden = false;
};

// Visits the shown nodes below root in listing order (pre-order, folders first, then by
// name), building each path in one buffer: nothing is kept per node.
void walk_found_tree(IFilesystemNode* root, const std::function<void(const walked_node&)>& visit);

// The root and the counts of the shown nodes below it, without the list of nodes.
listed_tree count_found_tree(IFilesystemNode* root);

// The shown nodes below root, and their counts.
listed_tree list_found_tree(IFilesystemNode* root);

// Asks find, for every shown file below the tree's root, which stretches of its data lie on
// areas known to be unreadable (find returns false when it cannot tell), and notes the
// answers in the tree's unserved and unchecked sets.
void mark_unserved_files(
    listed_tree& tree,
    const std::function<bool(i_file_object*, std::vector<file_byte_range>&)>& find);

// Whether a name is hidden by the convention of Unix systems: it begins with a dot.
bool is_hidden_name(const char* name);
// The name as the volume stores it where it differs from the shown (NFC) name: HFS+ keeps
// names decomposed. Empty otherwise.
std::string stored_name_of(i_file_object* node);

// "hfs+", "fat", "exfat", "raw", or "none".
const char* searcher_name(_tagSearcherType type);
