// The FAT deep scan's block classifier over a device made of the input, then the selection
// and tree rebuild of whatever it recorded. The first byte picks the sector size and the
// block size (a block boundary inside the input exercises the expectations across blocks).
#include <algorithm>
#include <cstring>
#include <vector>

#include "FATSearch/fatfs_complete_searcher.h"
#include "storage_device.h"
#include "fuzz/scan_harness.h"
#include "tests/fixtures/test_devices.h"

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
    fuzz_harness::keeping_builder builder(100000);
    fatfs_complete_searcher searcher;
    // Only the blocks that hold input: the zeros after it would be passed over anyway.
    const long long total = static_cast<long long>((size - 1 + sector_size - 1) / sector_size);
    fuzz_harness::run_deep_scan(searcher, device, builder, block, total);
    return 0;
}
