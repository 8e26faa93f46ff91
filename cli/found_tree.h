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

// "hfs+", "fat", "exfat", "raw", or "none".
const char* searcher_name(_tagSearcherType type);
