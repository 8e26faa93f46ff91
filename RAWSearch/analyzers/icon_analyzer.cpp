#include "RAWSearch/analyzers/picture_analyzers.h"
#include "Utility/byte_cursor.h"

// ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), image count; then 16-byte entries
// (width, height, colours, reserved 0, planes or hotspot x, bits or hotspot y, data size,
// data offset).
bool icon_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    const uint32_t kind = c.u32le();
    const uint16_t count = c.u16le();
    if (!c.ok() || (kind != 0x00010000 && kind != 0x00020000) || count < 1 || count > 16)
        return false;
    uint64_t length = 6;
    for (uint16_t i = 0; i < count; ++i) {
        c.skip(3);
        const uint8_t reserved = c.u8();
        c.skip(2);
        const uint16_t bits = c.u16le();
        const uint32_t size = c.u32le();
        const uint32_t offset = c.u32le();
        if (!c.ok() || reserved != 0 || bits > 256 || size > 0xA00000 || offset > 0xA00000)
            return false;
        length += uint64_t{size} + 16;
    }
    if (length > 0x100000)
        return false;
    record.extension_index = kind == 0x00010000 ? RAW_TYPE_ICO : RAW_TYPE_CUR;
    record.size = length;
    return true;
}
