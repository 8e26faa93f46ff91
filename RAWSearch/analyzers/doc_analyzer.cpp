#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"
#include "Utility/byte_cursor.h"

// Word for Windows 1.x/2.x documents start with their own file information block (u32 at
// 0 = 0x002DA5DB or 0x002EA694); the u32 at 292 and 296 add up to the text and formatting
// the file holds, stored in 512-byte pages. A compound file (D0 CF 11 E0) is measured by
// ole_analyzer, which the list asks first; alone, this one estimates it from the first
// directory sector.
bool doc_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    const uint32_t magic = c.u32le();
    uint64_t length = 0;
    if (magic == 0x002DA5DB || magic == 0x002EA694) {
        c.seek(292);
        const uint64_t sum = uint64_t{c.u32le()} + c.u32le();
        length = (sum + 511) / 512 * 512;
    } else if (magic == 0xE011CFD0) {
        c.seek(48);
        length = uint64_t{c.u32le()} * 512 + 2560;
    } else {
        return false;
    }
    if (!c.ok() || length == 0)
        return false;
    record.extension_index = RAW_TYPE_DOC;
    record.size = length;
    return true;
}
