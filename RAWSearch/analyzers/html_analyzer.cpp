#include <strings.h>

#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "Utility/byte_cursor.h"

// HTML pages (HTML 4.01, HTML Living Standard): a page starts with its <HTML> element or
// a <!DOCTYPE HTML> declaration, or with another markup declaration or comment followed
// by <HTML> early on, and ends with </HTML>. A line end right after it is the page's own.
// UTF-16 pages are the same text in 16-bit code units, either byte order.

namespace {

constexpr size_t html_search_positions = 505;

// The code unit at index i of a text of unit bytes in order big (1 for single bytes).
struct text_view {
    const uint8_t* bytes;
    size_t units;
    unsigned unit;  // 1 or 2
    bool big_endian;

    unsigned at(size_t i) const {
        if (unit == 1)
            return bytes[i];
        const uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        return big_endian ? (unsigned{a} << 8 | b) : (unsigned{b} << 8 | a);
    }
    bool starts(size_t i, const char* text) const {
        const size_t n = std::strlen(text);
        if (i + n > units)
            return false;
        for (size_t k = 0; k < n; ++k) {
            const unsigned u = at(i + k);
            if (u > 0x7F || std::tolower(static_cast<int>(u)) != std::tolower(text[k]))
                return false;
        }
        return true;
    }
};

bool page_starts(const text_view& text) {
    if (text.starts(0, "<HTML>") || text.starts(0, "<!DOCTYPE HTML"))
        return true;
    if (!text.starts(0, "<!"))
        return false;
    for (size_t i = 0; i < html_search_positions; ++i)
        if (text.starts(i, "<HTML>"))
            return true;
    return false;
}

// The closing tag in code units of unit bytes, and the line end that may follow it.
bool size_page(file_info_object& record, i_storage_device_object* device, unsigned unit,
               bool big_endian, uint64_t limit) {
    SearchSignCodeInfo sign;
    const char* closing = "</HTML>";
    for (size_t k = 0; closing[k]; ++k) {
        const size_t at = k * unit + (unit == 2 && big_endian ? 1 : 0);
        sign.text[at] = static_cast<uint8_t>(closing[k]);
    }
    sign.length = static_cast<uint32_t>(std::strlen(closing) * unit);
    sign.limit = limit;
    if (!custom_magic_analyzer::search_last_magic_code(record, device, sign) || record.size == 0)
        return false;
    if (record.size > limit)
        return true;  // no closing tag within the bound
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint8_t line[4] = {};
    auto unit_at = [&](unsigned i) -> unsigned {
        return unit == 1 ? line[i] : big_endian ? (line[2 * i] << 8 | line[2 * i + 1])
                                                : (line[2 * i + 1] << 8 | line[2 * i]);
    };
    const size_t n = 2 * unit;
    if (!file.copy(record.size, line, n)) {
        if (!file.copy(record.size, line, unit))
            return true;
        if (unit_at(0) == '\n')
            record.size += unit;
        return true;
    }
    if (unit_at(0) == '\r' && unit_at(1) == '\n')
        record.size += 2 * unit;
    else if (unit_at(0) == '\n' || unit_at(0) == '\r')
        record.size += unit;
    return true;
}

}  // namespace

bool html_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    const text_view text{c.data(), c.size(), 1, false};
    if (!page_starts(text))
        return false;
    record.extension_index = RAW_TYPE_HTM;
    return true;
}

bool html_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    record.extension_index = RAW_TYPE_HTM;
    return size_page(record, device, 1, false, search_limit);
}

namespace {

// Where the UTF-16 text of a sector starts and in which byte order; false for no UTF-16
// page start.
bool unicode_page(const uint8_t* sector, size_t size, size_t& skip, bool& big_endian) {
    skip = 0;
    big_endian = false;
    if (sector[0] == 0xFF && sector[1] == 0xFE) {
        skip = 2;
    } else if (sector[0] == 0xFE && sector[1] == 0xFF) {
        skip = 2;
        big_endian = true;
    } else if (sector[0] == 0 && sector[1] == '<') {
        big_endian = true;
    } else if (!(sector[0] == '<' && sector[1] == 0)) {
        return false;
    }
    const text_view text{sector + skip, (size - skip) / 2, 2, big_endian};
    return page_starts(text);
}

}  // namespace

bool html_unicode_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    size_t skip = 0;
    bool big_endian = false;
    if (!unicode_page(sector, min_sector_bytes, skip, big_endian))
        return false;
    record.extension_index = RAW_TYPE_HTM;
    return true;
}

bool html_unicode_analyzer::get_raw_file_size(file_info_object& record,
                                              i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    const uint8_t* first = file.bytes(0, min_sector_bytes);
    size_t skip = 0;
    bool big_endian = false;
    if (!first || !unicode_page(first, min_sector_bytes, skip, big_endian))
        return false;
    record.extension_index = RAW_TYPE_HTM;
    return size_page(record, device, 2, big_endian, search_limit);
}
