#pragma once
// The engine's short diagnostic lines ("open failed:%d\n"). They go to standard output
// unless a front end silences or redirects them. Thread-safe.

#include <cstdio>

namespace j8 {
// Where diagnostics go; null silences them. The default is stdout.
void set_log_stream(std::FILE* stream);
std::FILE* log_stream();
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace j8
