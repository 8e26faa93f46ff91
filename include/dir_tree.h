#pragma once
// The directory tree builder and the sink it feeds.
//
// Searchers hand every found node to the builder of their scan; the builder assembles one
// tree per searcher type below a synthetic root and passes the nodes in batches to the
// sink (the scan coordinator). The builder owns every node it accepted; the sink holds
// plain pointers and must drop them before the builder is released.

#include "include/FileNode.h"

class i_file_filter_object;

class i_dir_tree_object {
public:
    virtual ~i_dir_tree_object() = default;
    // One batch of nodes of a tree. last is 1 only for the batch that ends a flush with
    // the tree's "Lost files" folder. The sink must not free the nodes.
    virtual signed char show_nodes_2_ui(i_file_object** nodes, unsigned int count,
                                        signed char last) = 0;
    // Called once per tree, before the tree's first batch.
    virtual signed char show_fs_root_object(IFilesystemNode* root) = 0;
};

class i_dir_tree_builder {
public:
    virtual ~i_dir_tree_builder() = default;
    // 0 when any argument is null; an empty name becomes "Disk". Sink and filter are not
    // owned and must outlive the builder.
    virtual signed char intialize(const char* name, i_dir_tree_object* sink,
                                  i_file_filter_object* filter) = 0;
    // 1: the builder owns the node now. 0: refused, the caller still owns it.
    virtual signed char add_file_node(i_file_object* node, _tagSearcherType type) = 0;
    // Opens the tree of a searcher type (or updates its root id when it exists).
    virtual signed char add_searcher_info(_tagSearcherType type, long long root_id) = 0;
    // Finishes the tree of a type after its searcher delivered everything.
    virtual void flush_dir_tree_build(_tagSearcherType type) = 0;
    virtual void j8_release() = 0;
    // Opens a further tree of the type for one volume found by a deep scan, named after the
    // display name and name_suffix (which tells volumes of one device apart); nodes of the
    // type go to it from now on, until the next such call. A builder that keeps one tree
    // per type only opens (or re-roots) that tree.
    virtual signed char add_volume_tree(_tagSearcherType type, long long root_id,
                                        const char* name_suffix, const found_volume_desc& desc) {
        (void)name_suffix;
        (void)desc;
        return add_searcher_info(type, root_id);
    }
};

// A new builder with an empty display name; released with its j8_release.
i_dir_tree_builder* create_dir_tree_builder();

// The pause before a tree's first batch reaches its sink, in milliseconds. It paces the
// desktop window, which sets it before a scan; the default is 0 (no pause), the right
// value for the command line, the tests and the benchmarks. Process-wide.
void set_dir_tree_first_batch_pause(unsigned int milliseconds);
unsigned int get_dir_tree_first_batch_pause();
