#pragma once
// Sizes as both front ends show them.

#include <cstdint>
#include <string>

// Decimal units: "999 byte", "1.00 KB", "2.50 MB", "1.50 GB", "1.50 TB", formatted from a
// single-precision value.
std::string capacity_text(uint64_t bytes);
