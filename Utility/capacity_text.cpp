/*
 * Picks a decimal unit by comparing the exact byte count, then divides a single-precision copy of
 * it for printing: 1500000 is at least 1000000 but below 1000000000, so it gives "1.50 MB".
 */
#include "Utility/capacity_text.h"

#include <cstdio>

std::string capacity_text(uint64_t bytes) {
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
