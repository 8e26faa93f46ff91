#pragma once
// The analyzers of the signature search for compound documents, databases, mail stores,
// note books, drawings and word-processor files, one class per format family, each in the
// file named after it. Offsets are from the file's first byte; multi-byte fields are
// little-endian unless a format says otherwise.

#include <cstdint>
#include <string>

#include "RAWSearch/raw_file_types.h"
#include "RAWSearch/rawfile_analyzer.h"

// Type numbers these analyzers report (indexes of the extension table).
enum raw_store_type : RAW_FILE_TYPE {
    RAW_TYPE_3DS = 1,
    RAW_TYPE_ADP = 3,
    RAW_TYPE_DBX = 19,
    RAW_TYPE_DOC = 21,
    RAW_TYPE_DWG = 22,
    RAW_TYPE_DXF = 23,
    RAW_TYPE_MAX = 35,
    RAW_TYPE_MDB = 37,
    RAW_TYPE_MNY = 38,
    RAW_TYPE_MOF = 39,
    RAW_TYPE_MPP = 43,
    RAW_TYPE_OLE = 44,
    RAW_TYPE_ONE = 45,
    RAW_TYPE_PPT = 48,
    RAW_TYPE_PUB = 49,
    RAW_TYPE_QPW = 53,
    RAW_TYPE_SHW = 57,
    RAW_TYPE_VSD = 62,
    RAW_TYPE_WPD = 64,
    RAW_TYPE_WPG = 65,
    RAW_TYPE_XLS = 67,
    RAW_TYPE_ACCDB = 72,
};

// Autodesk 3D Studio mesh (the 3DS chunk format): the main chunk 0x4D4D holding the
// editor chunk 0x3D3D, after a version chunk or at once; the main chunk's length.
class file_3ds_analyzer final : public i_rawfile_analyzer {
public:
    file_3ds_analyzer() : i_rawfile_analyzer(RAW_TYPE_3DS) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0x4D; }
};

// OneNote section (MS-ONESTORE §2.3.1): the file-type GUID and cbExpectedFileLength.
class one_analyzer final : public i_rawfile_analyzer {
public:
    one_analyzer() : i_rawfile_analyzer(RAW_TYPE_ONE) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0xE4; }
    static constexpr uint64_t length_limit = 0x40000000;  // 1 GiB
    static constexpr uint64_t fallback_length = 0x300000;  // 3 MiB
};

// Outlook Express folder database: its class identifier and the header's used-space field.
class dbx_analyzer final : public i_rawfile_analyzer {
public:
    dbx_analyzer() : i_rawfile_analyzer(RAW_TYPE_DBX) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0xCF || b == 0x4A; }
};

// Compound files (MS-CFB): the application from the root storage's entry names, the length
// from the highest sector the allocation table uses.
class ole_analyzer final : public i_rawfile_analyzer {
public:
    ole_analyzer() : i_rawfile_analyzer(RAW_TYPE_OLE) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0xD0; }
    static constexpr uint64_t length_limit = 0x40000000;  // 1 GiB
    static constexpr unsigned directory_sector_limit = 16384;
    // The type the application of a root storage holding an entry of this name gives, and
    // its rank (lower wins); rank 0 when the name tells nothing.
    static RAW_FILE_TYPE type_of_entry(const std::string& name, unsigned& rank);
};

// Early Word for Windows documents (their own header, before compound files).
class doc_analyzer final : public i_rawfile_analyzer {
public:
    doc_analyzer() : i_rawfile_analyzer(RAW_TYPE_DOC) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0xDB || b == 0x94 || b == 0xD0; }
};

// AutoCAD drawings (the Open Design Alliance's description of the DWG format), by the
// version text at 0.
class dwg_analyzer final : public i_rawfile_analyzer {
public:
    dwg_analyzer() : i_rawfile_analyzer(RAW_TYPE_DWG) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'A'; }
    static constexpr uint64_t search_limit = 0x8000000;  // 128 MiB
};

// AutoCAD drawing exchange text: the HEADER section first, to the "EOF" group.
class dxf_analyzer final : public i_rawfile_analyzer {
public:
    dxf_analyzer() : i_rawfile_analyzer(RAW_TYPE_DXF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == ' '; }
    static constexpr uint64_t search_limit = 0x8000000;  // 128 MiB
};

// Jet and ACE databases (Access mdb / accdb): pages to the first free one.
class mdb_analyzer final : public i_rawfile_analyzer {
public:
    mdb_analyzer() : i_rawfile_analyzer(RAW_TYPE_MDB) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0x00; }
    static constexpr uint64_t length_limit = 0x6400000;  // 100 MiB
};

// Microsoft Money files (an MSISAM database): a fixed length.
class mny_analyzer final : public i_rawfile_analyzer {
public:
    mny_analyzer() : i_rawfile_analyzer(RAW_TYPE_MNY) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0x00; }
    static constexpr uint64_t fixed_length = 0x100000;  // 1 MiB
};

// Outlook personal folders (MS-PST §2.2.2.6): the header's ibFileEof, ANSI or Unicode.
class pst_analyzer final : public i_rawfile_analyzer {
public:
    pst_analyzer() : i_rawfile_analyzer(RAW_TYPE_PST) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == '!'; }
    static constexpr uint64_t fallback_length = 0x100000;  // 1 MiB
};

// WordPerfect documents, graphics and Presentations shows: the prefix's file size.
class wpd_analyzer final : public i_rawfile_analyzer {
public:
    wpd_analyzer() : i_rawfile_analyzer(RAW_TYPE_WPD) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0xFF; }
};
