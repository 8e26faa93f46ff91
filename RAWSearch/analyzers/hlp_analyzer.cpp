#include "RAWSearch/analyzers/document_analyzers.h"
#include "Utility/byte_cursor.h"

// WinHelp (.hlp) files: magic 0x00035F3F, the internal directory's start, the first free
// block, and the whole file's size.
bool hlp_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    const uint32_t magic = c.u32le(), directory = c.u32le();
    c.skip(4);  // first free block
    const uint32_t size = c.u32le();
    if (!c.ok() || magic != 0x00035F3F || size < 512 || size < directory)
        return false;
    record.extension_index = RAW_TYPE_HLP;
    record.size = size;
    return true;
}
