/*
 * Decodes the compressed runs of a UDIF image, with one decoder object per run stream. create
 * picks the class for the run kind, and the caller then calls decompress until it has its bytes;
 * output comes strictly in order, so going back to an earlier position needs a new decoder. The
 * zlib, bzip2 and LZMA classes hand buffer_ to their library and refill it through readSome only
 * when it is used up. ADC keeps undecoded bytes in buffer_ and decoded ones in a second buffer,
 * while LZFSE decodes the whole run on the first call.
 */
#include "dmgReaderLib/dmg_decompressor.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "Compression/lzfse_decoder.h"

const char* dmg_run_type_name(uint32_t type) {
    switch (type) {
        case DMG_RUN_ZERO:
            return "zero";
        case DMG_RUN_RAW:
            return "raw";
        case DMG_RUN_IGNORE:
            return "ignore";
        case DMG_RUN_ADC:
            return "ADC";
        case DMG_RUN_ZLIB:
            return "zlib";
        case DMG_RUN_BZIP2:
            return "bzip2";
        case DMG_RUN_LZFSE:
            return "LZFSE";
        case DMG_RUN_LZMA:
            return "LZMA";
        case DMG_RUN_COMMENT:
            return "comment";
        case DMG_RUN_END:
            return "end";
        default:
            return nullptr;
    }
}

// Handles one chunk per turn and leaves the loop before touching a chunk that does not fit, so
// consumed and produced end on a chunk boundary and the caller can offer the rest again. at and
// made refer to the result's own fields, so every return carries the progress so far.
adc_decoder::step adc_decoder::decode(const uint8_t* in, size_t in_len, uint8_t* out,
                                      size_t out_cap) {
    step result;
    size_t& at = result.consumed;
    size_t& made = result.produced;
    while (at < in_len) {
        const uint8_t b = in[at];
        size_t header = 1, length = 0, distance = 0;
        bool literal = false;
        if (b & 0x80) {
            literal = true;
            // 0x80 to 0xFF announce 1 to 128 literal bytes: 0x83 gives 4, so that chunk takes 5
            // input bytes.
            length = (b & 0x7F) + 1u;
        } else if (b & 0x40) {
            header = 3;
            // 0x40 to 0x7F copy 4 to 67 bytes, with a 16-bit distance in the next two bytes, high
            // byte first.
            length = (b & 0x3F) + 4u;
        } else {
            header = 2;
            // 0x00 to 0x3F copy 3 to 18 bytes; the low two bits of this byte are the top of a
            // 10-bit distance.
            length = ((b >> 2) & 0x0F) + 3u;
        }
        const size_t need = literal ? 1 + length : header;
        // Neither subtraction can wrap, as at and made only advance by amounts that passed this
        // test.
        if (in_len - at < need || out_cap - made < length)
            break;
        if (literal) {
            std::memcpy(out + made, in + at + 1, length);
        } else {
            distance = header == 3 ? (static_cast<size_t>(in[at + 1]) << 8) | in[at + 2]
                                   : (static_cast<size_t>(b & 0x03) << 8) | in[at + 1];
            // Distance 0 means the byte just before, so the chunk 04 00 repeats the last byte 4
            // times (length 1 + 3, back 1).
            const size_t back = distance + 1;
            // Only this pass's output and the history can be copied from; the bound also keeps the
            // history index below in range.
            if (back > made + history_.size()) {
                result.error = true;
                return result;
            }
            // Copied byte by byte because source and target may overlap: with back 1, each byte
            // written is the source of the next. A copy may also begin in the history and run on
            // into out.
            for (size_t j = 0; j < length; ++j) {
                const size_t here = made + j;
                out[here] =
                    here >= back ? out[here - back] : history_[history_.size() - (back - here)];
            }
        }
        at += need;
        made += length;
    }
    // The caller may reuse out, so its bytes are saved for the next pass. The longest reach is
    // 65535 + 1 = 65536 bytes, exactly the window.
    history_.insert(history_.end(), out, out + made);
    if (history_.size() > window)
        history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(window));
    return result;
}

// Overwrites buffer_ from its start, so it may be called only when all earlier input is used up.
// The end of the input is a failure here: a decoder asks only while its stream is unfinished, so a
// run cut short raises io_error instead of ending quietly.
int DMGDecompressor::readSome() {
    int got = input_exhausted() ? 0 : input_->read(buffer_, input_buffer_size, position_);
    if (got <= 0)
        throw io_error("DMGDecompressor cannot read from stream");
    position_ += static_cast<unsigned long long>(got);
    return got;
}

namespace {

class DMGDecompressor_Zlib final : public DMGDecompressor {
public:
    explicit DMGDecompressor_Zlib(std::shared_ptr<Reader> input)
        : DMGDecompressor(std::move(input)) {
        // inflateInit reads the allocator and input fields, which stream_{} has zeroed. If it
        // fails, the throw leaves the constructor and inflateEnd is not run.
        if (inflateInit(&stream_) != Z_OK)
            throw io_error("Error decompressing stream");
    }
    ~DMGDecompressor_Zlib() override { inflateEnd(&stream_); }

