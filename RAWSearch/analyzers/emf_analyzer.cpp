#include "RAWSearch/analyzers/picture_analyzers.h"
#include "Utility/byte_cursor.h"

// EMR_HEADER (record type 1): signature " EMF" at 40, file size in bytes (u32) at 48,
// the reserved u16 at 58 zero.
bool emf_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    c.seek(40);
    auto signature = c.bytes(4);
    c.seek(48);
    const uint32_t size = c.u32le();
    c.seek(58);
    const uint16_t reserved = c.u16le();
    if (!c.ok() || signature[0] != ' ' || signature[1] != 'E' || signature[2] != 'M' ||
        signature[3] != 'F' || reserved != 0 || size == 0)
        return false;
    record.extension_index = RAW_TYPE_EMF;
    record.size = size;
    return true;
}
