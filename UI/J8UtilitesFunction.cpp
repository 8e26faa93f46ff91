/*
 * Converts between byte counts and size texts and names a file system from its number, each call
 * working from its argument alone, with no state kept.
 */
#include "J8UtilitesFunction.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Utility/capacity_text.h"
#include "device_info.h"

std::string J8UtilitesFunction::getCapacityDescString(uint64_t bytes) {
    return capacity_text(bytes);
}

uint64_t J8UtilitesFunction::getCapacityFromDesc(const std::string& text) {
    if (text.size() < 2)
        return 0;
    std::string unit = text.substr(text.size() - 2);
    double scale = unit == "KB"   ? 1e3
                   : unit == "MB" ? 1e6
                   : unit == "GB" ? 1e9
                   : unit == "TB" ? 1e12
                                  : 0;
    if (scale == 0)
        return 0;
    // For "1.50 GB" this leaves "1.50 ": strtod reads 1.5, the loop below accepts the space, and
    // 1.5 * 1e9 gives 1500000000. "1.5x GB" stops at the x and gives 0.
    std::string number = text.substr(0, text.size() - 2);
    const char* begin = number.c_str();
    char* end = nullptr;
    double value = std::strtod(begin, &end);
    if (end == begin)
        return 0;
    for (; *end; ++end)
        if (*end != ' ')
            return 0;
    double bytes = value * scale;
    // 2^64 and beyond, negatives, NaN: no size.
    if (!(bytes >= 0) || bytes >= 18446744073709551616.0)
        return 0;
    return static_cast<uint64_t>(std::round(bytes));
}

std::string J8UtilitesFunction::getFilesystmeDescFromType(int fs_type) {
    // Tested while still signed: cast to uint32_t first, -1 would become 4294967295.
    if (fs_type < 0 || fs_type > static_cast<int>(FS_UNKNOWN))
        return std::string();
    return file_system_type_name(static_cast<uint32_t>(fs_type));
}
