#pragma once
// The audio and video analyzers of the signature search, one class per format family,
// each in the file named after it. Offsets are from the file's first byte.

#include <cstdint>
#include <string>

#include "RAWSearch/raw_file_types.h"
#include "RAWSearch/rawfile_analyzer.h"

// Measures ISO base media files (ISO/IEC 14496-12) and QuickTime movies: the walk over
// top-level boxes, each a big-endian u32 size (1: a u64 size follows the type) and a
// four-character type, while the type is one of the top-level boxes files hold.
class box_analyzer {
public:
    // The position where the walk stops, 0 when not even the first box qualifies.
    static uint64_t walk(file_buffer_object& file);
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
    static constexpr unsigned box_limit = 500;
};

// 3GPP files: "ftyp3gp4" or "ftyp3g2a" at 4.
class file_3gp_analyzer final : public i_rawfile_analyzer {
public:
    file_3gp_analyzer() : i_rawfile_analyzer(RAW_TYPE_3GP) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0; }
};

// RIFF (Microsoft RIFF; WAVE, AVI, animated cursors, Corel files): the RIFF size + 8, sorted
// by form type and first chunk.
class riff_analyzer final : public i_rawfile_analyzer {
public:
    riff_analyzer() : i_rawfile_analyzer(RAW_TYPE_WAV) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == 'R'; }
};

// QuickTime and every other ISO media file with "ftyp" at 4.
class mov_analyzer final : public i_rawfile_analyzer {
public:
    mov_analyzer() : i_rawfile_analyzer(RAW_TYPE_MOV) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0; }
};

// MPEG-4 ("ftypisom", "ftypmp42", "ftypM4V "); mov_analyzer, asked first, takes them all.
class mp4_analyzer final : public i_rawfile_analyzer {
public:
    mp4_analyzer() : i_rawfile_analyzer(RAW_TYPE_MP4) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0; }
};

// Sun/NeXT audio (".snd"): header size + data size, when the data size is stated.
class au_analyzer final : public i_rawfile_analyzer {
public:
    au_analyzer() : i_rawfile_analyzer(RAW_TYPE_AU) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool may_start_with(uint8_t b) const override { return b == '.'; }
};

// Advanced Systems Format (WMA, WMV): the header, data and index objects, by their sizes.
class asf_analyzer final : public i_rawfile_analyzer {
public:
    asf_analyzer() : i_rawfile_analyzer(RAW_TYPE_ASF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 0x30; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
};

// Standard MIDI files: the header chunk, then the track chunks.
class mid_analyzer final : public i_rawfile_analyzer {
public:
    mid_analyzer() : i_rawfile_analyzer(RAW_TYPE_MID) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'M'; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
};

// MPEG audio with an ID3v2 tag: the tag, then the frames, to an ID3v1 tag or the next
// file's ID3v2 tag. The title names the file and the year dates it.
class mp3_analyzer final : public i_rawfile_analyzer {
public:
    mp3_analyzer() : i_rawfile_analyzer(RAW_TYPE_MP3) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    std::string GetRawFileName() override { return title_; }
    std::string GetRawFileTime() override { return year_; }
    bool may_start_with(uint8_t b) const override { return b == 'I'; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
    static constexpr uint64_t gap_limit = 65536;

private:
    std::string title_, year_;
};

// Flash (SWF): uncompressed ("FWS"), zlib ("CWS") and LZMA ("ZWS") movies.
class swf_analyzer final : public i_rawfile_analyzer {
public:
    swf_analyzer() : i_rawfile_analyzer(RAW_TYPE_SWF) {}
    bool analyze_block(unsigned char* sector, file_info_object& record) override;
    bool get_raw_file_size(file_info_object& record, i_storage_device_object* device) override;
    bool may_start_with(uint8_t b) const override { return b == 'F' || b == 'C' || b == 'Z'; }
    static constexpr uint64_t walk_limit = 0x8000000;  // 128 MiB
};
