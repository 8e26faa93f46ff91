#include "RAWSearch/analyzers/picture_analyzers.h"
#include "Utility/byte_cursor.h"

// BITMAPFILEHEADER: "BM", file size (u32), two reserved u16 (zero), pixel-data offset;
// then the DIB header, whose first u32 is its own size.
bool bmp_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    if (c.u8() != 'B' || c.u8() != 'M')
        return false;
    const uint32_t size = c.u32le();
    const uint16_t reserved1 = c.u16le();
    const uint16_t reserved2 = c.u16le();
    c.skip(4);
    const uint32_t dib = c.u32le();
    if (!c.ok() || reserved1 != 0 || reserved2 != 0 || (dib != 40 && dib != 124))
        return false;
    // A size that does not even cover the two headers is no bitmap.
    if (size < 14 + dib)
        return false;
    record.extension_index = RAW_TYPE_BMP;
    record.size = size;
    return true;
}
