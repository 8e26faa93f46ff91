#pragma once
// The EXIF reader of the JPEG analyzer: the camera make, model and capture dates of an
// APP1 "Exif" segment (EXIF 2.3, CIPA DC-008: "Exif\0\0", a TIFF header, IFD0 and the
// Exif sub-IFD).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The record a parse fills. Offsets are fixed; only make, model and DateTimeOriginal are
// used by the analyzers.
struct tag_ExifInfo {
    int32_t orientation;          // 0
    uint8_t reserved0[4];         // 4
    char version[5];              // 8: ExifVersion, 4 characters
    char make[32];                // 13
    char model[40];               // 45
    char datetime_original[20];   // 85
    char datetime_digitized[20];  // 105
    uint8_t reserved1[1280 - 125];
};
static_assert(sizeof(tag_ExifInfo) == 1280);

// Parses segment (starting with the 6-byte "Exif\0\0" header) into info (cleared first).
// False with an error text when the segment is not a readable EXIF block; the record is
// then partly filled.
bool exif_parse(std::span<const uint8_t> segment, tag_ExifInfo& info, std::string& error);

// The process-wide form the JPEG analyzer uses: SetExitInfo names the record the next
// EXIF_process_EXIF fills; EXIF_GetErrorString is the last error text.
void SetExitInfo(tag_ExifInfo* info);
bool EXIF_process_EXIF(const unsigned char* segment_length_field, unsigned int segment_length,
                       unsigned char* exif_header, unsigned int length);
const char* EXIF_GetErrorString();
void GetExifInfo(tag_ExifInfo* out);
