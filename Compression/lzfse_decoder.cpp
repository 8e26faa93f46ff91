#include "Compression/lzfse_decoder.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "Compression/lzvn_decoder.h"
#include "Utility/byte_cursor.h"

namespace {

constexpr uint32_t magic_end = 0x24787662;           // "bvx$"
constexpr uint32_t magic_uncompressed = 0x2d787662;  // "bvx-"
constexpr uint32_t magic_v1 = 0x31787662;            // "bvx1"
constexpr uint32_t magic_v2 = 0x32787662;            // "bvx2"
constexpr uint32_t magic_lzvn = 0x6e787662;          // "bvxn"

// Symbols and states of the four entropy tables.
constexpr int literal_symbols = 256, literal_states = 1024;
constexpr int l_symbols = 20, l_states = 64;
constexpr int m_symbols = 20, m_states = 64;
constexpr int d_symbols = 64, d_states = 256;
constexpr int frequency_count = l_symbols + m_symbols + d_symbols + literal_symbols;

// The packed counts are 20-bit fields; the full header of "bvx1" is held to the same range.
constexpr uint32_t max_block_count = (1u << 20) - 1;

// Each L, M and D symbol stands for a base value plus a number of extra bits read with it.
constexpr std::array<uint8_t, l_symbols> l_extra_bits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr std::array<int32_t, l_symbols> l_base_value = {0,  1,  2,  3,  4,  5,  6,
                                                         7,  8,  9,  10, 11, 12, 13,
                                                         14, 15, 16, 20, 28, 60};
constexpr std::array<uint8_t, m_symbols> m_extra_bits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
constexpr std::array<int32_t, m_symbols> m_base_value = {0,  1,  2,  3,  4,  5,  6,
                                                         7,  8,  9,  10, 11, 12, 13,
                                                         14, 15, 16, 24, 56, 312};

// Distances come in groups of four symbols sharing a number of extra bits: 0, 0, 0, 0,
// then 1 (×4), 2 (×4), ... 15 (×4); each symbol's base follows from the ones before it.
constexpr std::array<uint8_t, d_symbols> make_d_extra_bits() {
    std::array<uint8_t, d_symbols> bits{};
    for (int i = 0; i < d_symbols; ++i)
        bits[i] = static_cast<uint8_t>(i / 4);
    return bits;
}
constexpr std::array<uint8_t, d_symbols> d_extra_bits = make_d_extra_bits();
constexpr std::array<int32_t, d_symbols> make_d_base_value() {
    std::array<int32_t, d_symbols> base{};
    int32_t next = 0;
    for (int i = 0; i < d_symbols; ++i) {
        base[i] = next;
        next += int32_t{1} << d_extra_bits[i];
    }
    return base;
}
constexpr std::array<int32_t, d_symbols> d_base_value = make_d_base_value();
static_assert(d_base_value[63] + (1 << 15) - 1 == 262139);

struct block_header {
    uint32_t n_raw_bytes = 0;
    uint32_t n_literals = 0;
    uint32_t n_matches = 0;
    uint32_t n_literal_payload_bytes = 0;
    uint32_t n_lmd_payload_bytes = 0;
    int32_t literal_bits = 0;
    int32_t lmd_bits = 0;
    uint16_t literal_state[4] = {};
    uint16_t l_state = 0, m_state = 0, d_state = 0;
    // l, m, d and literal frequencies, in that order.
    uint16_t freq[frequency_count] = {};
    size_t header_size = 0;  // bytes from the magic to the literal payload

