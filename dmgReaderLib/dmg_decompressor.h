#pragma once
// Decoders of the compressed chunk kinds of a UDIF image (Apple's UDIF notes: ADC for
// UDCO, zlib for UDZO, bzip2 for UDBZ, LZFSE for ULFO, LZMA for ULMO). Each decoder reads the compressed
// bytes of one run through a Reader and lives for one run read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dmgReaderLib/reader.h"

// Chunk (run) kinds of a BLKX table.
enum dmg_run_type : uint32_t {
    DMG_RUN_ZERO = 0x00000000,
    DMG_RUN_RAW = 0x00000001,
    DMG_RUN_IGNORE = 0x00000002,
    DMG_RUN_ADC = 0x80000004,
    DMG_RUN_ZLIB = 0x80000005,
    DMG_RUN_BZIP2 = 0x80000006,
    DMG_RUN_LZFSE = 0x80000007,
    DMG_RUN_LZMA = 0x80000008,
    DMG_RUN_COMMENT = 0x7FFFFFFE,
    DMG_RUN_END = 0xFFFFFFFF,
};

// A short name of a chunk kind for messages ("zlib", "LZFSE", ...), or null when unknown.
const char* dmg_run_type_name(uint32_t type);

// Apple Data Compression, decoded in passes over whatever input is at hand. Back-references
// reach up to 65536 bytes back into the output of earlier passes of the same stream.
class adc_decoder {
public:
    struct step {
        size_t consumed = 0;
        size_t produced = 0;
        bool error = false;  // a back-reference before the start of the stream
    };
    // Decodes whole chunks of in into out; stops at the end of the input, before a chunk
    // that is not all in the input and before a chunk whose output would not fit out_cap.
    step decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap);

    static constexpr size_t window = 65536;

private:
    std::vector<uint8_t> history_;  // the last (up to window) bytes of earlier passes
};

class DMGDecompressor {
public:
    static constexpr int input_buffer_size = 8192;

    explicit DMGDecompressor(std::shared_ptr<Reader> input) : input_(std::move(input)) {}
    virtual ~DMGDecompressor() = default;
    DMGDecompressor(const DMGDecompressor&) = delete;
    DMGDecompressor& operator=(const DMGDecompressor&) = delete;

    // Bytes produced into out (at most count), 0 at the end of the stream, negative on a
    // decoding error. Raises io_error when the compressed bytes cannot be read.
    virtual int decompress(void* out, int count) = 0;

    // The decoder of a run kind (ADC, zlib, bzip2, LZFSE, LZMA), or null for any other
    // kind. run_bytes is the run's decoded size (its sectors × 512); LZFSE decodes a run
    // whole into a buffer of that size.
    static std::unique_ptr<DMGDecompressor> create(uint32_t run_type,
                                                   std::shared_ptr<Reader> input,
                                                   unsigned long long run_bytes = 0);

protected:
    // Refills the input buffer from the current input position; raises when nothing can be
    // read. Returns the bytes now in the buffer.
    int readSome();
    bool input_exhausted() { return position_ >= input_->length(); }

    std::shared_ptr<Reader> input_;
    unsigned long long position_ = 0;
    uint8_t buffer_[input_buffer_size] = {};
};
