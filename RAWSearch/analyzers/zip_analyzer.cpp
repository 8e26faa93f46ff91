/*
 * Recognises a ZIP by its first local header and measures it by stepping from record to record.
 * The size step keeps pos at the start of the next record, picks the step by signature and stops
 * at the end record, at something unknown or at a limit. Entry names seen in local and central
 * headers set office_, corel_ and the Office kind, which choose the final type once the walk is
 * over. Entries without a stated size are bridged by find_next_signature.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "RAWSearch/analyzers/document_analyzers.h"

// ZIP (PKWARE APPNOTE.TXT 6.3.x): local file headers (PK 03 04) with their data, then the
// central directory (PK 01 02), the ZIP64 end records (PK 06 06, PK 06 07) and the
// end-of-central-directory record (PK 05 06), which closes the file after its comment.
// Entries written as a stream (flag bit 3) state their sizes only in the data descriptor
// that follows the data.

namespace {

// Signatures as little-endian numbers, to match le32: the bytes 50 4B 03 04 read as 0x04034B50.
constexpr uint32_t local_header = 0x04034B50;
constexpr uint32_t central_header = 0x02014B50;
constexpr uint32_t end_record = 0x06054B50;
constexpr uint32_t zip64_end_record = 0x06064B50;
constexpr uint32_t zip64_locator = 0x07064B50;
constexpr uint32_t descriptor = 0x08074B50;
constexpr uint32_t signature_record = 0x05054B50;

// Built byte by byte, so p needs no alignment and the host's byte order does not matter.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Compression methods of APPNOTE §4.4.5 that writers use.
bool known_method(uint16_t method) {
    return method <= 10 || method == 12 || method == 14 || method == 93 || method == 95 ||
           method == 98 || method == 99;
}

// The first "PK" followed by 03 04, 01 02 or 07 08 at or after from; false when none
// lies before limit or a byte cannot be read.
bool find_next_signature(file_buffer_object& file, uint64_t from, uint64_t limit, uint64_t& at_out) {
    // Goes through the data one window at a time, jumping between 'P' bytes with memchr.
    const uint64_t window = file.get_window_size();
    uint64_t p = from;
    while (p < limit) {
        const uint8_t* at = file.get_file_content_buffer(p);
        if (!at)
            return false;
        const size_t available = file.available();
        // Ends the step at a window boundary: with a window of 4096 and p at 5000, at most 3192
        // bytes are searched before the next fetch.
        size_t span = std::min<size_t>(window - p % window, available);
        span = static_cast<size_t>(std::min<uint64_t>(span, limit - p));
        size_t i = 0;
        while (i < span) {
            const void* hit = std::memchr(at + i, 'P', span - i);
            if (!hit)
                break;
            i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - at);
            // The test may look past span but not past the available bytes, so a signature
            // crossing the end of the span is still seen when its bytes are at hand.
            if (available - i >= 4 && at[i + 1] == 'K' &&
                ((at[i + 2] == 3 && at[i + 3] == 4) || (at[i + 2] == 1 && at[i + 3] == 2) ||
                 (at[i + 2] == 7 && at[i + 3] == 8))) {
                at_out = p + i;
                return true;
            }
            ++i;
        }
        p += span;
    }
    return false;
}

}  // namespace

bool zip_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (le32(sector) != local_header)
        return false;
    // The method is at 8 and the name length at 26. The size step repeats these tests on the first
    // entry, so both must accept the same headers.
    const uint16_t method = le16(sector + 8), name_length = le16(sector + 26);
    if (!known_method(method) || name_length == 0 || name_length > 4096)
        return false;
    record.extension_index = RAW_TYPE_ZIP;
    return true;
}

bool zip_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    // Both flags outlive the call and are reset so that the previous archive does not affect this
    // one's type.
    office_ = corel_ = false;
    RAW_FILE_TYPE office_kind = RAW_TYPE_ZIP;
    // The CorelDRAW name counts only as the very first entry, while the Office names count
    // anywhere, in local or central headers.
    auto note_name = [&](const std::string& name, bool first) {
        if (name == "[Content_Types].xml")
            office_ = true;
        if (first && name == "content/riffData.cdr")
            corel_ = true;
        if (name == "word/_rels/document.xml.rels")
            office_kind = RAW_TYPE_DOCX;
        else if (name == "xl/_rels/workbook.xml.rels")
            office_kind = RAW_TYPE_XLSX;
        else if (name == "ppt/_rels/presentation.xml.rels")
            office_kind = RAW_TYPE_PPTX;
    };
    uint64_t pos = 0;
    bool closed = false;
    for (unsigned entry = 0; entry < entry_limit && pos < walk_limit && !closed; ++entry) {
        // 46 bytes cover the fixed part of a central header, the longest one read here; 22 are
        // just enough for an end record. After the shorter read, the branches that need more ask
        // again.
        const uint8_t* h = file.bytes(pos, 46);
        if (!h)
            h = file.bytes(pos, 22);  // a short end record at the device's end
        if (!h)
            break;
        const uint32_t signature = le32(h);
        if (signature == local_header) {
            if (!file.bytes(pos, 30))
                break;
            const uint16_t flags = le16(h + 6), method = le16(h + 8);
            const uint32_t compressed = le32(h + 18);
            const uint16_t name_length = le16(h + 26), extra_length = le16(h + 28);
            if (name_length > 4096 || (entry == 0 && (!known_method(method) || name_length == 0)))
                break;
            std::string name(name_length, '\0');
            if (!file.copy(pos + 30, name.data(), name_length))
                break;
            note_name(name, entry == 0);
            // The data follows the 30 fixed bytes, the name and the extra field: at pos 0 with a
            // 19-byte name and no extra field it starts at 49.
            const uint64_t data = pos + 30 + name_length + extra_length;
            if ((flags & 8) && (compressed == 0 || compressed == 0xFFFFFFFF)) {
                // Streamed: the data runs to its descriptor (or, from writers that omit
                // the descriptor's signature, to the next header).
                uint64_t next = 0;
                // When nothing is found, pos still points at this entry's header, so the entry is
                // left out of the length.
                if (!find_next_signature(file, data, walk_limit, next))
                    break;
                const uint8_t* d = file.bytes(next, 24);
                if (d && le32(d) == descriptor) {
                    // The right descriptor form is the one whose compressed size equals the
                    // distance just searched. With 32-bit sizes it takes 4 + 4 + 4 + 4 = 16 bytes,
                    // with 64-bit sizes 4 + 4 + 8 + 8 = 24.
                    if (le32(d + 8) == next - data)
                        next += 16;
                    else if ((uint64_t{le32(d + 8)} | uint64_t{le32(d + 12)} << 32) == next - data)
                        next += 24;
                    else
                        next += 16;
                }
                pos = next;
            } else {
                pos = data + compressed;
                // The size is known but a descriptor still follows, 16 bytes with its signature
                // and 12 without. Data at 49 with 100 bytes ends at 149, so the next record is at
                // 165 or 161.
                if (flags & 8) {
                    const uint8_t* d = file.bytes(pos, 4);
                    pos += (d && le32(d) == descriptor) ? 16 : 12;
                }
            }
        } else if (signature == central_header) {
            if (!file.bytes(pos, 46))
                break;
            const uint16_t name_length = le16(h + 28), extra_length = le16(h + 30),
                           comment_length = le16(h + 32);
            std::string name(name_length, '\0');
            if (!file.copy(pos + 46, name.data(), name_length))
                break;
            // Passing false keeps a central header from counting as the first entry.
            note_name(name, false);
            pos += 46 + uint64_t{name_length} + extra_length + comment_length;
        } else if (signature == end_record) {
            const uint16_t comment_length = le16(h + 20);
            uint8_t last = 0;
            // The fixed part is counted at once; the comment is added only if its last byte can be
            // read.
            pos += 22;
            // The comment, as far as the device holds it.
            if (comment_length && file.u8(pos + comment_length - 1, last))
                pos += comment_length;
            closed = true;
        } else if (signature == zip64_end_record) {
            // The size field leaves out the signature and itself, hence the 12 added below. The
            // smallest record has 56 bytes, which gives the lower bound of 44.
            const uint64_t size = uint64_t{le32(h + 4)} | uint64_t{le32(h + 8)} << 32;
            if (size < 44 || size > walk_limit)
                break;
            pos += 12 + size;
        } else if (signature == zip64_locator) {
            pos += 20;
        } else if (signature == signature_record) {
            // Signature and u16 length make 6 bytes, followed by the signature data.
            pos += 6 + uint64_t{le16(h + 4)};
        } else {
            // An unknown signature ends the walk, and the records before it still make up the
            // length.
            break;
        }
    }
    if (pos == 0)
        return false;
    record.size = std::min<uint64_t>(pos, walk_limit);
    // The content-types entry outranks the CorelDRAW one. An Office package with none of the three
    // known parts stays a ZIP, because office_kind starts as that.
    if (corel_ && !office_)
        record.extension_index = RAW_TYPE_CDR;
    else if (office_)
        record.extension_index = office_kind;
    else
        record.extension_index = RAW_TYPE_ZIP;
    return true;
}
