#include "found_tree.h"

#include <algorithm>
#include <cstring>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"

namespace {

std::string name_of(i_file_object* node) {
    const char* name = node->get_file_name();
    return name ? name : "";
}

// Shown children of a node in listing order. Children are linked newest first; the
// listing sorts them so that two scans of one source print alike.
std::vector<i_file_object*> shown_children(i_file_object* node) {
    std::vector<i_file_object*> children;
    for (i_file_object* child = node->get_first_children(); child;
         child = child->get_brother_node())
        if (child->is_node_can_be_shown())
            children.push_back(child);
    std::stable_sort(children.begin(), children.end(), [](i_file_object* a, i_file_object* b) {
        bool a_dir = a->is_dir(), b_dir = b->is_dir();
        if (a_dir != b_dir)
            return a_dir;
        return name_of(a) < name_of(b);
    });
    return children;
}

}  // namespace

listed_tree list_found_tree(IFilesystemNode* root) {
    listed_tree tree;
    tree.root = root;
    if (!root)
        return tree;
    const char* volume = root->get_vol_name();
    std::string top = std::string("/") + (volume ? volume : "");

    struct pending {
        i_file_object* node;
        int depth;
        std::string parent_path;
        bool below_hidden;
    };
    // An explicit stack: found trees can be deep.
    std::vector<pending> stack;
    std::vector<i_file_object*> children = shown_children(root);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back({*it, 1, top, false});
    while (!stack.empty()) {
        pending item = std::move(stack.back());
        stack.pop_back();
        listed_node entry;
        entry.node = item.node;
        entry.depth = item.depth;
        entry.path = item.parent_path + "/" + name_of(item.node);
        entry.hidden = is_hidden_name(item.node->get_file_name());
        entry.below_hidden = item.below_hidden;
        if (!item.node->is_dir()) {
            ++tree.files;
            if (item.node->is_deleted())
                ++tree.deleted_files;
            long long size = item.node->get_file_size();
            if (size > 0)
                tree.bytes += static_cast<unsigned long long>(size);
        } else {
            std::vector<i_file_object*> below = shown_children(item.node);
            for (auto it = below.rbegin(); it != below.rend(); ++it)
                stack.push_back(
                    {*it, item.depth + 1, entry.path, entry.hidden || entry.below_hidden});
        }
        tree.nodes.push_back(std::move(entry));
    }
    return tree;
}

bool is_hidden_name(const char* name) {
    return name && name[0] == '.';
}

std::string stored_name_of(i_file_object* node) {
    if (auto* hfs = dynamic_cast<hfsfs_file_node*>(node))
        return hfs->stored_name();
    return std::string();
}

const char* searcher_name(_tagSearcherType type) {
    switch (type) {
        case SEARCHER_HFSPLUS:
            return "hfs+";
        case SEARCHER_FAT:
            return "fat";
        case SEARCHER_EXFAT:
            return "exfat";
        case SEARCHER_RAW:
            return "raw";
        default:
            return "none";
    }
}
