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
#include "fuzz/scan_harness.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    j8::set_log_stream(nullptr);
    const uint32_t sector_size = (data[0] & 1) ? 4096 : 512;
    const int block = 1 + (data[0] >> 1) % 64;
    vt::memory_device device = fuzz_harness::input_disk(data, size, sector_size);
    fuzz_harness::keeping_builder builder;
    {
        hfsfs_complete_searcher searcher;
        fuzz_harness::run_deep_scan(searcher, device, builder, block, device.get_total_sectors());
    }
    return 0;
}
