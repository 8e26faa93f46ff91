/*
 * Recognises a TIFF by its first four bytes and measures it by following its directories. The
 * header check sets the type; the size step opens the data at record.start and gives it to a
 * tiff_walk, which takes directory offsets from a queue, adds the links it finds and raises one
 * running end mark. Strip and tile data is not read, only its stated offsets and lengths are used.
 * Model and date met on the way go to the analyzer's fields and the record, and a model starting
 * with NIKON turns the type into NEF.
 */
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "RAWSearch/analyzers/picture_analyzers.h"

// TIFF 6.0 header: "II" 2A 00 (little-endian) or "MM" 00 2A (big-endian), then the
// offset of the first IFD.
bool tif_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    const bool little = sector[0] == 0x49 && sector[1] == 0x49 && sector[2] == 0x2A && sector[3] == 0;
    const bool big = sector[0] == 0x4D && sector[1] == 0x4D && sector[2] == 0 && sector[3] == 0x2A;
    if (!little && !big)
        return false;
    record.extension_index = RAW_TYPE_TIF;
    return true;
}

namespace {

// Bytes per component of the TIFF field types 1 … 12 (TIFF 6.0 section 2, plus the
// TIFF/EP and EXIF additions).
constexpr uint32_t k_type_bytes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

constexpr uint16_t tag_make = 271, tag_model = 272, tag_strip_offsets = 273,
                   tag_strip_byte_counts = 279, tag_tile_offsets = 324,
                   tag_tile_byte_counts = 325, tag_sub_ifds = 330, tag_jpeg_offset = 513,
                   tag_jpeg_length = 514, tag_exif_ifd = 34665, tag_gps_ifd = 34853,
                   tag_datetime_original = 36867;

struct tiff_walk {
    tiff_walk(file_buffer_object& f, bool big, uint32_t bound) : file(f), big_endian(big), limit(bound) {}
    file_buffer_object& file;
    bool big_endian;
    uint32_t limit;
    // Starts at the header's eight bytes and only grows. It is an exclusive end, so it serves
    // directly as the file length: data at 200 with 50 bytes gives 250.
    uint64_t end = 8;  // the furthest byte any structure reaches
    std::string model;
    std::string date;
    // Offsets already taken from the queue, so directories that link back to each other are read
    // once.
    std::set<uint32_t> visited;
    std::vector<uint32_t> queue;

    bool u16(uint64_t at, uint16_t& v) { return file.u16(at, big_endian, v); }
    bool u32(uint64_t at, uint32_t& v) { return file.u32(at, big_endian, v); }
    void reach(uint64_t position) { end = std::max(end, position); }

    // The values of an entry as u32 (SHORT or LONG), at most max of them.
    bool values(uint16_t type, uint32_t count, uint64_t at, std::vector<uint32_t>& out) {
        // Callers bound count before the call (0x10000 for strips and tiles, 16 for links), which
        // keeps the vector small. A failed read returns false with the values so far left in out.
        out.clear();
        for (uint32_t i = 0; i < count; ++i) {
            if (type == 3) {
                uint16_t v = 0;
                if (!u16(at + 2 * uint64_t{i}, v))
                    return false;
                out.push_back(v);
            } else {
                uint32_t v = 0;
                if (!u32(at + 4 * uint64_t{i}, v))
                    return false;
                out.push_back(v);
            }
        }
        return true;
    }

    // Reads no more than 64 bytes and stops at the first zero, so an unterminated field is
    // accepted. Padding spaces at the end are dropped; if the copy fails, out keeps its old value.
    bool text(uint64_t at, uint32_t count, std::string& out) {
        char buffer[64];
        const uint32_t n = std::min<uint32_t>(count, sizeof buffer);
        if (!file.copy(at, buffer, n))
            return false;
        out.assign(buffer, strnlen(buffer, n));
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return true;
    }

