#include "text_output.h"

#include <cstdio>

std::string capacity_text(unsigned long long bytes) {
    // The desktop program formats a single-precision value.
    float value = static_cast<float>(bytes);
    char text[64];
    if (bytes < 1000ull)
        std::snprintf(text, sizeof text, "%.0f byte", value);
    else if (bytes < 1000000ull)
        std::snprintf(text, sizeof text, "%0.2f KB", value / 1e3f);
    else if (bytes < 1000000000ull)
        std::snprintf(text, sizeof text, "%0.2f MB", value / 1e6f);
    else if (bytes < 1000000000000ull)
        std::snprintf(text, sizeof text, "%0.2f GB", value / 1e9f);
    else
        std::snprintf(text, sizeof text, "%0.2f TB", value / 1e12f);
    return text;
}

std::string printable_text(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return out;
}

void print_found_trees(std::ostream& out, const std::vector<listed_tree>& trees,
                       bool show_hidden) {
    for (const listed_tree& tree : trees) {
        const char* root_name = tree.root ? tree.root->get_file_name() : nullptr;
        out << printable_text(root_name ? root_name : "") << "\n";
        for (const listed_node& entry : tree.nodes) {
            if (!show_hidden && (entry.hidden || entry.below_hidden))
                continue;
            const char* name = entry.node->get_file_name();
            out << std::string(2 * entry.depth, ' ') << printable_text(name ? name : "");
            if (entry.node->is_dir()) {
                out << "/";
            } else {
                long long size = entry.node->get_file_size();
                out << "  " << capacity_text(size > 0 ? static_cast<unsigned long long>(size) : 0);
            }
            if (entry.node->is_deleted())
                out << "  [deleted]";
            out << "\n";
        }
    }
}

std::string summary_line(unsigned long long bytes, unsigned long long files) {
    return "Total " + capacity_text(bytes) + " in " + std::to_string(files) + " file(s).";
}
