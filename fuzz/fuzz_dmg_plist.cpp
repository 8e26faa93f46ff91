// The property list of a UDIF image and the koly trailer that points at it.
#include <cstdint>

#include "dmgReaderLib/dmg_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    dmg_koly koly;
    if (size >= 512)
        parse_koly(bytes.subspan(size - 512), koly);
    try {
        dmg_plist plist = parse_dmg_plist(bytes);
        for (const auto& entry : plist.selected) {
            std::string name, type;
            split_blkx_name(entry.name_text, name, type);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
