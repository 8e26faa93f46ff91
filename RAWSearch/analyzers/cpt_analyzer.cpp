/*
 * Recognises a Photo-Paint file by its signature and fixed table offset, then finds its length by
 * following the last offset-table entry to its block and, where present, a pointer behind that
 * block.
 */
#include <cstring>

#include "RAWSearch/analyzers/picture_analyzers.h"
#include "Utility/byte_cursor.h"

// Corel Photo-Paint 7-9: "CPTnFILE", the number of offset-table entries (u32) at 40 and
// the table's offset (u32, 316) at 52; each table entry is 8 bytes, the block position
// first.
bool cpt_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, "CPT", 3) != 0 || std::memcmp(sector + 4, "FILE", 4) != 0 ||
        (sector[3] != '7' && sector[3] != '8' && sector[3] != '9'))
        return false;
    byte_cursor c(sector, min_sector_bytes);
    c.seek(52);
    if (c.u32le() != 316 || !c.ok())
        return false;
    record.extension_index = RAW_TYPE_CPT;
    return true;
}

bool cpt_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint32_t table = 0, entries = 0, probe = 0;
    // With no entries the address computed below would fall 8 bytes before the table.
    if (!file.u32(52, false, table) || !file.u32(table, false, probe) ||
        !file.u32(40, false, entries) || entries == 0)
        return false;
    uint32_t last = 0;
    // Start of the last entry: a table at 316 with 3 entries gives 316 + 24 - 8 = 332.
    if (!file.u32(uint64_t{table} + 8 * uint64_t{entries} - 8, false, last))
        return false;
    uint32_t marker = 0;
    if (!file.u32(last, false, probe) || !file.u32(uint64_t{last} + 32, false, marker))
        return false;
    uint64_t p = uint64_t{last} + 60;
    uint32_t at_p = 0;
    if (!file.u32(p, false, at_p))
        return false;
    // When the word at p repeats marker, the pair x, y lies marker bytes further on.
    if (marker != 0 && at_p == marker)
        p += marker;
    uint32_t x = 0, y = 0;
    if (!file.u32(p, false, x) || !file.u32(p + 4, false, y))
        return false;
    // The two words just before offset x add up to the size; without a full pair the file is taken
    // to end where the last block starts.
    if (x != 0 && y != 0) {
        uint32_t a = 0, b = 0;
        if (x < 8 || !file.u32(uint64_t{x} - 8, false, a) || !file.u32(uint64_t{x} - 4, false, b))
            return false;
        record.size = uint64_t{a} + b;
    } else {
        record.size = last;
    }
    return record.size != 0;
}