    const uint16_t* l_freq() const { return freq; }
    const uint16_t* m_freq() const { return freq + l_symbols; }
    const uint16_t* d_freq() const { return freq + l_symbols + m_symbols; }
    const uint16_t* literal_freq() const { return freq + l_symbols + m_symbols + d_symbols; }
};

uint64_t field(uint64_t word, int at, int bits) {
    return (word >> at) & ((uint64_t{1} << bits) - 1);
}

// The packed header of "bvx2": three 64-bit words of counts and initial states, then the
// frequencies in a variable-length code read from the low bits up.
const char* parse_v2_header(std::span<const uint8_t> block, block_header& h) {
    byte_cursor c(block);
    c.skip(4);
    h.n_raw_bytes = c.u32le();
    const uint64_t w0 = c.u64le(), w1 = c.u64le(), w2 = c.u64le();
    if (c.failed())
        return "LZFSE: truncated block header";
    h.n_literals = static_cast<uint32_t>(field(w0, 0, 20));
    h.n_literal_payload_bytes = static_cast<uint32_t>(field(w0, 20, 20));
    h.n_matches = static_cast<uint32_t>(field(w0, 40, 20));
    h.literal_bits = static_cast<int32_t>(field(w0, 60, 3)) - 7;
    for (int i = 0; i < 4; ++i)
        h.literal_state[i] = static_cast<uint16_t>(field(w1, 10 * i, 10));
    h.n_lmd_payload_bytes = static_cast<uint32_t>(field(w1, 40, 20));
    h.lmd_bits = static_cast<int32_t>(field(w1, 60, 3)) - 7;
    h.header_size = static_cast<size_t>(field(w2, 0, 32));
    h.l_state = static_cast<uint16_t>(field(w2, 32, 10));
    h.m_state = static_cast<uint16_t>(field(w2, 42, 10));
    h.d_state = static_cast<uint16_t>(field(w2, 52, 10));
    if (h.header_size < c.position() || h.header_size > block.size())
        return "LZFSE: block header size out of range";

    // Codes, lowest bits first: xx0 -> 0 or 1 (2 bits), x01 -> 2 or 3 (3 bits),
    // xx011 -> 4..7 (5 bits), xxxx0111 -> 8..23 (8 bits), 10 bits + 1111 -> 24..1047.
    const uint8_t* table = block.data() + c.position();
    const size_t table_len = h.header_size - c.position();
    size_t at = 0;
    uint32_t accum = 0;
    int accum_bits = 0;
    for (int i = 0; i < frequency_count; ++i) {
        while (accum_bits <= 24 && at < table_len) {
            accum |= static_cast<uint32_t>(table[at++]) << accum_bits;
            accum_bits += 8;
        }
        int bits;
        uint32_t value;
        if ((accum & 1) == 0) {
            bits = 2;
            value = (accum >> 1) & 1;
        } else if ((accum & 2) == 0) {
            bits = 3;
            value = 2 + ((accum >> 2) & 1);
        } else if ((accum & 4) == 0) {
            bits = 5;
            value = 4 + ((accum >> 3) & 3);
        } else if ((accum & 8) == 0) {
            bits = 8;
            value = 8 + ((accum >> 4) & 0x0F);
        } else {
            bits = 14;
            value = 24 + ((accum >> 4) & 0x3FF);
        }
        if (bits > accum_bits)
            return "LZFSE: frequency table runs past the block header";
        h.freq[i] = static_cast<uint16_t>(value);
        accum >>= bits;
        accum_bits -= bits;
    }
    return nullptr;
}

// The full header of "bvx1": counts and states as 32- and 16-bit fields, then every
// frequency as a 16-bit value.
const char* parse_v1_header(std::span<const uint8_t> block, block_header& h) {
    byte_cursor c(block);
    c.skip(4);
    h.n_raw_bytes = c.u32le();
    c.skip(4);  // the payload total, the sum of the two payload sizes below
    h.n_literals = c.u32le();
    h.n_matches = c.u32le();
    h.n_literal_payload_bytes = c.u32le();
    h.n_lmd_payload_bytes = c.u32le();
    h.literal_bits = c.i32le();
    for (uint16_t& state : h.literal_state)
        state = c.u16le();
    h.lmd_bits = c.i32le();
    h.l_state = c.u16le();
    h.m_state = c.u16le();
    h.d_state = c.u16le();
    for (uint16_t& f : h.freq)
        f = c.u16le();
    if (c.failed())
        return "LZFSE: truncated block header";
    h.header_size = c.position();
    if (h.n_literals > max_block_count || h.n_matches > max_block_count)
        return "LZFSE: block counts out of range";
    return nullptr;
}

// ---- entropy decoding ----

[[maybe_unused]] inline uint64_t byteswap64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    return r;
}

