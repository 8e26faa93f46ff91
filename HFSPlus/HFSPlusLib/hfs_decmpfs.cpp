/*
 * Turns a decmpfs attribute, and for some types the resource fork behind a callback, into content
 * that can be read at any position. open must come first: it parses the header, then either
 * decodes inline data whole into inline_content_ or records where the fork's chunks lie in
 * chunks_. read copies from inline_content_ when chunks_ is empty; otherwise it walks the chunks
 * it needs through load_chunk, which fetches, decodes and keeps one at a time in kept_. The three
 * *_into helpers share one convention, the bytes produced or -1, and fail stores the text that
 * error() returns.
 */
#include "HFSPlus/HFSPlusLib/hfs_decmpfs.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Compression/lzfse_decoder.h"
#include "Compression/lzvn_decoder.h"
#include "Utility/byte_cursor.h"

namespace {

// deflate cannot expand a stream by more than 1032 to 1: an uncompressed size beyond that
// of the compressed bytes cannot be real, and is not allocated.
constexpr uint64_t kDeflateMaxRatio = 1032;
// Inline LZVN, LZFSE and stored data is at most this large (the attribute holds a file's
// data inline only when it is one small chunk).
constexpr uint64_t kInlineMax = 16 * decmpfs_content::chunk_size;
// A real LZVN stream that opened with its end opcode would decode to nothing, so this value is
// free to mark stored bytes.
constexpr uint8_t kLzvnStoredMarker = 0x06;

// The low nibble of a zlib stream's first byte is its compression method: 8 for deflate, as in
// 0x78. No deflate stream has 15 there, so 0xFF or 0x0F cannot be mistaken for one.
bool zlib_stored(std::span<const uint8_t> in) { return !in.empty() && (in[0] & 0x0F) == 0x0F; }

// One zlib stream (or stored bytes) into out[0, room); the bytes produced, or -1.
long long inflate_into(std::span<const uint8_t> in, uint8_t* out, uint64_t room) {
    if (in.empty())
        return -1;
    if (zlib_stored(in)) {
        // The marker byte is not content. Stored data longer than the room is cut, not refused; a
        // shorter one is left to the callers, which compare the count with the size they expect.
        const uint64_t n = std::min<uint64_t>(in.size() - 1, room);
        if (n)
            std::memcpy(out, in.data() + 1, n);
        return static_cast<long long>(n);
    }
    // uncompress takes the capacity in this variable and overwrites it with the bytes written.
    uLongf produced = static_cast<uLongf>(room);
    const int status = uncompress(out, &produced, in.data(), static_cast<uLong>(in.size()));
    // A full buffer (Z_BUF_ERROR) means the stream holds more than the header says.
    if (status != Z_OK && !(status == Z_BUF_ERROR && produced == room))
        return -1;
    return static_cast<long long>(produced);
}

// One LZVN stream (or stored bytes) into out; the bytes produced, or -1 with message.
long long lzvn_into(std::span<const uint8_t> in, std::span<uint8_t> out, const char*& message) {
    if (!in.empty() && in[0] == kLzvnStoredMarker) {
        const size_t n = std::min(in.size() - 1, out.size());
        if (n)
            std::memcpy(out.data(), in.data() + 1, n);
        return static_cast<long long>(n);
    }
    const decode_result r = lzvn_decode(in, out);
    // The decoder's text is handed on so that the caller can put it in brackets after its own
    // message.
    message = r.error;
    return r.ok() ? static_cast<long long>(r.produced) : -1;
}

// Unlike the other two helpers, this one knows no stored marker: the whole input goes to the
// decoder.
long long lzfse_into(std::span<const uint8_t> in, std::span<uint8_t> out, const char*& message) {
    const decode_result r = lzfse_decode(in, out);
    message = r.error;
    return r.ok() ? static_cast<long long>(r.produced) : -1;
}

}  // namespace

// Returns false so that a caller can record the reason and leave in one statement.
bool decmpfs_content::fail(std::string message) {
    error_ = "decmpfs: " + std::move(message);
    return false;
}

