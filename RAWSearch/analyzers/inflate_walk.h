#pragma once
// Measuring a deflate stream inside a carved file by inflating it (output discarded): the
// analyzers whose formats state no compressed length (gzip, compressed Flash) share it.

#include <cstdint>

#include "RAWSearch/rawfile_analyzer.h"

// Inflates file's bytes from offset begin on, at most up to offset limit. window_bits as
// zlib's inflateInit2 takes them (-15: raw deflate, 15: zlib header and Adler-32). True
// with end set to the offset just past the stream when it ends within the limit.
bool inflated_stream_end(file_buffer_object& file, uint64_t begin, uint64_t limit,
                         int window_bits, uint64_t& end);
