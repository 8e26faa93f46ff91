#pragma once
// Helpers of the FAT search tests: a tree builder that keeps what it is given, a progress
// object that can stop a scan, mdir and fls listings parsed into path maps, and reading a
// node's content back through its data runs.

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FATLib/fatfs_file_node.h"
#include "include/dir_tree.h"
#include "include/progress.h"
#include "tests/fixtures/fat_fixtures.h"

namespace fat_test {

// Accepts every node (or refuses all), keeps them, and frees them at the end.
class recording_builder final : public i_dir_tree_builder {
public:
    ~recording_builder() override {
        for (i_file_object* node : nodes) node->j8_release();
    }
    signed char intialize(const char*, i_dir_tree_object*, i_file_filter_object*) override {
        return 1;
    }
    signed char add_file_node(i_file_object* node, _tagSearcherType type) override {
        if (refuse || type != SEARCHER_FAT)
            return 0;
        nodes.push_back(node);
        return 1;
    }
    signed char add_searcher_info(_tagSearcherType type, long long root_id) override {
        searcher_infos.push_back({type, root_id});
        return 1;
    }
    void flush_dir_tree_build(_tagSearcherType type) override { flushes.push_back(type); }
    void j8_release() override {}

    // "/"-separated path of a node by parent ids (directories are found by their id).
    std::string path_of(i_file_object* node) const {
        std::map<long long, i_file_object*> dirs;
        for (i_file_object* n : nodes)
            if (n->is_dir())
                dirs.emplace(n->get_current_node_id(), n);
        std::string path = node->get_file_name();
        long long parent = node->get_parent_node_id();
        for (int depth = 0; parent != 0 && depth < 64; ++depth) {
            auto it = dirs.find(parent);
            if (it == dirs.end())
                return "?/" + path;
            path = std::string(it->second->get_file_name()) + "/" + path;
            parent = it->second->get_parent_node_id();
        }
        return path;
    }
    std::map<std::string, i_file_object*> by_path(bool deleted) const {
        std::map<std::string, i_file_object*> out;
        for (i_file_object* n : nodes)
            if ((n->is_deleted() != 0) == deleted)
                out[path_of(n)] = n;
        return out;
    }

    std::vector<i_file_object*> nodes;
    std::vector<std::pair<_tagSearcherType, long long>> searcher_infos;
    std::vector<_tagSearcherType> flushes;
    bool refuse = false;
};

// Goes on until stop_after continue_work calls have been answered (0: never stops).
class test_progress final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        records.push_back(*info);
        return 0;
    }
    signed char continue_work() override {
        ++calls;
        return stop_after == 0 || calls < stop_after ? 1 : 0;
    }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}

    std::vector<_PROGRESS_INFO> records;
    int calls = 0;
    int stop_after = 0;
};

struct listed_file {
    bool dir = false;
    long long size = 0;
    std::string modified;  // "YYYY-MM-DD HH:MM"
};

// mdir -/ -a of the whole volume: path → entry, "." and ".." left out.
inline std::map<std::string, listed_file> mdir_listing(const vt::fs::path& image) {
    vt::command_result listing = vt::mtools("mdir", image, "-/ -a ::");
    std::map<std::string, listed_file> out;
    if (listing.status != 0)
        return out;
    std::istringstream lines(listing.output);
    std::string line, folder;
    const std::regex header("^Directory for ::/(.*)$");
    // mdir writes the hour space-padded (" 0:02").
    const std::regex row(
        "^(.*?) +(<DIR>|[0-9]+) +([0-9]{4}-[0-9]{2}-[0-9]{2}) +([0-9]{1,2}):([0-9]{2}) ?(.*)$");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, header)) {
            folder = m[1];
            continue;
        }
        if (!std::regex_match(line, m, row))
            continue;
        std::istringstream words(m[1].str());
        std::string base, ext;
        words >> base >> ext;
        if (base == "." || base == "..")
            continue;
        std::string name = m[6].str();
        while (!name.empty() && name.back() == ' ') name.pop_back();
        while (!name.empty() && name.front() == ' ') name.erase(name.begin());
        if (name.empty())
            name = ext.empty() ? base : base + "." + ext;
        listed_file file;
        file.dir = m[2] == "<DIR>";
        file.size = file.dir ? 0 : std::stoll(m[2]);
        char hour[8];
        std::snprintf(hour, sizeof hour, "%02d", std::stoi(m[4].str()));
        file.modified = m[3].str() + " " + hour + ":" + m[5].str();
        out[folder.empty() ? name : folder + "/" + name] = file;
    }
    return out;
}

