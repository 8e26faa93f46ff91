#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"

// A DXF text file is pairs of lines: a group code and a value. It starts with the HEADER
// section ("  0", "SECTION", "  2", "HEADER") and ends with the group "  0" / "EOF". Files
// written on DOS and Windows end their lines with CR LF, others with LF alone.
namespace {
const char k_crlf_start[] = "  0\r\nSECTION\r\n  2\r\nHEADER\r\n";
const char k_lf_start[] = "  0\nSECTION\n  2\nHEADER\n";
}  // namespace

bool dxf_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, k_crlf_start, sizeof k_crlf_start - 1) != 0 &&
        std::memcmp(sector, k_lf_start, sizeof k_lf_start - 1) != 0)
        return false;
    record.extension_index = RAW_TYPE_DXF;
    return true;
}

bool dxf_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    // The line end of the first line (read again: the analyzer keeps nothing between the
    // sector test and the sizing).
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    const uint8_t* head = file.bytes(0, 4);
    if (!head)
        return false;
    const bool crlf = head[3] == '\r';
    SearchSignCodeInfo sign;
    // With LF lines the closing line is matched with the line end before it, so that a value
    // ending in "eof" does not end the file.
    const char* text = crlf ? "EOF\r\n" : "\nEOF\n";
    sign.length = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(sign.text, text, sign.length);
    sign.limit = search_limit;
    if (!custom_magic_analyzer::search_last_magic_code(record, device, sign))
        return false;
    record.extension_index = RAW_TYPE_DXF;
    return record.size > 0;
}
