/*
 * Converts bytes between character sets in pieces through a fixed buffer, appending each piece to
 * the caller's string. The constructor may leave an unusable handle; valid() guards both convert
 * and the closing.
 */
#include "Utility/iconv_wapper.h"

#include <cerrno>

iconv_wapper::iconv_wapper(const char* to, const char* from) : handle_(iconv_open(to, from)) {}

iconv_wapper::~iconv_wapper() {
    if (valid())
        iconv_close(handle_);
}

bool iconv_wapper::convert(const void* in, size_t size, std::string& out, size_t invalid_step) {
    out.clear();
    if (!valid())
        return false;
    // All-null arguments return the converter to its initial shift state, so an earlier call
    // cannot affect this one.
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    char* source = const_cast<char*>(static_cast<const char*>(in));
    size_t left = size;
    char buffer[1024];
    while (left > 0) {
        char* target = buffer;
        size_t room = sizeof buffer;
        size_t done = iconv(handle_, &source, &left, &target, &room);
        out.append(buffer, static_cast<size_t>(target - buffer));
        if (done != static_cast<size_t>(-1))
            continue;
        // The buffer is full and the input is fine: source and left have advanced, so the next
        // round carries on.
        if (errno == E2BIG)
            continue;
        // An invalid or incomplete code unit: replace it and step over it.
        out += "\xEF\xBF\xBD";
        size_t unit = invalid_step ? invalid_step : 1;
        // With one byte left and a unit of 2, the step is 1, so left reaches 0 and does not wrap.
        size_t step = left < unit ? left : unit;
        source += step;
        left -= step;
    }
    // Without input, iconv writes any closing shift sequence a stateful encoding needs.
    char* target = buffer;
    size_t room = sizeof buffer;
    iconv(handle_, nullptr, nullptr, &target, &room);
    out.append(buffer, static_cast<size_t>(target - buffer));
    return true;
}
