/*
 * Recognises a compiled help file from the sector already in memory and takes its size from header
 * section 0, with no further device read.
 */
#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "Utility/byte_cursor.h"

// Compiled HTML Help: the "ITSF" header (version 3, 96 bytes) with its two GUIDs, then
// header section 0 (0x01FE, reserved, the u64 file size, two reserved u32).

namespace {

const uint8_t itsf_guid_1[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                 0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
const uint8_t itsf_guid_2[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                 0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};

}  // namespace

bool chm_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    byte_cursor c(sector, min_sector_bytes);
    if (std::memcmp(c.bytes(4).data(), "ITSF", 4) != 0)
        return false;
    c.seek(8);
    const uint32_t header_length = c.u32le();
    c.seek(24);
    // Each bytes call moves the cursor on, so the second GUID is read at 40. A mismatch in the
    // first skips that read, which the absolute seek to 96 makes harmless.
    const bool guids = std::memcmp(c.bytes(16).data(), itsf_guid_1, 16) == 0 &&
                       std::memcmp(c.bytes(16).data(), itsf_guid_2, 16) == 0;
    // Section 0 is expected right behind the header, which holds only because header_length must
    // be 96 below.
    c.seek(96);
    const uint32_t section_tag = c.u32le(), reserved = c.u32le();
    const uint64_t size = c.u64le();
    const uint32_t reserved2 = c.u32le(), reserved3 = c.u32le();
    if (!c.ok() || header_length != 96 || !guids || section_tag != 0x01FE || reserved ||
        reserved2 || reserved3 || size == 0)
        return false;
    record.extension_index = RAW_TYPE_CHM;
    record.size = size;
    return true;
}
