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