bool decmpfs_content::open(std::span<const uint8_t> attribute, uint64_t fork_size,
                           fork_reader reader) {
    *this = decmpfs_content();
    // Assigned after the reset above, which would otherwise empty it. The callback is kept for
    // later chunk reads, so whatever it refers to must live as long as this object is read.
    reader_ = std::move(reader);
    byte_cursor c(attribute);
    c.skip(4);  // magic, not tested
    type_ = c.u32le();
    size_ = c.u64le();
    if (c.failed())
        return fail("attribute shorter than its header");
    switch (type_) {
        case kDecmpfsZlibAttr:
        case kDecmpfsLzvnAttr:
        case kDecmpfsPlainAttr:
        case kDecmpfsLzfseAttr:
            // The cursor has just read 16 bytes without failing, so this subspan is in range; it
            // may be empty, which open_inline refuses unless the size is 0.
            return open_inline(attribute.subspan(16));
        case kDecmpfsZlibRsrc:
            // Empty content needs neither a fork nor a table, so it opens even without a reader.
            if (size_ == 0)
                return true;
            if (!reader_)
                return fail("no resource fork");
            // A table that fails halfway is dropped. With chunks_ and inline_content_ both empty
            // while size_ is not 0, read then delivers nothing.
            return open_zlib_fork(fork_size) || (chunks_.clear(), false);
        case kDecmpfsLzvnRsrc:
        case kDecmpfsLzfseRsrc:
            if (size_ == 0)
                return true;
            if (!reader_)
                return fail("no resource fork");
            return open_offset_table_fork(fork_size) || (chunks_.clear(), false);
        default:
            return fail("unsupported compression type " + std::to_string(type_));
    }
}

bool decmpfs_content::open_inline(std::span<const uint8_t> payload) {
    if (size_ == 0)
        return true;
    // The claimed size is checked before the resize below allocates it. Ten bytes of zlib payload
    // may claim at most 10 * 1032 + 64 = 10384 bytes; the other types may claim up to 1 MiB
    // whatever their payload.
    const uint64_t bound = type_ == kDecmpfsZlibAttr ? payload.size() * kDeflateMaxRatio + 64
                                                     : kInlineMax;
    if (payload.empty() || size_ > bound)
        return fail("bad inline data");
    inline_content_.resize(size_);
    long long produced = -1;
    const char* message = nullptr;
    switch (type_) {
        case kDecmpfsZlibAttr:
            produced = inflate_into(payload, inline_content_.data(), size_);
            break;
        case kDecmpfsLzvnAttr:
            produced = lzvn_into(payload, inline_content_, message);
            break;
        case kDecmpfsLzfseAttr:
            produced = lzfse_into(payload, inline_content_, message);
            break;
        case kDecmpfsPlainAttr:  // a one-byte marker, then the bytes as they are
            produced = static_cast<long long>(std::min<uint64_t>(payload.size() - 1, size_));
            std::memcpy(inline_content_.data(), payload.data() + 1, static_cast<size_t>(produced));
            break;
    }
    if (produced < 0) {
        inline_content_.clear();
        return fail(message ? std::string("bad inline data (") + message + ")"
                            : "bad inline data");
    }
    if (static_cast<uint64_t>(produced) != size_) {
        // Delivered as decoded, with the difference reported.
        std::fprintf(stderr, "decmpfs: size mismatch\n");
        // The decoders are bounded by the buffer, so a difference means fewer bytes than claimed.
        // Both sizes shrink together, because read refuses inline content shorter than size_.
        size_ = static_cast<uint64_t>(produced);
        inline_content_.resize(size_);
    }
    return true;
}

bool decmpfs_content::open_zlib_fork(uint64_t fork_size) {
    uint8_t head[16];
    if (reader_(0, head, sizeof head) != sizeof head)
        return fail("bad resource fork");
    byte_cursor h(head, sizeof head);
    const uint32_t data_offset = h.u32be();
    // The data head: a big-endian length, then a little-endian chunk count and table
    // whose offsets count from the data offset + 4.
    uint8_t count_bytes[4];
    if (reader_(uint64_t{data_offset} + 4, count_bytes, 4) != 4)
        return fail("bad resource fork");
    const uint32_t count = byte_cursor(count_bytes, 4).u32le();
    // The number of chunks comes from the content's size, not from the fork: 150000 bytes need 3.
    // A larger count in the fork is accepted and its extra entries are not read.
    const uint64_t needed = chunk_count();
    if (count < needed)
        return fail("chunk table shorter than the content");
    // The table's entries of 8 bytes must lie in the fork.
    if (fork_size < uint64_t{data_offset} + 8 || needed > (fork_size - data_offset - 8) / 8)
        return fail("chunk table larger than the resource fork");
    std::vector<uint8_t> table(static_cast<size_t>(needed) * 8);
    if (reader_(uint64_t{data_offset} + 8, table.data(), table.size()) != table.size())
        return fail("bad resource fork");
    byte_cursor t(table);
    chunks_.reserve(static_cast<size_t>(needed));
    for (uint64_t i = 0; i < needed; ++i) {
        const uint32_t offset = t.u32le();
        const uint32_t length = t.u32le();
        // With a data offset of 256 the table starts at 264, but an entry's offset of 20 counts
        // from 260 and gives 280. The range is not compared with the fork here; load_chunk refuses
        // a bad length or a short read.
        chunks_.push_back({uint64_t{data_offset} + 4 + offset, length});
    }
    return true;
}

