// The HFS+ deep scan's sector classifier and node analysis over a device made of the
// input, then the location of each candidate volume and the trees it hands over. The
// first byte picks the sector size and the block size (nodes across a block boundary are
// read through the device).
#include <algorithm>
#include <cstring>
#include <vector>

#include "HFSPlus/HFSPlusSearch/hfsfs_complete_searcher.h"
#include "j8_log.h"
#include "storage_device.h"

namespace {

class input_device final : public i_storage_device_object {
public:
    input_device(const uint8_t* data, size_t size, uint32_t sector_size)
        : data_(data), size_(size), sector_size_(sector_size) {}
    signed char j8_open() override { return 1; }
    signed char j8_close() override { return 1; }
    signed char read_sector(void* buf, long long first, long long count) override {
        long long total = get_total_sectors();
        if (!buf || first < 0 || count < 0 || first > total || total - first < count)
            return 0;
        const size_t from = static_cast<size_t>(first) * sector_size_;
        const size_t length = static_cast<size_t>(count) * sector_size_;
        std::memset(buf, 0, length);
        if (from < size_)
            std::memcpy(buf, data_ + from, std::min(length, size_ - from));
        return 1;
    }
    int get_sector_size() override { return static_cast<int>(sector_size_); }
    long long get_total_sectors() override {
        return static_cast<long long>((size_ + sector_size_ - 1) / sector_size_);
    }
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return nullptr; }
    void set_user_data(i_basic_info_wapper*) override {}
    int get_type() override { return DEVICE_DISK; }
    j8_result get_last_err() override { return 0; }

private:
    const uint8_t* data_;
    size_t size_;
    uint32_t sector_size_;
};

// Keeps every node until the scan ends, as the tree builder would, and asks each for its
// name and runs (the overflow extents lookup of the extended nodes).
class keeping_builder final : public i_dir_tree_builder {
public:
    ~keeping_builder() override {
        for (i_file_object* node : nodes_) node->j8_release();
    }
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType) override {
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
    if (size < 2)
        return 0;
    j8::set_log_stream(nullptr);
    const uint32_t sector_size = (data[0] & 1) ? 4096 : 512;
    const int block = 1 + (data[0] >> 1) % 64;
    input_device device(data + 1, size - 1, sector_size);
    keeping_builder builder;
    {
        hfsfs_complete_searcher searcher;
        searcher.add_storage_device(&device);
        searcher.set_block_size(block);
        searcher.add_dir_tree_builder(&builder);
        searcher.init_searcher();
        const long long total = device.get_total_sectors();
        for (long long first = 0; first < total; first += block)
            searcher.analyze_block(first, std::min<long long>(block, total - first));
        searcher.flush_searched_info();
        std::vector<searched_pt_info*> found(
            static_cast<size_t>(searcher.get_searched_pt(nullptr, 0)));
        if (!found.empty() &&
            searcher.get_searched_pt(found.data(), static_cast<int>(found.size())) > 0)
            for (searched_pt_info* p : found) delete p;
    }
    return 0;
}
