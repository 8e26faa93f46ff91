#include <strings.h>

#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/media_analyzers.h"
#include "Utility/byte_cursor.h"

// Standard MIDI Files 1.0 (MIDI Manufacturers Association): the header chunk "MThd" of
// length 6 (format, track count, division), then track chunks "MTrk", each an id and a
// big-endian u32 length.
bool mid_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    std::span<const uint8_t> id = c.bytes(4);
    const uint32_t length = c.u32be();
    const uint16_t format = c.u16be(), tracks = c.u16be();
    if (std::memcmp(id.data(), "MThd", 4) != 0 || length != 6 || format > 2 || tracks == 0)
        return false;
    record.extension_index = RAW_TYPE_MID;
    return true;
}

bool mid_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint64_t pos = 14;
    while (pos < walk_limit) {
        const uint8_t* h = file.bytes(pos, 8);
        if (!h || strncasecmp(reinterpret_cast<const char*>(h), "MTrk", 4) != 0)
            break;
        byte_cursor c(h + 4, 4);
        pos += 8 + uint64_t{c.u32be()};
    }
    record.extension_index = RAW_TYPE_MID;
    record.size = std::min(pos, walk_limit);
    return true;
}