    // Returns as soon as there is any output, so a call may give less than count without being at
    // the end.
    int decompress(void* out, int count) override {
        if (finished_ || count <= 0)
            return 0;
        stream_.next_out = static_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(count);
        for (;;) {
            if (stream_.avail_in == 0) {
                stream_.avail_in = static_cast<uInt>(readSome());
                stream_.next_in = buffer_;
            }
            const int status = inflate(&stream_, Z_SYNC_FLUSH);
            const int produced = count - static_cast<int>(stream_.avail_out);
            if (status == Z_STREAM_END) {
                finished_ = true;
                return produced;
            }
            // Z_NEED_DICT is a positive code and would pass for a byte count, so a negative one is
            // returned instead.
            if (status == Z_NEED_DICT)
                return Z_DATA_ERROR;
            // Z_BUF_ERROR with no input left only means that inflate wants more, which the next
            // turn reads.
            if (status < 0 && !(status == Z_BUF_ERROR && stream_.avail_in == 0))
                return status;
            // Input can be taken without yielding output, as with the stream header. The loop then
            // goes on, because 0 would read as the end of the stream.
            if (produced > 0)
                return produced;
        }
    }

private:
    z_stream stream_{};
    bool finished_ = false;
};

class DMGDecompressor_Bzip2 final : public DMGDecompressor {
public:
    explicit DMGDecompressor_Bzip2(std::shared_ptr<Reader> input)
        : DMGDecompressor(std::move(input)) {
        // The two zeros ask for no messages and for the faster decoder that uses more memory.
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK)
            throw io_error("Error decompressing stream");
    }
    ~DMGDecompressor_Bzip2() override { BZ2_bzDecompressEnd(&stream_); }

    int decompress(void* out, int count) override {
        if (finished_ || count <= 0)
            return 0;
        stream_.next_out = static_cast<char*>(out);
        stream_.avail_out = static_cast<unsigned>(count);
        for (;;) {
            if (stream_.avail_in == 0) {
                stream_.avail_in = static_cast<unsigned>(readSome());
                stream_.next_in = reinterpret_cast<char*>(buffer_);
            }
            const int status = BZ2_bzDecompress(&stream_);
            const int produced = count - static_cast<int>(stream_.avail_out);
            if (status == BZ_STREAM_END) {
                finished_ = true;
                return produced;
            }
            // libbzip2's errors are negative, and a call that merely needs more input returns
            // BZ_OK, so zlib's Z_BUF_ERROR case has no counterpart here.
            if (status < 0)
                return status;
            if (produced > 0)
                return produced;
        }
    }

private:
    bz_stream stream_{};
    bool finished_ = false;
};

// LZMA chunks (ULMO) hold an .xz stream; the automatic decoder also takes the older
// .lzma form.
class DMGDecompressor_LZMA final : public DMGDecompressor {
public:
    // Caps what liblzma may allocate for one stream; a stream that needs more fails in lzma_code,
    // and decompress then returns -1.
    static constexpr uint64_t memory_limit = 512ull << 20;

    explicit DMGDecompressor_LZMA(std::shared_ptr<Reader> input)
        : DMGDecompressor(std::move(input)) {
        if (lzma_auto_decoder(&stream_, memory_limit, 0) != LZMA_OK)
            throw io_error("Error decompressing stream");
    }
    ~DMGDecompressor_LZMA() override { lzma_end(&stream_); }

    int decompress(void* out, int count) override {
        if (finished_ || count <= 0)
            return 0;
        stream_.next_out = static_cast<uint8_t*>(out);
        stream_.avail_out = static_cast<size_t>(count);
        for (;;) {
            if (stream_.avail_in == 0) {
                stream_.avail_in = static_cast<size_t>(readSome());
                stream_.next_in = buffer_;
            }
            const lzma_ret status = lzma_code(&stream_, LZMA_RUN);
            const int produced = count - static_cast<int>(stream_.avail_out);
            if (status == LZMA_STREAM_END) {
                finished_ = true;
                return produced;
            }
            // The error codes of lzma_ret are positive and would look like byte counts, hence the
            // fixed -1.
            if (status != LZMA_OK)
                return -1;
            if (produced > 0)
                return produced;
        }
    }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool finished_ = false;
};

// ADC output is decoded into a pending buffer first, so that a caller may ask for any
// number of bytes, even fewer than one chunk yields.
class DMGDecompressor_ADC final : public DMGDecompressor {
public:
    using DMGDecompressor::DMGDecompressor;

