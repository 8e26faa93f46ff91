#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"
#include "Utility/byte_cursor.h"

// Outlook PST/OST (MS-PST §2.2.2.6): "!BDN", wVer at 10 (14 or 15: ANSI, 23 and above:
// Unicode). The header's ROOT structure holds ibFileEof, the file's size: a u32 at 168 in
// ANSI files, a u64 at 184 in Unicode ones.
bool pst_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, "!BDN", 4) != 0)
        return false;
    byte_cursor c(sector, min_sector_bytes);
    c.seek(10);
    const uint16_t version = c.u16le();
    uint64_t length = 0;
    if (version == 14 || version == 15) {
        c.seek(168);
        length = c.u32le();
    } else if (version >= 23) {
        c.seek(184);
        length = c.u64le();
    }
    // A length below the header itself is no length.
    record.extension_index = RAW_TYPE_PST;
    record.size = c.ok() && length >= 512 ? length : fallback_length;
    return true;
}