bool decmpfs_content::open_offset_table_fork(uint64_t fork_size) {
    const uint64_t needed = chunk_count();
    // needed + 1 offsets of 4 bytes must fit in the fork.
    if (needed >= fork_size / 4)
        return fail("chunk table larger than the resource fork");
    std::vector<uint8_t> table(static_cast<size_t>(needed + 1) * 4);
    if (reader_(0, table.data(), table.size()) != table.size())
        return fail("bad resource fork");
    byte_cursor t(table);
    std::vector<uint32_t> offsets(static_cast<size_t>(needed + 1));
    for (uint32_t& offset : offsets) offset = t.u32le();
    // The first chunk may not overlap the table. A larger value is allowed, since the table may be
    // padded.
    if (offsets[0] < table.size())
        return fail("chunk table shorter than the content");
    for (size_t i = 0; i < needed; ++i) {
        // Offsets may not go down, which keeps the length below from wrapping. Equal neighbours
        // pass here and give a chunk of length 0, refused when it is loaded.
        if (offsets[i + 1] < offsets[i] || offsets[i + 1] > fork_size)
            return fail("chunk " + std::to_string(i) + " outside the resource fork");
        chunks_.push_back({offsets[i], uint64_t{offsets[i + 1]} - offsets[i]});
    }
    return true;
}

// Leaves chunk index decoded in kept_, or returns false with error() set. SIZE_MAX in either index
// means none. The index must be below chunks_.size(), which read checks.
bool decmpfs_content::load_chunk(size_t index) {
    if (kept_index_ == index)
        return true;
    // A chunk that failed is not decoded again for each piece of it a caller retries.
    if (failed_index_ == index)
        return false;
    // Set before any work: kept_ is about to be overwritten, and each early return below then
    // leaves the chunk marked as failed. Success at the end reverses both.
    kept_index_ = SIZE_MAX;
    failed_index_ = index;
    const chunk& c = chunks_[index];
    // Full chunks hold 65536 bytes and the last one the rest: for 150000 bytes, chunk 2 holds
    // 150000 - 131072 = 18928.
    const uint64_t want = std::min(chunk_size, size_ - index * chunk_size);
    // No chunk compresses to more than its content and a few bytes of framing.
    if (c.length == 0 || c.length > chunk_size + 4096)
        return fail("chunk " + std::to_string(index) + " has a bad size");
    compressed_.resize(static_cast<size_t>(c.length));
    if (reader_(c.offset, compressed_.data(), c.length) != c.length)
        return fail("chunk " + std::to_string(index) + " cannot be read");
    kept_.resize(static_cast<size_t>(want));
    long long produced = -1;
    const char* message = nullptr;
    switch (type_) {
        case kDecmpfsZlibRsrc:
            produced = inflate_into(compressed_, kept_.data(), want);
            break;
        case kDecmpfsLzvnRsrc:
            produced = lzvn_into(compressed_, kept_, message);
            break;
        case kDecmpfsLzfseRsrc:
            produced = lzfse_into(compressed_, kept_, message);
            break;
    }
    if (produced < 0)
        return fail("bad chunk " + std::to_string(index) +
                    (message ? std::string(" (") + message + ")" : std::string()));
    // A short chunk would shift or leave holes in what follows, so here a mismatch is an error,
    // unlike for inline data.
    if (static_cast<uint64_t>(produced) != want)
        return fail("chunk " + std::to_string(index) + " decodes to " + std::to_string(produced) +
                    " of its " + std::to_string(want) + " bytes");
    kept_index_ = index;
    failed_index_ = SIZE_MAX;
    return true;
}

uint64_t decmpfs_content::read(uint64_t position, uint8_t* out, uint64_t length) {
    if (position >= size_ || length == 0)
        return 0;
    length = std::min(length, size_ - position);
    if (chunks_.empty()) {
        // True after a failed open, when size_ may still hold the header's claim with no content
        // behind it.
        if (inline_content_.size() < size_)
            return 0;
        std::memcpy(out, inline_content_.data() + position, static_cast<size_t>(length));
        return length;
    }
    uint64_t done = 0;
    while (done < length) {
        const uint64_t at = position + done;
        const size_t index = static_cast<size_t>(at / chunk_size);
        if (index >= chunks_.size() || !load_chunk(index))
            break;
        const uint64_t within = at - index * chunk_size;
        // load_chunk made kept_ exactly as long as the chunk's content, so n is at least 1 and the
        // loop advances. Ten bytes from 65530 take 6 from chunk 0, then 4 from the start of chunk
        // 1.
        const uint64_t n = std::min<uint64_t>(kept_.size() - within, length - done);
        std::memcpy(out + done, kept_.data() + within, static_cast<size_t>(n));
        done += n;
    }
    return done;
}
