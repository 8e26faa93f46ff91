#pragma once
// What the deep-scan benchmarks share: a progress that never stops, a sink that counts what
// the scan shows, and one run of the complete controller (its block loop, then the
// searchers' flush) over a device.

#include <cstdio>
#include <memory>

#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/j8_ptr.h"
#include "include/progress.h"
#include "include/recovery_controller.h"
#include "include/searcher_table.h"
#include "include/storage_device.h"

namespace vorlune_bench {

class go_on_progress : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}
};

// Counts the nodes and trees shown; prints each tree's name when print_trees.
class counting_sink : public i_dir_tree_object {
public:
    explicit counting_sink(bool print_trees = false) : print_trees_(print_trees) {}
    signed char show_nodes_2_ui(i_file_object**, unsigned int count, signed char) override {
        nodes += count;
        return 1;
    }
    signed char show_fs_root_object(IFilesystemNode* root) override {
        ++trees;
        if (print_trees_)
            std::printf("tree: %s\n",
                        root && root->get_file_name() ? root->get_file_name() : "?");
        return 1;
    }
    unsigned long long nodes = 0, trees = 0;

private:
    bool print_trees_;
};

// Leaves only the complete searcher of type in the searcher table (for the process).
inline void keep_only_complete_searcher(_tagSearcherType type) {
    for (unsigned int i = 0; i < searcher_table_size(); ++i)
        if (searcher_table()[i].searcher_type != type)
            searcher_table()[i].create_complete = nullptr;
}

// The complete controller over device, into sink, with a progress that never stops.
inline j8_result run_complete_controller(i_storage_device_object* device,
                                         i_dir_tree_object& sink) {
    go_on_progress progress;
    j8_ptr<i_data_recovery_controller> controller(
        create_recovery_controller(RECOVERY_CONTROLLER_COMPLETE));
    controller->intialize(create_filter_object());
    return controller->start_data_recovery(device, &progress, &sink);
}

// The image file at path opened as a volume device; null (after a message) when it cannot
// be opened.
inline std::unique_ptr<i_storage_device_object> open_image(const char* path) {
    std::unique_ptr<i_storage_device_object> device(create_vol_device_object(path));
    if (!device || !device->j8_open()) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return nullptr;
    }
    return device;
}

}  // namespace vorlune_bench
