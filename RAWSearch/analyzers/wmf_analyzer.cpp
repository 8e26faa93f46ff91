#include "RAWSearch/analyzers/picture_analyzers.h"
#include "Utility/byte_cursor.h"

// METAHEADER of a memory metafile: type 1 and header size 9 (words) as one u32, the file
// size in 16-bit words (u32) at 6, the unused member count (u16) at 16 zero.
bool wmf_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    const uint32_t kind = c.u32le();
    c.seek(6);
    const uint32_t words = c.u32le();
    c.seek(16);
    const uint16_t members = c.u16le();
    if (!c.ok() || kind != 0x00090001 || members != 0 || words < 9)
        return false;
    record.extension_index = RAW_TYPE_WMF;
    record.size = uint64_t{words} * 2;
    return true;
}
