// A raw Apple-partition-map image from memory, in both the one-reader and the
// separate-map forms.
#include <cstdint>

#include "dmgReaderLib/memory_reader.h"
#include "dmgReaderLib/partition_map_disks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto file = std::make_shared<memory_reader>(std::span<const uint8_t>(data, size));
    if (!AppleDisk::isAppleDisk(*file))
        return 0;
    // Readers report malformed images by exceptions, so these are an expected outcome and end the
    // run normally.
    try {
        AppleDisk disk(file);
        uint8_t sector[512];
        for (size_t i = 0; i < disk.partitions().size(); ++i)
            disk.readerForPartition(static_cast<int>(i))->read(sector, 512, 0);
        // Both arguments hold the same bytes; only construction is exercised, and it is reached
        // only if the reads above did not throw.
        AppleDisk split(file,
                        std::make_shared<memory_reader>(std::span<const uint8_t>(data, size)));
    } catch (const std::exception&) {
    }
    return 0;
}
