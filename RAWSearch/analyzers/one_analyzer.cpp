#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"
#include "Utility/byte_cursor.h"

// A OneNote revision store file starts with guidFileType {7B5C52E4-D88C-4DA7-AEB1-
// 5378D02996D3} (a .one section); its header's cbExpectedFileLength (u64 at 196) is the
// file's length (MS-ONESTORE §2.3.1).
bool one_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    static const uint8_t k_section[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                          0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
    if (std::memcmp(sector, k_section, sizeof k_section) != 0)
        return false;
    byte_cursor c(sector, min_sector_bytes);
    c.seek(196);
    const uint64_t length = c.u64le();
    record.extension_index = RAW_TYPE_ONE;
    record.size = c.ok() && length >= 1 && length <= length_limit ? length : fallback_length;
    return true;
}
