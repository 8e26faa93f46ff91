#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"
#include "Utility/byte_cursor.h"

// DWG files start with the version text ("AC1009" R11/12 … "AC1021" R2007) and two zero
// bytes. R13 to R2000 files list their sections in a locator table after the header; R2004
// and later store a 16-byte marker at 128 that the file repeats near its end.

namespace {

const char* const k_versions[] = {"AC1018", "AC1015", "AC1014", "AC1013",
                                  "AC1009", "AC1012", "AC1021"};

// The start sentinel of the thumbnail image section (R13 to R2000).
const uint8_t k_image_sentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                      0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
// The R2004 marker at 128.
const uint8_t k_r2004_marker[16] = {0x68, 0x40, 0xF8, 0xF7, 0x92, 0x2A, 0xB5, 0xEF,
                                    0x18, 0xDD, 0x0B, 0xF1, 0xF1, 0xBB, 0xE9, 0xEB};

// R13 to R2000: the furthest section the locator records name.
bool size_by_locators(file_buffer_object& file, uint64_t& length) {
    uint8_t head[25];
    if (!file.copy(0, head, sizeof head))
        return false;
    byte_cursor c(head, sizeof head);
    c.seek(13);
    const uint32_t image = c.u32le();
    c.seek(21);
    const uint32_t count = c.u32le();
    if (!c.ok() || image == 0 || count < 1 || count > 100)
        return false;
    uint8_t sentinel[16];
    if (!file.copy(image, sentinel, sizeof sentinel) ||
        std::memcmp(sentinel, k_image_sentinel, sizeof sentinel) != 0)
        return false;
    uint8_t records[9 * 100];
    if (!file.copy(25, records, 9 * count))
        return false;
    byte_cursor r(records, 9 * count);
    uint32_t furthest = 0, furthest_size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        r.skip(1);
        const uint32_t seeker = r.u32le(), size = r.u32le();
        if (seeker > furthest || (seeker == furthest && i == 0)) {
            furthest = seeker;
            furthest_size = size;
        }
    }
    if (!r.ok() || furthest == 0 || furthest_size == 0)
        return false;
    length = uint64_t{furthest} + furthest_size;
    return true;
}

// R2004 and R2007: the repetition of the 16 bytes at 128, from 144 on. found_extra is added
// to the position where they are found; beyond_extra to the position past the limit.
bool size_by_marker(file_buffer_object& file, bool check_r2004, uint64_t found_extra,
                    uint64_t limit, uint64_t beyond_extra, uint64_t& length) {
    uint8_t marker[16];
    if (!file.copy(128, marker, sizeof marker))
        return false;
    if (check_r2004 && std::memcmp(marker, k_r2004_marker, sizeof marker) != 0)
        return false;
    const uint64_t window = file.get_window_size();
    uint64_t p = 144;
    while (p < limit) {
        const uint8_t* at = file.get_file_content_buffer(p);
        if (!at) {
            if (p < 513)
                return false;
            length = p;
            return true;
        }
        const size_t available = file.available();
        size_t span = std::min<size_t>(window - p % window, available);
        span = static_cast<size_t>(std::min<uint64_t>(span, limit - p));
        for (size_t i = 0; i < span; ++i) {
            if (at[i] != marker[0])
                continue;
            uint8_t candidate[16];
            if (available - i >= sizeof candidate) {
                std::memcpy(candidate, at + i, sizeof candidate);
            } else if (!file.copy(p + i, candidate, sizeof candidate)) {
                length = p + i;  // the file's readable bytes end inside the candidate
                return length >= 513;
            } else {
                at = file.get_file_content_buffer(p);  // copy() moved the window
                if (!at)
                    return false;
            }
            if (std::memcmp(candidate, marker, sizeof marker) == 0) {
                length = p + i + found_extra;
                return true;
            }
        }
        p += span;
    }
    length = p + beyond_extra;
    return true;
}

}  // namespace

bool dwg_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (sector[6] != 0 || sector[7] != 0)
        return false;
    for (const char* version : k_versions)
        if (std::memcmp(sector, version, 6) == 0) {
            record.extension_index = RAW_TYPE_DWG;
            return true;
        }
    return false;
}

bool dwg_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    char version[6];
    if (!file.copy(0, version, sizeof version))
        return false;
    uint64_t length = 0;
    bool sized = false;
    if (std::memcmp(version, "AC1012", 6) == 0 || std::memcmp(version, "AC1013", 6) == 0 ||
        std::memcmp(version, "AC1014", 6) == 0 || std::memcmp(version, "AC1015", 6) == 0)
        sized = size_by_locators(file, length);
    else if (std::memcmp(version, "AC1018", 6) == 0)
        sized = size_by_marker(file, true, 108, search_limit + 1, 0, length);
    else if (std::memcmp(version, "AC1021", 6) == 0)
        sized = size_by_marker(file, false, 1024, search_limit + 1, 1, length);
    // AC1009 (R11/R12) has no structure that gives its length.
    if (!sized || length == 0)
        return false;
    record.size = length;
    record.extension_index = RAW_TYPE_DWG;
    return true;
}
