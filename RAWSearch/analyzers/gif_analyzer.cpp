#include <cstring>

#include "RAWSearch/analyzers/picture_analyzers.h"

// GIF87a / GIF89a: header, logical screen descriptor (flags at 10), optional global
// colour table, then extensions (21), images (2C) and the trailer (3B).
bool gif_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, "GIF87a", 6) != 0 && std::memcmp(sector, "GIF89a", 6) != 0)
        return false;
    record.extension_index = RAW_TYPE_GIF;
    return true;
}

namespace {

// Skips data sub-blocks (a length byte, that many bytes) up to the zero terminator.
bool skip_sub_blocks(file_buffer_object& file, uint64_t& pos, uint64_t limit) {
    while (pos < limit) {
        uint8_t length = 0;
        if (!file.u8(pos, length))
            return false;
        pos += 1u + length;
        if (length == 0)
            return true;
    }
    return true;
}

}  // namespace

bool gif_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint8_t version = 0, flags = 0;
    if (!file.u8(4, version) || !file.u8(10, flags))
        return false;
    uint64_t pos = 13;
    if (flags & 0x80)
        pos += 3u << ((flags & 7) + 1);
    while (pos < walk_limit) {
        uint8_t block = 0;
        if (!file.u8(pos, block))
            return false;
        if (block == 0x3B) {
            record.size = pos + 1;
            return true;
        }
        if (block == 0x21) {
            pos += 2;
            if (!skip_sub_blocks(file, pos, walk_limit))
                return false;
            continue;
        }
        if (block == 0x2C) {
            uint8_t probe = 0, image_flags = 0;
            if (!file.u8(pos + 5, probe) || !file.u8(pos + 7, probe) ||
                !file.u8(pos + 9, image_flags))
                return false;
            pos += 10;
            if (image_flags & 0x80)
                pos += 3u << ((image_flags & 7) + 1);
            pos += 1;  // LZW minimum code size
            if (!skip_sub_blocks(file, pos, walk_limit))
                return false;
            continue;
        }
        // Not a block start: look a little further for the next image descriptor.
        bool found = false;
        for (uint64_t step = 0; step < 1024 && !found; ++step) {
            uint8_t b = 0;
            if (!file.u8(pos, b))
                return false;
            if (b == 0x2C) {
                found = true;
                break;
            }
            if (version == '9' && b == 0x3B) {
                uint8_t next = 0;
                if (file.u8(pos + 1, next) && next == 0) {
                    record.size = pos + 1;
                    return true;
                }
            }
            if (version == '9' && b == 0x21) {
                uint8_t skip = 0;
                if (!file.u8(pos + 2, skip))
                    return false;
                pos += 1u + skip;
                continue;
            }
            pos += 1;
        }
        if (!found)
            return false;
    }
    // No trailer within the walk's bound: the file is cut there.
    record.size = walk_limit;
    return true;
}
