/*
 * Finds where a deflate stream ends by inflating it window by window into a per-thread scratch
 * buffer, counting only the input that zlib consumes.
 */
#include "RAWSearch/analyzers/inflate_walk.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

bool inflated_stream_end(file_buffer_object& file, uint64_t begin, uint64_t limit,
                         int window_bits, uint64_t& end) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK)
        return false;
    // Made on a thread's first use: a thread-local array would be zeroed for every thread
    // the process starts, inflating or not.
    constexpr size_t sink_size = 1 << 16;
    static thread_local std::unique_ptr<uint8_t[]> sink_buffer;
    if (!sink_buffer)
        sink_buffer = std::make_unique_for_overwrite<uint8_t[]>(sink_size);
    uint8_t* const sink = sink_buffer.get();
    const uint64_t window = file.get_window_size();
    uint64_t pos = begin;
    int status = Z_OK;
    while (status == Z_OK && pos < limit) {
        const uint8_t* at = file.get_file_content_buffer(pos);
        if (!at)
            break;
        // The bytes left in pos's window: with a window of 4096, pos 5000 gives at most 3192.
        const size_t span = std::min<size_t>(window - pos % window, file.available());
        z.next_in = const_cast<Bytef*>(at);
        z.avail_in = static_cast<uInt>(span);
        while (z.avail_in > 0 && status == Z_OK) {
            z.next_out = sink;
            z.avail_out = sink_size;
            status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_BUF_ERROR)
                status = Z_OK;  // output space only
        }
        // Input left over once the stream has ended is not counted, so pos stops just past its
        // last byte.
        pos += span - z.avail_in;
    }
    inflateEnd(&z);
    // Unreadable bytes, corrupt data or a stream still open at the limit leave end unchanged.
    if (status != Z_STREAM_END)
        return false;
    end = pos;
    return true;
}
