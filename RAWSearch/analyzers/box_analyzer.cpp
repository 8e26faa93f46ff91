/*
 * Measures an ISO media or QuickTime file by adding up the sizes of its top-level boxes until one
 * is unreadable, unknown or malformed; the sum reached by then is the length.
 */
#include <cstring>

#include "RAWSearch/analyzers/media_analyzers.h"

namespace {

// Top-level boxes of ISO/IEC 14496-12 (§4.2 table 1) and of QuickTime movies.
bool top_level(const uint8_t* type) {
    static const char* const names[] = {"ftyp", "moov", "mdat", "free", "skip", "wide",
                                        "pnot", "moof", "mfra", "meta", "uuid", "pdin",
                                        "sidx", "ssix", "styp", "prft", "emsg"};
    for (const char* name : names)
        if (std::memcmp(type, name, 4) == 0)
            return true;
    return false;
}

}  // namespace

uint64_t box_analyzer::walk(file_buffer_object& file) {
    uint64_t pos = 0;
    for (unsigned box = 0; box <= box_limit && pos < walk_limit; ++box) {
        uint32_t size32 = 0;
        const uint8_t* type = file.bytes(pos + 4, 4);
        if (!file.u32(pos, true, size32) || !type || !top_level(type))
            break;
        // Stopping here leaves pos at 0, so data that does not open with ftyp or moov gets no
        // length.
        if (box == 0 && std::memcmp(type, "ftyp", 4) != 0 && std::memcmp(type, "moov", 4) != 0)
            break;
        uint64_t size = size32;
        // Size 1 means a 64-bit size follows the type, which makes the header itself 16 bytes
        // long.
        if (size32 == 1) {
            uint32_t high = 0, low = 0;
            if (!file.u32(pos + 8, true, high) || !file.u32(pos + 12, true, low))
                break;
            size = uint64_t{high} << 32 | low;
            if (size < 16)
                break;
        } else if (size32 < 8) {
            break;  // 0 ("to the end of the file") gives no length
        }
        // Comparing with the room left keeps pos + size from wrapping on a huge 64-bit size.
        if (size > walk_limit - pos) {
            pos = walk_limit;
            break;
        }
        pos += size;
    }
    return pos;
}
