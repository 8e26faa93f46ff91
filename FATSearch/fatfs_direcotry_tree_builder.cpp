#include "FATSearch/fatfs_direcotry_tree_builder.h"

#include <algorithm>
#include <cstring>

#include "FATLib/fatfs_dir_entry.h"
#include "FATSearch/fatfs_data_run_builder.h"
#include "Utility/byte_cursor.h"

namespace {

// The checksum of a short name that each of its long-name entries repeats at byte 13
// (Microsoft FAT specification, "ChkSum").
uint8_t short_name_checksum(const tagFATDIRENTRY& entry) {
    uint8_t sum = 0;
    for (uint8_t c : entry.ucName) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    for (uint8_t c : entry.ucExtension)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    return sum;
}

// Whether the long-name entries in [run, short_entry) belong to the short entry. Deleting
// a file marks its long-name entries too, so a deleted short entry takes only deleted
// long-name entries (its checksum cannot be tested: the name's first byte is gone), and a
// live one takes only live entries that carry its checksum. Other runs are left-overs of
// earlier files whose slots the short entry reused.
bool long_name_belongs(const uint8_t* buffer, size_t run, size_t short_entry,
                       const fatfs_dir_entry& entry) {
    const bool deleted = entry.is_deleted_entry();
    const uint8_t checksum = short_name_checksum(entry.entry());
    byte_cursor cursor(buffer + run, short_entry - run);
    for (size_t offset = 0; offset < short_entry - run; offset += fat_dir_entry_size) {
        cursor.seek(offset);
        uint8_t sequence = cursor.u8();
        cursor.seek(offset + 13);
        uint8_t entry_checksum = cursor.u8();
        if (!cursor.ok())
            return false;
        if ((sequence == fat_deleted_mark) != deleted)
            return false;
        if (!deleted && entry_checksum != checksum)
            return false;
    }
    return true;
}

bool is_dot_entry(const uint8_t* bytes, size_t size, bool dotdot) {
    fatfs_dir_entry entry;
    entry.init_from_inbuffer(bytes, size);
    return dotdot ? fatfs_folder_analyzer::is_parent_dir_filename(entry)
                  : fatfs_folder_analyzer::is_curr_dir_filename(entry);
}

}  // namespace

fatfs_direcotry_tree_builder::fatfs_direcotry_tree_builder(
    i_dir_tree_builder* builder, i_progress_wapper* progress, fatfs_searched_pt* partition,
    i_storage_device_object* device, std::set<uint32_t>* read_clusters,
    std::map<uint32_t, fatfs_file_node*>* directories, const fatfs_walk_geometry& geometry,
    IFATTable* fat)
    : builder_(builder),
      progress_(progress),
      partition_(partition),
      device_(device),
      read_clusters_(read_clusters),
      directories_(directories),
      geometry_(geometry),
      fat_(fat) {}

int64_t fatfs_direcotry_tree_builder::convert_cluster_to_sector(uint64_t cluster) const {
    return static_cast<int64_t>((cluster - 2) * geometry_.sectors_per_cluster) +
           geometry_.first_data_sector;
}

i_data_run_container* fatfs_direcotry_tree_builder::build_data_run_list(
    uint64_t first_cluster, uint64_t size, bool deleted, node_recoverability* judged) {
    fatfs_data_run_builder runs(fat_, geometry_.sector_size, geometry_.sectors_per_cluster,
                                geometry_.total_sectors);
    if (deleted && fat_ && geometry_.sectors_per_cluster) {
        if (!bad_clusters_known_) {
            const uint64_t end = geometry_.total_sectors / geometry_.sectors_per_cluster + 3;
            bad_clusters_ = fatfs_data_run_builder::collect_bad_clusters(fat_, end);
            used_extents_ = fatfs_data_run_builder::collect_used_extents(fat_, end);
            bad_clusters_known_ = true;
        }
        runs.set_bad_clusters(&bad_clusters_);
        runs.set_used_extents(&used_extents_);
    }
    return runs.build_data_run_list(first_cluster, size, deleted, judged);
}

bool fatfs_direcotry_tree_builder::read_run(uint8_t* buffer, uint64_t first_cluster,
                                            uint64_t clusters, bool& head_lost) {
    if (!device_ || first_cluster < 2)
        return false;
    int64_t sector = convert_cluster_to_sector(first_cluster);
    int64_t count = static_cast<int64_t>(clusters * geometry_.sectors_per_cluster);
    int64_t total = device_->get_total_sectors();
    if (sector < 0 || sector > total || total - sector < count)
        return false;
    return read_sectors(buffer, sector, count, head_lost);
}

