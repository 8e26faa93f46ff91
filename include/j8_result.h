#pragma once
// 64-bit result codes: top byte 0x01 marks a failure, then one byte of module number,
// sixteen bits of the source line of the failing check, and thirty-two bits of error kind.
// 0 is success. Build codes only through make_result / J8_RESULT.

#include <cstdint>
#include <string>

using j8_result = unsigned long long;

enum j8_module : unsigned {
    j8_module_coordinator = 0x02,  // scan coordinator and recovery run
    j8_module_enum_device = 0x03,  // device enumeration
    j8_module_controller = 0x04,   // recovery controllers
    j8_module_hfs = 0x05,          // HFS+
    j8_module_fat_search = 0x0A,   // FAT quick search
    j8_module_exfat = 0x0B,        // exFAT
    j8_module_extract = 0x0D,      // file data extraction
    j8_module_storage = 0x0E,      // storage devices
    j8_module_partition = 0x10,    // partition tables
};

// Kinds shared by every module.
enum j8_common_kind : unsigned {
    j8_kind_bad_argument = 5,    // a bad or missing argument, or a range overrun
    j8_kind_missing_object = 7,  // no user data, no record, no parent
};

constexpr j8_result make_result(unsigned module, unsigned line, unsigned kind) {
    return (0x01ull << 56) | (static_cast<j8_result>(module & 0xFF) << 48) |
           (static_cast<j8_result>(line & 0xFFFF) << 32) | kind;
}
constexpr bool result_failed(j8_result code) {
    return code != 0;
}
constexpr unsigned result_module(j8_result code) {
    return (code >> 48) & 0xFF;
}
constexpr unsigned result_line(j8_result code) {
    return (code >> 32) & 0xFFFF;
}
constexpr unsigned result_kind(j8_result code) {
    return static_cast<unsigned>(code & 0xFFFFFFFFu);
}

#define J8_RESULT(module, kind) make_result((module), __LINE__, (kind))

// Why a failure happened, in words, for the front ends. The module that makes a code at a
// failing check records its cause with result_with_text (the code is returned unchanged);
// a front end asks result_text(code) where the code reaches the user. Recorded texts are
// kept for the most recent failures of the whole process (any thread).
j8_result result_with_text(j8_result code, std::string cause);
// "FAT: cluster chain of /DCIM loops at cluster 812" for a recorded code; for another
// failure "<module>: error <kind> at line <line>"; "" for success.
std::string result_text(j8_result code);
// The module's name as texts show it ("FAT", "exFAT", "HFS+", "storage", ...).
const char* result_module_name(unsigned module);

#define J8_FAIL(module, kind, cause) result_with_text(J8_RESULT((module), (kind)), (cause))
