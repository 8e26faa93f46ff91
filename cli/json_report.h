#pragma once
// The result document of `scan --json` (UTF-8). Its fields are a contract: fields may be
// added, none renamed.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "found_tree.h"

class i_file_filter_object;

// UTC ISO 8601 ("2024-05-01T10:00:00Z"), or JSON null for an unknown time.
// RFC 3339 text of a time, or null when unknown. local: in the zone the process runs in
// (TZ, which --tz sets), with its offset; otherwise in UTC ("Z"). An offset of zero is "Z".
nlohmann::json json_time(const _FILETIME& time, bool local = false);

// The whole document. The filter classifies files ("pictures", …); without one a file's
// class is null.
nlohmann::json make_result_document(const std::string& source, const char* mode,
                                    const std::vector<listed_tree>& trees,
                                    i_file_filter_object* filter);

// The document as text; bytes of names that are not UTF-8 are replaced (U+FFFD), so that
// a hostile name cannot make the document unreadable.
std::string result_document_text(const nlohmann::json& document);