// A failed read of folder sectors is tried again a sector at a time. The sectors that
// still fail become zeros, which the walk passes over as never-used slots, so the
// entries of the others are kept; the failed reads stay in the device's journal and the
// scan reports the folder as not read in full. False when no sector could be read.
bool fatfs_direcotry_tree_builder::read_sectors(uint8_t* buffer, int64_t sector, int64_t count,
                                                bool& head_lost) {
    head_lost = false;
    if (device_->read_sector(buffer, sector, count) != 0)
        return true;
    const size_t sector_size = geometry_.sector_size;
    bool any = false;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* at = buffer + static_cast<size_t>(i) * sector_size;
        if (device_->read_sector(at, sector + i, 1) != 0) {
            any = true;
            continue;
        }
        std::memset(at, 0, sector_size);
        if (i == 0)
            head_lost = true;
    }
    return any;
}

bool fatfs_direcotry_tree_builder::build_root_dir(fatfs_dir_queue& list, bool flag,
                                                  bool root_known) {
    if (!root_known)
        return false;
    if (geometry_.kind == FS_FAT32)
        return build_child_dirs(nullptr, geometry_.root_cluster, list, true, flag);
    if (geometry_.kind != FS_FAT16 || !device_ || geometry_.first_root_sector < 0)
        return false;
    int64_t total = device_->get_total_sectors();
    int64_t first = geometry_.first_root_sector;
    if (first > total || total - first < geometry_.root_sectors)
        return false;
    std::vector<uint8_t> root(static_cast<size_t>(geometry_.root_sectors) *
                              geometry_.sector_size);
    if (root.empty())
        return true;
    bool head_lost = false;
    if (!read_sectors(root.data(), first, geometry_.root_sectors, head_lost))
        return false;
    return build_child_from_input_buffer(root.data(), root.size(), nullptr, list, false, flag) !=
           rejected;
}

bool fatfs_direcotry_tree_builder::build_child_dirs(fatfs_file_node* parent, uint64_t first_cluster,
                                                    fatfs_dir_queue& list, bool is_root,
                                                    bool flag) {
    const uint32_t per_cluster = geometry_.sectors_per_cluster;
    const uint32_t sector_size = geometry_.sector_size;
    if (first_cluster < 2 || first_cluster >= fat32_bad_cluster || per_cluster == 0 ||
        sector_size == 0)
        return true;
    const size_t run_limit = std::max<size_t>(max_run_sectors, per_cluster);
    std::vector<uint8_t> buffer((run_limit + buffer_sectors - max_run_sectors) * sector_size);
    size_t carried = 0;
    uint64_t cluster = first_cluster;
    for (bool first_run = true;; first_run = false) {
        // One read for as many following clusters as the FAT chains in order.
        uint64_t clusters = 1;
        while (clusters * per_cluster < max_run_sectors &&
               fat_->get_next_cluster(static_cast<unsigned int>(cluster + clusters - 1)) ==
                   cluster + clusters)
            ++clusters;
        // Every directory cluster is read once: a chain that comes back ends here.
        if (read_clusters_->count(static_cast<uint32_t>(cluster)))
            return false;
        bool head_lost = false;
        if (!read_run(buffer.data() + carried, cluster, clusters, head_lost))
            return !first_run;
        for (uint64_t c = cluster; c < cluster + clusters; ++c)
            read_clusters_->insert(static_cast<uint32_t>(c));
        const size_t run_bytes = static_cast<size_t>(clusters * per_cluster) * sector_size;
        // A first sector that could not be read cannot show the folder's "." and "..":
        // the entries of the rest are taken as the folder's.
        if (first_run && !head_lost) {
            const uint8_t* start = buffer.data();
            bool dot = is_dot_entry(start, run_bytes, false);
            bool dotdot =
                run_bytes >= 2 * fat_dir_entry_size &&
                is_dot_entry(start + fat_dir_entry_size, run_bytes - fat_dir_entry_size, true);
            // A directory begins with "." and ".."; when its clusters hold anything else,
            // they no longer hold this directory. The FAT32 root has neither.
            if (is_root ? (dot || is_dot_entry(start, run_bytes, true)) : !(dot && dotdot))
                return false;
        }
        const size_t length = carried + run_bytes;
        uint64_t walked =
            build_child_from_input_buffer(buffer.data(), length, parent, list, false, flag);
        if (walked == rejected)
            return true;
        carried = 0;
        if (walked < length && length - walked < max_carry_bytes) {
            carried = length - static_cast<size_t>(walked);
            std::memmove(buffer.data(), buffer.data() + walked, carried);
        }
        uint64_t next = fat_->get_next_cluster(static_cast<unsigned int>(cluster + clusters - 1));
        if (next < 2 || next >= fat32_bad_cluster)
            return true;
        cluster = next;
    }
}