    int decompress(void* out, int count) override {
        if (count <= 0)
            return 0;
        // refill_pending returns true only with at least one byte pending, so 0 goes out only at
        // the end of the stream.
        while (pending_at_ == pending_len_) {
            if (!refill_pending())
                return failed_ ? -1 : 0;
        }
        const size_t take = std::min(static_cast<size_t>(count), pending_len_ - pending_at_);
        std::memcpy(out, pending_ + pending_at_, take);
        pending_at_ += take;
        return static_cast<int>(take);
    }

private:
    // One decoding pass; false at the end of the stream or on an error.
    bool refill_pending() {
        pending_at_ = pending_len_ = 0;
        for (;;) {
            if (held_ > 0) {
                adc_decoder::step step = decoder_.decode(buffer_, held_, pending_, sizeof pending_);
                if (step.error) {
                    failed_ = true;
                    return false;
                }
                // The start of an incomplete chunk moves to the front and the next read is added
                // behind it. A chunk takes at most 129 bytes and yields at most 128, so a pass
                // that produces nothing holds under 129 bytes and leaves room to read more.
                std::memmove(buffer_, buffer_ + step.consumed, held_ - step.consumed);
                held_ -= step.consumed;
                if (step.produced > 0) {
                    pending_len_ = step.produced;
                    return true;
                }
            }
            // A chunk cut off by the end of the data ends the stream.
            if (input_exhausted())
                return false;
            int got = input_->read(buffer_ + held_, static_cast<int>(input_buffer_size - held_),
                                   position_);
            if (got <= 0)
                throw io_error("DMGDecompressor cannot read from stream");
            position_ += static_cast<unsigned long long>(got);
            held_ += static_cast<size_t>(got);
        }
    }

    adc_decoder decoder_;
    size_t held_ = 0;
    uint8_t pending_[input_buffer_size] = {};
    size_t pending_at_ = 0;
    size_t pending_len_ = 0;
    bool failed_ = false;
};

// An LZFSE chunk is one whole LZFSE stream (blocks up to "bvx$"); its blocks are not
// framed for decoding in pieces, so the first call reads the run's compressed bytes and
// decodes all of it into a buffer of the run's size, which later calls hand out.
class DMGDecompressor_LZFSE final : public DMGDecompressor {
public:
    // Larger runs are refused rather than allocated; hdiutil writes chunks of 1 MiB.
    static constexpr unsigned long long max_run_bytes = 256ull << 20;

    DMGDecompressor_LZFSE(std::shared_ptr<Reader> input, unsigned long long run_bytes)
        : DMGDecompressor(std::move(input)), run_bytes_(run_bytes) {}

    // Returns 0 once handed_ has reached the end of output_.
    int decompress(void* out, int count) override {
        if (count <= 0)
            return 0;
        if (!decoded_)
            decode();
        const size_t take = std::min(static_cast<size_t>(count), output_.size() - handed_);
        std::memcpy(out, output_.data() + handed_, take);
        handed_ += take;
        return static_cast<int>(take);
    }

private:
    // Raises io_error, naming the fault, when the run cannot be decoded to its full size.
    void decode() {
        // Set before the work, so that a run that failed is not read and decoded a second time.
        decoded_ = true;
        const unsigned long long in_len = input_->length();
        // Both sizes are tested before either buffer is allocated.
        if (run_bytes_ > max_run_bytes || in_len > max_run_bytes)
            throw io_error("Error decompressing stream: LZFSE run too large");
        std::vector<uint8_t> compressed(static_cast<size_t>(in_len));
        size_t have = 0;
        while (have < compressed.size()) {
            // The reader takes an int count, so each request is capped at INT_MAX.
            const int ask = static_cast<int>(
                std::min<size_t>(compressed.size() - have, static_cast<size_t>(INT_MAX)));
            const int got = input_->read(compressed.data() + have, ask, have);
            if (got <= 0)
                throw io_error("DMGDecompressor cannot read from stream");
            have += static_cast<size_t>(got);
        }
        output_.resize(static_cast<size_t>(run_bytes_));
        const decode_result result = lzfse_decode(compressed, output_);
        if (!result.ok()) {
            output_.clear();
            throw io_error(std::string("Error decompressing stream: ") + result.error);
        }
        // A stream that ends early is refused as a whole; otherwise the undecoded tail of output_
        // would be handed out as data.
        if (result.produced != output_.size()) {
            output_.clear();
            throw io_error("Error decompressing stream: LZFSE run decodes to " +
                           std::to_string(result.produced) + " of its " +
                           std::to_string(run_bytes_) + " bytes");
        }
    }

    unsigned long long run_bytes_;
    std::vector<uint8_t> output_;
    size_t handed_ = 0;
    bool decoded_ = false;
};

}  // namespace

// Run kinds without a compressed stream, such as raw and zero, give null; the caller handles those
// itself. Only LZFSE uses run_bytes.
std::unique_ptr<DMGDecompressor> DMGDecompressor::create(uint32_t run_type,
                                                         std::shared_ptr<Reader> input,
                                                         unsigned long long run_bytes) {
    switch (run_type) {
        case DMG_RUN_ADC:
            return std::make_unique<DMGDecompressor_ADC>(std::move(input));
        case DMG_RUN_ZLIB:
            return std::make_unique<DMGDecompressor_Zlib>(std::move(input));
        case DMG_RUN_BZIP2:
            return std::make_unique<DMGDecompressor_Bzip2>(std::move(input));
        case DMG_RUN_LZFSE:
            return std::make_unique<DMGDecompressor_LZFSE>(std::move(input), run_bytes);
        case DMG_RUN_LZMA:
            return std::make_unique<DMGDecompressor_LZMA>(std::move(input));
        default:
            return nullptr;
    }
}
