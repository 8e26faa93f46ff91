/*
 * Turns names, times, counts and found trees into the text a person reads in a terminal.
 * print_found_trees walks each tree once and appends one line per shown node to a single buffer,
 * which goes to the stream whenever it reaches a limit and once more at the end. Names from the
 * disk pass through printable_text unless they are plain ASCII, so nothing in them can act on the
 * terminal. The functions keep no state between calls.
 */
#include "cli/text_output.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "Utility/file_node.h"
#include "include/filetime.h"

std::string printable_text(const std::string& text) {
    // Terminals act on C0 and C1 controls (ESC, CSI U+009B, OSC U+009D ...) and reorder
    // text at the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
    // U+2066-U+2069); each, and every byte that is not well-formed UTF-8, shows as "?".
    std::string out;
    out.reserve(text.size());
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (size_t at = 0; at < text.size();) {
        unsigned char lead = byte(at);
        // The lead byte gives the length. Stray continuation bytes (80 to BF), C0, C1 and F5 to FF
        // can start no well-formed sequence and get 0.
        size_t length = lead < 0x80                    ? 1
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
        // A sequence cut off by the end of the text fails here, before byte() could read past it.
        bool valid = length != 0 && text.size() - at >= length;
        for (size_t i = 1; valid && i < length; ++i) valid = (byte(at + i) & 0xC0) == 0x80;
        if (valid && length > 2) {
            unsigned char second = byte(at + 1);
            // Limits on the second byte reject overlong forms (E0 80 80), surrogates (ED A0 80)
            // and values above U+10FFFF (F4 90 80 80).
            valid = !((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
                      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F));
        }
        if (!valid) {
            out += '?';
            // Only one byte is skipped, so a good character after a broken one survives: E2 41
            // gives "?A".
            ++at;
            continue;
        }
        // C2 9B gives (2 << 6) | 0x1B = 0x9B, the CSI control, which is only visible once the
        // sequence is decoded.
        unsigned code = length == 1 ? lead
                        : length == 2
                            ? ((lead & 0x1Fu) << 6) | (byte(at + 1) & 0x3Fu)
                        : length == 3 ? ((lead & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) |
                                            (byte(at + 2) & 0x3Fu)
                                      : 0x10000;  // nothing above U+FFFF is escaped
        bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F) ||
                       (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
        if (control)
            out += '?';
        else
            out.append(text, at, length);
        at += length;
    }
    return out;
}

std::string listing_date_text(const _FILETIME& time) {
    if (!j8::filetime_known(time))
        return "-";
    int64_t seconds = j8::filetime_to_unix(time);
    time_t clock = static_cast<time_t>(seconds);
    // localtime_r fails when the year does not fit in tm; such a time is shown as unknown too.
    struct tm parts {};
    if (!localtime_r(&clock, &parts))
        return "-";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0)
        return "-";
    return text;
}

void print_found_trees(std::ostream& out, const std::vector<listed_tree>& trees,
                       bool show_hidden) {
    // Lines gather in one buffer that goes to the stream in large writes.
    std::string text;
    constexpr size_t limit = 1 << 18;
    text.reserve(limit + 4096);
    char columns[64];
    auto append_name = [&text](const char* name) {
        if (!name)
            return;
        const char* at = name;
        // The scan stops at the terminating zero, at a control or at a byte from 0x7F up; only in
        // the first case can the name go in unchanged.
        while (static_cast<unsigned char>(*at) >= 0x20 && static_cast<unsigned char>(*at) < 0x7F)
            ++at;
        if (*at == '\0')
            text.append(name, at);  // printable ASCII: nothing to replace
        else
            text += printable_text(name);
    };
    for (const listed_tree& tree : trees) {
        append_name(tree.root ? tree.root->get_file_name() : "");
        text += '\n';
        walk_found_tree(tree.root, [&](const walked_node& entry) {
            if (!show_hidden && (entry.hidden || entry.below_hidden))
                return;
            i_file_object* node = entry.node;
            bool dir = node->is_dir();
            std::string size;
            if (!dir) {
                long long bytes = node->get_file_size();
                // A negative size is shown as zero, since the cast alone would turn it into a huge
                // number.
                size = capacity_text(bytes > 0 ? static_cast<unsigned long long>(bytes) : 0);
            }
            int length = std::snprintf(columns, sizeof columns, "%12s  %-16s  ", size.c_str(),
                                       listing_date_text(node->get_modified_time()).c_str());
            // snprintf returns the length it wanted, not what it wrote, hence the cap. Normally
            // that is 12 + 2 + 16 + 2 = 32 characters.
            if (length > 0)
                text.append(columns, std::min<size_t>(static_cast<size_t>(length), sizeof columns - 1));
            // Depth 1, directly below the root, gets no indent; depth 3 gets four blanks.
            text.append(static_cast<size_t>(2 * (entry.depth - 1)), ' ');
            append_name(node->get_file_name());
            if (dir)
                text += '/';
            if (node->is_deleted()) {
                auto* known = dynamic_cast<j8_file_node_wapper*>(node);
                bool overwritten = known && !dir &&
                                   known->get_recoverability() == node_recoverability::overwritten;
                text += overwritten ? "  [deleted, overwritten]" : "  [deleted]";
            }
            // A node in both collections gets only the partial mark, which says more.
            if (auto unserved = tree.unserved.find(node); unserved != tree.unserved.end()) {
                unsigned long long lost = 0;
                for (const file_byte_range& range : unserved->second) lost += range.length;
                text += "  [partial: " + capacity_text(lost) + " not copied into the image]";
            } else if (tree.unchecked.count(node)) {
                text += "  [not checked against the image's map]";
            }
            text += '\n';
            // Tested only after a finished line, so each write ends at a line break.
            if (text.size() >= limit) {
                out.write(text.data(), static_cast<std::streamsize>(text.size()));
                text.clear();
            }
        });
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string summary_line(unsigned long long bytes, unsigned long long files,
                         unsigned long long deleted_files) {
    // Capped so that files - deleted cannot wrap below zero.
    unsigned long long deleted = std::min(deleted_files, files);
    return std::to_string(files) + (files == 1 ? " file, " : " files, ") + capacity_text(bytes) +
           ": " + std::to_string(files - deleted) + " live, " + std::to_string(deleted) +
           " deleted";
}
