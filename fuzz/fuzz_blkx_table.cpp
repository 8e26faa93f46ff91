// A BLKX ("mish") table and reads through it: the first bytes are the table, the rest is
// the file that its runs point into.
#include <cstdint>
#include <vector>

#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/memory_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t table_size = std::min<size_t>(size - 1, (static_cast<size_t>(data[0]) << 4) + 204);
    auto table = std::make_shared<BLKXTable>();
    if (!parse_blkx_table({data + 1, table_size}, *table))
        return 0;
    auto file = std::make_shared<memory_reader>(
        std::span<const uint8_t>(data + 1 + table_size, size - 1 - table_size));
    table->data_offset %= 4096;
    CachedReader reader(std::make_shared<DMGPartition>(file, table), "part-0", 1 << 20);
    std::vector<uint8_t> buffer(16384);
    try {
        reader.read(buffer.data(), static_cast<int>(buffer.size()), 0);
        reader.read(buffer.data(), 700, 1000);
    } catch (const std::exception&) {
    }
    return 0;
}
