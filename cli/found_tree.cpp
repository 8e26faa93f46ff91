#include "cli/found_tree.h"

#include <algorithm>
#include <cstring>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"

namespace {

const char* name_of(i_file_object* node) {
    const char* name = node->get_file_name();
    return name ? name : "";
}

void count_file(listed_tree& tree, i_file_object* node, bool hidden) {
    long long size = node->get_file_size();
    unsigned long long bytes = size > 0 ? static_cast<unsigned long long>(size) : 0;
    bool deleted = node->is_deleted();
    ++tree.files;
    tree.deleted_files += deleted;
    tree.bytes += bytes;
    if (hidden) {
        ++tree.hidden_files;
        tree.hidden_deleted_files += deleted;
        tree.hidden_bytes += bytes;
    }
}

}  // namespace

void shown_children(i_file_object* node, std::vector<shown_child>& children) {
    children.clear();
    for (i_file_object* child = node->get_first_children(); child;
         child = child->get_brother_node())
        if (child->is_node_can_be_shown())
            children.push_back({name_of(child), child, child->is_dir() != 0});
    auto before = [](const shown_child& a, const shown_child& b) {
        if (a.dir != b.dir)
            return a.dir;
        return std::strcmp(a.name, b.name) < 0;
    };
    // Children are linked newest first, so a folder whose entries were read in name order
    // (an HFS+ catalog, most generated volumes) is linked in reverse: strictly reversed
    // keys are turned round, keys already in order stay, and only the others are sorted
    // (stably, so that two scans of one source print alike).
    const size_t count = children.size();
    size_t reversed = 1;
    while (reversed < count && before(children[reversed], children[reversed - 1]))
        ++reversed;
    if (reversed >= count) {
        std::reverse(children.begin(), children.end());
        return;
    }
    if (std::is_sorted(children.begin(), children.end(), before))
        return;
    std::stable_sort(children.begin(), children.end(), before);
}

listed_tree count_found_tree(IFilesystemNode* root) {
    listed_tree tree;
    tree.root = root;
    if (!root)
        return tree;
    // Order does not matter here: an unsorted walk that carries the hidden mark down; files
    // are counted as their folder's children are met, only folders wait on the stack.
    std::vector<std::pair<i_file_object*, bool>> folders{{root, false}};
    while (!folders.empty()) {
        auto [folder, folder_hidden] = folders.back();
        folders.pop_back();
        for (i_file_object* child = folder->get_first_children(); child;
             child = child->get_brother_node()) {
            if (!child->is_node_can_be_shown())
                continue;
            const bool hidden = folder_hidden || is_hidden_name(child->get_file_name());
            if (child->is_dir())
                folders.emplace_back(child, hidden);
            else
                count_file(tree, child, hidden);
        }
    }
    return tree;
}

listed_tree list_found_tree(IFilesystemNode* root) {
    listed_tree tree;
    tree.root = root;
    walk_found_tree(root, [&tree](const walked_node& walked) {
        listed_node entry;
        entry.node = walked.node;
        entry.depth = walked.depth;
        entry.path = std::string(walked.path);
        entry.hidden = walked.hidden;
        entry.below_hidden = walked.below_hidden;
        if (!walked.node->is_dir())
            count_file(tree, walked.node, walked.hidden || walked.below_hidden);
        tree.nodes.push_back(std::move(entry));
    });
    return tree;
}

void mark_unserved_files(
    listed_tree& tree,
    const std::function<bool(i_file_object*, std::vector<file_byte_range>&)>& find) {
    std::vector<file_byte_range> ranges;
    walk_found_tree(tree.root, [&](const walked_node& listed) {
        if (listed.node->is_dir())
            return;
        if (!find(listed.node, ranges))
            tree.unchecked.insert(listed.node);
        else if (!ranges.empty())
            tree.unserved.emplace(listed.node, ranges);
    });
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
