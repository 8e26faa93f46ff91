// The LZVN and LZFSE decoders on real streams written by macOS (the decmpfs payloads of the
// shared test data) and on a table of hostile streams, each of which must be refused with
// a message and without a byte written past the output.

#include <gtest/gtest.h>

#include <cstring>

#include "Compression/lzfse_decoder.h"
#include "Compression/lzvn_decoder.h"
#include "tests/fixtures/test_support.h"

namespace {

// Loads one reference file whole. A missing file is reported with ADD_FAILURE because the fatal
// ASSERT macros need a function returning void; the call therefore goes on to read_file after
// recording the failure.
std::vector<uint8_t> testdata(const char* name) {
    const vt::fs::path path = vt::shared_testdata() / "decmpfs" / name;
    if (!vt::fs::exists(path))
        ADD_FAILURE() << "missing test data " << path;
    return vt::read_file(path);
}

// Reads four bytes, lowest first, with no bounds check, so at + 3 must lie inside the vector. The
// top byte is cast before its shift because a uint8_t promotes to int, and a value of 0x80 or more
// shifted by 24 would not fit a signed int.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}
// Appends the low bytes of value, lowest first, dropping anything above them: 0x49F5 with bytes =
// 2 appends F5 49. At most 8 bytes make sense, since a wider shift of a uint64_t is undefined.
void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Chunk i of a resource fork laid out as a table of little-endian offsets.
std::vector<uint8_t> fork_chunk(const std::vector<uint8_t>& fork, size_t i) {
    // Entry i is the start of the chunk and entry i + 1 its end, so a fork of three chunks needs
    // four offsets. Neither offset is checked against the fork's size.
    return {fork.begin() + le32(fork, 4 * i), fork.begin() + le32(fork, 4 * i + 4)};
}

// Selects the decoder that decode_guarded calls.
enum class codec { lzvn, lzfse };

// Decodes into a buffer of room bytes followed by guard bytes, which must stay untouched.
decode_result decode_guarded(codec kind, const std::vector<uint8_t>& in, size_t room,
                             std::vector<uint8_t>* kept = nullptr) {
    // The 64 bytes after room hold the pattern 0xA5. The decoder is given a span of the first room
    // bytes, so a changed pattern byte means that it wrote beyond its span.
    std::vector<uint8_t> buffer(room + 64, 0xA5);
    std::span<uint8_t> out(buffer.data(), room);
    decode_result result = kind == codec::lzvn ? lzvn_decode(in, out) : lzfse_decode(in, out);
    for (size_t i = room; i < buffer.size(); ++i)
        if (buffer[i] != 0xA5) {
            // One report is enough; without the break a long overrun would add a failure for every
            // guard byte it touched.
            ADD_FAILURE() << "byte " << i << " past the output of " << room << " was written";
            break;
        }
    // These bounds are checked for refused streams as well, so a decoder may not report counts
    // outside its buffers even when it fails.
    EXPECT_LE(result.produced, room);
    EXPECT_LE(result.consumed, in.size());
    // The caller gets the produced bytes alone, without the unused room, so comparing this vector
    // with the expected one also compares the decoded length.
    if (kept)
        kept->assign(buffer.begin(), buffer.begin() + static_cast<long>(result.produced));
    return result;
}

// The fields of a "bvx2" header (the same block as a "bvx1" block is made from them).
struct v2_fields {
    // The order of the members matters: read_v2 fills the struct by position, so moving a member
    // here silently assigns header fields to the wrong names.
    uint32_t raw, n_literals, n_literal_payload, n_matches, n_lmd_payload, header_size;
    int literal_bits, lmd_bits;
    uint16_t literal_state[4], l_state, m_state, d_state;
    std::vector<uint16_t> freq;
};

// Unpacks a "bvx2" header: the magic at byte 0, the raw size at 4, three packed 64-bit words at 8,
// 16 and 24, then the variable-length frequency codes from byte 32 up to header_size. It does no
// validation and is meant for the real chunk of the test data.
v2_fields read_v2(const std::vector<uint8_t>& block) {
    auto word = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(block[at + i]) << (8 * i);
        return v;
    };
    // Takes n bits starting at bit position at. n must stay below 64 for the mask's shift to be
    // defined; the widest field read here has 32.
    auto bits = [](uint64_t w, int at, int n) {
        return static_cast<uint32_t>((w >> at) & ((uint64_t{1} << n) - 1));
    };
    const uint64_t w0 = word(8), w1 = word(16), w2 = word(24);
    // The two bit counts are stored in three bits with a bias of 7, so a stored 0 to 7 becomes -7
    // to 0. The empty braces hold the places of literal_state and freq, which are filled below.
    v2_fields f{le32(block, 4), bits(w0, 0, 20), bits(w0, 20, 20), bits(w0, 40, 20),
                bits(w1, 40, 20), bits(w2, 0, 32), static_cast<int>(bits(w0, 60, 3)) - 7,
                static_cast<int>(bits(w1, 60, 3)) - 7, {}, static_cast<uint16_t>(bits(w2, 32, 10)),
                static_cast<uint16_t>(bits(w2, 42, 10)), static_cast<uint16_t>(bits(w2, 52, 10)),
                {}};
    // The four literal states sit side by side in the second word, at bits 0, 10, 20 and 30.
    for (int i = 0; i < 4; ++i) f.literal_state[i] = static_cast<uint16_t>(bits(w1, 10 * i, 10));
    // The frequency code, lowest bits first (published with the format).
    uint32_t accum = 0;
    int have = 0;
    size_t at = 32;
    // The 360 counts are four tables in a row: 20 for literal lengths, 20 for match lengths, 64
    // for distances from index 40 and 256 for literals from index 104. The hostile cases rely on
    // these starting indexes.
    for (int i = 0; i < 360; ++i) {
        // Refilling while at most 24 bits are held lets a whole byte fit into the 32-bit
        // accumulator and leaves at least 25 bits, more than the longest code of 14, until the
        // header's bytes run out.
        while (have <= 24 && at < f.header_size) {
            accum |= static_cast<uint32_t>(block[at++]) << have;
            have += 8;
        }
        int n;
        uint32_t v;
        // The run of low one bits selects the code length, and the bits above it are added to the
        // smallest value of that length. For example, low bits 10011 have two ones and then a
        // zero: n = 5 and v = 4 + 2 = 6. The ranges join up as 0-1, 2-3, 4-7, 8-23 and 24-1047.
        if (!(accum & 1)) n = 2, v = (accum >> 1) & 1;
        else if (!(accum & 2)) n = 3, v = 2 + ((accum >> 2) & 1);
        else if (!(accum & 4)) n = 5, v = 4 + ((accum >> 3) & 3);
        else if (!(accum & 8)) n = 8, v = 8 + ((accum >> 4) & 15);
        else n = 14, v = 24 + ((accum >> 4) & 0x3FF);
        f.freq.push_back(static_cast<uint16_t>(v));
        accum >>= n;
        have -= n;
    }
    return f;
}

