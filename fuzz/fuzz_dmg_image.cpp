// A whole UDIF image from memory: the koly trailer, the property list, the BLKX tables and
// reads of every partition through the cached partition readers.
#include <cstdint>
#include <vector>

#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/memory_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto file = std::make_shared<memory_reader>(std::span<const uint8_t>(data, size));
    if (!DMGDisk::isDMG(*file))
        return 0;
    try {
        DMGDisk disk(file);
        std::vector<uint8_t> buffer(65536);
        for (size_t i = 0; i < disk.partitions().size() && i < 16; ++i) {
            try {
                std::shared_ptr<Reader> reader = disk.readerForPartition(static_cast<int>(i));
                reader->read(buffer.data(), static_cast<int>(buffer.size()), 0);
                reader->read(buffer.data(), 512, 512);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
