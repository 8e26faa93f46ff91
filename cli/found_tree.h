#pragma once
// The found trees as the front end lists them: every shown node below each root, in a
// stable order (folders first, then by name), with its depth and desktop path.

#include <string>
#include <vector>

#include "FileNode.h"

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
};

// The shown nodes below root. A hidden node is left out with everything below it.
listed_tree list_found_tree(IFilesystemNode* root);

// Whether a name is hidden by the convention of Unix systems: it begins with a dot.
bool is_hidden_name(const char* name);
// The name as the volume stores it where it differs from the shown (NFC) name: HFS+ keeps
// names decomposed. Empty otherwise.
std::string stored_name_of(i_file_object* node);

// "hfs+", "fat", "exfat", "raw", or "none".
const char* searcher_name(_tagSearcherType type);
