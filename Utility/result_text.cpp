/*
 * Turns failure codes into readable text. A cause recorded with a code goes into a fixed table
 * under a mutex, and result_text finds it by code and puts the module's name in front. Without a
 * recorded cause, the text is made from the kind and line held in the code itself.
 */
#include <array>
#include <mutex>
#include <utility>

#include "include/j8_result.h"

namespace {

// The last few recorded causes. A code names module, line and kind, so a later failure at
// the same check replaces the text of an earlier one: the front end shows the latest.
constexpr size_t kept_texts = 64;

struct text_table {
    std::mutex lock;
    std::array<std::pair<j8_result, std::string>, kept_texts> slots{};
    size_t next = 0;
};

text_table& table() {
    static text_table texts;
    return texts;
}

}  // namespace

const char* result_module_name(unsigned module) {
    switch (module) {
    case j8_module_coordinator: return "scan";
    case j8_module_enum_device: return "device list";
    case j8_module_controller: return "scan controller";
    case j8_module_hfs: return "HFS+";
    case j8_module_fat_search: return "FAT";
    case j8_module_exfat: return "exFAT";
    case j8_module_extract: return "recovery";
    case j8_module_storage: return "storage";
    case j8_module_partition: return "partition table";
    default: return "engine";
    }
}

// Returns the code unchanged, so a cause can be recorded in the return statement itself. A success
// code or an empty cause leaves the table alone, including an earlier text for that code.
j8_result result_with_text(j8_result code, std::string cause) {
    if (!result_failed(code) || cause.empty())
        return code;
    text_table& texts = table();
    std::lock_guard<std::mutex> hold(texts.lock);
    // Reusing the code's slot keeps one text per code, so a lookup can stop at its first match.
    for (auto& slot : texts.slots)
        if (slot.first == code) {
            slot.second = std::move(cause);
            return code;
        }
    texts.slots[texts.next] = {code, std::move(cause)};
    // After slot 63 comes slot 0, so the 65th distinct code replaces the first. A text replaced in
    // the loop above does not move its slot in this order.
    texts.next = (texts.next + 1) % kept_texts;
    return code;
}

std::string result_text(j8_result code) {
    if (!result_failed(code))
        return {};
    std::string text = std::string(result_module_name(result_module(code))) + ": ";
    {
        text_table& texts = table();
        std::lock_guard<std::mutex> hold(texts.lock);
        for (const auto& slot : texts.slots)
            if (slot.first == code)
                return text + slot.second;
    }
    return text + "error " + std::to_string(result_kind(code)) + " at line " +
           std::to_string(result_line(code));
}
