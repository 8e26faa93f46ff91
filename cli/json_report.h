#pragma once
// The result document of `scan --json` (UTF-8). Its fields are a contract: fields may be
// added, none renamed. The document is written as the trees are walked, never held whole
// in memory; its bytes are those nlohmann::json's dump(2) gives (keys in byte order, two
// blanks per level), so that readers and the tests may parse it with that library.

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "cli/found_tree.h"

class i_file_filter_object;

// RFC 3339 text of a time, or null when unknown. local: in the zone the process runs in
// (TZ, which --tz sets), with its offset; otherwise in UTC ("Z"). An offset of zero is "Z".
nlohmann::json json_time(const _FILETIME& time, bool local = false);

// Writes the whole document to out. The filter classifies files ("pictures", …); without
// one a file's class is null. errors, unless null, is the document's "errors" field. Bytes
// of names that are not UTF-8 are replaced (U+FFFD), so that a hostile name cannot make
// the document unreadable.
void write_result_document(std::ostream& out, const std::string& source, const char* mode,
                           const std::vector<listed_tree>& trees, i_file_filter_object* filter,
                           const nlohmann::json& errors = nullptr);

// The same document in memory (for small trees and the tests).
nlohmann::json make_result_document(const std::string& source, const char* mode,
                                    const std::vector<listed_tree>& trees,
                                    i_file_filter_object* filter);

// A document as text, invalid UTF-8 replaced as above.
std::string result_document_text(const nlohmann::json& document);

// A string as a JSON string literal, byte for byte as nlohmann::json writes it with its
// replacing error handler, appended to out.
void append_json_string(std::string& out, std::string_view text);
