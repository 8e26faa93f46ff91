#pragma once
// LZVN: a byte-oriented LZ77 code of one-to-three-byte opcodes, each carrying a few literal
// bytes and/or a match (length, distance, or "the previous distance"), closed by the
// end-of-stream opcode 0x06 and seven padding bytes. Used alone by HFS+ compressed files
// (decmpfs types 7 and 8) and as the "bvxn" block of an LZFSE stream.

#include <cstddef>
#include <cstdint>
#include <span>

#include "Compression/decode_result.h"

// Decodes one LZVN stream into out, never writing past out.size(). The stream must reach
// its end-of-stream opcode; bytes after it are not read. produced counts the bytes written.
decode_result lzvn_decode(std::span<const uint8_t> in, std::span<uint8_t> out);

// The same, writing from out[start] on: matches may reach back into out[0, start), the
// output of earlier blocks of the same stream. produced counts the bytes written after start.
decode_result lzvn_decode_at(std::span<const uint8_t> in, std::span<uint8_t> out, size_t start);
