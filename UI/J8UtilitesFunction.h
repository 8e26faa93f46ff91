#pragma once
// Texts of sizes and file systems as the desktop program shows them.

#include <cstdint>
#include <string>

class J8UtilitesFunction {
public:
    // Decimal units: "999 byte", "1.00 KB", "2.50 MB", "1.50 GB", "1.50 TB" (formatted from
    // a single-precision value, as every size the program shows).
    static std::string getCapacityDescString(uint64_t bytes);
    // The reverse for texts ending in "KB", "MB", "GB" or "TB"; 0 for anything else, "byte"
    // texts included. The number may not be negative or overflow 64 bits.
    static uint64_t getCapacityFromDesc(const std::string& text);
    // "FAT12" … "HFS+ (OS X Extended)", "Unknown Filesystem" for 0 … 9; empty otherwise.
    static std::string getFilesystmeDescFromType(int fs_type);
};
