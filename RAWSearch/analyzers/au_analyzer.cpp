#include <cstring>

#include "RAWSearch/analyzers/media_analyzers.h"

// Sun/NeXT audio: ".snd", then big-endian header size, data size (0xFFFFFFFF: unknown),
// encoding, sample rate and channels.
bool au_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, ".snd", 4) != 0)
        return false;
    auto be32 = [&](size_t at) {
        return uint32_t{sector[at]} << 24 | uint32_t{sector[at + 1]} << 16 |
               uint32_t{sector[at + 2]} << 8 | sector[at + 3];
    };
    const uint32_t header = be32(4), data = be32(8);
    if (header < 24 || data == 0xFFFFFFFF)
        return false;
    record.extension_index = RAW_TYPE_AU;
    record.size = uint64_t{header} + data;
    return true;
}
