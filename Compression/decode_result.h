#pragma once
// The outcome of decoding one compressed stream into a caller's buffer.

#include <cstddef>

struct decode_result {
    size_t produced = 0;  // bytes written to the output
    size_t consumed = 0;  // bytes of input read, up to and including the end marker
    const char* error = nullptr;  // why the stream was refused; null when it decoded

    bool ok() const { return error == nullptr; }
};
