#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "Utility/byte_cursor.h"

// TrueType (Apple TrueType Reference Manual, OpenType "sfnt"): version 0x00010000, the
// table count and the table records (tag, checksum, offset, length). Tables are stored
// one after the other, each padded to four bytes, after the directory.

namespace {

const char* const k_known_tags[] = {"DSIG", "cmap", "glyf", "head", "hhea", "hmtx", "loca",
                                    "maxp", "name", "post", "OS/2", "cvt ", "EBDT", "EBLC",
                                    "EBSC", "fpgm", "gasp", "hdmx", "kern", "LTSH", "prep",
                                    "PCLT", "VDMX", "vhea", "vmtx"};

bool known_tag(const uint8_t* tag) {
    for (const char* known : k_known_tags)
        if (std::memcmp(tag, known, 4) == 0)
            return true;
    return false;
}

}  // namespace

bool ttf_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    const uint32_t version = c.u32be();
    const uint16_t tables = c.u16be();
    if (!c.ok() || version != 0x00010000 || tables < 1 || tables > 31)
        return false;
    c.seek(12);
    uint64_t size = 12 + 16 * uint64_t{tables};
    unsigned known = 0;
    for (uint16_t i = 0; i < tables; ++i) {
        std::span<const uint8_t> tag = c.bytes(4);
        c.skip(8);  // checksum, offset
        const uint32_t length = c.u32be();
        if (!c.ok())
            return false;
        known += known_tag(tag.data());
        size += (uint64_t{length} + 3) / 4 * 4;
    }
    if (2 * known < tables)
        return false;
    record.extension_index = RAW_TYPE_TTF;
    record.size = size;
    return true;
}
