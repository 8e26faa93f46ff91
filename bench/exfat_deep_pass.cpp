// One whole process that passes every sector of an image through the exFAT deep searcher
// alone: the complete controller's block loop (read-ahead device, 4 MiB blocks) with only the
// exFAT entry of the searcher table registered, then its flush (candidate volumes and
// trees). Prints the trees it found. bench/exfat_deep_scan.sh times it next to cat.
//
//   bench_exfat_deep_pass IMAGE

#include <cstdio>
#include <vector>

#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/progress.h"
#include "include/recovery_controller.h"
#include "include/searcher_table.h"
#include "include/storage_device.h"

namespace {

class go_on_progress : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}
};

class counting_sink : public i_dir_tree_object {
public:
    signed char show_nodes_2_ui(i_file_object**, unsigned int count, signed char) override {
        nodes += count;
        return 1;
    }
    signed char show_fs_root_object(IFilesystemNode* root) override {
        std::printf("tree: %s\n", root && root->get_file_name() ? root->get_file_name() : "?");
        return 1;
    }
    unsigned long long nodes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    for (unsigned int i = 0; i < searcher_table_size(); ++i)
        if (searcher_table()[i].searcher_type != SEARCHER_EXFAT)
            searcher_table()[i].create_complete = nullptr;
    i_storage_device_object* device = create_vol_device_object(argv[1]);
    if (!device || !device->j8_open()) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    go_on_progress progress;
    counting_sink sink;
    i_data_recovery_controller* controller = create_recovery_controller(RECOVERY_CONTROLLER_COMPLETE);
    controller->intialize(create_filter_object());
    const j8_result result = controller->start_data_recovery(device, &progress, &sink);
    std::printf("nodes: %llu\n", sink.nodes);
    controller->j8_release();
    delete device;
    return result == 0 ? 0 : 1;
}
