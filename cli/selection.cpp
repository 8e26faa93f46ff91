/*
 * Turns the text of time and size limits into numbers and picks, from listed trees of found files,
 * those that meet a selection. The two parsers return false on text they don't accept and write
 * their result only on success. Place, time and size limits must all hold for a file to be picked,
 * while within the place limit one matching path or id is enough. Results hold the trees' own node
 * pointers, in tree order and then walk order.
 */
#include "selection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "Utility/unicode_text.h"
#include "filetime.h"

namespace {

// Compares byte for byte, so case counts. The slash test keeps a match on whole names: "/a/b"
// covers "/a/b/c" but not "/a/bc".
bool under(std::string_view path, std::string_view prefix) {
    if (prefix.empty() || prefix == "/")
        return true;
    return path == prefix ||
           (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path[prefix.size()] == '/');
}

// Gives user paths the form that under() compares: "docs/" becomes "/docs". Empty text becomes
// "/", which covers the whole tree.
std::string normal_prefix(const std::string& text) {
    std::string prefix = j8::nfc(text);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty() || prefix[0] != '/')
        prefix.insert(prefix.begin(), '/');
    return prefix;
}

}  // namespace

bool parse_selection_time(const std::string& text, bool end_of_range, long long& out) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    bool with_time = false;
    // The count of 10 refuses unpadded dates: "2024-1-5" scans as three numbers but consumes only
    // 8 characters. It also makes substr(10) below valid.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3 ||
        consumed != 10)
        return false;
    std::string rest = text.substr(10);
    if (!rest.empty()) {
        int n = 0;
        if (std::sscanf(rest.c_str(), "T%2d:%2d%n", &hour, &minute, &n) == 2 && n == 6) {
            with_time = true;
            rest = rest.substr(6);
            if (!rest.empty() && rest[0] == ':') {
                if (std::sscanf(rest.c_str(), ":%2d%n", &second, &n) != 1 || n != 3)
                    return false;
                rest = rest.substr(3);
            }
        } else {
            return false;
        }
        // The Z is optional and changes nothing, since timegm reads the fields as UTC either way.
        // It is accepted only after a time, not after a bare date.
        if (rest == "Z")
            rest.clear();
        if (!rest.empty())
            return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    time_t seconds = timegm(&fields);
    // timegm normalises the fields in place, so 2024-02-31 comes back as 2 March and the day no
    // longer matches.
    if (fields.tm_mday != day)  // 2024-02-31 and the like
        return false;
    out = static_cast<long long>(seconds);
    // A bare date as upper limit includes its whole day: 86399 seconds after midnight is 23:59:59.
    // A limit with a time is used as given.
    if (end_of_range)
        out += with_time ? 0 : 86399;
    return true;
}

bool parse_size_text(const std::string& text, unsigned long long& out) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    // Any 19-digit number fits in 64 bits, so std::stoull below cannot throw for range.
    if (digits == 0 || digits > 19)
        return false;
    unsigned long long value = std::stoull(text.substr(0, digits));
    std::string unit = text.substr(digits);
    unsigned long long factor = 1;
    if (unit.empty() || unit == "B")
        factor = 1;
    else if (unit == "K" || unit == "k" || unit == "KB")
        factor = 1000ull;
    else if (unit == "M" || unit == "MB")
        factor = 1000000ull;
    else if (unit == "G" || unit == "GB")
        factor = 1000000000ull;
    else if (unit == "KiB")
        factor = 1024ull;
    else if (unit == "MiB")
        factor = 1024ull * 1024;
    else if (unit == "GiB")
        factor = 1024ull * 1024 * 1024;
    else
        return false;
    // Tested by division before multiplying, as the product itself would wrap: "20000000000G" is
    // refused because 20000000000 exceeds 18446744073.
    if (value > ~0ull / factor)
        return false;
    out = value * factor;
    return true;
}

std::vector<i_file_object*> select_files(const std::vector<listed_tree>& trees,
                                         const recover_selection& selection) {
    std::vector<std::string> prefixes;
    for (const std::string& path : selection.paths) prefixes.push_back(normal_prefix(path));
    const bool by_place = !selection.paths.empty() || !selection.ids.empty();
    auto has_id = [&selection](i_file_object* node) {
        return std::find(selection.ids.begin(), selection.ids.end(),
                         node->get_current_node_id()) != selection.ids.end();
    };
    std::vector<i_file_object*> out;
    for (const listed_tree& tree : trees) {
        // Folders named by id stand for everything below them.
        std::vector<std::string> folder_prefixes = prefixes;
        // A separate first walk, so that the folder paths are complete before any file is tested.
        // They go into this tree's copy of the prefixes, so a folder's path in one tree does not
        // select the same path in another.
        if (!selection.ids.empty())
            walk_found_tree(tree.root, [&](const walked_node& entry) {
                if (entry.node->is_dir() && has_id(entry.node))
                    folder_prefixes.emplace_back(entry.path);
            });
        walk_found_tree(tree.root, [&](const walked_node& entry) {
            i_file_object* node = entry.node;
            if (node->is_dir())
                return;
            if (by_place) {
                bool placed = has_id(node);
                for (const std::string& prefix : folder_prefixes)
                    placed = placed || under(entry.path, prefix);
                if (!placed)
                    return;
            }
            if (selection.since || selection.until) {
                _FILETIME modified = node->get_modified_time();
                // With a time limit set, a file whose modification time is unknown is left out.
                if (!j8::filetime_known(modified))
                    return;
                long long seconds = static_cast<long long>(j8::filetime_to_unix(modified));
                if ((selection.since && seconds < *selection.since) ||
                    (selection.until && seconds > *selection.until))
                    return;
            }
            long long size = node->get_file_size();
            // A negative size counts as 0, so it can't turn into a huge unsigned value.
            unsigned long long bytes = size > 0 ? static_cast<unsigned long long>(size) : 0;
            if ((selection.min_size && bytes < *selection.min_size) ||
                (selection.max_size && bytes > *selection.max_size))
                return;
            out.push_back(node);
        });
    }
    return out;
}

// Returns every match, folders included, since the same id may occur in more than one tree. The
// path is copied into its own string, so it doesn't depend on the walk's entry.
std::vector<listed_node> nodes_with_id(const std::vector<listed_tree>& trees, long long id) {
    std::vector<listed_node> out;
    for (const listed_tree& tree : trees)
        walk_found_tree(tree.root, [&](const walked_node& entry) {
            if (entry.node->get_current_node_id() == id)
                out.push_back({entry.node, entry.depth, std::string(entry.path), entry.hidden,
                               entry.below_hidden});
        });
    return out;
}
