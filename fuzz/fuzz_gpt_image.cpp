// A raw GPT disk image from memory: the entry array and reads of the listed partitions.
#include <cstdint>

#include "dmgReaderLib/memory_reader.h"
#include "dmgReaderLib/partition_map_disks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto file = std::make_shared<memory_reader>(std::span<const uint8_t>(data, size));
    if (!GPTDisk::isGPTDisk(*file))
        return 0;
    try {
        GPTDisk disk(file);
        uint8_t sector[512];
        for (size_t i = 0; i < disk.partitions().size(); ++i)
            disk.readerForPartition(static_cast<int>(i))->read(sector, 512, 0);
        GPTDisk split(file, file);
    } catch (const std::exception&) {
    }
    return 0;
}
