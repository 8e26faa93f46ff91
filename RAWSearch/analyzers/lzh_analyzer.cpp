#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "Utility/byte_cursor.h"

// LHA/LZH archives (the header formats of LHa for UNIX, "header.doc": levels 0, 1 and 2).
// Each entry is a header and its compressed data; a zero byte ends the archive.
//   level 0 and 1: byte 0 the header size less 2, byte 1 a checksum, the method "-lh?-"
//     at 2, the compressed size (u32) at 7 — for level 1 it counts the extended headers
//     too — and the level at 20; the entry occupies 2 + header size + compressed size;
//   level 2: u16 at 0 the whole header's size (extended headers included); the entry
//     occupies that + compressed size.

namespace {

bool known_method(const uint8_t* m) {
    if (m[0] != '-' || m[4] != '-')
        return false;
    if (m[1] == 'l' && m[2] == 'h')
        return (m[3] >= '0' && m[3] <= '7') || m[3] == 'd';
    if (m[1] == 'l' && m[2] == 'z')
        return m[3] == 's' || m[3] == '4' || m[3] == '5';
    return false;
}

// The bytes an entry occupies, 0 when the header at h is no entry.
uint64_t entry_bytes(const uint8_t* h, size_t n) {
    byte_cursor c(h, n);
    const uint8_t size_low = c.u8();
    c.seek(2);
    std::span<const uint8_t> method = c.bytes(5);
    const uint32_t compressed = c.u32le();
    c.seek(20);
    const uint8_t level = c.u8();
    if (!c.ok() || !known_method(method.data()))
        return 0;
    if (level == 0 || level == 1) {
        if (size_low < 22)
            return 0;
        return 2 + uint64_t{size_low} + compressed;
    }
    if (level == 2) {
        byte_cursor s(h, n);
        const uint16_t header = s.u16le();
        if (header < 26)
            return 0;
        return uint64_t{header} + compressed;
    }
    return 0;
}

}  // namespace

bool lzh_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector + 2, "-lh5-", 5) != 0 && std::memcmp(sector + 2, "-lh0-", 5) != 0)
        return false;
    record.extension_index = RAW_TYPE_LZH;
    return true;
}

bool lzh_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint64_t pos = 0;
    while (pos < walk_limit) {
        const uint8_t* h = file.bytes(pos, 22);
        if (!h) {
            uint8_t last = 1;
            if (pos > 0 && file.u8(pos, last) && last == 0)
                ++pos;  // the end-of-archive byte at the device's end
            break;
        }
        const uint64_t n = entry_bytes(h, 22);
        if (n == 0) {
            if (h[0] == 0 && pos > 0)
                ++pos;  // the end-of-archive byte
            break;
        }
        pos += n;
    }
    if (pos == 0)
        return false;
    record.extension_index = RAW_TYPE_LZH;
    record.size = std::min(pos, walk_limit);
    return true;
}
