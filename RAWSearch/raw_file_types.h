#pragma once
// The file types of the signature search: the extension table (a type number is the
// index of its extension) and the one table of analyzers per type.

#include <cstdint>

#include "RAWSearch/rawfile_analyzer.h"

constexpr unsigned raw_extension_slots = 2000;
constexpr unsigned raw_builtin_type_count = 73;  // types 1 … 73 (0 is "raw")

// The extension table: 2000 slots of 6 bytes; slots 0 … 73 are used.
extern const char g_s_strFileExtName[raw_extension_slots][6];

// Type numbers the picture analyzers report.
enum raw_picture_type : RAW_FILE_TYPE {
    RAW_TYPE_BMP = 9,
    RAW_TYPE_CPT = 15,
    RAW_TYPE_CRW = 16,
    RAW_TYPE_CUR = 18,
    RAW_TYPE_EMF = 24,
    RAW_TYPE_EPS = 25,
    RAW_TYPE_FH11 = 27,
    RAW_TYPE_GIF = 28,
    RAW_TYPE_ICO = 32,
    RAW_TYPE_JPG = 33,
    RAW_TYPE_PNG = 47,
    RAW_TYPE_PSD = 50,
    RAW_TYPE_PSP = 51,
    RAW_TYPE_TIF = 60,
    RAW_TYPE_WMF = 66,
    RAW_TYPE_NEF = 73,
};

// Type numbers the document, archive, audio and video analyzers report.
enum raw_document_type : RAW_FILE_TYPE {
    RAW_TYPE_3GP = 2,
    RAW_TYPE_ANI = 4,
    RAW_TYPE_AI = 5,
    RAW_TYPE_AU = 7,
    RAW_TYPE_AVI = 8,
    RAW_TYPE_CDR = 11,
    RAW_TYPE_CLK = 13,
    RAW_TYPE_CMX = 14,
    RAW_TYPE_CSL = 17,
    RAW_TYPE_GZ = 29,
    RAW_TYPE_MOV = 40,
    RAW_TYPE_MP3 = 41,
    RAW_TYPE_MP4 = 42,
    RAW_TYPE_PDF = 46,
    RAW_TYPE_PST = 52,
    RAW_TYPE_RIFF = 55,
    RAW_TYPE_RTF = 56,
    RAW_TYPE_TAR = 59,
    RAW_TYPE_WAV = 63,
    RAW_TYPE_ZIP = 68,
    RAW_TYPE_DOCX = 69,
    RAW_TYPE_XLSX = 70,
    RAW_TYPE_PPTX = 71,
};

// Type numbers the archive, help, font, web-page and sound analyzers report.
enum raw_container_type : RAW_FILE_TYPE {
    RAW_TYPE_ASF = 6,
    RAW_TYPE_CAB = 10,
    RAW_TYPE_CHM = 12,
    RAW_TYPE_HLP = 30,
    RAW_TYPE_HTM = 31,
    RAW_TYPE_LZH = 34,
    RAW_TYPE_MID = 36,
    RAW_TYPE_RAR = 54,
    RAW_TYPE_SWF = 58,
    RAW_TYPE_TTF = 61,
};

// One analyzer class serving one type. A type with several rows appends them in order; a
// type with none appends nothing.
struct raw_analyzer_entry {
    RAW_FILE_TYPE type;
    const char* analyzer_class;
    i_rawfile_analyzer* (*create)();
    // How far the analyzer looks for the file's end, and what it does past that bound.
    const char* length_limit;
};

const raw_analyzer_entry* raw_analyzer_table();
unsigned raw_analyzer_table_size();

// The extension of a type ("" for an empty or out-of-range slot).
const char* raw_extension_of(RAW_FILE_TYPE type);

// Analyzer for type numbers outside the built-in table (user-defined signatures). No
// signature scan builds it; it matches nothing until signatures can be defined.
class user_defined_analyzer final : public i_rawfile_analyzer {
public:
    explicit user_defined_analyzer(RAW_FILE_TYPE type) : i_rawfile_analyzer(type) {}
    bool analyze_block(unsigned char*, file_info_object&) override { return false; }
    bool may_start_with(uint8_t) const override { return false; }
};
