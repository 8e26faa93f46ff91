/*
 * Decodes an LZVN stream one opcode at a time: each pass of the loop turns an opcode into a
 * literal count, a match length and a distance, checks them against both buffers, then copies the
 * literals and after them the match. The plain entry point is the positioned one started at offset
 * 0. The distance of the last match is carried between passes, since some opcodes send none of
 * their own. Success is reported only from the end-of-stream opcode; failures set an error and
 * share the exit below the loop.
 */
#include "Compression/lzvn_decoder.h"

#include <cstring>

namespace {

// Copies a match of length bytes from distance bytes back; an overlapping match (distance
// below the length) repeats the pattern, so it is copied forwards byte by byte.
inline void copy_match(uint8_t* out, size_t at, size_t distance, size_t length) {
    uint8_t* to = out + at;
    const uint8_t* from = to - distance;
    // At this distance source and target do not overlap, so memcpy is allowed. With distance 2 and
    // length 5, "ab" must grow to "ababa", which needs bytes this same copy has just written.
    if (distance >= length) {
        std::memcpy(to, from, length);
        return;
    }
    for (size_t i = 0; i < length; ++i)
        to[i] = from[i];
}

}  // namespace

decode_result lzvn_decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
    return lzvn_decode_at(in, out, 0);
}

decode_result lzvn_decode_at(std::span<const uint8_t> in, std::span<uint8_t> out, size_t start) {
    decode_result result;
    // Keeps op <= dst_len from the outset, so the unsigned room checks in the loop cannot wrap.
    if (start > out.size()) {
        result.error = "LZVN: output start beyond the buffer";
        return result;
    }
    const uint8_t* src = in.data();
    const size_t src_len = in.size();
    uint8_t* dst = out.data();
    const size_t dst_len = out.size();
    size_t ip = 0;
    size_t op = start;
    size_t previous_distance = 0;

    for (;;) {
        if (ip >= src_len) {
            result.error = "LZVN: stream ends without an end-of-stream opcode";
            break;
        }
        const uint8_t op_byte = src[ip];
        const size_t available = src_len - ip;
        size_t header = 1;
        size_t literals = 0;
        size_t match = 0;
        // Opcodes without a distance keep this value; it is 0 until a first match succeeds, and a
        // match using it then is refused.
        size_t distance = previous_distance;

        if (op_byte >= 0xE0) {
            // 0xE0 long literal, 0xE1-0xEF short literal, 0xF0 long match, 0xF1-0xFF short
            // match; both matches reuse the previous distance.
            const uint8_t low = op_byte & 0x0F;
            const bool is_match = op_byte >= 0xF0;
            size_t count = low;
            if (low == 0) {
                if (available < 2) {
                    result.error = "LZVN: truncated opcode";
                    break;
                }
                header = 2;
                // The short form covers counts 1 to 15, so the long form starts at 16 and reaches
                // 271.
                count = 16u + src[ip + 1];
            }
            (is_match ? match : literals) = count;
        } else if (op_byte >= 0xD0 || (op_byte >= 0x70 && op_byte < 0x80)) {
            result.error = "LZVN: undefined opcode";
            break;
        } else if (op_byte >= 0xA0 && op_byte < 0xC0) {
            // Medium distance: 101LLMMM DDDDDDMM DDDDDDDD.
            if (available < 3) {
                result.error = "LZVN: truncated opcode";
                break;
            }
            header = 3;
            const uint8_t b1 = src[ip + 1];
            const uint8_t b2 = src[ip + 2];
            literals = (op_byte >> 3) & 0x03;
            // For example AD 42 01 gives 1 literal, a match of (5 << 2 | 2) + 3 = 25 and a
            // distance of (1 << 6) | 16 = 80.
            match = ((static_cast<size_t>(op_byte & 0x07) << 2) | (b1 & 0x03)) + 3;
            distance = (static_cast<size_t>(b2) << 6) | (b1 >> 2);
        } else {
            // LLMMMxxx: the low three bits pick small (a 3-bit high distance part and one
            // more byte), 6 = previous distance and 7 = large (a 16-bit distance).
            const uint8_t kind = op_byte & 0x07;
            literals = op_byte >> 6;
            match = ((op_byte >> 3) & 0x07) + 3u;
            if (kind == 6) {
                if (literals == 0) {
                    if (op_byte == 0x06) {  // end of stream, then seven bytes of padding
                        // Padding cut short by the end of the input is accepted, and consumed
                        // stays within the input.
                        result.consumed = ip + (available < 8 ? available : 8);
                        result.produced = op - start;
                        return result;
                    }
                    if (op_byte == 0x0E || op_byte == 0x16) {  // no operation
                        ++ip;
                        continue;
                    }
                    result.error = "LZVN: undefined opcode";
                    break;
                }
            } else if (kind == 7) {
                if (available < 3) {
                    result.error = "LZVN: truncated opcode";
                    break;
                }
                header = 3;
                distance = src[ip + 1] | (static_cast<size_t>(src[ip + 2]) << 8);
            } else {
                if (available < 2) {
                    result.error = "LZVN: truncated opcode";
                    break;
                }
                header = 2;
                // kind is 0 to 5 here, so distances end at 1535; 4A 10 means 1 literal, a match of
                // 4 and distance 0x210.
                distance = (static_cast<size_t>(kind) << 8) | src[ip + 1];
            }
        }

        // Each branch has checked that its header fits, so this subtraction cannot wrap.
        if (available - header < literals) {
            result.error = "LZVN: literal bytes beyond the end of the stream";
            break;
        }
        if (dst_len - op < literals || dst_len - op - literals < match) {
            result.error = "LZVN: stream decodes to more bytes than the output holds";
            break;
        }
        if (literals) {
            std::memcpy(dst + op, src + ip + header, literals);
            op += literals;
        }
        ip += header + literals;
        if (match) {
            // Tested after op has passed the literals, so a match may start in them, and against
            // op rather than op - start, so it may reach output before start.
            if (distance == 0 || distance > op) {
                result.error = "LZVN: match distance before the start of the output";
                break;
            }
            copy_match(dst, op, distance, match);
            op += match;
            previous_distance = distance;
        }
    }
    // After an error these counts tell how far decoding got, including literals copied before a
    // refused match.
    result.consumed = ip;
    result.produced = op - start;
    return result;
}
