#include "UI/J8UtilitesFunction.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "include/device_info.h"

std::string J8UtilitesFunction::getCapacityDescString(uint64_t bytes) {
    float value = static_cast<float>(bytes);
    char text[64];
    if (bytes < 1000ull)
        std::snprintf(text, sizeof text, "%.0f byte", value);
    else if (bytes < 1000000ull)
        std::snprintf(text, sizeof text, "%0.2f KB", value / 1e3f);
    else if (bytes < 1000000000ull)
        std::snprintf(text, sizeof text, "%0.2f MB", value / 1e6f);
    else if (bytes < 1000000000000ull)
        std::snprintf(text, sizeof text, "%0.2f GB", value / 1e9f);
    else
        std::snprintf(text, sizeof text, "%0.2f TB", value / 1e12f);
    return text;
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
    if (fs_type < 0 || fs_type > static_cast<int>(FS_UNKNOWN))
        return std::string();
    return file_system_type_name(static_cast<uint32_t>(fs_type));
}
