#pragma once
// Test doubles for the quick scan: a tree builder that accepts every node and keeps it
// (rebuilding paths from the ids), and a progress channel that can stop after a number of
// continue_work calls.

#include <map>
#include <string>
#include <vector>

#include "ExFat/exfatfs_file_node.h"
#include "include/dir_tree.h"
#include "include/progress.h"

namespace vt {

class recording_builder final : public i_dir_tree_builder {
public:
    ~recording_builder() override {
        for (i_file_object* node : nodes) node->j8_release();
    }
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType type) override {
        // As the real builder: a node that is its own parent is refused.
        if (refuse_all || node->get_current_node_id() == node->get_parent_node_id())
            return 0;
        types.push_back(type);
        nodes.push_back(node);
        return 1;
    }
    signed char add_searcher_info(_tagSearcherType type, long long id) override {
        infos.emplace_back(type, id);
        return 1;
    }
    void flush_dir_tree_build(_tagSearcherType type) override { flushes.push_back(type); }
    void j8_release() override {}

    // "dir/sub/name" for every node, from the parent ids (folders found by their ids).
    std::map<std::string, i_file_object*> by_path() const {
        std::map<long long, i_file_object*> folders;
        for (i_file_object* n : nodes)
            if (n->is_dir())
                folders[n->get_current_node_id()] = n;
        std::map<std::string, i_file_object*> out;
        for (i_file_object* n : nodes) {
            std::string path = n->get_file_name();
            long long parent = n->get_parent_node_id();
            for (int depth = 0; depth < 64; ++depth) {
                auto up = folders.find(parent);
                if (up == folders.end())
                    break;
                path = std::string(up->second->get_file_name()) + "/" + path;
                parent = up->second->get_parent_node_id();
            }
            out[path] = n;
        }
        return out;
    }

    bool refuse_all = false;
    std::vector<i_file_object*> nodes;
    std::vector<_tagSearcherType> types;
    std::vector<std::pair<_tagSearcherType, long long>> infos;
    std::vector<_tagSearcherType> flushes;
};

class recording_progress final : public i_progress_wapper {
public:
    explicit recording_progress(int continues = 1 << 30) : continues_(continues) {}
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        reports.push_back(*info);
        return 0;
    }
    signed char continue_work() override { return continues_-- > 0 ? 1 : 0; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}

    std::vector<_PROGRESS_INFO> reports;

private:
    int continues_;
};

}  // namespace vt
