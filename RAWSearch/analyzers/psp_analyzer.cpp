#include <cstring>

#include "RAWSearch/analyzers/picture_analyzers.h"

// Paint Shop Pro image: a 32-byte signature, the version, then blocks from 36 on, each
// the marker "~BK\0", the block id (u16) and the block length (u32) at +6.
bool psp_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    static const uint8_t signature[32] = {'P', 'a', 'i', 'n', 't', ' ', 'S', 'h', 'o', 'p', ' ',
                                          'P', 'r', 'o', ' ', 'I', 'm', 'a', 'g', 'e', ' ', 'F',
                                          'i', 'l', 'e', 0x0A, 0x1A, 0, 0, 0, 0, 0};
    if (std::memcmp(sector, signature, sizeof signature) != 0)
        return false;
    record.extension_index = RAW_TYPE_PSP;
    return true;
}

bool psp_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint64_t pos = 36;
    while (pos <= walk_limit) {
        const uint8_t* marker = file.bytes(pos, 4);
        if (!marker)
            return false;
        if (std::memcmp(marker, "~BK\0", 4) != 0) {
            if (pos < 512)
                return false;
            record.size = pos;
            return true;
        }
        uint32_t length = 0;
        if (!file.u32(pos + 6, false, length))
            return false;
        pos += 10 + uint64_t{length};
    }
    record.size = walk_limit;
    return true;
}
