#pragma once
// The directory tree builder: one tree per searcher type below a synthetic root, built
// from nodes that arrive in any order. See dir_tree.h for the contract.

#include <atomic>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "include/dir_tree.h"
#include "include/file_filter.h"

// Nodes that carry one id (duplicates from several partitions or copies).
struct _PARENT_INFO {
    std::vector<i_file_object*> nodes;
};

struct _dir_tree_info {
    std::list<i_file_object*> pending;
    std::vector<i_file_object*> other_trash_folders;
    std::map<long long, _PARENT_INFO> folders_by_id;
    std::map<long long, _PARENT_INFO> files_by_id;
    std::map<long long, _PARENT_INFO> shown_by_id;
    std::vector<long long> private_data_ids;
    IFilesystemNode* root = nullptr;  // owned
    long long root_id = 0;
    long long trash_id = 0;
    uint32_t accepted_since_last_pass = 0;
    time_t last_pass_time = 0;
    signed char trash_found = 0;
    signed char root_shown = 0;
    // Folders known to hold a file somewhere below them (a folder never loses one).
    std::unordered_set<i_file_object*> folders_with_files;
};

class dir_tree_builder final : public i_dir_tree_builder {
public:
    dir_tree_builder() = default;
    ~dir_tree_builder() override;
    dir_tree_builder(const dir_tree_builder&) = delete;
    dir_tree_builder& operator=(const dir_tree_builder&) = delete;

    signed char intialize(const char* name, i_dir_tree_object* sink,
                          i_file_filter_object* filter) override;
    signed char add_file_node(i_file_object* node, _tagSearcherType type) override;
    signed char add_searcher_info(_tagSearcherType type, long long root_id) override;
    void flush_dir_tree_build(_tagSearcherType type) override;
    void j8_release() override { delete this; }
    signed char add_volume_tree(_tagSearcherType type, long long root_id, const char* name_suffix,
                                const found_volume_desc& desc) override;

    // A link pass is due after this many accepted nodes or this many seconds.
    static constexpr uint32_t pass_node_count = 1024;
    static constexpr time_t pass_seconds = 3;

private:
    // The newest tree of the type (volume trees of one type are filled one after another).
    _dir_tree_info* find_tree(_tagSearcherType type);
    // 1 when a link pass ran (0 when it was skipped); emitted nodes go to out.
    signed char build_dir_tree(_dir_tree_info& tree, std::vector<i_file_object*>& out,
                               bool final_pass);
    void show_nodes_2_ui(_dir_tree_info& tree, std::vector<i_file_object*>& nodes,
                         signed char last);
    bool record_node(std::map<long long, _PARENT_INFO>& by_id, i_file_object* node);
    bool is_trash_folder_for_user(_dir_tree_info& tree, i_file_object* folder);
    i_file_object* get_node_correct_parent(long long trash_id,
                                           const std::vector<i_file_object*>& candidates,
                                           i_file_object* node);
    // The folder that holds node by its parent id (the root included); null when none.
    i_file_object* find_parent(_dir_tree_info& tree, i_file_object* node);
    // A folder with no file anywhere below it.
    bool is_empty_folder(_dir_tree_info& tree, i_file_object* folder);
    // Repeats final passes, showing each batch, until one emits nothing.
    void run_final_passes(_dir_tree_info& tree);

    std::vector<_dir_tree_info*> trees_;
    i_dir_tree_object* sink_ = nullptr;
    i_file_filter_object* filter_ = nullptr;
    std::string name_;
};
