#pragma once
// Helpers of the front ends' view by file type: the shown name of a class and back.

#include <string>

#include "include/file_filter.h"

class CJ8UtilityFunc {
public:
    // The localised text of a localisation key; empty when the table has none.
    using localise_function = std::string (*)(const char* key);
    // The front end's table; null restores the built-in English texts.
    static void SetLocaliser(localise_function localise);
    static std::string Localise(const char* key);

    // The localisation key of a class: "email", "pic", "audio", "video", "archive",
    // "document", "other"; null for anything else.
    static const char* GetFilterKey(_FILTER_TYPE type);
    // The localised class name of 1, 2, 4, 8, 16, 32 or 64; empty for any other value.
    static std::string GetFilterDescription(_FILTER_TYPE type);
    // The first of the classes 1 … 32 whose localised name equals the text exactly;
    // 64 otherwise, also for null.
    static _FILTER_TYPE GetFilterTypeViaDescription(const char* text);
};
