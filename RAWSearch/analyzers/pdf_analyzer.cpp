#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"

// PDF (ISO 32000-1 §7.5.5, §7.5.6): a file ends with "%%EOF" and its line end; an
// incremental update appends objects, a cross-reference section and another "%%EOF", so
// the file's end is the last "%%EOF" that is followed by further updates.

namespace {

bool starts(const uint8_t* at, size_t available, const char* text) {
    const size_t n = std::strlen(text);
    return available >= n && std::memcmp(at, text, n) == 0;
}

bool is_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
}
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Whether the bytes at pos begin an incremental update: white space, then "xref" or an
// object header "n g obj".
bool update_follows(file_buffer_object& file, uint64_t pos) {
    const uint8_t* at = file.get_file_content_buffer(pos);
    if (!at)
        return false;
    const size_t n = std::min<size_t>(file.available(), 256);
    size_t i = 0;
    while (i < n && is_space(at[i])) ++i;
    if (starts(at + i, n - i, "xref"))
        return true;
    auto number = [&] {
        size_t k = 0;
        while (i < n && is_digit(at[i]) && k < 10) ++i, ++k;
        return k > 0;
    };
    auto spaces = [&] {
        size_t k = 0;
        while (i < n && (at[i] == ' ' || at[i] == '\r' || at[i] == '\n')) ++i, ++k;
        return k > 0;
    };
    return number() && spaces() && number() && spaces() && starts(at + i, n - i, "obj");
}

}  // namespace

bool pdf_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, "%PDF-", 5) != 0)
        return false;
    record.extension_index = RAW_TYPE_PDF;
    return true;
}

bool pdf_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    const uint64_t window = file.get_window_size();
    bool illustrator = false;
    uint64_t end = 0;  // just past the last "%%EOF" and its line end
    uint64_t p = 5;
    auto finish = [&](uint64_t length) {
        record.size = length;
        record.extension_index = illustrator ? RAW_TYPE_AI : RAW_TYPE_PDF;
        return length > 0;
    };
    while (p < search_limit) {
        const uint8_t* at = file.get_file_content_buffer(p);
        if (!at)
            return end ? finish(end) : false;
        const size_t available = file.available();
        size_t span = std::min<size_t>(window - p % window, available);
        span = static_cast<size_t>(std::min<uint64_t>(span, search_limit - p));
        const void* hit = std::memchr(at, '%', span);
        if (!hit) {
            p += span;
            continue;
        }
        const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - at);
        p += i;
        at += i;
        const size_t left = available - i;
        if (starts(at, left, "%PDF-"))
            return finish(end ? end : p);  // another file begins here
        if (starts(at, left, "%!PS-Adobe"))
            illustrator = true;
        if (starts(at, left, "%%EOF")) {
            uint64_t q = p + 5;
            size_t k = 5;
            if (k < left && at[k] == '\r') ++k, ++q;
            if (k < left && at[k] == '\n') ++k, ++q;
            end = q;
            if (!update_follows(file, q))
                return finish(end);
            p = q;
            continue;
        }
        ++p;
    }
    return finish(end ? end : search_limit);
}
