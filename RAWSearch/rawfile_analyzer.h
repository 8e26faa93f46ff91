#pragma once
// The file-type analyzer framework of the signature search: the record that travels
// between the searcher and an analyzer, the analyzer interface, the read window through
// which analyzers look at a candidate file, the closing-text search and the process-wide
// analyzer list.
//
// Everything here is used by the scan thread only, except analyze_block, which the
// searcher calls from several threads at once; one signature scan runs at a time.

#include <cstdint>
#include <string>
#include <vector>

class i_storage_device_object;
class i_rawfile_analyzer;

// A file type number: the index of the type's extension in the extension table
// (raw_file_types.h).
using RAW_FILE_TYPE = uint32_t;

// One candidate file.
struct file_info_object {
    int64_t start = 0;    // device sector where the file begins
    uint64_t size = 0;    // length in bytes; 0 until sized
    uint32_t extension_index = 0;   // RAW_FILE_TYPE of the file, set by the analyzer
    uint32_t analyzer_type = 0xFFFF;  // RAW_FILE_TYPE the winning analyzer was made for
    std::string name;     // file-name prefix found in the file (camera model), or a folder name
    std::string date;     // a date text found in the file (EXIF DateTimeOriginal)
    i_rawfile_analyzer* analyzer = nullptr;  // not owned

    // As a new object; the strings keep their memory, so a reused record allocates nothing.
    void reset() {
        start = 0;
        size = 0;
        extension_index = 0;
        analyzer_type = 0xFFFF;
        name.clear();
        date.clear();
        analyzer = nullptr;
    }
};

// The base of every analyzer. Analyzers hold no state that the searcher relies on from
// one candidate to the next.
class i_rawfile_analyzer {
public:
    explicit i_rawfile_analyzer(RAW_FILE_TYPE type) : type_(type) {}
    virtual ~i_rawfile_analyzer() = default;
    i_rawfile_analyzer(const i_rawfile_analyzer&) = delete;
    i_rawfile_analyzer& operator=(const i_rawfile_analyzer&) = delete;

    // Sets record.size from the file's own structure, reading from record.start on through
    // a file_buffer_object over device. True when the file could be sized; a size of 0
    // means it was not. The base answers true and changes nothing.
    virtual bool get_raw_file_size(file_info_object& record, i_storage_device_object* device);
    // True when sector (at least min_sector_bytes readable bytes) starts a file of this
    // kind; then record.extension_index is set, and the size when the header states it.
    // Reads nothing beyond the sector and never the device, and changes nothing in the
    // analyzer: it is called from several threads at once.
    virtual bool analyze_block(unsigned char* sector, file_info_object& record) = 0;
    // The name and date the last size computation found; "" by default.
    virtual std::string GetRawFileName() { return ""; }
    virtual std::string GetRawFileTime() { return ""; }

    // Whether a file of this kind can start with this byte: lets the searcher skip
    // analyzers that cannot match a sector. The default admits every byte.
    virtual bool may_start_with(uint8_t) const { return true; }

    RAW_FILE_TYPE get_analyzer_type() const { return type_; }

    static constexpr unsigned min_sector_bytes = 512;

private:
    RAW_FILE_TYPE type_;
};

// A read window over a candidate file: windows of 128 sectors, each loaded with one
// sector more, so that any structure of up to one sector that starts in a window is
// whole in memory. Reads never pass the device's last sector. Each object owns its
// window buffer; it lives for one size computation.
class file_buffer_object {
public:
    file_buffer_object(i_storage_device_object* device, uint64_t start_sector);
    file_buffer_object(const file_buffer_object&) = delete;
    file_buffer_object& operator=(const file_buffer_object&) = delete;

    // The file's byte at offset, or null when the device cannot deliver it. The pointer is
    // valid until the next call; available() bytes may be read from it.
    const uint8_t* get_file_content_buffer(uint64_t offset);
    size_t available() const { return available_; }

    // n contiguous bytes at offset (n up to one sector always fits), or null.
    const uint8_t* bytes(uint64_t offset, size_t n);
    // Copies n bytes at offset (any n, across windows); false when any is unreadable.
    bool copy(uint64_t offset, void* out, size_t n);
    bool u8(uint64_t offset, uint8_t& value);
    bool u16(uint64_t offset, bool big_endian, uint16_t& value);
    bool u32(uint64_t offset, bool big_endian, uint32_t& value);

    uint32_t get_window_size() const { return window_bytes_; }
    uint32_t get_sector_size() const { return sector_size_; }

private:
    i_storage_device_object* device_;
    uint64_t start_sector_;
    uint64_t window_ = UINT64_MAX;  // loaded window, UINT64_MAX for none
    uint32_t sector_size_ = 512;
    uint32_t window_bytes_ = 65536;
    size_t loaded_bytes_ = 0;
    size_t available_ = 0;
    std::vector<uint8_t> buffer_;
};

// A closing text and how far to look for it.
struct SearchSignCodeInfo {
    uint8_t text[64] = {};
    uint32_t length = 0;
    uint64_t limit = 0;  // bytes; 0 means 128 MiB
};

class custom_magic_analyzer {
public:
    // From the record's start on, the first offset p where the next length bytes equal the
    // text ignoring letter case: size = p + length, true. Past the limit: size = p, true.
    // An unreadable position: false.
    static bool search_last_magic_code(file_info_object& record, i_storage_device_object* device,
                                       const SearchSignCodeInfo& sign);
};

// The process-wide analyzer list, in the order analyzers are asked.
class file_analyzer_manager {
public:
    static file_analyzer_manager& get_instance();
    ~file_analyzer_manager();

    const std::vector<i_rawfile_analyzer*>& GetAnalyserList() const { return list_; }
    // Empties the list and rebuilds it for types, or for every built-in type (1 … 72)
    // when types is null or empty.
    void BuildRawFileAnalyserListByRawFileType(const std::vector<RAW_FILE_TYPE>* types);
    // The analyzers of the list that may match a sector starting with byte, in list order.
    const std::vector<i_rawfile_analyzer*>& analyzers_for(uint8_t first_byte) const {
        return by_first_byte_[first_byte];
    }

private:
    file_analyzer_manager();
    void clear();
    std::vector<i_rawfile_analyzer*> list_;  // owned
    std::vector<i_rawfile_analyzer*> by_first_byte_[256];
};

// Appends the analyzer(s) of one type to list (owned by the list's holder).
void CreateRawFileAnalyser(RAW_FILE_TYPE type, std::vector<i_rawfile_analyzer*>& list);
