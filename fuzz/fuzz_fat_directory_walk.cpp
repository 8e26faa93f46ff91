// The quick scan's directory walk over a volume made of the input. The first byte picks
// the kind the volume record claims (FAT16 or FAT32) and the sector size.
#include <vector>

#include "FATSearch/fatfs_deleted_recovery_searcher.h"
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

class go_on final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    uint32_t fs_type = (data[0] & 1) ? FS_FAT32 : FS_FAT16;
    uint32_t sector_size = (data[0] & 2) ? 4096 : 512;
    vt::memory_volume volume(std::vector<uint8_t>(data + 1, data + size), sector_size, fs_type);
    keeping_builder builder;
    go_on progress;
    fatfs_deleted_recovery_searcher searcher;
    searcher.add_dir_tree_builder(&builder);
    searcher.search_deleted_files(&volume, &progress);
    return 0;
}
