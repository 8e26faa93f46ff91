#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"
#include "Utility/byte_cursor.h"

// WordPerfect 6+ files start with the 16-byte prefix FF "WPC", the document pointer, the
// product and file type (u32 at 8) and the encryption and index fields (u32 at 14); the u32
// at 20 is the file's size.
bool wpd_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    static const uint8_t k_magic[4] = {0xFF, 'W', 'P', 'C'};
    if (std::memcmp(sector, k_magic, sizeof k_magic) != 0)
        return false;
    byte_cursor c(sector, min_sector_bytes);
    c.seek(8);
    const uint32_t kind = c.u32le();
    c.seek(14);
    const uint32_t second = c.u32le();
    c.seek(20);
    const uint32_t length = c.u32le();
    RAW_FILE_TYPE type = 0;
    if (kind == 0x01020A01 && second == 0x00050200)
        type = RAW_TYPE_WPD;
    else if (kind == 0x00021601 && second == 0x00030000)
        type = RAW_TYPE_WPG;
    else if (kind == 0x00010F0F && second == 0x00030000)
        type = RAW_TYPE_SHW;
    if (!type || !c.ok() || length < 16)
        return false;
    record.extension_index = type;
    record.size = length;
    return true;
}
