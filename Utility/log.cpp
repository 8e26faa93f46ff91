/*
 * Writes formatted messages to one process-wide stream, stdout until changed, and aborts on a
 * failed assertion. The stream pointer is atomic, while the mutex keeps messages of concurrent log
 * calls from mixing.
 */
#include "include/j8_log.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "include/j8_assert.h"

namespace j8 {
namespace {
std::atomic<std::FILE*> g_stream{stdout};
std::mutex g_write;
}  // namespace

void set_log_stream(std::FILE* stream) {
    g_stream.store(stream);
}
std::FILE* log_stream() {
    return g_stream.load();
}

void log(const char* format, ...) {
    std::FILE* stream = g_stream.load();
    // A null stream turns logging off.
    if (!stream)
        return;
    std::lock_guard<std::mutex> hold(g_write);
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    // abort() need not flush stdio buffers, so an unflushed message could be lost.
    std::fflush(stream);
}

void assertion_failed(const char* condition, const char* file, int line, const char* function) {
    std::fprintf(stderr, "Assertion failed: \"%s\" in %s (%s:%d)\n", condition, function, file,
                 line);
    std::abort();
}
}  // namespace j8