// Backward bit reader: the encoder writes each payload from its end towards its start, so
// the decoder starts at the last bytes and reads the most recently written bits first.
class backward_bits {
public:
    // extra_bits (0 to -7) says how many of the last byte's high bits are unused.
    bool init(std::span<const uint8_t> payload, int32_t extra_bits) {
        data_ = payload.data();
        position_ = payload.size();
        if (extra_bits < -7 || extra_bits > 0)
            return false;
        const size_t first = extra_bits == 0 ? 7 : 8;
        if (position_ < first)
            return false;
        position_ -= first;
        accum_ = load(position_, first);
        bits_ = static_cast<int>(first * 8) + (extra_bits == 0 ? 0 : extra_bits);
        return (accum_ >> bits_) == 0;
    }

    // Tops the reader up to 56-63 bits with whole bytes, or with what is left of the
    // payload near its start (the last symbols may need fewer bits than a full refill).
    void refill() {
        size_t bytes = static_cast<size_t>((63 - bits_) & ~7) >> 3;
        if (bytes > position_)
            bytes = position_;
        if (bytes == 0)
            return;
        const int add = static_cast<int>(bytes * 8);
        uint64_t incoming;
        if (position_ >= 8) {
            // The eight bytes below the position at once; the top `bytes` of them are new.
            std::memcpy(&incoming, data_ + position_ - 8, 8);
            if constexpr (std::endian::native == std::endian::big)
                incoming = byteswap64(incoming);
            incoming >>= 64 - add;
            position_ -= bytes;
        } else {
            position_ -= bytes;
            incoming = load(position_, bytes);
        }
        accum_ = (accum_ << add) | incoming;
        bits_ += add;
    }

    // The next n bits (n < 64); past the bits held it returns 0 and the reader is spent.
    uint32_t pull(int n) {
        if (n > bits_) {
            spent_ = true;
            bits_ = 0;
            accum_ = 0;
            return 0;
        }
        bits_ -= n;
        const uint64_t value = accum_ >> bits_;
        accum_ &= (uint64_t{1} << bits_) - 1;
        return static_cast<uint32_t>(value);
    }

    // True once a pull asked for more bits than the payload holds.
    bool spent() const { return spent_; }

private:
    uint64_t load(size_t at, size_t n) const {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(data_[at + i]) << (8 * i);
        return v;
    }

    const uint8_t* data_ = nullptr;
    size_t position_ = 0;
    uint64_t accum_ = 0;
    int bits_ = 0;
    bool spent_ = false;
};

struct literal_entry {
    uint8_t bits = 0;
    uint8_t symbol = 0;
    int16_t delta = 0;
};

struct value_entry {
    uint8_t total_bits = 0;  // state bits + extra value bits
    uint8_t value_bits = 0;
    int16_t delta = 0;
    int32_t base = 0;
};

// Spreads the states of a tANS table: each symbol of frequency f owns f consecutive states;
// with k the shift that puts f << k in [states, 2 * states), its first j0 states read k bits
// and the rest k - 1, so that every state's next state stays below the number of states.
// False when the frequencies add up to more than the table holds.
template <typename Emit>
bool spread_states(int states, int symbols, const uint16_t* freq, Emit&& emit) {
    const int states_clz = std::countl_zero(static_cast<uint32_t>(states));
    int used = 0;
    for (int s = 0; s < symbols; ++s) {
        const int f = freq[s];
        if (f == 0)
            continue;
        if (f > states - used)
            return false;
        const int k = std::countl_zero(static_cast<uint32_t>(f)) - states_clz;
        const int j0 = ((2 * states) >> k) - f;
        for (int j = 0; j < f; ++j) {
            if (j < j0)
                emit(used + j, s, k, ((f + j) << k) - states);
            else
                emit(used + j, s, k - 1, (j - j0) << (k - 1));
        }
        used += f;
    }
    return true;
}

bool build_literal_table(const uint16_t* freq, std::vector<literal_entry>& table) {
    table.assign(literal_states, literal_entry{});
    return spread_states(literal_states, literal_symbols, freq,
                         [&](int state, int symbol, int bits, int delta) {
                             table[state] = {static_cast<uint8_t>(bits),
                                             static_cast<uint8_t>(symbol),
                                             static_cast<int16_t>(delta)};
                         });
}

