#include <algorithm>

#include "RAWSearch/analyzers/picture_analyzers.h"
#include "Utility/byte_cursor.h"

// DOS EPS binary header (Adobe TN 5002): magic C5 D0 D3 C6, then offset and length
// (u32 each) of the PostScript, the WMF preview and the TIFF preview, the checksum (u16)
// at 28 and the first section at 30.
bool eps_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    if (c.u32be() != 0xC5D0D3C6)
        return false;
    uint32_t fields[6];
    for (uint32_t& field : fields) field = c.u32le();
    const uint32_t marks = c.u32be();  // bytes 28 … 31
    if (!c.ok())
        return false;
    // No checksum (FFFF), then PostScript ("%!"), a TIFF preview ("II") or nothing.
    if (marks != 0xFFFF2521 && marks != 0xFFFF0000 && marks != 0xFFFF4949)
        return false;
    // The file ends where its furthest section ends.
    uint64_t end = 0;
    for (int section = 0; section < 3; ++section) {
        const uint64_t offset = fields[2 * section], length = fields[2 * section + 1];
        if (length != 0)
            end = std::max(end, offset + length);
    }
    if (end <= 30)
        return false;
    record.extension_index = RAW_TYPE_EPS;
    record.size = end;
    return true;
}
