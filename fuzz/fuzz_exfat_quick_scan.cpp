// The exFAT entry-set recogniser and the quick scan's directory walk over an in-memory
// volume: a fixed, valid boot sector (512-byte sectors, one sector per cluster, 256
// clusters, root in cluster 2) whose FAT and cluster heap, which follow each other from
// sector 24, are taken from the input. The input is also given to the recogniser alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ExFat/exfatfs_deleted_recovery_searcher.h"
#include "ExFat/exfatfs_fdt_analyzer.h"
#include "dir_tree.h"
#include "progress.h"
#include "fuzz/scan_harness.h"
#include "tests/fixtures/test_devices.h"

namespace {

constexpr uint32_t fat_offset = 24;
constexpr uint32_t cluster_count = 256;
constexpr uint32_t fat_length = ((cluster_count + 2) * 4 + 511) / 512;
constexpr uint32_t heap_offset = fat_offset + fat_length;
constexpr uint32_t volume_length = heap_offset + cluster_count;

void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Refuses a node that names itself as its parent, as the tree builder does.
class own_parent_refusing_builder final : public fuzz_harness::keeping_builder {
public:
    signed char add_file_node(i_file_object* node, _tagSearcherType type) override {
        if (node->get_current_node_id() == node->get_parent_node_id())
            return 0;
        return keeping_builder::add_file_node(node, type);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exfatfs_fdt_analyzer analyzer;
    analyzer.prepare_fdt_analyze(9, 9, volume_length);
    analyzer.analyze_fdt(data, size, 0);

    std::vector<uint8_t> volume(size_t{volume_length} * 512, 0);
    uint8_t* boot = volume.data();
    std::memcpy(boot + 3, "EXFAT   ", 8);
    put32(boot + 72, volume_length);
    put32(boot + 80, fat_offset);
    put32(boot + 84, fat_length);
    put32(boot + 88, heap_offset);
    put32(boot + 92, cluster_count);
    put32(boot + 96, 2);
    boot[108] = 9;
    boot[109] = 0;
    boot[110] = 1;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    size_t room = volume.size() - size_t{fat_offset} * 512;
    std::memcpy(volume.data() + size_t{fat_offset} * 512, data, size < room ? size : room);

    vt::memory_disk device(volume.data(), volume.size(), 512, DEVICE_VOLUME);
    own_parent_refusing_builder builder;
    fuzz_harness::go_on progress(1);
    exfatfs_deleted_recovery_searcher searcher;
    searcher.add_dir_tree_builder(&builder);
    searcher.search_deleted_files(&device, &progress);
    return 0;
}