template <size_t N>
bool build_value_table(int states, const uint16_t* freq, const std::array<uint8_t, N>& extra,
                       const std::array<int32_t, N>& base, std::vector<value_entry>& table) {
    table.assign(static_cast<size_t>(states), value_entry{});
    return spread_states(states, static_cast<int>(N), freq,
                         [&](int state, int symbol, int bits, int delta) {
                             table[state] = {static_cast<uint8_t>(bits + extra[symbol]),
                                             extra[symbol], static_cast<int16_t>(delta),
                                             base[symbol]};
                         });
}

inline uint8_t decode_literal(uint32_t& state, const literal_entry* table, backward_bits& in,
                              uint32_t mask) {
    const literal_entry& e = table[state];
    state = (static_cast<uint32_t>(e.delta) + in.pull(e.bits)) & mask;
    return e.symbol;
}

inline uint32_t decode_value(uint32_t& state, const value_entry* table, backward_bits& in,
                             uint32_t mask) {
    const value_entry& e = table[state];
    const uint32_t bits = in.pull(e.total_bits);
    state = (static_cast<uint32_t>(e.delta) + (bits >> e.value_bits)) & mask;
    return static_cast<uint32_t>(e.base) + (bits & ((1u << e.value_bits) - 1));
}

// Copies n bytes in 16-byte steps; the caller grants that up to 15 bytes past to + n may
// be written (they lie inside the output buffer and are overwritten later or left unused)
// and read from from + n.
inline void copy_wide(uint8_t* to, const uint8_t* from, size_t n) {
    for (size_t i = 0; i < n; i += 16) std::memcpy(to + i, from + i, 16);
}

// Copies a match of length bytes from distance bytes back; room is what the output buffer
// holds from the match's start. Overlapping matches repeat their pattern, so a distance
// below the step copies in smaller steps.
inline void copy_match(uint8_t* out, size_t at, size_t distance, size_t length, size_t room) {
    uint8_t* to = out + at;
    const uint8_t* from = to - distance;
    if (room - length >= 16) {
        if (distance >= 16) {
            copy_wide(to, from, length);
            return;
        }
        if (distance >= 8) {
            for (size_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
            return;
        }
    }
    for (size_t i = 0; i < length; ++i)
        to[i] = from[i];
}

// Decodes the payload of a "bvx1"/"bvx2" block into out[start, start + n_raw_bytes).
const char* decode_compressed_block(const block_header& h, std::span<const uint8_t> payload,
                                    std::span<uint8_t> out, size_t start) {
    if (h.n_literals > max_block_count || h.n_matches > max_block_count)
        return "LZFSE: block counts out of range";
    for (uint16_t state : h.literal_state)
        if (state >= literal_states)
            return "LZFSE: literal state out of range";
    if (h.l_state >= l_states || h.m_state >= m_states || h.d_state >= d_states)
        return "LZFSE: match state out of range";
    if (payload.size() < h.n_literal_payload_bytes ||
        payload.size() - h.n_literal_payload_bytes < h.n_lmd_payload_bytes)
        return "LZFSE: block payload beyond the end of the stream";

    std::vector<literal_entry> literal_table;
    std::vector<value_entry> l_table, m_table, d_table;
    if (!build_literal_table(h.literal_freq(), literal_table) ||
        !build_value_table(l_states, h.l_freq(), l_extra_bits, l_base_value, l_table) ||
        !build_value_table(m_states, h.m_freq(), m_extra_bits, m_base_value, m_table) ||
        !build_value_table(d_states, h.d_freq(), d_extra_bits, d_base_value, d_table))
        return "LZFSE: frequency table counts out of range";

    // Literals: four interleaved states, four literals per refill (at most 40 bits).
    // Room for wide copies past the last literal.
    std::vector<uint8_t> literals(((h.n_literals + 3u) & ~3u) + 16);
    {
        backward_bits in;
        if (!in.init(payload.first(h.n_literal_payload_bytes), h.literal_bits))
            return "LZFSE: bad literal payload";
        uint32_t state[4] = {h.literal_state[0], h.literal_state[1], h.literal_state[2],
                             h.literal_state[3]};
        const uint32_t mask = literal_states - 1;
        const size_t decoded = literals.size() - 16;
        for (size_t i = 0; i < decoded; i += 4) {
            in.refill();
            for (int j = 0; j < 4; ++j)
                literals[i + j] = decode_literal(state[j], literal_table.data(), in, mask);
        }
        if (in.spent())
            return "LZFSE: literal payload too short";
    }

    // Triples of literal length, match length and distance (a distance of 0 repeats the
    // previous one); one refill covers a triple (at most 14 + 17 + 23 bits).
    backward_bits in;
    if (!in.init(payload.subspan(h.n_literal_payload_bytes, h.n_lmd_payload_bytes), h.lmd_bits))
        return "LZFSE: bad match payload";
    uint32_t l_state = h.l_state, m_state = h.m_state, d_state = h.d_state;
    uint8_t* dst = out.data();
    const size_t end = start + h.n_raw_bytes;
    size_t op = start;
    size_t literal_at = 0;
    size_t distance = 0;
    for (uint32_t i = 0; i < h.n_matches; ++i) {
        in.refill();
        const size_t l = decode_value(l_state, l_table.data(), in, l_states - 1);
        const size_t m = decode_value(m_state, m_table.data(), in, m_states - 1);
        const size_t d = decode_value(d_state, d_table.data(), in, d_states - 1);
        if (in.spent())
            return "LZFSE: match payload too short";
        if (d != 0)
            distance = d;
        if (l > h.n_literals - literal_at)
            return "LZFSE: literal run beyond the block's literals";
        if (end - op < l || end - op - l < m)
            return "LZFSE: block decodes to more bytes than its header says";
        if (out.size() - op - l >= 16)
            copy_wide(dst + op, literals.data() + literal_at, l);
        else
            std::memcpy(dst + op, literals.data() + literal_at, l);
        literal_at += l;
        op += l;
        if (m) {
            if (distance == 0 || distance > op)
                return "LZFSE: match distance before the start of the output";
            copy_match(dst, op, distance, m, out.size() - op);
            op += m;
        }
    }
    if (op != end)
        return "LZFSE: block decodes to fewer bytes than its header says";
    return nullptr;
}

}  // namespace