// The same block with the full "bvx1" header: every field at its own offset.
std::vector<uint8_t> as_v1(const std::vector<uint8_t>& v2_block, const v2_fields& f) {
    std::vector<uint8_t> out = {'b', 'v', 'x', '1'};
    put_le(out, f.raw, 4);
    // This header also carries the sum of both payload sizes, which the packed header leaves to be
    // added up.
    put_le(out, f.n_literal_payload + f.n_lmd_payload, 4);
    put_le(out, f.n_literals, 4);
    put_le(out, f.n_matches, 4);
    put_le(out, f.n_literal_payload, 4);
    put_le(out, f.n_lmd_payload, 4);
    // The count is zero or negative; the cast keeps its two's complement form, so -3 is written as
    // FD FF FF FF.
    put_le(out, static_cast<uint32_t>(f.literal_bits), 4);
    for (uint16_t s : f.literal_state) put_le(out, s, 2);
    put_le(out, static_cast<uint32_t>(f.lmd_bits), 4);
    put_le(out, f.l_state, 2);
    put_le(out, f.m_state, 2);
    put_le(out, f.d_state, 2);
    for (uint16_t v : f.freq) put_le(out, v, 2);
    // Only the header changes form. Literal and match payloads are copied as they are, so v2_block
    // must end with its payload: a trailing "bvx$" would be copied too.
    out.insert(out.end(), v2_block.begin() + f.header_size, v2_block.end());
    return out;
}

