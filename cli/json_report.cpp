#include "json_report.h"

#include <cstdio>
#include <ctime>

#include "cli_options.h"
#include "RAWSearch/raw_files_searcher.h"
#include "device_info.h"
#include "file_filter.h"

nlohmann::json json_time(const _FILETIME& time, bool local) {
    if (!j8::filetime_known(time))
        return nullptr;
    time_t seconds = static_cast<time_t>(j8::filetime_to_unix(time));
    struct tm fields {};
    if (!(local ? localtime_r(&seconds, &fields) : gmtime_r(&seconds, &fields)))
        return nullptr;
    char text[48];
    if (!std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields))
        return nullptr;
    std::string out = text;
    const long offset = local ? fields.tm_gmtoff : 0;
    if (offset == 0)
        return out + "Z";
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return out + text;
}

nlohmann::json make_result_document(const std::string& source, const char* mode,
                                    const std::vector<listed_tree>& trees,
                                    i_file_filter_object* filter) {
    nlohmann::json document;
    document["vorlune"] = "1";
    document["source"] = source;
    document["mode"] = mode;
    nlohmann::json tree_list = nlohmann::json::array();
    unsigned long long files = 0, bytes = 0;
    for (const listed_tree& tree : trees) {
        nlohmann::json entry;
        // FAT keeps local times, read in the zone --tz names (the machine's by default):
        // they are written in that zone with its offset. The others keep UTC.
        const bool local_times = tree.root && tree.root->get_searcher_type() == SEARCHER_FAT;
        const char* root_name = tree.root ? tree.root->get_file_name() : nullptr;
        entry["root"] = root_name ? root_name : "";
        entry["searcher"] =
            searcher_name(tree.root ? tree.root->get_searcher_type() : SEARCHER_NONE);
        // A volume found by a deep scan: where it starts, how sure the scan is, and the
        // geometry it inferred.
        if (auto* root = dynamic_cast<basic_fs_node*>(tree.root); root && root->found_volume()) {
            const found_volume_desc& volume = *root->found_volume();
            entry["start_sector"] = volume.start_sector;
            entry["score"] = volume.score;
            entry["geometry"] = {
                {"file_system", file_system_type_name(static_cast<uint32_t>(volume.kind))},
                {"sector_size", volume.sector_size},
                {"total_sectors", volume.total_sectors},
                {"first_data_sector", volume.first_data_sector},
                {"sectors_per_cluster", volume.sectors_per_cluster}};
        }
        nlohmann::json nodes = nlohmann::json::array();
        for (const listed_node& listed : tree.nodes) {
            i_file_object* node = listed.node;
            const char* name = node->get_file_name();
            bool dir = node->is_dir();
            long long size = node->get_file_size();
            nlohmann::json item;
            item["id"] = node->get_current_node_id();
            // The folder the node is listed under (a node moved to "Lost files" keeps the
            // id of the folder its entry named).
            i_file_object* listed_under = node->get_parent_node();
            item["parent"] =
                listed_under ? listed_under->get_current_node_id() : node->get_parent_node_id();
            item["path"] = listed.path;
            item["name"] = name ? name : "";
            std::string stored = stored_name_of(node);
            if (!stored.empty())
                item["stored_name"] = stored;
            item["hidden"] = listed.hidden;
            item["dir"] = dir;
            item["deleted"] = node->is_deleted() != 0;
            if (auto* known = dynamic_cast<j8_file_node_wapper*>(node);
                known && !dir && node->is_deleted())
                if (const char* judged = recoverability_name(known->get_recoverability()))
                    item["recoverable"] = judged;
            item["size"] = size > 0 ? size : 0;
            if (dir || !filter)
                item["class"] = nullptr;
            else
                item["class"] = filter_class_name(filter->get_file_node_type(node));
            item["created"] = json_time(node->get_created_time(), local_times);
            item["modified"] = json_time(node->get_modified_time(), local_times);
            item["accessed"] = json_time(node->get_last_access_time(), local_times);
            // Carved files: where they begin on the scanned device, in bytes.
            if (long long offset = raw_file_device_offset(node); offset >= 0)
                item["offset"] = offset;
            nodes.push_back(std::move(item));
        }
        entry["nodes"] = std::move(nodes);
        tree_list.push_back(std::move(entry));
        files += tree.files;
        bytes += tree.bytes;
    }
    document["trees"] = std::move(tree_list);
    document["files"] = files;
    document["bytes"] = bytes;
    return document;
}

std::string result_document_text(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
