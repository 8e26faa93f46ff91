#pragma once
// The human-readable output: sizes in the desktop program's units, the found tree and the
// summary line.

#include <ostream>
#include <string>
#include <vector>

#include "found_tree.h"

// Decimal units as the desktop program shows them: "999 byte", "1.00 KB", "1.50 TB".
std::string capacity_text(unsigned long long bytes);
// A name from a disk made safe for a terminal: control characters (which could move the
// cursor or retitle the window) become '?'.
std::string printable_text(const std::string& text);

// The tree: the root's name, then each node indented two blanks per level, folders with a
// trailing "/", files with their size, deleted nodes marked "[deleted]". Names beginning
// with a dot, and what lies below them, are listed only with show_hidden.
void print_found_trees(std::ostream& out, const std::vector<listed_tree>& trees,
                       bool show_hidden = true);
// "Total 183.41 KB in 1 file(s)."
std::string summary_line(unsigned long long bytes, unsigned long long files);
