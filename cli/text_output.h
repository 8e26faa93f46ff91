#pragma once
// The human-readable output: sizes in the desktop program's units, the found tree and the
// summary line.

#include <ostream>
#include <string>
#include <vector>

#include "Utility/capacity_text.h"
#include "found_tree.h"

// A name from a disk made safe for a terminal: control characters (which could move the
// cursor or retitle the window) become '?'.
std::string printable_text(const std::string& text);

// "2024-05-01 10:00" in the local time zone, "-" for an unknown time.
std::string listing_date_text(const _FILETIME& time);
// The tree: the root's name, then per node a column of sizes (right-aligned, with their
// unit; blank for folders), the modification date, and the name indented two blanks per
// level below the root, folders with a trailing "/", deleted nodes marked "[deleted]",
// files the tree notes as crossing areas an image's map marks not copied "[partial: …]".
// Names beginning with a dot, and what lies below them, are listed only with show_hidden.
void print_found_trees(std::ostream& out, const std::vector<listed_tree>& trees,
                       bool show_hidden = true);
// "41 files, 151.90 MB: 27 live, 14 deleted"
std::string summary_line(unsigned long long bytes, unsigned long long files,
                         unsigned long long deleted_files);
