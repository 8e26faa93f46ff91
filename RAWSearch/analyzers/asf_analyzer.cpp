#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/media_analyzers.h"
#include "Utility/byte_cursor.h"

// Advanced Systems Format (Microsoft ASF Specification, revision 01.20.03): top-level
// objects of a GUID and a u64 size (the 24-byte object header included): the header
// object, the data object, then any index objects. A file without an index ends after
// its data object.

namespace {

using guid = uint8_t[16];

// GUIDs as stored: the first three fields little-endian.
const guid header_object = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const guid data_object = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const guid simple_index_object = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                  0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
const guid index_object = {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11,
                           0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE};
const guid media_object_index_object = {0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C,
                                        0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4, 0x8C};
const guid timecode_index_object = {0xD0, 0x3F, 0xB7, 0x3C, 0x4A, 0x0C, 0x03, 0x48,
                                    0x95, 0x3D, 0xED, 0xF7, 0xB6, 0x22, 0x8F, 0x0C};

constexpr unsigned index_objects_limit = 64;
// Sizes past any real file: such a file is cut at 4 GiB.
constexpr uint64_t huge_position = 0x6400000000;
constexpr uint64_t huge_length = 0x100000000;

bool is_index(const uint8_t* id) {
    for (const guid* g : {&simple_index_object, &index_object, &media_object_index_object,
                          &timecode_index_object})
        if (std::memcmp(id, *g, 16) == 0)
            return true;
    return false;
}

}  // namespace

bool asf_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    if (std::memcmp(c.bytes(16).data(), header_object, 16) != 0)
        return false;
    record.extension_index = RAW_TYPE_ASF;
    return true;
}

bool asf_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint64_t pos = 0;
    for (unsigned n = 0; n < 2 + index_objects_limit; ++n) {
        const uint8_t* h = file.bytes(pos, 24);
        if (!h) {
            if (n < 2)
                return false;
            break;
        }
        byte_cursor c(h, 24);
        std::span<const uint8_t> id = c.bytes(16);
        const uint64_t size = c.u64le();
        const bool expected = n == 0   ? std::memcmp(id.data(), header_object, 16) == 0
                              : n == 1 ? std::memcmp(id.data(), data_object, 16) == 0
                                       : is_index(id.data());
        if (!expected) {
            if (n < 2)
                return false;
            break;
        }
        if (size < 24) {
            if (n < 2)
                return false;
            break;
        }
        pos += std::min(size, huge_position);
        if (pos >= walk_limit)
            break;  // past the bound: the position reached
    }
    if (pos > huge_position)
        pos = huge_length;
    record.extension_index = RAW_TYPE_ASF;
    record.size = pos;
    return true;
}
