#pragma once
// The picture analyzers of the signature search, one class per format family, each in
// the file named after it. Offsets are from the file's first byte; multi-byte header
// fields are little-endian unless a format says otherwise.

#include <string>

#include "RAWSearch/raw_file_types.h"
#include "RAWSearch/rawfile_analyzer.h"

// Windows bitmap: "BM" file header, BITMAPINFOHEADER (40) or BITMAPV5HEADER (124).
class bmp_analyzer final : public i_rawfile_analyzer {
public:
    bmp_analyzer() : i_rawfile_analyzer(RAW_TYPE_BMP) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 'B'; }
};

// Corel Photo-Paint: "CPTnFILE" and the block offset table.
class cpt_analyzer final : public i_rawfile_analyzer {
public:
    cpt_analyzer() : i_rawfile_analyzer(RAW_TYPE_CPT) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'C'; }
};

// Canon CRW (CIFF): sized by the camera description text near its end.
class crw_analyzer final : public i_rawfile_analyzer {
public:
    crw_analyzer() : i_rawfile_analyzer(RAW_TYPE_CRW) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'I'; }
    static constexpr uint64_t not_found_length = 0x1400000;  // 20 MiB
};

// Windows icons (ico) and cursors (cur): the directory states every image's size.
class icon_analyzer final : public i_rawfile_analyzer {
public:
    icon_analyzer() : i_rawfile_analyzer(RAW_TYPE_ICO) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0; }
};

// Enhanced metafile: " EMF" in the header record, which states the file size.
class emf_analyzer final : public i_rawfile_analyzer {
public:
    emf_analyzer() : i_rawfile_analyzer(RAW_TYPE_EMF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 1; }
};

// DOS EPS binary: a 30-byte header of section offsets and lengths.
class eps_analyzer final : public i_rawfile_analyzer {
public:
    eps_analyzer() : i_rawfile_analyzer(RAW_TYPE_EPS) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 0xC5; }
};

// FreeHand 11: sized to its closing "Decode" text.
class fh11_analyzer final : public i_rawfile_analyzer {
public:
    fh11_analyzer() : i_rawfile_analyzer(RAW_TYPE_FH11) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0x1C; }
};

// GIF87a / GIF89a: the block walk to the trailer.
class gif_analyzer final : public i_rawfile_analyzer {
public:
    gif_analyzer() : i_rawfile_analyzer(RAW_TYPE_GIF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'G'; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
};

// JPEG (JFIF, EXIF): the marker walk, then the end marker after the image data. EXIF
// files are named after their camera model.
class jpeg_analyzer final : public i_rawfile_analyzer {
public:
    jpeg_analyzer() : i_rawfile_analyzer(RAW_TYPE_JPG) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    std::string GetRawFileName() override { return name_; }
    std::string GetRawFileTime() override { return date_; }
    bool may_start_with(uint8_t b) const override { return b == 0xFF; }
    static constexpr uint64_t other_walk_limit = 0x2000000;  // 32 MiB
    static constexpr uint64_t end_search_limit = 0x8000000;  // 128 MiB

private:
    std::string name_;
    std::string date_;
};

// PNG: the chunk walk to IEND.
class png_analyzer final : public i_rawfile_analyzer {
public:
    png_analyzer() : i_rawfile_analyzer(RAW_TYPE_PNG) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0x89; }
    static constexpr uint64_t walk_limit = 0x1400000;  // 20 MiB
};

// Photoshop PSD: the header, three length-prefixed sections and the image data.
class psd_analyzer final : public i_rawfile_analyzer {
public:
    psd_analyzer() : i_rawfile_analyzer(RAW_TYPE_PSD) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == '8'; }
};

// Paint Shop Pro: a chain of "~BK" blocks.
class psp_analyzer final : public i_rawfile_analyzer {
public:
    psp_analyzer() : i_rawfile_analyzer(RAW_TYPE_PSP) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'P'; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
};

// TIFF 6.0 and Nikon NEF: the IFD walk. A Model beginning "NIKON" makes the file a NEF
// named after the model.
class tif_analyzer final : public i_rawfile_analyzer {
public:
    tif_analyzer() : i_rawfile_analyzer(RAW_TYPE_TIF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    std::string GetRawFileName() override { return name_; }
    std::string GetRawFileTime() override { return date_; }
    bool may_start_with(uint8_t b) const override { return b == 'I' || b == 'M'; }
    static constexpr uint32_t offset_limit = 0x8000000;  // 128 MiB
    static constexpr unsigned ifd_limit = 32;
    static constexpr unsigned entry_limit = 512;

private:
    std::string name_;
    std::string date_;
};

// Windows metafile (memory metafile, 9-word header): the header states the size.
class wmf_analyzer final : public i_rawfile_analyzer {
public:
    wmf_analyzer() : i_rawfile_analyzer(RAW_TYPE_WMF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 1; }
};