// The first vector is taken by value and extended, so the caller's original remains usable for the
// next case.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<uint8_t> end_block = {'b', 'v', 'x', '$'};

}  // namespace

TEST(Lzvn, RealResourceForkChunksDecodeToTheOriginal) {
    struct {
        const char* fork;
        const char* expected;
    } cases[] = {{"lzvn.rsrc", "lzvn.expected"}, {"tahoe_type8.rsrc", "tahoe_type8.expected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fork);
        const std::vector<uint8_t> fork = testdata(c.fork), expected = testdata(c.expected);
        std::vector<uint8_t> all;
        for (size_t i = 0; all.size() < expected.size(); ++i) {
            std::vector<uint8_t> chunk;
            // A chunk decodes to 65536 bytes except the last, which gets just what is left. The
            // exact room makes the check on produced below meaningful.
            const size_t room = std::min<size_t>(65536, expected.size() - all.size());
            decode_result r = decode_guarded(codec::lzvn, fork_chunk(fork, i), room, &chunk);
            ASSERT_TRUE(r.ok()) << "chunk " << i << ": " << r.error;
            EXPECT_EQ(r.produced, room);
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(all, expected);
    }
}

TEST(Lzfse, RealStreamsDecodeToTheOriginal) {
    // An inline payload (one "bvxn" block) and the three "bvx2" chunks of a resource fork.
    const std::vector<uint8_t> inline_expected = testdata("real_zlib_inline.expected");
    std::vector<uint8_t> got;
    decode_result r = decode_guarded(codec::lzfse, testdata("real_lzfse_inline.payload"),
                                     inline_expected.size(), &got);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(got, inline_expected);

    const std::vector<uint8_t> fork = testdata("real_lzfse_rsrc.rsrc");
    const std::vector<uint8_t> expected = testdata("zlib.expected");
    std::vector<uint8_t> all;
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> chunk = fork_chunk(fork, i);
        // Makes sure that the data really exercises the "bvx2" path; another block type could
        // decode correctly and hide that it was not tested.
        ASSERT_EQ(std::string(chunk.begin(), chunk.begin() + 4), "bvx2");
        // The third chunk gets 150000 - 2 * 65536 = 18928 bytes of room.
        r = decode_guarded(codec::lzfse, chunk, std::min<size_t>(65536, expected.size() - all.size()),
                           &got);
        ASSERT_TRUE(r.ok()) << "chunk " << i << ": " << r.error;
        EXPECT_EQ(r.consumed, chunk.size());
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all, expected);
}

TEST(Lzfse, FullHeaderBlocksAndStoredBlocksDecodeLikePackedOnes) {
    // The last chunk of the real fork rewritten with a "bvx1" header, then followed by a
    // stored block and an LZVN block whose match reaches back into the first block.
    const std::vector<uint8_t> fork = testdata("real_lzfse_rsrc.rsrc");
    const std::vector<uint8_t> expected = testdata("zlib.expected");
    std::vector<uint8_t> v2 = fork_chunk(fork, 2);
    // An end block here would stop decoding before the blocks appended below.
    v2.resize(v2.size() - 4);  // without its "bvx$"
    const v2_fields fields = read_v2(v2);
    std::vector<uint8_t> stream = as_v1(v2, fields);
    const std::vector<uint8_t> stored = {'b', 'v', 'x', '-', 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    // LZVN: large-distance match of 10 bytes at distance 18933 (0x49F5), then its end.
    const std::vector<uint8_t> lzvn = {0x3F, 0xF5, 0x49, 0x06, 0, 0, 0, 0, 0, 0, 0};
    // The header gives 10 decoded bytes and 11 payload bytes: three of opcode and distance, eight
    // of end marker. The distance 18933 is the 18928 bytes of the first block plus the 5 of
    // "hello", so the match starts at the very first byte of output and needs history kept across
    // three block types.
    std::vector<uint8_t> lzvn_block = {'b', 'v', 'x', 'n', 10, 0, 0, 0, 11, 0, 0, 0};
    stream = cat(cat(cat(stream, stored), cat(lzvn_block, lzvn)), end_block);

    std::vector<uint8_t> want(expected.begin() + 2 * 65536, expected.end());
    want.insert(want.end(), {'h', 'e', 'l', 'l', 'o'});
    want.insert(want.end(), want.end() - 18933, want.end() - 18933 + 10);
    std::vector<uint8_t> got;
    decode_result r = decode_guarded(codec::lzfse, stream, want.size(), &got);
    ASSERT_TRUE(r.ok()) << r.error;
    // The closing "bvx$" counts as consumed.
    EXPECT_EQ(r.consumed, stream.size());
    EXPECT_EQ(got, want);
}

TEST(Lzfse, HostileStreamsAreRefused) {
    const std::vector<uint8_t> fork = testdata("real_lzfse_rsrc.rsrc");
    const std::vector<uint8_t> v2 = fork_chunk(fork, 2);  // 18928 bytes decoded
    const std::vector<uint8_t> inline_stream = testdata("real_lzfse_inline.payload");  // 2000
    std::vector<uint8_t> v2_body(v2.begin(), v2.end() - 4);
    const v2_fields fields = read_v2(v2_body);

    // Overwrites one bit field of the packed header and leaves the rest of a real stream intact.
    // Words 0 to 2 start at bytes 8, 16 and 24; word -1 covers bytes 0 to 7, so its bit 32 is the
    // raw size. A header size of 31 is one less than the 32 fixed bytes, and 40 leaves 64 bits for
    // 360 codes of at least 2 bits.
    auto with_v2_word = [&](int word, int at, int bits, uint64_t value) {
        std::vector<uint8_t> s = v2;
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w |= static_cast<uint64_t>(s[8 + 8 * word + i]) << (8 * i);
        const uint64_t mask = ((uint64_t{1} << bits) - 1) << at;
        w = (w & ~mask) | ((value << at) & mask);
        for (int i = 0; i < 8; ++i) s[8 + 8 * word + i] = static_cast<uint8_t>(w >> (8 * i));
        return s;
    };
    // Changes a copy of the real fields and writes them with the full header, whose wider fields
    // can hold values the packed one cannot, such as a literal state of 1024, a bit count of -8 or
    // 1 << 24 matches. The real counts stay unchanged for the next case.
    auto v1_with = [&](auto change) {
        v2_fields f = fields;
        change(f);
        return cat(as_v1(v2_body, f), end_block);
    };
    // The payload size is taken from the body and is true; raw is the decoded size the block
    // claims. A body of three literals with raw = 4 thus ends one byte short of its claim.
    auto lzvn_block = [](std::vector<uint8_t> body, uint32_t raw) {
        std::vector<uint8_t> s = {'b', 'v', 'x', 'n'};
        put_le(s, raw, 4);
        put_le(s, body.size(), 4);
        return cat(cat(s, body), end_block);
    };

    // Where a case is not about the output size, room is large enough for the sound stream, so
    // that the damaged field is what gets refused. message is a fragment of the expected error,
    // which proves that the intended check fired.
    struct {
        const char* label;
        std::vector<uint8_t> stream;
        size_t room;
        const char* message;
    } cases[] = {
        {"empty", {}, 16, "empty stream"},
        {"unknown magic", {'b', 'v', 'x', '7', 1, 0, 0, 0}, 16, "unknown block magic"},
        {"truncated compressed block", std::vector<uint8_t>(v2.begin(), v2.begin() + 2000),
         18928, "beyond the end of the stream"},
        {"truncated block header", std::vector<uint8_t>(v2.begin(), v2.begin() + 20), 18928,
         "truncated block header"},
        {"block larger than the output", v2, 18000, "more bytes than the output holds"},
        {"stored block beyond the input", {'b', 'v', 'x', '-', 9, 0, 0, 0, 'a', 'b'}, 16,
         "beyond the end of the stream"},
        {"stream without end marker",
         std::vector<uint8_t>(inline_stream.begin(), inline_stream.end() - 4), 2000,
         "without an end-of-stream block"},
        {"LZVN block longer than its payload", lzvn_block({0xE3, 'a', 'b', 'c', 6, 0, 0, 0, 0, 0, 0, 0}, 4),
         16, "fewer bytes than its header says"},
        {"match distance before the start", lzvn_block({0x00, 0x05, 6, 0, 0, 0, 0, 0, 0, 0}, 3),
         16, "distance before the start"},
        {"header size below its fields", with_v2_word(2, 0, 32, 31), 18928,
         "header size out of range"},
        {"header size beyond the block", with_v2_word(2, 0, 32, 1u << 30), 18928,
         "header size out of range"},
        {"frequency table cut short", with_v2_word(2, 0, 32, 40), 18928,
         "frequency table runs past"},
        {"payload sizes beyond the stream", with_v2_word(1, 40, 20, 0xFFFFF), 18928,
         "beyond the end of the stream"},
        {"more literals than the payload holds", with_v2_word(0, 0, 20, 0xFFFFF), 18928,
         "literal payload too short"},
        {"raw size beyond the output", with_v2_word(-1, 32, 32, 0x7FFFFFFF), 18928,
         "more bytes than the output holds"},
        {"literal counts beyond the table", v1_with([](v2_fields& f) { f.freq[104] += 1000; }),
         18928, "frequency table counts out of range"},
        {"distance counts beyond the table", v1_with([](v2_fields& f) { f.freq[40] += 256; }),
         18928, "frequency table counts out of range"},
        {"literal state out of range", v1_with([](v2_fields& f) { f.literal_state[2] = 1024; }),
         18928, "literal state out of range"},
        {"match state out of range", v1_with([](v2_fields& f) { f.d_state = 256; }), 18928,
         "match state out of range"},
        {"unused bits out of range", v1_with([](v2_fields& f) { f.lmd_bits = -8; }), 18928,
         "bad match payload"},
        {"full header counts out of range", v1_with([](v2_fields& f) { f.n_matches = 1u << 24; }),
         18928, "block counts out of range"},
        {"more matches than the block holds",
         v1_with([](v2_fields& f) { f.n_matches += 50000; }), 18928, "beyond the block's literals"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        decode_result r = decode_guarded(codec::lzfse, c.stream, c.room);
        // A stream accepted by mistake ends the whole test here, as no error text would exist to
        // compare; the trace names the case.
        ASSERT_FALSE(r.ok());
        EXPECT_NE(std::string(r.error).find(c.message), std::string::npos) << r.error;
    }
}

TEST(Lzvn, HostileStreamsAreRefused) {
    const std::vector<uint8_t> fork = testdata("tahoe_type8.rsrc");
    const std::vector<uint8_t> chunk = fork_chunk(fork, 0);
    // Most of the distance cases first emit one literal, so the history is one byte long and a
    // distance of 2 already points before the start. In "match beyond the output", one literal and
    // a match of 10 need 11 bytes where 8 are allowed.
    struct {
        const char* label;
        std::vector<uint8_t> stream;
        size_t room;
        const char* message;
    } cases[] = {
        {"empty", {}, 16, "without an end-of-stream opcode"},
        {"truncated stream", std::vector<uint8_t>(chunk.begin(), chunk.begin() + 600), 1936, ""},
        {"output too small", chunk, 1000, "more bytes than the output holds"},
        {"literals beyond the input", {0xE5, 'a', 'b'}, 16, "literal bytes beyond the end"},
        {"long literal beyond the output", cat({0xE0, 0x00}, std::vector<uint8_t>(16, 0x61)), 8,
         "more bytes than the output"},
        {"small match before the start", {0xE1, 'a', 0x00, 0x02, 6, 0, 0, 0, 0, 0, 0, 0}, 16,
         "distance before the start"},
        {"medium match before the start", {0xE1, 'a', 0xA0, 0x08, 0x00, 6, 0, 0, 0, 0, 0, 0, 0},
         16, "distance before the start"},
        {"large distance of zero", {0xE1, 'a', 0x07, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}, 16,
         "distance before the start"},
        {"previous distance before any", {0xE1, 'a', 0xF2, 6, 0, 0, 0, 0, 0, 0, 0}, 16,
         "distance before the start"},
        {"match beyond the output", {0xE1, 'a', 0x3F, 0x01, 0x00}, 8,
         "more bytes than the output holds"},
        {"undefined opcode 0x1E", {0x1E, 6, 0, 0, 0, 0, 0, 0, 0}, 16, "undefined opcode"},
        {"undefined opcode 0x70", {0x70, 0}, 16, "undefined opcode"},
        {"undefined opcode 0xD0", {0xD0, 0}, 16, "undefined opcode"},
        {"truncated opcode", {0xE1, 'a', 0xA1, 0x05}, 16, "truncated opcode"},
        {"no end marker", {0xE3, 'a', 'b', 'c', 0x0E}, 16, "without an end-of-stream opcode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        decode_result r = decode_guarded(codec::lzvn, c.stream, c.room);
        ASSERT_FALSE(r.ok());
        // An empty message is found in any text, so "truncated stream" asks for a refusal without
        // fixing its reason, which depends on where the cut falls.
        EXPECT_NE(std::string(r.error).find(c.message), std::string::npos) << r.error;
    }
}

TEST(Lzvn, OpcodesOfEveryKindDecode) {
    // Hand-assembled from the opcode layouts: short and long literals, small, medium and
    // large distances, previous-distance matches (short, long and with literals), no-ops,
    // an overlapping match, and bytes after the end marker left unread.
    const std::vector<uint8_t> stream = {
        0xE4, 'a', 'b', 'c', 'd',  // 4 literals
        0x0E,                      // no-op
        0x08, 0x04,                // small: 0 literals, match 4 at distance 4 -> abcd
        0xF2,                      // previous distance, match 2 -> ab
        0x4E, 'x',                 // 1 literal, match 4 at the previous distance
        0xA0, 0x04, 0x00,          // medium: match 3 at distance 1 (overlapping)
        0x47, 0x0E, 0x00, 'y',     // large: 1 literal, match 3 at distance 14
        0xF0, 0x00,                // previous distance, match 16
        0xE0, 0x00, 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z',
        'z',  // 16 literals
        0x06, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE};
    // The large match (3 bytes from 14 back) and the long one after it (16 more from the
    // same distance) repeat bytes of their own output.
    std::string out = "abcdabcdab" "xdabx" "xxx" "y";
    // Copying byte by byte is needed because the source overlaps the result: 19 bytes are taken
    // from 14 back, so the fifteenth copied byte is the first one copied. The first source is
    // index 19 - 14 = 5, a 'b'.
    for (int i = 0; i < 3 + 16; ++i) out += out[out.size() - 14];
    out += std::string(16, 'z');
    std::vector<uint8_t> got;
    decode_result r = decode_guarded(codec::lzvn, stream, out.size(), &got);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(std::string(got.begin(), got.end()), out);
    // The end marker is 0x06 with seven zero bytes and is consumed whole; the two 0xEE bytes after
    // it are not.
    EXPECT_EQ(r.consumed, stream.size() - 2);
}
