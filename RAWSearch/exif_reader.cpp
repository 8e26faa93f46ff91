/*
 * Reads the Exif block of a JPEG into a fixed 1280-byte record. exif_parse checks the 6-byte
 * header, the byte order mark, the value 42 and the first directory offset in that order, then
 * lets exif_walk::directory recurse through the directories and copy the wanted tags. Offsets in
 * the walk count from the TIFF header, 6 bytes into the segment. The process-wide functions wrap
 * exif_parse around g_info, g_own_info and g_error; no lock guards these, so calls have to be kept
 * to one thread at a time.
 */
#include "RAWSearch/exif_reader.h"

#include <cstring>
#include <set>

#include "Utility/byte_cursor.h"

namespace {

// Bytes per component of the TIFF field types 1 … 12.
constexpr uint32_t k_type_bytes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

struct exif_walk {
    std::span<const uint8_t> tiff;  // from the TIFF header on
    bool big_endian = false;
    tag_ExifInfo* info = nullptr;
    std::string error;
    std::set<uint32_t> visited;

    uint16_t u16(uint32_t offset) {
        byte_cursor c(tiff.data(), tiff.size());
        c.seek(offset);
        return big_endian ? c.u16be() : c.u16le();
    }
    uint32_t u32(uint32_t offset) {
        byte_cursor c(tiff.data(), tiff.size());
        c.seek(offset);
        return big_endian ? c.u32be() : c.u32le();
    }

    // Callers pass the length in bytes, not components, and have already checked that the range
    // lies inside tiff. The text is cut to out_size - 1 bytes to leave room for the zero: a
    // 50-byte make in the 32-byte field keeps 31. A length of 0 gives an empty string.
    void copy_text(char* out, size_t out_size, uint32_t value_offset, uint32_t count) {
        size_t n = std::min<size_t>(count, out_size - 1);
        std::memcpy(out, tiff.data() + value_offset, n);
        out[n] = 0;
        // Trailing spaces pad some cameras' fields.
        while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == 0)) out[--n] = 0;
    }

    // Walks one IFD; depth bounds the sub-IFD links.
    bool directory(uint32_t offset, int depth) {
        // A directory already seen is skipped and counts as success, so links that form a loop
        // end. The same goes for one deeper than 4, where the first directory has depth 0.
        if (depth > 4 || !visited.insert(offset).second)
            return true;
        if (offset > tiff.size() || tiff.size() - offset < 2) {
            error = "Illegally sized directory";
            return false;
        }
        const uint32_t entries = u16(offset);
        // Dividing the space left avoids a 32-bit sum that could wrap for a large offset. With 100
        // bytes and offset 8, (100 - 8 - 2) / 12 leaves room for 7 entries.
        if ((tiff.size() - offset - 2) / 12 < entries) {
            error = "Illegally sized directory";
            return false;
        }
        for (uint32_t i = 0; i < entries; ++i) {
            const uint32_t entry = offset + 2 + 12 * i;
            const uint16_t tag = u16(entry);
            const uint16_t format = u16(entry + 2);
            const uint32_t count = u32(entry + 4);
            if (format < 1 || format > 12) {
                error = "Illegal format code in EXIF dir";
                return false;
            }
            // Kept in 64 bits because a 32-bit product could wrap: 0x20000000 components of 8
            // bytes would give 0 and pass for a value stored inside the entry.
            const uint64_t bytes = uint64_t{count} * k_type_bytes[format];
            uint32_t value_offset = entry + 8;
            if (bytes > 4) {
                value_offset = u32(entry + 8);
                if (value_offset > tiff.size() || tiff.size() - value_offset < bytes) {
                    error = "Illegal pointer offset value in EXIF.";
                    return false;
                }
            }
            switch (tag) {
                case 0x010F:
                    copy_text(info->make, sizeof info->make, value_offset,
                              static_cast<uint32_t>(bytes));
                    break;
                case 0x0110:
                    copy_text(info->model, sizeof info->model, value_offset,
                              static_cast<uint32_t>(bytes));
                    break;
                case 0x9003:
                    copy_text(info->datetime_original, sizeof info->datetime_original,
                              value_offset, static_cast<uint32_t>(bytes));
                    break;
                case 0x9004:
                    copy_text(info->datetime_digitized, sizeof info->datetime_digitized,
                              value_offset, static_cast<uint32_t>(bytes));
                    break;
                case 0x9000:
                    copy_text(info->version, sizeof info->version, value_offset,
                              static_cast<uint32_t>(bytes));
                    break;
                case 0x0112: {
                    // A 2-byte value fills the first half of the 4-byte field, so the width
                    // matters: big-endian 00 06 00 00 is 6 as u16 but 393216 as u32. A value
                    // outside 1 to 8 is stored as 0 and leaves an error text, yet the walk goes on
                    // and can still return true.
                    uint32_t value = format == 3 ? u16(value_offset) : u32(value_offset);
                    if (value < 1 || value > 8) {
                        error = "Undefined rotation value";
                        value = 0;
                    }
                    info->orientation = static_cast<int32_t>(value);
                    break;
                }
                case 0x8769:    // Exif sub-IFD
                case 0xA005: {  // interoperability IFD
                    const uint32_t link = u32(entry + 8);
                    if (link >= tiff.size()) {
                        error = "Illegal subdirectory link";
                        return false;
                    }
                    if (!directory(link, depth + 1))
                        return false;
                    break;
                }
                default:
                    break;
            }
        }
        return true;
    }
};

