#pragma once
// What `recover` copies beyond the filters, and what `cat` writes: found files chosen by
// path prefix, by id, by modified time and by size.

#include <optional>
#include <string>
#include <vector>

#include "found_tree.h"

struct recover_selection {
    std::vector<std::string> paths;  // prefixes, as `scan` prints paths ("/VOLUME/folder")
    std::vector<long long> ids;      // node ids of the JSON document
    std::optional<long long> since;  // modified at or after (Unix seconds)
    std::optional<long long> until;  // modified at or before
    std::optional<unsigned long long> min_size;
    std::optional<unsigned long long> max_size;

    bool any() const {
        return !paths.empty() || !ids.empty() || since || until || min_size || max_size;
    }
};

// "2024-05-01", "2024-05-01T10:00", "2024-05-01T10:00:00" or with a trailing "Z", in UTC
// (as the JSON document writes times). A date alone stands for its first second, or with
// end_of_range for its last. False for anything else.
bool parse_selection_time(const std::string& text, bool end_of_range, long long& out);
// Bytes: "1500", "10K", "2M", "1G" (powers of 1000, as sizes are shown) or "4KiB",
// "1MiB", "1GiB" (powers of 1024). False for anything else or on overflow.
bool parse_size_text(const std::string& text, unsigned long long& out);

// Both walk the found trees below each tree's root (its list of nodes is not needed).
// The files of trees that the selection takes: a file is taken when no path or id is given
// or when its path lies at or below one of the paths, its id is one of the ids, or a
// folder of one of the ids lies above it; and when its modified time and size are inside
// the bounds given (a file of unknown time fails a time bound).
std::vector<i_file_object*> select_files(const std::vector<listed_tree>& trees,
                                         const recover_selection& selection);
// The shown nodes whose id is id, with their paths.
std::vector<listed_node> nodes_with_id(const std::vector<listed_tree>& trees, long long id);
