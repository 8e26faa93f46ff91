#pragma once
// The document, archive and container analyzers of the signature search, one class per
// format family, each in the file named after it. Offsets are from the file's first byte;
// multi-byte fields are little-endian unless a format says otherwise.

#include <cstdint>
#include <string>

#include "RAWSearch/raw_file_types.h"
#include "RAWSearch/rawfile_analyzer.h"

// PDF (ISO 32000-1 §7.5): "%PDF-", sized to the last "%%EOF" of the file's incremental
// updates; Adobe Illustrator files (a PDF holding "%!PS-Adobe") are typed ai.
class pdf_analyzer final : public i_rawfile_analyzer {
public:
    pdf_analyzer() : i_rawfile_analyzer(RAW_TYPE_PDF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == '%'; }
    static constexpr uint64_t search_limit = 0x8000000;  // 128 MiB
};

// ZIP (PKWARE APPNOTE 6.3): the header walk to the end-of-central-directory record and
// its comment. Office Open XML packages are typed docx / xlsx / pptx by their part names,
// CorelDRAW drawings cdr.
class zip_analyzer final : public i_rawfile_analyzer {
public:
    zip_analyzer() : i_rawfile_analyzer(RAW_TYPE_ZIP) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'P'; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
    static constexpr unsigned entry_limit = 1u << 20;

private:
    bool office_ = false;  // the package holds "[Content_Types].xml"
    bool corel_ = false;   // its first entry is "content/riffData.cdr"
};

// gzip (RFC 1952): measured by inflating its first member; 128 MiB when that fails.
class gz_analyzer final : public i_rawfile_analyzer {
public:
    gz_analyzer() : i_rawfile_analyzer(RAW_TYPE_GZ) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0x1F; }
    static constexpr uint64_t fixed_length = 0x8000000;  // 128 MiB
};

// Rich Text Format: "{\rtf", to the brace that closes the outer group.
class rtf_analyzer final : public i_rawfile_analyzer {
public:
    rtf_analyzer() : i_rawfile_analyzer(RAW_TYPE_RTF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == '{'; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
};

// tar (ustar, pax, GNU): the header walk to the end blocks and the record's padding.
class tar_analyzer final : public i_rawfile_analyzer {
public:
    tar_analyzer() : i_rawfile_analyzer(RAW_TYPE_TAR) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
};

// Microsoft Cabinet (MS-CAB): "MSCF", version 1.3, the cabinet size in the header.
class cab_analyzer final : public i_rawfile_analyzer {
public:
    cab_analyzer() : i_rawfile_analyzer(RAW_TYPE_CAB) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 'M'; }
};

// Compiled HTML Help ("ITSF" version 3 header): the file size in the header section table.
class chm_analyzer final : public i_rawfile_analyzer {
public:
    chm_analyzer() : i_rawfile_analyzer(RAW_TYPE_CHM) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 'I'; }
};

// WinHelp 3.x/4.x: the file size in the header.
class hlp_analyzer final : public i_rawfile_analyzer {
public:
    hlp_analyzer() : i_rawfile_analyzer(RAW_TYPE_HLP) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0x3F; }
};

// HTML pages in single-byte or UTF-8 text: to the closing "</HTML>" and its line end.
class html_analyzer final : public i_rawfile_analyzer {
public:
    html_analyzer() : i_rawfile_analyzer(RAW_TYPE_HTM) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == '<'; }
    static constexpr uint64_t search_limit = 0x100000;  // 1 MiB
};

// HTML pages in UTF-16 (little- or big-endian, with or without a byte order mark).
class html_unicode_analyzer final : public i_rawfile_analyzer {
public:
    html_unicode_analyzer() : i_rawfile_analyzer(RAW_TYPE_HTM) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == '<' || b == 0 || b == 0xFF || b == 0xFE; }
    static constexpr uint64_t search_limit = 0x100000;  // 1 MiB
};

// LHA/LZH archives (header levels 0, 1 and 2): the entry walk to the end-of-archive byte.
class lzh_analyzer final : public i_rawfile_analyzer {
public:
    lzh_analyzer() : i_rawfile_analyzer(RAW_TYPE_LZH) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
};

// RAR 1.5-4.x and RAR 5.0 archives: the block walk to the end-of-archive block.
class rar_analyzer final : public i_rawfile_analyzer {
public:
    rar_analyzer() : i_rawfile_analyzer(RAW_TYPE_RAR) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'R'; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
    static constexpr unsigned block_limit = 1u << 20;
};

// TrueType fonts (sfnt version 1.0): the table directory's sum.
class ttf_analyzer final : public i_rawfile_analyzer {
public:
    ttf_analyzer() : i_rawfile_analyzer(RAW_TYPE_TTF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0; }
};