    // Reads one directory: a u16 entry count, 12-byte entries and the u32 offset of the next
    // directory. False means that something needed could not be read or lies past limit; whatever
    // reach() recorded before that stays in end.
    bool ifd(uint32_t offset) {
        uint16_t entries = 0;
        if (offset > limit || !u16(offset, entries) || entries > tif_analyzer::entry_limit)
            return false;
        // With offset 8 and 10 entries this is 8 + 2 + 120 + 4 = 134.
        reach(uint64_t{offset} + 2 + 12 * uint64_t{entries} + 4);
        std::vector<uint32_t> offsets, counts, data_offsets, data_counts;
        uint32_t jpeg_offset = 0, jpeg_length = 0;
        for (uint16_t i = 0; i < entries; ++i) {
            const uint64_t entry = uint64_t{offset} + 2 + 12 * uint64_t{i};
            uint16_t tag = 0, type = 0;
            uint32_t count = 0, value = 0;
            if (!u16(entry, tag) || !u16(entry + 2, type) || !u32(entry + 4, count) ||
                !u32(entry + 8, value))
                return false;
            // Types above 12 get size 0, so they skip the range check below and their value is
            // taken from the entry itself.
            const uint32_t size = type <= 12 ? k_type_bytes[type] : 0;
            const uint64_t bytes = uint64_t{count} * size;
            // Up to four bytes are stored in the entry's value field, more at the offset it holds.
            // Two SHORTs (4 bytes) are inline; three (6 bytes) are not.
            const uint64_t at = bytes > 4 ? uint64_t{value} : entry + 8;
            if (bytes > 4) {
                if (value > limit || bytes > limit)
                    return false;
                reach(uint64_t{value} + bytes);
            }
            // The cap on count stops a damaged entry from demanding a huge list; a larger list is
            // passed over without failing the directory.
            const bool integral = (type == 3 || type == 4 || type == 13) && count <= 0x10000;
            switch (tag) {
                case tag_make: {
                    // The maker's name is not kept; the read only proves that the place it points
                    // to exists.
                    uint8_t probe = 0;
                    if (!file.u8(at, probe))
                        return false;
                    break;
                }
                case tag_model:
                    // The first model found wins, so later directories cannot replace it. An
                    // unreadable model fails the directory, while an unreadable date is ignored.
                    if (model.empty() && !text(at, count, model))
                        return false;
                    break;
                case tag_datetime_original:
                    if (date.empty())
                        text(at, count, date);
                    break;
                case tag_strip_offsets:
                case tag_tile_offsets:
                    if (integral && !values(type, count, at, offsets))
                        return false;
                    break;
                case tag_strip_byte_counts:
                case tag_tile_byte_counts:
                    if (integral && !values(type, count, at, counts))
                        return false;
                    break;
                case tag_jpeg_offset:
                    // Offset and length come from separate entries, so they are joined only after
                    // the loop.
                    jpeg_offset = value;
                    break;
                case tag_jpeg_length:
                    jpeg_length = value;
                    break;
                case tag_sub_ifds:
                case tag_exif_ifd:
                case tag_gps_ifd:
                    if (integral || type == 13) {
                        std::vector<uint32_t> links;
                        // At most 16 links are followed, and unreadable ones are dropped without
                        // failing the directory.
                        if (values(type == 3 ? 3 : 4, std::min<uint32_t>(count, 16), at, links))
                            for (uint32_t link : links) queue.push_back(link);
                    }
                    break;
                default:
                    break;
            }
        }
        // Offsets and byte counts pair by index; extra items in the longer list have no partner
        // and are left out.
        const size_t n = std::min(offsets.size(), counts.size());
        for (size_t i = 0; i < n; ++i) {
            if (offsets[i] > limit || counts[i] > limit)
                return false;
            reach(uint64_t{offsets[i]} + counts[i]);
        }
        // Unlike a strip out of range, an implausible preview is skipped and the directory still
        // counts.
        if (jpeg_offset && jpeg_length && jpeg_offset <= limit && jpeg_length <= limit)
            reach(uint64_t{jpeg_offset} + jpeg_length);
        // The link to the next directory follows the last entry; zero ends the chain.
        uint32_t next = 0;
        if (!u32(uint64_t{offset} + 2 + 12 * uint64_t{entries}, next))
            return false;
        if (next != 0)
            queue.push_back(next);
        return true;
    }

    // Works through the queue in order of discovery. Only the first directory decides the result,
    // since without it there is no measured picture.
    bool run(uint32_t first) {
        queue.push_back(first);
        bool first_ok = false;
        // Repeated offsets also use up a turn, so the loop ends even when directories keep
        // queueing links.
        for (size_t done = 0; !queue.empty() && done < tif_analyzer::ifd_limit; ++done) {
            const uint32_t offset = queue.front();
            queue.erase(queue.begin());
            if (!visited.insert(offset).second)
                continue;
            const bool ok = ifd(offset);
            if (done == 0)
                first_ok = ok;
            // A damaged later IFD ends the walk; what was measured stands.
            if (!ok)
                break;
        }
        return first_ok;
    }
};

}  // namespace

// The length is the furthest byte that the IFDs reach: the directories themselves, every
// value stored out of line, the strips or tiles, the embedded JPEG preview, and the same
// for the next IFDs, the sub-IFDs and the EXIF and GPS IFDs.
bool tif_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    // The analyzer keeps these between calls, so they are emptied before the first return to keep
    // an earlier file's values out.
    name_.clear();
    date_.clear();
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint8_t order = 0;
    if (!file.u8(0, order))
        return false;
    tiff_walk walk(file, order == 0x4D, offset_limit);
    uint32_t first = 0;
    // An offset below 8 would place the directory inside the header.
    if (!walk.u32(4, first) || first < 8 || first > offset_limit)
        return false;
    if (!walk.run(first))
        return false;
    date_ = walk.date;
    // rfind with position 0 tests the prefix only. The model becomes the record's name just for
    // these files.
    if (walk.model.rfind("NIKON", 0) == 0) {
        record.extension_index = RAW_TYPE_NEF;
        name_ = walk.model;
        record.name = name_;
    }
    record.date = date_;
    record.size = walk.end;
    return true;
}
