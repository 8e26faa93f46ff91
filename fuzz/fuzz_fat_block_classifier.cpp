// The FAT deep scan's block classifier over a device made of the input, then the selection
// and tree rebuild of whatever it recorded. The first byte picks the sector size and the
// block size (a block boundary inside the input exercises the expectations across blocks).
#include <algorithm>
#include <cstring>
#include <vector>

#include "FATSearch/fatfs_complete_searcher.h"
#include "include/storage_device.h"
#include "tests/fixtures/test_devices.h"

namespace {


// Keeps every node until the scan ends, as the tree builder would.
class keeping_builder final : public i_dir_tree_builder {
public:
    ~keeping_builder() override {
        for (i_file_object* node : nodes_) node->j8_release();
    }
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType) override {
        if (nodes_.size() >= 100000)
            return 0;
        node->get_file_name();
        node->get_data_run_list();
        nodes_.push_back(node);
        return 1;
    }
    signed char add_searcher_info(_tagSearcherType, long long) override { return 1; }
    void flush_dir_tree_build(_tagSearcherType) override {}
    void j8_release() override {}

private:
    std::vector<i_file_object*> nodes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t sector_size = (data[0] & 1) ? 4096 : 512;
    const int block = 1 + (data[0] >> 1) % 16;
    // The input at the start of a device that reads as zeros up to 64 Ki sectors, so that
    // boot sectors and directories in a small input describe volumes large enough to be kept.
    vt::memory_device device(std::vector<uint8_t>(data + 1, data + size),
                             static_cast<int>(sector_size), DEVICE_DISK,
                             std::max<long long>(65536, static_cast<long long>((size - 1) / sector_size)));
    keeping_builder builder;
    fatfs_complete_searcher searcher;
    searcher.add_storage_device(&device);
    searcher.set_block_size(block);
    searcher.add_dir_tree_builder(&builder);
    searcher.init_searcher();
    // Only the blocks that hold input: the zeros after it would be passed over anyway.
    const long long total = static_cast<long long>((size - 1 + sector_size - 1) / sector_size);
    for (long long first = 0; first < total; first += block)
        searcher.analyze_block(first, std::min<long long>(block, total - first));
    searcher.flush_searched_info();
    std::vector<searched_pt_info*> found(static_cast<size_t>(searcher.get_searched_pt(nullptr, 0)));
    if (!found.empty() && searcher.get_searched_pt(found.data(), static_cast<int>(found.size())))
        for (searched_pt_info* p : found) delete p;
    return 0;
}
