// The Apple partition map over a disk made of the input: the first byte picks 512- or
// 2048-byte sectors, the rest is the disk.
#include <list>

#include "PartitionTableAnalyze/partition_tables.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    int sector_size = (data[0] & 1) ? 2048 : 512;
    vt::memory_disk disk(data + 1, size - 1, sector_size);
    std::list<PartitionEntry> out;
    amp_analyzer().analyze_partitions(&disk, out);
    if (out.size() > 31)
        __builtin_trap();
    return 0;
}
