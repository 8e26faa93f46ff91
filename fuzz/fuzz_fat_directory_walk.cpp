// The quick scan's directory walk over a volume made of the input. The first byte picks
// the kind the volume record claims (FAT16 or FAT32) and the sector size.
#include <vector>

#include "FATSearch/fatfs_deleted_recovery_searcher.h"
#include "fuzz/scan_harness.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    uint32_t fs_type = (data[0] & 1) ? FS_FAT32 : FS_FAT16;
    uint32_t sector_size = (data[0] & 2) ? 4096 : 512;
    vt::memory_volume volume(std::vector<uint8_t>(data + 1, data + size), sector_size, fs_type);
    fuzz_harness::keeping_builder builder(100000);
    fuzz_harness::go_on progress;
    fatfs_deleted_recovery_searcher searcher;
    searcher.add_dir_tree_builder(&builder);
    searcher.search_deleted_files(&volume, &progress);
    return 0;
}
