#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"
#include "Utility/byte_cursor.h"

// Outlook Express 5 databases start CF AD 12 FE and the class identifier of the kind of
// store: messages (6F74FDC5-…), folders (6F74FDC6-…), POP3 UIDs (6F74FDC7-…) or offline
// (26FE9D30-…). Outlook Express 4 stores start 4A 4D 64 64 03 00 01 00. The header's u32
// at 124 is the space the file uses.
bool dbx_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    static const uint8_t k_oe4[8] = {0x4A, 0x4D, 0x64, 0x64, 0x03, 0x00, 0x01, 0x00};
    static const uint8_t k_oe5[4] = {0xCF, 0xAD, 0x12, 0xFE};
    static const uint8_t k_ids[4][4] = {
        {0xC5, 0xFD, 0x74, 0x6F}, {0xC6, 0xFD, 0x74, 0x6F},
        {0xC7, 0xFD, 0x74, 0x6F}, {0x30, 0x9D, 0xFE, 0x26}};
    static const uint8_t k_tail[8] = {0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0};
    bool known = std::memcmp(sector, k_oe4, sizeof k_oe4) == 0;
    if (!known && std::memcmp(sector, k_oe5, sizeof k_oe5) == 0) {
        for (int i = 0; i < 3 && !known; ++i)
            known = std::memcmp(sector + 4, k_ids[i], 4) == 0 &&
                    std::memcmp(sector + 8, k_tail, sizeof k_tail) == 0;
        known = known || std::memcmp(sector + 4, k_ids[3], 4) == 0;
    }
    if (!known)
        return false;
    byte_cursor c(sector, min_sector_bytes);
    c.seek(124);
    const uint32_t length = c.u32le();
    if (!c.ok() || length < 128)
        return false;
    record.extension_index = RAW_TYPE_DBX;
    record.size = length;
    return true;
}
