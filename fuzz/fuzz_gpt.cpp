// The GPT entry array, both as bare bytes and through the device path.
#include <list>

#include "PartitionTableAnalyze/partition_tables.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::list<PartitionEntry> out;
    gpt_disk_analyzer::analyze_gpt_disk_buffer({data, size}, size / 512, out);
    for (const PartitionEntry& entry : out)
        if (entry.number < 1 || entry.number > 128)
            __builtin_trap();
    vt::memory_disk disk(data, size, 512);
    partition_analyzer().analyze_pt_table(&disk, out);
    return 0;
}
