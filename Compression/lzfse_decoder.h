#pragma once
// LZFSE: a stream of blocks, each opened by a four-byte magic, closed by the "bvx$" block.
// "bvx-" holds bytes as they are, "bvxn" an LZVN stream, "bvx1" and "bvx2" an LZ77 parse
// whose literals and (literal length, match length, distance) triples are coded with
// finite-state entropy (tANS) tables, sent in full ("bvx1") or packed ("bvx2"). Matches
// may reach back into the output of earlier blocks. See FORMAT.md beside this file.

#include <cstddef>
#include <cstdint>
#include <span>

#include "Compression/decode_result.h"

// Decodes a whole LZFSE stream, up to and including its end-of-stream block, into out,
// never writing past out.size(). A stream that needs more room than out is refused.
decode_result lzfse_decode(std::span<const uint8_t> in, std::span<uint8_t> out);

