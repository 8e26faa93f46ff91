/*
 * Recognises a PNG by its signature, then finds its length by stepping from chunk header to chunk
 * header up to IEND. Chunk CRCs are not checked.
 */
#include <cstring>

#include "RAWSearch/analyzers/picture_analyzers.h"

// PNG (ISO/IEC 15948): the 8-byte signature, then chunks of length (big-endian u32),
// type, data and CRC; IHDR first, IEND last.
bool png_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(sector, signature, 8) != 0)
        return false;
    record.extension_index = RAW_TYPE_PNG;
    return true;
}

bool png_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    const uint8_t* type = file.bytes(12, 4);
    if (!type || std::memcmp(type, "IHDR", 4) != 0)
        return false;
    uint32_t ihdr_length = 0, width = 0, height = 0;
    if (!file.u32(8, true, ihdr_length) || !file.u32(16, true, width) ||
        !file.u32(20, true, height) || width < 1 || height < 1)
        return false;
    bool seen_data = false;
    // The walk starts past the signature and IHDR's length, type, data and CRC: 8 + 12 + 13 = 33
    // for a 13-byte IHDR.
    uint64_t pos = 8 + 12 + uint64_t{ihdr_length};
    while (pos < walk_limit) {
        uint32_t length = 0;
        if (!file.u32(pos, true, length))
            return false;
        const uint8_t* chunk = file.bytes(pos + 4, 4);
        if (!chunk)
            return false;
        // Such a length is taken as a broken chain: once an IDAT has been seen the file ends
        // before this chunk, otherwise it is rejected.
        if (length >= walk_limit) {
            if (!seen_data)
                return false;
            record.size = pos;
            return true;
        }
        if (std::memcmp(chunk, "IDAT", 4) == 0)
            seen_data = true;
        if (std::memcmp(chunk, "IEND", 4) == 0) {
            record.size = pos + 12 + length;
            return true;
        }
        pos += 12 + uint64_t{length};
    }
    // Without an IEND before walk_limit the file is rejected, even if an IDAT was seen.
    return false;
}