uint64_t fatfs_direcotry_tree_builder::build_child_from_input_buffer(
    const uint8_t* buffer, size_t length, fatfs_file_node* parent, fatfs_dir_queue& list,
    bool single_sector, bool flag) {
    uint64_t parent_cluster = 0;
    bool parent_deleted = false;
    if (parent) {
        fatfs_file_node_wapper* properties = parent->get_fat_proterty();
        if (!properties)
            return rejected;
        parent_cluster = static_cast<uint64_t>(properties->get_first_cluster());
        parent_deleted = parent->is_deleted() != 0;
    }
    const bool deleted_context = flag || parent_deleted;
    if (length == 0 || !buffer)
        return 0;
    const uint32_t per_cluster = geometry_.sectors_per_cluster;
    const int64_t metadata_sector = parent_cluster >= 2 ? convert_cluster_to_sector(parent_cluster)
                                                        : geometry_.first_root_sector;
    constexpr size_t none = ~size_t{0};
    size_t long_name_start = none;
    int dot_entries = 0;
    fatfs_dir_entry entry;
    for (size_t offset = 0; length - offset >= fat_dir_entry_size; offset += fat_dir_entry_size) {
        // A never-used slot (first byte 0) that is neither a long-name nor a label entry
        // fails the name test whatever else it holds; most of a directory's tail is such
        // slots, so they are passed over without decoding.
        const bool never_used = buffer[offset] == 0 && (buffer[offset + 11] & 0x0F) != 0x0F &&
                                (buffer[offset + 11] & fat_attr_volume_label) == 0;
        if (never_used || !entry.init_from_inbuffer(buffer + offset, length - offset)) {
            if (single_sector)
                return length;
            long_name_start = none;
            continue;
        }
        if (entry.is_longname_entry()) {
            if (long_name_start == none)
                long_name_start = offset;
            continue;
        }
        const size_t run_start = long_name_start;
        long_name_start = none;
        if (entry.is_vol_label())
            continue;
        if (entry.entry().ucName[0] == '.') {
            if (++dot_entries > 2)
                return rejected;
            continue;
        }
        if (!deleted_context && !entry.is_deleted_entry() && !entry.is_dir())
            continue;
        const uint64_t first_cluster = entry.get_first_cluster();
        if (first_cluster >= 3 && (first_cluster - 2) * per_cluster > geometry_.total_sectors) {
            if (single_sector)
                return length;
            continue;
        }
        if (parent_cluster != 0 && first_cluster == parent_cluster)
            continue;

        size_t from = run_start != none && long_name_belongs(buffer, run_start, offset, entry)
                          ? run_start
                          : offset;
        fatfs_file_node_wapper* properties =
            fatfs_file_proterties_builder::build_property_from_dir_entry(
                buffer + from, offset + fat_dir_entry_size - from);
        if (!properties)
            continue;
        if (parent_deleted)
            properties->set_state(properties->get_state() | 1);
        properties->set_parent_1st_cluster(static_cast<long long>(parent_cluster));
        properties->set_metadata_sector_number(metadata_sector);
        if (entry.is_dir() && adopt_generated_directory(first_cluster, properties))
            continue;
        const bool deleted = (properties->get_state() & 1) != 0;
        i_data_run_container* runs = nullptr;
        node_recoverability judged = node_recoverability::unknown;
        if (entry.is_dir()) {
            properties->set_first_cluster(static_cast<long long>(first_cluster));
        } else if (properties->get_file_size() <= 0) {
            properties->set_first_cluster(static_cast<long long>(
                GetEmptyFileVirtualClusterNumObject()->GetVirtualClusterNum()));
            if (deleted)
                judged = node_recoverability::likely;  // nothing to lose
        } else {
            properties->set_first_cluster(static_cast<long long>(first_cluster));
            runs = build_data_run_list(first_cluster,
                                       static_cast<uint64_t>(properties->get_file_size()), deleted,
                                       &judged);
            if (deleted && judged == node_recoverability::unknown)
                judged = node_recoverability::uncertain;  // no cluster to start from
        }
        auto* node = new fatfs_file_node;
        node->set_recoverability(judged);
        node->set_proterty(properties);
        if (runs)
            node->add_data_run_list(runs);
        if (partition_)
            node->set_partition_index(partition_->index);
        if (!builder_ || !builder_->add_file_node(node, SEARCHER_FAT)) {
            node->j8_release();
            continue;
        }
        if (entry.is_dir()) {
            directories_->emplace(static_cast<uint32_t>(first_cluster), node);
            list.push_back(node);
        }
    }
    return long_name_start != none ? long_name_start : length;
}

bool fatfs_direcotry_tree_builder::adopt_generated_directory(uint64_t first_cluster,
                                                             fatfs_file_node_wapper* properties) {
    auto known = directories_->find(static_cast<uint32_t>(first_cluster));
    if (known == directories_->end() || first_cluster > UINT32_MAX)
        return false;
    fatfs_file_node* generated = known->second;
    fatfs_file_node_wapper* old = generated ? generated->get_fat_proterty() : nullptr;
    // Only a generated node that stands where this entry puts its directory: the same
    // cluster and the same parent (its ".." cluster).
    if (!old || (old->get_state() & fat_state_generated) == 0 ||
        old->get_parent_1st_cluster() != properties->get_parent_1st_cluster())
        return false;
    // The node keeps its place in the tree and takes the entry's name, times and state.
    // Its contents were read when it was generated.
    properties->set_first_cluster(static_cast<long long>(first_cluster));
    generated->set_proterty(properties);
    return true;
}
