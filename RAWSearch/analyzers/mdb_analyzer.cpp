#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"

// Jet (Access 97 to 2003) and ACE (Access 2007 on) databases: page 0 starts 00 01 00 00
// and "Standard Jet DB" or "Standard ACE DB"; the byte at 0x14 is the engine version (0:
// Jet 3, pages of 2048 bytes; above: pages of 4096). Every used page starts with its page
// type, never 0 after page 0; the file ends at the first page that starts with a zero byte.
bool mdb_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    static const uint8_t k_prefix[4] = {0x00, 0x01, 0x00, 0x00};
    if (std::memcmp(sector, k_prefix, sizeof k_prefix) != 0 || sector[19] != 0)
        return false;
    if (std::memcmp(sector + 4, "Standard Jet DB", 15) == 0)
        record.extension_index = RAW_TYPE_MDB;
    else if (std::memcmp(sector + 4, "Standard ACE DB", 15) == 0)
        record.extension_index = RAW_TYPE_ACCDB;
    else
        return false;
    return true;
}

bool mdb_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint8_t version = 0;
    if (!file.u8(0x14, version))
        return false;
    const uint32_t page_size = version == 0 ? 2048 : 4096;
    uint64_t pos = page_size;
    while (pos < length_limit) {
        uint8_t first = 0;
        if (!file.u8(pos, first) || first == 0)
            break;
        pos += page_size;
    }
    const uint8_t* name = file.bytes(4, 15);
    if (!name)
        return false;
    record.size = pos;
    record.extension_index =
        std::memcmp(name, "Standard ACE DB", 15) == 0 ? RAW_TYPE_ACCDB : RAW_TYPE_MDB;
    return true;
}
