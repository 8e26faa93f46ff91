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
    bool dir = false;  // node->is_dir()
};

// A shown child of a folder as the walk sorts them: its name (never null) and whether it
// is a folder, each read once.
struct shown_child {
    const char* name;
    i_file_object* node;
    bool dir;
};

// The shown children of node in listing order (folders first, names bytewise, as
// std::string compares; children with equal keys in the order they are linked), into
// children.
void shown_children(i_file_object* node, std::vector<shown_child>& children);

// Visits the shown nodes below root in listing order (pre-order, folders first, then by
// name), building each path in one buffer: nothing is kept per node. visit is called with
// a const walked_node&.
template <class Visit>
void walk_found_tree(IFilesystemNode* root, Visit&& visit) {
    if (!root)
        return;
    const char* volume = root->get_vol_name();
    std::string path = std::string("/") + (volume ? volume : "");
    struct frame {
        std::vector<shown_child> children;
        size_t next = 0;
        size_t path_length = 0;
        int depth = 0;
        bool below_hidden = false;
    };
    // An explicit stack (found trees can be deep); frames and their child lists are
    // reused from one folder to the next.
    std::vector<frame> frames(1);
    size_t top = 0;
    shown_children(root, frames[0].children);
    frames[0].path_length = path.size();
    frames[0].depth = 1;
    for (;;) {
        frame* current = &frames[top];
        if (current->next == current->children.size()) {
            if (top == 0)
                break;
            --top;
            continue;
        }
        const shown_child child = current->children[current->next++];
        path.resize(current->path_length);
        path += '/';
        path += child.name;
        walked_node entry;
        entry.node = child.node;
        entry.depth = current->depth;
        entry.path = path;
        entry.name = entry.path.substr(current->path_length + 1);
        entry.hidden = child.name[0] == '.';
        entry.below_hidden = current->below_hidden;
        entry.dir = child.dir;
        visit(static_cast<const walked_node&>(entry));
        if (child.dir) {
            if (++top == frames.size())
                frames.emplace_back();
            current = &frames[top - 1];
            frame& below = frames[top];
            shown_children(child.node, below.children);
            below.next = 0;
            below.path_length = path.size();
            below.depth = current->depth + 1;
            below.below_hidden = entry.hidden || entry.below_hidden;
        }
    }
}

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
