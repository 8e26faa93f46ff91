// The exFAT deep scan over a device made of the input: every sector through the classifier
// and the directory-run recogniser, then the candidate volumes and the trees they hand
// over. The first byte picks the sector size and the block size. The input is also fed to
// the recogniser alone, sector by sector, and its file sets are read.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ExFat/exfat_complete_searcher.h"
#include "ExFat/exfatfs_fdt_complete_analyzer.h"
#include "storage_device.h"
#include "tests/fixtures/test_devices.h"

namespace {

// Keeps every node until the scan ends, as the tree builder would, and asks each for its
// name and runs.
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
    const uint32_t sector_size = (data[0] & 1) ? 4096 : 512;
    const int block = 1 + (data[0] >> 1) % 64;
    // The input as a disk of whole sectors, the last one padded with zeros.
    vt::memory_device device(std::vector<uint8_t>(data + 1, data + size),
                             static_cast<int>(sector_size), DEVICE_DISK,
                             static_cast<long long>((size - 1 + sector_size - 1) / sector_size));
    keeping_builder builder;
    {
        exfat_complete_searcher searcher;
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
    {
        // Each sector followed by the recogniser's tail bytes (zeros past the input).
        exfatfs_fdt_complete_analyzer recogniser;
        const long long total = device.get_total_sectors();
        recogniser.prepare_fdt_analyze(sector_size == 4096 ? 12 : 9, 25, total);
        std::vector<uint8_t> buffer(3 * sector_size);
        for (long long s = 0; s < total; ++s) {
            std::fill(buffer.begin(), buffer.end(), 0);
            device.read_sector(buffer.data(), s, std::min<long long>(3, total - s));
            if (recogniser.analyze_fdt(s, buffer.data()))
                if (auto set = recogniser.get_file_set()) {
                    std::vector<exfat_folder_ref> folders;
                    set->get_folder_list(folders);
                    exfat_cluster_intervals clusters;
                    set->get_cluster_list(clusters, uint64_t{sector_size} << 3);
                    recogniser.get_next(set->get_first_sector());
                    recogniser.get_last(set->get_first_sector());
                }
        }
        recogniser.end_analyze();
    }
    return 0;
}
