#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/inflate_walk.h"
#include "RAWSearch/analyzers/media_analyzers.h"
#include "Utility/byte_cursor.h"

// Flash movies (SWF File Format Specification 19): the signature "FWS", "CWS" or "ZWS",
// a version byte and the u32 length of the uncompressed movie, header included.
//   FWS: the file is that long.
//   CWS: a zlib stream (RFC 1950) of everything after the 8 bytes; it states no compressed
//     length, so the file is measured by inflating it, and the stated length stands in
//     when the stream does not end within the bound.
//   ZWS: the u32 at 8 is the LZMA data's length, after 5 bytes of LZMA properties.

namespace {

constexpr uint8_t max_version = 64;

}  // namespace

bool swf_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    std::span<const uint8_t> signature = c.bytes(3);
    const uint8_t version = c.u8();
    const uint32_t length = c.u32le();
    const uint32_t packed = c.u32le();
    const bool fws = std::memcmp(signature.data(), "FWS", 3) == 0;
    const bool cws = std::memcmp(signature.data(), "CWS", 3) == 0;
    const bool zws = std::memcmp(signature.data(), "ZWS", 3) == 0;
    if (!(fws || cws || zws) || version == 0 || version > max_version || length < 9)
        return false;
    record.extension_index = RAW_TYPE_SWF;
    if (fws)
        record.size = length;
    else if (zws)
        record.size = 17 + uint64_t{packed};
    return true;
}

bool swf_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint32_t stated = 0;
    if (!file.u32(4, false, stated))
        return false;
    record.extension_index = RAW_TYPE_SWF;
    record.size = stated;
    uint64_t end = 0;
    if (inflated_stream_end(file, 8, walk_limit, 15, end))
        record.size = end;  // the stream's Adler-32 is inside it
    return true;
}
