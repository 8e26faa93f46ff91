// The MBR and its EBR chain over a disk made of the input: the first byte picks 512- or
// 4096-byte sectors, the rest is the disk.
#include <list>

#include "PartitionTableAnalyze/partition_tables.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    int sector_size = (data[0] & 1) ? 4096 : 512;
    vt::memory_disk disk(data + 1, size - 1, sector_size);
    std::list<PartitionEntry> out;
    partition_table_analyzer().analyze_partition_table(&disk, out);
    for (const PartitionEntry& entry : out)
        if (entry.start_sector < static_cast<uint64_t>(disk.get_total_sectors()) &&
            entry.sector_count >
                static_cast<uint64_t>(disk.get_total_sectors()) - entry.start_sector)
            __builtin_trap();  // every partition inside the disk ends at its end at the latest
    return 0;
}
