/*
 * Classifies and sizes a RIFF file from its first sector alone: the form type, usually with the
 * first chunk's id, picks the extension, and the size field gives the length.
 */
#include <strings.h>

#include <cstring>

#include "RAWSearch/analyzers/media_analyzers.h"

// RIFF (Microsoft Multimedia Programming Interface and Data Specifications 1.0): "RIFF",
// the u32 size of the form that follows, the form type and its first chunk.
bool riff_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, "RIFF", 4) != 0)
        return false;
    // Each byte is widened before shifting, so a top byte of 0x80 or more stays out of an int's
    // sign bit.
    const uint32_t size = uint32_t{sector[4]} | uint32_t{sector[5]} << 8 |
                          uint32_t{sector[6]} << 16 | uint32_t{sector[7]} << 24;
    // The size counts the four-byte form type, so a smaller value is invalid.
    if (size < 4)
        return false;
    const char* form = reinterpret_cast<const char*>(sector + 8);
    const char* chunk = reinterpret_cast<const char*>(sector + 12);
    auto is = [](const char* at, const char* text) { return strncasecmp(at, text, 4) == 0; };
    // An unmatched pair, such as WAVE without a leading "fmt " chunk, is still accepted as plain
    // RIFF.
    RAW_FILE_TYPE type = RAW_TYPE_RIFF;
    if (is(form, "WAVE") && is(chunk, "fmt "))
        type = RAW_TYPE_WAV;
    else if (is(form, "AVI ") && is(chunk, "LIST"))
        type = RAW_TYPE_AVI;
    else if (is(form, "ACON") && (is(chunk, "LIST") || is(chunk, "anih")))
        type = RAW_TYPE_ANI;
    else if (is(form, "CMX1") && std::memcmp(sector + 20, "{Corel Binary Meta File}", 24) == 0)
        type = RAW_TYPE_CMX;
    else if (is(form, "CARC") && is(chunk, "vrsn"))
        type = RAW_TYPE_CLK;
    else if (is(form, "CSL2") && is(chunk, "vrsn"))
        type = RAW_TYPE_CSL;
    else if (is(chunk, "vrsn") &&
             (std::memcmp(form, "CDR7", 4) == 0 || std::memcmp(form, "CDR8", 4) == 0 ||
              std::memcmp(form, "cdr8", 4) == 0 || std::memcmp(form, "CDR9", 4) == 0 ||
              std::memcmp(form, "CDRA", 4) == 0 || std::memcmp(form, "CDRB", 4) == 0 ||
              std::memcmp(form, "CDRC", 4) == 0))
        type = RAW_TYPE_CDR;
    record.extension_index = type;
    // The size leaves out the tag and the size field itself, so 36 gives 44; the 64-bit sum cannot
    // wrap.
    record.size = uint64_t{size} + 8;
    return true;
}