// fls -r -p -d: the deleted entries' paths (fls writes "_" for a lost first character).
inline std::set<std::string> fls_deleted(const vt::fs::path& image, uint32_t sector_size = 512) {
    std::string command = "fls -r -p -d";
    if (sector_size != 512)
        command += " -b " + std::to_string(sector_size);
    vt::command_result listing = vt::run(command + " " + vt::shell_quote(image.string()));
    std::set<std::string> out;
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") == std::string::npos)
            continue;
        out.insert(line.substr(tab + 1));
    }
    return out;
}

// The path as fls writes it: a component whose first character a deletion took ("#")
// begins with "_".
inline std::string fls_form(std::string path) {
    for (size_t at = 0; at < path.size();) {
        if (path[at] == '#')
            path[at] = '_';
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return path;
}

struct manifest_row {
    std::string state;  // live, deleted, overwritten
    std::string path;
    vt::fs::path file;  // the bytes written
};

// IMAGE.files/MANIFEST of make_fat_sample.sh.
inline std::vector<manifest_row> sample_manifest(const vt::fs::path& image) {
    std::vector<manifest_row> rows;
    vt::fs::path folder = image.string() + ".files";
    std::ifstream in(folder / "MANIFEST");
    std::string line;
    while (std::getline(in, line)) {
        size_t a = line.find('\t'), b = line.rfind('\t');
        if (a == std::string::npos || a == b)
            continue;
        rows.push_back(
            {line.substr(0, a), line.substr(a + 1, b - a - 1), folder / line.substr(b + 1)});
    }
    return rows;
}

// Whether a found path names the written one: components equal, or, for a component
// whose first character a deletion took, equal after it.
inline bool same_path(const std::string& found, const std::string& written) {
    if (found.size() != written.size())
        return false;
    for (size_t i = 0; i < found.size(); ++i) {
        bool component_start = i == 0 || found[i - 1] == '/';
        if (found[i] == written[i] || (component_start && found[i] == '#'))
            continue;
        return false;
    }
    return true;
}

// The node's content read through its data runs (clusters of the data area).
inline std::string read_through_runs(i_storage_device_object* device, i_file_object* node,
                                     long long first_data_sector, uint32_t sectors_per_cluster) {
    std::string content;
    i_data_run_container* runs = node->get_data_run_list();
    if (!runs)
        return content;
    uint32_t sector_size = static_cast<uint32_t>(device->get_sector_size());
    for (DataRun* run = runs->get_first(); run; run = runs->get_next()) {
        std::vector<char> bytes(static_cast<size_t>(run->count) * sectors_per_cluster *
                                sector_size);
        if (!device->read_sector(bytes.data(), first_data_sector + run->start * sectors_per_cluster,
                                 run->count * sectors_per_cluster))
            return "(unreadable)";
        content.append(bytes.data(), bytes.size());
    }
    if (content.size() > static_cast<size_t>(node->get_file_size()))
        content.resize(static_cast<size_t>(node->get_file_size()));
    return content;
}

inline std::string minute_of(const _FILETIME& time) {
    time_t seconds = static_cast<time_t>(j8::filetime_to_unix(time));
    struct tm fields {};
    localtime_r(&seconds, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &fields);
    return text;
}

}  // namespace fat_test
