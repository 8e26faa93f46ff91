#include <zlib.h>

#include <algorithm>
#include <cstring>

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
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return true;
    static thread_local uint8_t sink[1 << 16];
    const uint64_t window = file.get_window_size();
    uint64_t pos = 8;
    int status = Z_OK;
    while (status == Z_OK && pos < walk_limit) {
        const uint8_t* at = file.get_file_content_buffer(pos);
        if (!at)
            break;
        const size_t span = std::min<size_t>(window - pos % window, file.available());
        z.next_in = const_cast<Bytef*>(at);
        z.avail_in = static_cast<uInt>(span);
        while (z.avail_in > 0 && status == Z_OK) {
            z.next_out = sink;
            z.avail_out = sizeof sink;
            status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_BUF_ERROR)
                status = Z_OK;  // output space only
        }
        pos += span - z.avail_in;
    }
    inflateEnd(&z);
    if (status == Z_STREAM_END)
        record.size = pos;  // the stream's Adler-32 is inside it
    return true;
}
