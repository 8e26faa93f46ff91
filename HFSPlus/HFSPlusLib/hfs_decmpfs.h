#pragma once
// The content of a decmpfs-compressed file, decoded one 64 KiB chunk at a time.
//
// The "com.apple.decmpfs" attribute starts with a 16-byte little-endian header (magic
// "fpmc", compression type, uncompressed size). Inline types keep the compressed data
// after it: 3 zlib, 7 LZVN, 9 stored after a one-byte marker, 11 LZFSE. Resource-fork types
// keep it in the file's resource fork, cut into chunks of 64 KiB of content each:
//   4 (zlib): a resource-file header (big-endian data offset at 0), and at the data offset
//     a big-endian length, a little-endian chunk count and (offset, size) pairs, offsets
//     counting from the data offset + 4;
//   8 (LZVN), 12 (LZFSE): a table of little-endian u32 offsets from the fork's start, one
//     per chunk and one for the end; its first entry is the table's own size, which LZFSE
//     forks round up with zero entries after the last used one.
// A zlib chunk whose first byte has the low nibble 0xF, and an LZVN chunk whose first byte
// is the end opcode 0x06, hold their bytes stored after that byte.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

enum : uint32_t {
    kDecmpfsZlibAttr = 3,
    kDecmpfsZlibRsrc = 4,
    kDecmpfsLzvnAttr = 7,
    kDecmpfsLzvnRsrc = 8,
    kDecmpfsPlainAttr = 9,
    kDecmpfsLzfseAttr = 11,
    kDecmpfsLzfseRsrc = 12,
};

class decmpfs_content {
public:
    static constexpr uint64_t chunk_size = 65536;

    // Reads up to length bytes of the resource fork at offset into out; the bytes read.
    using fork_reader = std::function<uint64_t(uint64_t offset, uint8_t* out, uint64_t length)>;

    // Reads the header and, for the resource-fork types, the fork's chunk table (the
    // chunks themselves are read when a read needs them). False, with error(), for a
    // damaged header or table and for the types not listed above.
    bool open(std::span<const uint8_t> attribute, uint64_t fork_size, fork_reader reader);

    uint32_t type() const { return type_; }
    // The content's size: the header's uncompressed size (for zlib inline data, the size
    // it decoded to).
    uint64_t size() const { return size_; }

    // Copies up to length bytes of content from position into out, decoding the chunks
    // that cover them; the last decoded chunk is kept for the next read. The bytes
    // delivered: fewer than asked at the end of the content, or when a chunk cannot be read
    // or decoded (error() then says which and why).
    uint64_t read(uint64_t position, uint8_t* out, uint64_t length);

    const std::string& error() const { return error_; }

private:
    struct chunk {
        uint64_t offset;  // in the resource fork
        uint64_t length;
    };

    bool open_inline(std::span<const uint8_t> payload);
    bool open_zlib_fork(uint64_t fork_size);
    uint64_t chunk_count() const { return size_ / chunk_size + (size_ % chunk_size != 0); }
    bool open_offset_table_fork(uint64_t fork_size);
    bool load_chunk(size_t index);
    bool fail(std::string message);

    uint32_t type_ = 0;
    uint64_t size_ = 0;
    fork_reader reader_;
    std::vector<uint8_t> inline_content_;
    std::vector<chunk> chunks_;
    size_t kept_index_ = SIZE_MAX;
    size_t failed_index_ = SIZE_MAX;
    std::vector<uint8_t> kept_;
    std::vector<uint8_t> compressed_;
    std::string error_;
};
