#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "Utility/byte_cursor.h"

// RAR archives, after RARLAB's published technical notes.
//   RAR 1.5-4.x: the 7-byte marker block "Rar!" 1A 07 00, then blocks of HEAD_CRC (u16),
//     HEAD_TYPE (0x72-0x7B), HEAD_FLAGS (u16), HEAD_SIZE (u16); flag 0x8000 adds the u32
//     ADD_SIZE at 7 (file and service blocks always carry their packed size there, with
//     its high half at 32 when flag 0x100 is set). The archive ends after the end block
//     (0x7B); the first block after the marker is the archive header (0x73).
//   RAR 5.0: the 8-byte signature "Rar!" 1A 07 01 00, then blocks of CRC32, header size,
//     type, flags (variable-length integers), the extra area size (flag 1) and the data
//     size (flag 2); the header CRC32 covers the header from its size field on. The archive
//     ends after the end-of-archive header (type 5).

namespace {

const uint8_t rar4_marker[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const uint8_t rar5_marker[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

uint64_t walk_rar4(file_buffer_object& file, uint64_t limit, unsigned blocks) {
    uint64_t pos = 7;
    for (unsigned n = 0; n < blocks && pos < limit; ++n) {
        const uint8_t* h = file.bytes(pos, 36);
        size_t have = 36;
        if (!h) {
            h = file.bytes(pos, 7);  // a short end block at the device's end
            have = 7;
        }
        if (!h)
            break;
        byte_cursor c(h, have);
        c.skip(2);  // HEAD_CRC
        const uint8_t type = c.u8();
        const uint16_t flags = c.u16le(), size = c.u16le();
        if (type < 0x72 || type > 0x7B || size < 7 || (n == 0 && type != 0x73))
            break;
        uint64_t add = 0;
        if ((flags & 0x8000) || type == 0x74 || type == 0x7A) {
            if (have < 11)
                break;
            add = c.u32le();
            if ((type == 0x74 || type == 0x7A) && (flags & 0x100)) {
                if (have < 36 || size < 36)
                    break;
                c.seek(32);
                add |= uint64_t{c.u32le()} << 32;
            }
        }
        if (add > limit)
            break;
        pos += size + add;
        if (type == 0x7B)
            return pos;
    }
    return pos;
}

// A RAR 5 variable-length integer (7 bits a byte, low bits first, at most 10 bytes).
bool vint(byte_cursor& c, uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
        const uint8_t b = c.u8();
        if (!c.ok())
            return false;
        value |= uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80))
            return shift < 63 || b <= 1;
    }
    return false;
}

uint64_t walk_rar5(file_buffer_object& file, uint64_t limit, unsigned blocks) {
    uint64_t pos = 8;
    for (unsigned n = 0; n < blocks && pos < limit; ++n) {
        uint8_t head[7] = {};  // the CRC and a size field of up to three bytes
        if (!file.copy(pos, head, sizeof head))
            break;
        byte_cursor c(head, sizeof head);
        const uint32_t crc = c.u32le();
        uint64_t header_size = 0;
        if (!vint(c, header_size) || header_size == 0 || header_size > 0x200000)
            break;
        const size_t size_field = c.position() - 4;
        std::vector<uint8_t> header(size_field + header_size);
        if (!file.copy(pos + 4, header.data(), header.size()))
            break;
        if (static_cast<uint32_t>(crc32(0, header.data(), static_cast<uInt>(header.size()))) != crc)
            break;
        byte_cursor h(header.data(), header.size());
        h.skip(size_field);
        uint64_t type = 0, flags = 0, extra = 0, data = 0;
        if (!vint(h, type) || !vint(h, flags) || type < 1 || type > 5)
            break;
        if ((flags & 1) && !vint(h, extra))
            break;
        if ((flags & 2) && !vint(h, data))
            break;
        if (data > limit)
            break;
        pos += 4 + header.size() + data;
        if (type == 5)
            return pos;
    }
    return pos;
}

}  // namespace

bool rar_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, rar4_marker, sizeof rar4_marker) != 0 &&
        std::memcmp(sector, rar5_marker, sizeof rar5_marker) != 0)
        return false;
    record.extension_index = RAW_TYPE_RAR;
    return true;
}

bool rar_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint8_t marker[8] = {};
    if (!file.copy(0, marker, 7))
        return false;
    uint64_t end = 0;
    if (std::memcmp(marker, rar4_marker, sizeof rar4_marker) == 0)
        end = walk_rar4(file, walk_limit, block_limit);
    else if (file.copy(0, marker, 8) && std::memcmp(marker, rar5_marker, sizeof rar5_marker) == 0)
        end = walk_rar5(file, walk_limit, block_limit);
    if (end <= 8)
        return false;  // a marker without an archive header is no archive
    record.extension_index = RAW_TYPE_RAR;
    record.size = std::min(end, walk_limit);
    return true;
}
