#pragma once
// Guards for programming errors (a null device, a block size of 0). The message names the
// failed condition, e.g. "NULL != pDevice". Active in every build type.

namespace j8 {
[[noreturn]] void assertion_failed(const char* condition, const char* file, int line,
                                   const char* function);
}

#define J8_ASSERT(condition)                                                  \
    do {                                                                      \
        if (!(condition))                                                     \
            ::j8::assertion_failed(#condition, __FILE__, __LINE__, __func__); \
    } while (0)
