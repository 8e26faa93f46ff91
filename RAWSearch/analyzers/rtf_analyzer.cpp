#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"

// RTF (Microsoft Rich Text Format Specification 1.9.1): one group "{\rtf ...}". Groups
// nest by braces; "\{" and "\}" are literal braces and "\binN" is followed by N bytes
// of binary data. RTF text is 7-bit; a zero byte is no RTF.
bool rtf_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, "{\\rtf", 5) != 0)
        return false;
    record.extension_index = RAW_TYPE_RTF;
    return true;
}

bool rtf_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    const uint64_t window = file.get_window_size();
    uint64_t depth = 0;
    uint64_t pos = 0;
    while (pos < walk_limit) {
        const uint8_t* at = file.get_file_content_buffer(pos);
        if (!at)
            return false;
        const size_t available = file.available();
        const size_t span = std::min<size_t>(window - pos % window, available);
        size_t i = 0;
        for (; i < span; ++i) {
            const uint8_t c = at[i];
            if (c == 0)
                return false;
            if (c == '{') {
                ++depth;
            } else if (c == '}') {
                if (depth == 0)
                    return false;
                if (--depth == 0) {
                    record.size = pos + i + 1;
                    return true;
                }
            } else if (c == '\\' && i + 1 < available) {
                const uint8_t next = at[i + 1];
                if (next == '{' || next == '}' || next == '\\') {
                    ++i;
                } else if (i + 4 < available && std::memcmp(at + i + 1, "bin", 3) == 0 &&
                           at[i + 4] >= '0' && at[i + 4] <= '9') {
                    uint64_t n = 0;
                    size_t k = i + 4;
                    while (k < available && at[k] >= '0' && at[k] <= '9' && n < walk_limit)
                        n = n * 10 + (at[k++] - '0');
                    if (k < available && at[k] == ' ')
                        ++k;
                    // Skip the data: continue at the byte after it.
                    pos = pos + k + n;
                    goto next_window;
                }
            }
        }
        pos += i;
    next_window:;
    }
    return false;
}
