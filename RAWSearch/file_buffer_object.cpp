/*
 * Gives byte access to a file that starts at a given device sector, and searches it for a closing
 * text. get_file_content_buffer loads 128 sectors plus one extra and returns a pointer into them;
 * bytes, copy and the integer readers go through it. The extra sector lets a short read run over a
 * window's end without a second load. A pointer stays good only until the same object loads
 * another window, and available_ describes the latest call. search_last_magic_code scans window by
 * window and writes the resulting size to the record.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "RAWSearch/rawfile_analyzer.h"
#include "Utility/byte_cursor.h"
#include "include/storage_device.h"

// The base version leaves the record untouched, so a size set before stands.
bool i_rawfile_analyzer::get_raw_file_size(file_info_object&, i_storage_device_object*) {
    return true;
}

file_buffer_object::file_buffer_object(i_storage_device_object* device, uint64_t start_sector)
    : device_(device), start_sector_(start_sector) {
    if (device_) {
        int size = device_->get_sector_size();
        sector_size_ = size > 0 ? static_cast<uint32_t>(size) : 512;
        window_bytes_ = 128 * sector_size_;
    }
}

// With 512-byte sectors a window is 65536 bytes, so offset 70000 is byte 4464 of window 1. Null
// means no device, an offset past the device's end or a failed read, and available_ is then 0.
const uint8_t* file_buffer_object::get_file_content_buffer(uint64_t offset) {
    available_ = 0;
    if (!device_)
        return nullptr;
    const uint64_t window = offset / window_bytes_;
    const size_t inside = static_cast<size_t>(offset % window_bytes_);
    if (window != window_) {
        // The old window is forgotten before the read, so a failed read, which may have changed
        // buffer_, is tried again next time instead of being served as loaded data.
        window_ = UINT64_MAX;
        loaded_bytes_ = 0;
        const long long total = device_->get_total_sectors();
        uint64_t first = 0;
        if (__builtin_mul_overflow(window, 128u, &first) ||
            __builtin_add_overflow(first, start_sector_, &first) || total <= 0 ||
            first >= static_cast<uint64_t>(total))
            return nullptr;
        // Never past the device's last sector: the window is cut to the sectors left.
        const uint64_t count = std::min<uint64_t>(129, static_cast<uint64_t>(total) - first);
        buffer_.resize(static_cast<size_t>(129) * sector_size_);
        if (!device_->read_sector(buffer_.data(), static_cast<long long>(first),
                                  static_cast<long long>(count)))
            return nullptr;
        window_ = window;
        loaded_bytes_ = static_cast<size_t>(count) * sector_size_;
    }
    if (inside >= loaded_bytes_)
        return nullptr;
    available_ = loaded_bytes_ - inside;
    return buffer_.data() + inside;
}

// Null also comes back when n is more than the loaded window holds from offset on, even if the
// device has the bytes; copy handles such lengths.
const uint8_t* file_buffer_object::bytes(uint64_t offset, size_t n) {
    const uint8_t* p = get_file_content_buffer(offset);
    if (!p || available_ < n)
        return nullptr;
    return p;
}

// On false, out may already hold the leading part.
bool file_buffer_object::copy(uint64_t offset, void* out, size_t n) {
    auto* to = static_cast<uint8_t*>(out);
    while (n > 0) {
        const uint8_t* p = get_file_content_buffer(offset);
        if (!p)
            return false;
        // Take only up to the window's end: the extra sector is the next window's start.
        size_t in_window = window_bytes_ - static_cast<size_t>(offset % window_bytes_);
        size_t take = std::min({n, available_, in_window});
        std::memcpy(to, p, take);
        to += take;
        offset += take;
        n -= take;
    }
    return true;
}

bool file_buffer_object::u8(uint64_t offset, uint8_t& value) {
    const uint8_t* p = bytes(offset, 1);
    if (!p)
        return false;
    value = *p;
    return true;
}

bool file_buffer_object::u16(uint64_t offset, bool big_endian, uint16_t& value) {
    const uint8_t* p = bytes(offset, 2);
    if (!p)
        return false;
    byte_cursor cursor(p, 2);
    value = big_endian ? cursor.u16be() : cursor.u16le();
    return cursor.ok();
}

bool file_buffer_object::u32(uint64_t offset, bool big_endian, uint32_t& value) {
    const uint8_t* p = bytes(offset, 4);
    if (!p)
        return false;
    byte_cursor cursor(p, 4);
    value = big_endian ? cursor.u32be() : cursor.u32le();
    return cursor.ok();
}

// Finds the first match from the file's start on, ignoring case, and ends the file right behind
// it. No match by the limit still returns true, with the size set to the position reached; a
// window that cannot be read returns false and leaves the size alone.
bool custom_magic_analyzer::search_last_magic_code(file_info_object& record,
                                                   i_storage_device_object* device,
                                                   const SearchSignCodeInfo& sign) {
    const uint32_t length = std::min<uint32_t>(sign.length, sizeof sign.text);
    if (length == 0)
        return false;
    const uint64_t limit = sign.limit ? sign.limit : 0x8000000;
    uint8_t lowered[sizeof sign.text];
    for (uint32_t i = 0; i < length; ++i)
        lowered[i] = static_cast<uint8_t>(std::tolower(sign.text[i]));
    const uint8_t first_lower = lowered[0];
    const uint8_t first_upper = static_cast<uint8_t>(std::toupper(sign.text[0]));

    file_buffer_object window(device, static_cast<uint64_t>(record.start));
    uint64_t p = 0;
    while (p <= limit) {
        const uint8_t* at = window.get_file_content_buffer(p);
        if (!at)
            return false;
        // Look through this window for the first byte, then compare the rest.
        size_t in_window = window.get_window_size() - static_cast<size_t>(p % window.get_window_size());
        size_t span = std::min<size_t>(in_window, window.available());
        // The + 1 lets a match start at limit itself.
        if (limit - p + 1 < span)
            span = static_cast<size_t>(limit - p + 1);
        size_t i = 0;
        for (; i < span; ++i) {
            if (at[i] != first_lower && at[i] != first_upper)
                continue;
            bool same = true;
            if (window.available() - i >= length) {
                for (uint32_t k = 1; k < length && same; ++k)
                    same = std::tolower(at[i + k]) == lowered[k];
            } else {
                // Too few loaded bytes follow the candidate, as near the device's end. A second
                // buffer object fetches them so that window, and with it the pointer at, stays
                // unchanged.
                uint8_t tail[sizeof sign.text];
                file_buffer_object probe(device, static_cast<uint64_t>(record.start));
                if (!probe.copy(p + i, tail, length))
                    return false;
                for (uint32_t k = 1; k < length && same; ++k)
                    same = std::tolower(tail[k]) == lowered[k];
            }
            if (same) {
                // With p 65536, i 100 and length 8 the size is 65644.
                record.size = p + i + length;
                return true;
            }
        }
        p += span;
    }
    record.size = p;
    return true;
}
