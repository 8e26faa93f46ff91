#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "RAWSearch/analyzers/picture_analyzers.h"
#include "RAWSearch/exif_reader.h"

namespace {

enum class jpeg_path { jfif, exif, other };

bool same_letters(const uint8_t* bytes, const char* text) {
    for (int i = 0; i < 4; ++i)
        if (std::tolower(bytes[i]) != text[i])
            return false;
    return true;
}

jpeg_path path_of(const uint8_t* bytes6) {
    if (same_letters(bytes6, "jfif"))
        return jpeg_path::jfif;
    if (same_letters(bytes6, "exif"))
        return jpeg_path::exif;
    return jpeg_path::other;
}

// From data on, the position just after the first FF D9 within limit bytes, or
// data + limit when there is none there. False when a byte on the way is unreadable.
bool find_end_marker(file_buffer_object& file, uint64_t data, uint64_t limit, uint64_t& end) {
    uint64_t p = data;
    const uint64_t stop = data + limit;  // limit ≤ 3 × 65535², no overflow
    while (p < stop) {
        const uint8_t* at = file.get_file_content_buffer(p);
        if (!at)
            return false;
        const size_t in_window = file.get_window_size() - static_cast<size_t>(p % file.get_window_size());
        size_t span = std::min<size_t>(in_window, file.available());
        if (stop - p < span)
            span = static_cast<size_t>(stop - p);
        const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(at, 0xFF, span));
        while (hit) {
            const size_t i = static_cast<size_t>(hit - at);
            uint8_t next = 0;
            if (i + 1 < file.available())
                next = at[i + 1];
            else if (!file.u8(p + i + 1, next))
                return false;
            if (next == 0xD9) {
                end = p + i + 2;
                return true;
            }
            // file.u8 may have moved the window; reload this one.
            at = file.get_file_content_buffer(p);
            if (!at)
                return false;
            hit = i + 1 < span ? static_cast<const uint8_t*>(std::memchr(at + i + 1, 0xFF, span - i - 1))
                               : nullptr;
        }
        p += span;
    }
    end = stop;
    return true;
}

}  // namespace

// SOI (FF D8) followed by APP0, APP1 or a quantisation table.
bool jpeg_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (sector[0] != 0xFF || sector[1] != 0xD8 || sector[2] != 0xFF ||
        (sector[3] != 0xE0 && sector[3] != 0xE1 && sector[3] != 0xDB))
        return false;
    if (path_of(sector + 6) == jpeg_path::other && sector[3] != 0xDB)
        return false;
    record.extension_index = RAW_TYPE_JPG;
    return true;
}

bool jpeg_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    name_.clear();
    date_.clear();
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    const uint8_t* head = file.bytes(0, 10);
    if (!head)
        return false;
    const jpeg_path path = path_of(head + 6);

    if (path == jpeg_path::exif) {
        // APP1: FF E1, the segment length (big-endian, counting itself), "Exif\0\0" …
        uint16_t length = 0;
        if (!file.u16(4, true, length))
            return false;
        if (length > 2) {
            std::vector<uint8_t> segment(length - 2u);
            if (file.copy(6, segment.data(), segment.size())) {
                tag_ExifInfo info;
                SetExitInfo(&info);
                uint8_t length_field[2] = {static_cast<uint8_t>(length >> 8),
                                           static_cast<uint8_t>(length)};
                EXIF_process_EXIF(length_field, length, segment.data(),
                                  static_cast<unsigned>(segment.size()));
                SetExitInfo(nullptr);
                // What the parse read stays, even when it stopped early.
                std::string model(info.model, strnlen(info.model, sizeof info.model));
                std::string make(info.make, strnlen(info.make, sizeof info.make));
                name_ = model.find('<') != std::string::npos ? make : model;
                date_.assign(info.datetime_original,
                             strnlen(info.datetime_original, sizeof info.datetime_original));
                record.name = name_;
                record.date = date_;
            }
        }
    }

    // The marker walk from the first marker after SOI.
    const uint64_t walk_limit = path == jpeg_path::other ? other_walk_limit : UINT64_MAX;
    uint64_t pos = 2;
    uint32_t width = 0, height = 0;
    bool have_frame = false;
    bool have_scan = false;
    while (pos < walk_limit) {
        uint8_t mark = 0, marker = 0;
        if (!file.u8(pos, mark) || !file.u8(pos + 1, marker))
            return false;
        if (mark != 0xFF) {
            if (path == jpeg_path::other)
                break;  // the walk ends here; the length is its position
            return false;
        }
        if (marker == 0xFF) {  // fill byte
            pos += 1;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length field
            pos += 2;
            continue;
        }
        if (marker == 0xD9)
            return false;  // EOI before any scan: no picture
        uint16_t length = 0;
        if (!file.u16(pos + 2, true, length) || length < 2)
            return false;
        if (marker == 0xC0 || marker == 0xC2) {
            // SOF0 and SOF2 give the frame; a second frame header changes nothing.
            uint8_t precision = 0, components = 0;
            uint16_t h = 0, w = 0;
            if (!file.u8(pos + 4, precision) || !file.u16(pos + 5, true, h) ||
                !file.u16(pos + 7, true, w) || !file.u8(pos + 9, components))
                return false;
            if (!have_frame) {
                if (precision != 8)
                    return false;
                if (path == jpeg_path::other && (marker != 0xC0 || components != 3))
                    return false;
                height = h;
                width = w;
                have_frame = true;
            }
        } else if (marker == 0xDA) {
            if (path == jpeg_path::other) {
                uint8_t components = 0;
                if (!file.u8(pos + 4, components) || components != 3)
                    return false;
            }
            if (!have_frame)
                return false;
            pos += 2u + length;
            have_scan = true;
            break;
        }
        pos += 2u + length;
    }
    if (!have_scan) {
        if (path != jpeg_path::other)
            return false;
        record.size = pos;
        return pos > 2;
    }
    // The image data of a picture this size holds at most three bytes a pixel; the search
    // is bounded by that and by the longest carved file.
    const uint64_t limit = std::min<uint64_t>(uint64_t{width} * height * 3, end_search_limit);
    uint64_t end = 0;
    if (!find_end_marker(file, pos, limit, end))
        return false;
    record.size = end;
    return true;
}
