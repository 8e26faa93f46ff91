#include "cli/found_tree.h"

#include <algorithm>
#include <cstring>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"

namespace {

const char* name_of(i_file_object* node) {
    const char* name = node->get_file_name();
    return name ? name : "";
}

// Shown children of a node in listing order, into children. Children are linked newest
// first; the listing sorts them so that two scans of one source print alike: folders
// first, names bytewise (as std::string compares). Each child's sort key is read once.
struct sort_key {
    const char* name;
    i_file_object* node;
    bool dir;
};

void shown_children(i_file_object* node, std::vector<i_file_object*>& children) {
    thread_local std::vector<sort_key> keys;
    keys.clear();
    for (i_file_object* child = node->get_first_children(); child;
         child = child->get_brother_node())
        if (child->is_node_can_be_shown())
            keys.push_back({name_of(child), child, child->is_dir() != 0});
    std::stable_sort(keys.begin(), keys.end(), [](const sort_key& a, const sort_key& b) {
        if (a.dir != b.dir)
            return a.dir;
        return std::strcmp(a.name, b.name) < 0;
    });
    children.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        children[i] = keys[i].node;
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

void walk_found_tree(IFilesystemNode* root, const std::function<void(const walked_node&)>& visit) {
    if (!root)
        return;
    const char* volume = root->get_vol_name();
    std::string path = std::string("/") + (volume ? volume : "");
    struct frame {
        std::vector<i_file_object*> children;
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
        i_file_object* node = current->children[current->next++];
        const char* name = name_of(node);
        path.resize(current->path_length);
        path += '/';
        path += name;
        walked_node entry;
        entry.node = node;
        entry.depth = current->depth;
        entry.path = path;
        entry.name = entry.path.substr(current->path_length + 1);
        entry.hidden = is_hidden_name(name);
        entry.below_hidden = current->below_hidden;
        visit(entry);
        if (node->is_dir()) {
            if (++top == frames.size())
                frames.emplace_back();
            current = &frames[top - 1];
            frame& below = frames[top];
            shown_children(node, below.children);
            below.next = 0;
            below.path_length = path.size();
            below.depth = current->depth + 1;
            below.below_hidden = entry.hidden || entry.below_hidden;
        }
    }
}

listed_tree count_found_tree(IFilesystemNode* root) {
    listed_tree tree;
    tree.root = root;
    if (!root)
        return tree;
    // Order does not matter here: an unsorted walk that carries the hidden mark down.
    std::vector<std::pair<i_file_object*, bool>> stack;
    auto push_children = [&](i_file_object* node, bool hidden) {
        for (i_file_object* child = node->get_first_children(); child;
             child = child->get_brother_node())
            if (child->is_node_can_be_shown())
                stack.emplace_back(child, hidden);
    };
    push_children(root, false);
    while (!stack.empty()) {
        auto [node, below_hidden] = stack.back();
        stack.pop_back();
        bool hidden = below_hidden || is_hidden_name(node->get_file_name());
        if (node->is_dir())
            push_children(node, hidden);
        else
            count_file(tree, node, hidden);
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
