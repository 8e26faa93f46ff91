#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "RAWSearch/analyzers/inflate_walk.h"

// gzip (RFC 1952): a 10-byte header, optional extra field, name, comment and header CRC,
// a raw deflate stream (RFC 1951) and an 8-byte trailer. The stream states no length, so
// the file is measured by inflating it; output is discarded.
bool gz_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (sector[0] != 0x1F || sector[1] != 0x8B || sector[2] != 0x08 || (sector[3] & 0xE0) != 0)
        return false;
    record.extension_index = RAW_TYPE_GZ;
    return true;
}

namespace {

// The offset of the deflate stream, 0 when the header cannot be read.
uint64_t stream_start(file_buffer_object& file) {
    uint8_t flags = 0;
    if (!file.u8(3, flags))
        return 0;
    uint64_t pos = 10;
    if (flags & 0x04) {  // FEXTRA
        uint16_t length = 0;
        if (!file.u16(pos, false, length))
            return 0;
        pos += 2 + uint64_t{length};
    }
    for (uint8_t flag : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT: zero-ended
        if (!(flags & flag))
            continue;
        uint8_t c = 1;
        for (unsigned n = 0; c != 0; ++n, ++pos)
            if (n > 65536 || !file.u8(pos, c))
                return 0;
    }
    if (flags & 0x02)  // FHCRC
        pos += 2;
    return pos;
}

}  // namespace

bool gz_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    record.extension_index = RAW_TYPE_GZ;
    record.size = fixed_length;
    uint64_t pos = stream_start(file);
    if (pos == 0)
        return true;
    // A whole stream: the file ends after its CRC-32 and length.
    uint64_t end = 0;
    if (inflated_stream_end(file, pos, fixed_length, -15, end))
        record.size = std::min<uint64_t>(end + 8, fixed_length);
    return true;
}
