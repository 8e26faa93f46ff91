#pragma once
// What the scan fuzz targets share: a tree builder that keeps every node it is handed, a
// progress that never stops, and the deep scan's block loop as the complete controller
// drives it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "include/dir_tree.h"
#include "include/FileNode.h"
#include "include/fs_searcher.h"
#include "include/j8_ptr.h"
#include "include/progress.h"
#include "include/storage_device.h"
#include "tests/fixtures/test_devices.h"

namespace fuzz_harness {

// Keeps every node until the scan ends, as the tree builder would, and asks each for what
// a tree builder reads (name, size and runs). A builder given most_nodes refuses the nodes
// after that many.
class keeping_builder : public i_dir_tree_builder {
public:
    explicit keeping_builder(size_t most_nodes = SIZE_MAX) : most_nodes_(most_nodes) {}
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType) override {
        if (nodes_.size() >= most_nodes_)
            return 0;
        volatile size_t sink = std::strlen(node->get_file_name()) +
                               static_cast<size_t>(node->get_file_size());
        (void)sink;
        node->get_data_run_list();
        nodes_.emplace_back(node);
        return 1;
    }
    signed char add_searcher_info(_tagSearcherType, long long) override { return 1; }
    void flush_dir_tree_build(_tagSearcherType) override {}
    void j8_release() override {}

private:
    size_t most_nodes_;
    std::vector<j8_ptr<i_file_object>> nodes_;
};

// Goes on for ever; says the operation is finished or not as it is told.
class go_on final : public i_progress_wapper {
public:
    explicit go_on(signed char finished = 0) : finished_(finished) {}
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return finished_; }
    void finishOperation(signed char) override {}

private:
    signed char finished_;
};

// The input after its first byte as a disk of whole sectors, the last one padded with
// zeros.
inline vt::memory_device input_disk(const uint8_t* data, size_t size, uint32_t sector_size) {
    return vt::memory_device(std::vector<uint8_t>(data + 1, data + size),
                             static_cast<int>(sector_size), DEVICE_DISK,
                             static_cast<long long>((size - 1 + sector_size - 1) / sector_size));
}

// The deep scan of the sectors [0, sector_end) of device in blocks of block sectors, then
// the found trees flushed to builder and the found volumes taken (and freed).
inline void run_deep_scan(i_fs_complete_searcher& searcher, i_storage_device_object& device,
                          i_dir_tree_builder& builder, int block, long long sector_end) {
    searcher.add_storage_device(&device);
    searcher.set_block_size(block);
    searcher.add_dir_tree_builder(&builder);
    searcher.init_searcher();
    for (long long first = 0; first < sector_end; first += block)
        searcher.analyze_block(first, sector_end - first < block ? sector_end - first : block);
    searcher.flush_searched_info();
    std::vector<searched_pt_info*> found(static_cast<size_t>(searcher.get_searched_pt(nullptr, 0)));
    if (!found.empty() &&
        searcher.get_searched_pt(found.data(), static_cast<int>(found.size())) > 0)
        for (searched_pt_info* p : found) std::unique_ptr<searched_pt_info> owned(p);
}

}  // namespace fuzz_harness
