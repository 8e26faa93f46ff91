#include "RAWSearch/analyzers/store_analyzers.h"
#include "Utility/byte_cursor.h"

// 3D Studio files are chunks of u16 id and u32 length (the length counts the 6-byte chunk
// header). The main chunk 0x4D4D holds, first, the version chunk 0x0002 (10 bytes) and the
// editor chunk 0x3D3D; writers that leave out the version chunk put the editor chunk at 6.
bool file_3ds_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    if (c.u16le() != 0x4D4D)
        return false;
    const uint32_t length = c.u32le();
    const uint16_t first = c.u16le();
    const uint32_t first_length = c.u32le();
    uint32_t editor_length = 0;
    if (first == 0x0002 && first_length == 10) {
        c.seek(16);
        if (c.u16le() != 0x3D3D)
            return false;
        editor_length = c.u32le();
        if (editor_length > length - 16 || length < 16)
            return false;
    } else if (first == 0x3D3D) {
        editor_length = first_length;
        if (length < 6 || editor_length > length - 6)
            return false;
    } else {
        return false;
    }
    if (!c.ok() || editor_length < 6)
        return false;
    record.extension_index = RAW_TYPE_3DS;
    record.size = length;
    return true;
}