// Not owned: the record has to outlive its use here. Null selects g_own_info.
tag_ExifInfo* g_info = nullptr;
tag_ExifInfo g_own_info;
std::string g_error;

}  // namespace

bool exif_parse(std::span<const uint8_t> segment, tag_ExifInfo& info, std::string& error) {
    std::memset(&info, 0, sizeof info);
    error.clear();
    static const uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (segment.size() < 6 || std::memcmp(segment.data(), header, 6) != 0) {
        error = "Incorrect Exif header";
        return false;
    }
    exif_walk walk;
    walk.tiff = segment.subspan(6);
    walk.info = &info;
    if (walk.tiff.size() < 8) {
        error = "Invalid Exif alignment marker.";
        return false;
    }
    if (walk.tiff[0] == 'I' && walk.tiff[1] == 'I')
        walk.big_endian = false;
    else if (walk.tiff[0] == 'M' && walk.tiff[1] == 'M')
        walk.big_endian = true;
    else {
        error = "Invalid Exif alignment marker.";
        return false;
    }
    if (walk.u16(2) != 42) {
        error = "Invalid Exif start (1)";
        return false;
    }
    const uint32_t first = walk.u32(4);
    if (first < 8 || first > 16) {
        error = "Suspicious offset of first IFD value";
        return false;
    }
    bool ok = walk.directory(first, 0);
    error = walk.error;
    return ok;
}

void SetExitInfo(tag_ExifInfo* info) {
    g_info = info;
}

bool EXIF_process_EXIF(const unsigned char*, unsigned int, unsigned char* exif_header,
                       unsigned int length) {
    tag_ExifInfo* info = g_info ? g_info : &g_own_info;
    if (!exif_header) {
        g_error = "Incorrect Exif header";
        return false;
    }
    return exif_parse(std::span<const uint8_t>(exif_header, length), *info, g_error);
}

// The text behind the pointer holds only until the next EXIF_process_EXIF changes g_error.
const char* EXIF_GetErrorString() {
    return g_error.c_str();
}

// Copies the record selected now, so a SetExitInfo call after the parse changes which one is read.
void GetExifInfo(tag_ExifInfo* out) {
    if (out)
        std::memcpy(out, g_info ? g_info : &g_own_info, sizeof *out);
}
