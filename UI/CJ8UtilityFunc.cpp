/*
 * Turns a file class into its shown name and back. A class maps to a fixed key, and the key goes
 * through an exchangeable localiser, the small English table being in force until SetLocaliser
 * installs another. The way back compares the text with the localised names, so its answer depends
 * on the localiser in force at that moment.
 */
#include "UI/CJ8UtilityFunc.h"

#include <atomic>
#include <cstring>

namespace {

struct key_text {
    const char* key;
    const char* text;
};

// English texts of the class keys, used until a front end installs its own table.
const key_text k_english[] = {
    {"email", "E-mail"},     {"pic", "Pictures"},       {"audio", "Audio"}, {"video", "Video"},
    {"archive", "Archives"}, {"document", "Documents"}, {"other", "Other"},
};

std::string english(const char* key) {
    if (!key)
        return std::string();
    for (const key_text& entry : k_english)
        if (std::strcmp(entry.key, key) == 0)
            return entry.text;
    return std::string();
}

// Atomic, so that the table can be exchanged while another thread looks up a text.
std::atomic<CJ8UtilityFunc::localise_function> g_localise{english};

}  // namespace

void CJ8UtilityFunc::SetLocaliser(localise_function localise) {
    g_localise = localise ? localise : english;
}

std::string CJ8UtilityFunc::Localise(const char* key) {
    return g_localise.load()(key);
}

const char* CJ8UtilityFunc::GetFilterKey(_FILTER_TYPE type) {
    switch (type) {
        case FILTER_EMAIL:
            return "email";
        case FILTER_PICTURE:
            return "pic";
        case FILTER_AUDIO:
            return "audio";
        case FILTER_VIDEO:
            return "video";
        case FILTER_ARCHIVE:
            return "archive";
        case FILTER_DOCUMENT:
            return "document";
        case FILTER_OTHER:
            return "other";
        default:
            return nullptr;
    }
}

std::string CJ8UtilityFunc::GetFilterDescription(_FILTER_TYPE type) {
    const char* key = GetFilterKey(type);
    return key ? Localise(key) : std::string();
}

_FILTER_TYPE CJ8UtilityFunc::GetFilterTypeViaDescription(const char* text) {
    if (!text)
        return FILTER_OTHER;
    // FILTER_OTHER needs no comparison, being the answer for unknown text anyway. A class whose
    // localised name is empty would match an empty text.
    for (_FILTER_TYPE type : {FILTER_EMAIL, FILTER_PICTURE, FILTER_AUDIO, FILTER_VIDEO,
                              FILTER_ARCHIVE, FILTER_DOCUMENT})
        if (GetFilterDescription(type) == text)
            return type;
    return FILTER_OTHER;
}