decode_result lzfse_decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
    decode_result result;
    size_t ip = 0;
    size_t op = 0;
    auto fail = [&](const char* message) {
        result.error = message;
        result.consumed = ip;
        result.produced = op;
        return result;
    };
    for (;;) {
        byte_cursor c(in.subspan(ip));
        const uint32_t magic = c.u32le();
        if (c.failed())
            return fail(ip == 0 ? "LZFSE: empty stream"
                                : "LZFSE: stream ends without an end-of-stream block");
        if (magic == magic_end) {
            result.consumed = ip + 4;
            result.produced = op;
            return result;
        }
        const uint32_t raw = c.u32le();
        if (c.failed())
            return fail("LZFSE: truncated block header");
        if (magic != magic_uncompressed && magic != magic_lzvn && magic != magic_v1 &&
            magic != magic_v2)
            return fail("LZFSE: unknown block magic");
        if (raw > out.size() - op)
            return fail("LZFSE: block decodes to more bytes than the output holds");

        if (magic == magic_uncompressed) {
            std::span<const uint8_t> bytes = c.bytes(raw);
            if (c.failed())
                return fail("LZFSE: uncompressed block beyond the end of the stream");
            std::memcpy(out.data() + op, bytes.data(), raw);
            ip += 8 + raw;
            op += raw;
            continue;
        }
        if (magic == magic_lzvn) {
            const uint32_t payload_bytes = c.u32le();
            std::span<const uint8_t> payload = c.bytes(payload_bytes);
            if (c.failed())
                return fail("LZFSE: LZVN block beyond the end of the stream");
            decode_result inner = lzvn_decode_at(payload, out.first(op + raw), op);
            if (!inner.ok())
                return fail(inner.error);
            if (inner.produced != raw)
                return fail("LZFSE: LZVN block decodes to fewer bytes than its header says");
            ip += 12 + payload_bytes;
            op += raw;
            continue;
        }

        block_header h;
        std::span<const uint8_t> block = in.subspan(ip);
        const char* error =
            magic == magic_v2 ? parse_v2_header(block, h) : parse_v1_header(block, h);
        if (error)
            return fail(error);
        error = decode_compressed_block(h, block.subspan(h.header_size), out, op);
        if (error)
            return fail(error);
        ip += h.header_size + h.n_literal_payload_bytes + h.n_lmd_payload_bytes;
        op += raw;
    }
}
