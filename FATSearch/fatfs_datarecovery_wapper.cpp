/*
 * Builds the directory tree of one FAT partition by driving a walker that hands nodes to the tree
 * builder. One path goes breadth-first from the root through a queue, and the other starts from a
 * sorted list of recorded directory sectors. Both lend the walker read_clusters_ and directories_
 * by address, so what a walk has read or registered is visible to the later steps. The second path
 * therefore depends on its order: the root, then the recorded directories, then the clusters still
 * unread. The static boot-sector test uses none of this state.
 */
#include "FATSearch/fatfs_datarecovery_wapper.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "FATLib/fatfs_dbr.h"
#include "FATSearch/fatfs_data_run_builder.h"
#include "include/j8_assert.h"

fatfs_datarecovery_wapper::fatfs_datarecovery_wapper(
    i_dir_tree_builder* builder, i_progress_wapper* progress, fatfs_searched_pt* partition,
    i_storage_device_object* device, enumFILE_SYSTEM_TYPE kind, int64_t start_sector,
    uint32_t sectors_per_cluster, int64_t first_root_sector, uint32_t root_sectors,
    uint32_t root_cluster, bool root_known, int64_t first_data_sector, uint64_t total_sectors,
    IFATTable* fat)
    : builder_(builder),
      progress_(progress),
      partition_(partition),
      device_(device),
      kind_(kind),
      start_sector_(start_sector),
      sectors_per_cluster_(sectors_per_cluster),
      first_root_sector_(first_root_sector),
      root_sectors_(root_sectors),
      root_cluster_(root_cluster),
      root_known_(root_known),
      first_data_sector_(first_data_sector),
      total_sectors_(total_sectors),
      fat_(fat) {
    // Without a device, or with one that reports no positive size, sector_size_ keeps its default
    // of 512, so later divisions by it stay defined.
    if (device && device->get_sector_size() > 0)
        sector_size_ = static_cast<uint32_t>(device->get_sector_size());
    int64_t end = start_sector + static_cast<int64_t>(total_sectors);
    if (sectors_per_cluster && end > first_data_sector)
        cluster_bitmap_.assign(
            static_cast<size_t>((end - first_data_sector) / sectors_per_cluster + 3), false);
}

// Data clusters are numbered from 2, so cluster 2 is the first sector of the data area. With 8
// sectors per cluster and data starting at sector 1000, cluster 5 gives (5 - 2) * 8 + 1000 = 1024.
int64_t fatfs_datarecovery_wapper::convert_cluster_to_sector(uint64_t cluster) const {
    return static_cast<int64_t>((cluster - 2) * sectors_per_cluster_) + first_data_sector_;
}

// Inverse of convert_cluster_to_sector, rounding down: in that layout sectors 1024 to 1031 all
// give cluster 5. The sector must not lie before the data area, since the difference is cast to
// unsigned; the callers here test is_first_sector_in_cluster first. An unknown cluster size gives
// 0, which no data cluster has.
uint64_t fatfs_datarecovery_wapper::convert_sector_to_cluster(int64_t sector) const {
    if (sectors_per_cluster_ == 0)
        return 0;
    return static_cast<uint64_t>(sector - first_data_sector_) / sectors_per_cluster_ + 2;
}

bool fatfs_datarecovery_wapper::is_first_sector_in_cluster(int64_t sector) const {
    // The zero test must come first, because the remainder below divides by sectors_per_cluster_.
    return sectors_per_cluster_ && sector >= first_data_sector_ &&
           (sector - first_data_sector_) % sectors_per_cluster_ == 0;
}

fatfs_walk_geometry fatfs_datarecovery_wapper::walk_geometry() const {
    fatfs_walk_geometry geometry;
    geometry.kind = kind_;
    geometry.sector_size = sector_size_;
    geometry.sectors_per_cluster = sectors_per_cluster_;
    geometry.total_sectors = total_sectors_;
    geometry.root_cluster = root_cluster_;
    geometry.first_root_sector = first_root_sector_;
    geometry.root_sectors = root_sectors_;
    geometry.first_data_sector = first_data_sector_;
    return geometry;
}

// Restarts the process-wide numbering of empty files, then lets the walker fill the queue from the
// root and append subdirectories as each directory is read. Nodes already handed to the builder
// are not taken back when the walk stops early.
j8_result fatfs_datarecovery_wapper::build_deleted_file_tree(bool flag) {
    GetEmptyFileVirtualClusterNumObject()->ResetVirtualClusterNum();
    fatfs_clear_time_cache();
    fatfs_dir_queue queue;
    fatfs_direcotry_tree_builder walker(builder_, progress_, partition_, device_,
                                        &read_clusters_, &directories_, walk_geometry(), fat_);
    if (!walker.build_root_dir(queue, flag, root_known_)) {
        std::string where =
            kind_ == FS_FAT32
                ? "at cluster " + std::to_string(root_cluster_)
                : "at sector " + std::to_string(first_root_sector_) + " (" +
                      std::to_string(root_sectors_) + " sectors)";
        return J8_FAIL(j8_module_fat_search, fat_kind_root_unreadable,
                       "the root folder " + where + " could not be read");
    }
    uint64_t taken = 0;
    uint64_t shown = 0;
    while (!queue.empty()) {
        if (progress_ && !progress_->continue_work())
            return J8_FAIL(j8_module_fat_search, fat_kind_cancelled, "the scan was stopped");
        // The current directory is still in the queue here, so the divisor exceeds taken and the
        // result stays below 100. The first directory with four queued gives 1 * 100 / (1 + 4) =
        // 20.
        ++taken;
        uint64_t done = taken * 100 / (taken + queue.size());
        // Newly found subdirectories lengthen the queue and can lower the percentage; reporting
        // only values above shown keeps the display from moving backwards.
        if (progress_ && done > shown) {
            shown = done;
            _PROGRESS_INFO info = make_progress_info(PROGRESS_RUNNING, 100, done);
            progress_->update_progress(&info);
        }
        fatfs_file_node* directory = queue.front();
        queue.pop_front();
        // A directory that already has children is not read a second time. One without properties
        // is passed on with first cluster 0.
        if (!directory->get_first_children()) {
            fatfs_file_node_wapper* properties = directory->get_fat_proterty();
            uint64_t first =
                properties ? static_cast<uint64_t>(properties->get_first_cluster()) : 0;
            walker.build_child_dirs(directory, first, queue, false, flag);
        }
    }
    // The loop cannot report 100 itself, so completion is sent once the queue is empty; a
    // cancelled walk returns before this.
    if (progress_) {
        _PROGRESS_INFO info = make_progress_info(PROGRESS_RUNNING, 100, 100);
        progress_->update_progress(&info);
    }
    return 0;
}

// Checks the boot sector against itself first, then against the device, so a sector that merely
// looks plausible costs no extra reads. The FATs are located from start_sector, which must be the
// start of the volume even when the buffer was read elsewhere, as with a backup boot sector.
bool fatfs_datarecovery_wapper::IsFullValidDBR(const void* lpDBRBuffer, int64_t start_sector,
                                               i_storage_device_object* device) {
    J8_ASSERT(lpDBRBuffer != NULL);
    if (!device)
        return false;
    int size = device->get_sector_size();
    if (size <= 0)
        return false;
    uint32_t sector_size = static_cast<uint32_t>(size);
    fatfs_dbr dbr(lpDBRBuffer, sector_size, sector_size);
    if (!dbr.is_dbr_valid())
        return false;
    // One factor is widened to 64 bits so that a huge FAT size cannot wrap to a small product and
    // pass.
    if (static_cast<uint64_t>(dbr.get_fat_count()) * dbr.get_fat_sector_count() >
        dbr.get_total_sectors())
        return false;
    std::vector<uint8_t> sector(sector_size);
    int64_t fat1 = start_sector + dbr.get_resvd_sector_count();
    int64_t fat2 = fat1 + dbr.get_fat_sector_count();
    // One readable FAT with a proper header is enough; a failed read or a bad header in the first
    // just moves on to the second.
    for (int64_t first : {fat1, fat2}) {
        if (device->read_sector(sector.data(), first, 1) &&
            fatfs_fat_table_analyzer::is_valid_for_first_fattable(sector.data(), sector.size()))
            return true;
    }
    return false;
}

namespace {
// The number in the next generated directory's name, for the whole process.
std::atomic<unsigned> g_rebuilt_directories{0};
}  // namespace

// The caller receives the reference and must release the node if the builder does not take it. The
// name has at least four digits, dir_rebuild_0000 first, and grows past 9999; even a ten-digit
// number fits the 32 bytes.
fatfs_file_node* fatfs_datarecovery_wapper::create_temp_node(uint32_t cluster,
                                                             uint32_t parent_cluster) const {
    fatfs_file_node_wapper* properties = fatfs_file_node_wapper::Create();
    char name[32];
    // The atomic increment gives each node its own number even when several threads generate
    // directories.
    std::snprintf(name, sizeof name, "dir_rebuild_%04u", g_rebuilt_directories.fetch_add(1));
    properties->set_file_name(name);
    properties->set_attr(fat_attr_directory);
    properties->set_state(1 | fat_state_generated);
    properties->set_first_cluster(cluster);
    properties->set_parent_1st_cluster(parent_cluster);
    // Records the parent's first sector as the place of the metadata. The parent is widened to a
    // signed type before 2 is subtracted, so a ".." value of 0 gives a sector before the data area
    // instead of a wrapped one.
    properties->set_metadata_sector_number(
        (static_cast<int64_t>(parent_cluster) - 2) * sectors_per_cluster_ + first_data_sector_);
    auto* node = new fatfs_file_node;
    node->set_proterty(properties);
    if (partition_)
        node->set_partition_index(partition_->index);
    return node;
}

void fatfs_datarecovery_wapper::build_file_tree_via_searched_partition(
    const std::vector<folder_sector_info>& sectors) {
    GetEmptyFileVirtualClusterNumObject()->ResetVirtualClusterNum();
    fatfs_clear_time_cache();
    if (!device_ || !fat_ || sectors_per_cluster_ == 0)
        return;
    // The walker gets no progress object, so this rebuild passes it nothing to report to or be
    // cancelled through.
    fatfs_direcotry_tree_builder walker(builder_, nullptr, partition_, device_,
                                        &read_clusters_, &directories_, walk_geometry(), fat_);
    fatfs_dir_queue queue;
    // The root one level deep; deeper directories are read below, each at its own sector.
    walker.build_root_dir(queue, true, root_known_);
    // Subdirectories found under the root are dropped from the queue, not followed through it,
    // because the loop below reads directories from their own records.
    queue.clear();

    const bool boot = partition_ && (partition_->evidence_flags & 0x0F) != 0;
    // The lowest sector considered. In the case below with 512-byte sectors it moves back 0x20000
    // / 512 = 256 sectors, but not below sector 0.
    int64_t low = first_data_sector_;
    // A FAT16 volume found only through its directories: its root region lies somewhere in
    // the 128 KiB before the data area.
    if (kind_ == FS_FAT16 && !boot)
        low = std::max<int64_t>(0, first_data_sector_ - 0x20000 / sector_size_);
    const int64_t high = start_sector_ + static_cast<int64_t>(total_sectors_);
    // The binary search relies on sectors being in ascending order, as does the loop's early end
    // at high.
    auto from = std::lower_bound(
        sectors.begin(), sectors.end(), low,
        [](const folder_sector_info& info, int64_t sector) { return info.sector < sector; });
    for (auto it = from; it != sectors.end() && it->sector <= high; ++it) {
        // Reached only when low was moved back, so records before the data area are handled just
        // for FAT16 without boot evidence.
        if (it->sector < first_data_sector_) {
            build_other_nodes_for_fat16(walker, it->sector);
            continue;
        }
        if (it->is_inside() || !is_first_sector_in_cluster(it->sector))
            continue;
        const uint64_t cluster = convert_sector_to_cluster(it->sector);
        // A directory's "." entry names its own cluster, so the position must agree with it. With
        // data at sector 1000 and 8 sectors per cluster, a record at sector 1024 is kept only if
        // its dot_cluster is 5; otherwise it does not fit this partition's layout.
        if (cluster != it->dot_cluster)
            continue;
        fatfs_file_node* node = nullptr;
        auto known = directories_.find(static_cast<uint32_t>(cluster));
        if (known != directories_.end()) {
            node = known->second;
        } else {
            node = create_temp_node(static_cast<uint32_t>(cluster), it->dotdot_cluster);
            // A refused node is released here and not registered, so directories_ gains no pointer
            // to it.
            if (!builder_ || !builder_->add_file_node(node, SEARCHER_FAT)) {
                node->j8_release();
                continue;
            }
            directories_.emplace(static_cast<uint32_t>(cluster), node);
        }
        walker.build_child_dirs(node, cluster, queue, false, true);
        queue.clear();
    }
    // Must run last: it recognises leftover clusters by their absence from read_clusters_, which
    // the walks above fill.
    build_other_file_nodes(walker, sectors);
}

void fatfs_datarecovery_wapper::build_other_nodes_for_fat16(fatfs_direcotry_tree_builder& walker,
                                                            int64_t sector) {
    std::vector<uint8_t> buffer(sector_size_);
    if (!device_->read_sector(buffer.data(), sector, 1))
        return;
    // The queue is local and discarded, so subdirectories found in this sector are not followed
    // from here. The null parent means the entries belong to the root region.
    fatfs_dir_queue queue;
    walker.build_child_from_input_buffer(buffer.data(), buffer.size(), nullptr, queue, true, true);
}

void fatfs_datarecovery_wapper::build_other_file_nodes(
    fatfs_direcotry_tree_builder& walker, const std::vector<folder_sector_info>& sectors) {
    const int64_t high = start_sector_ + static_cast<int64_t>(total_sectors_);
    // Caps one read at 128 sectors, 64 KiB with 512-byte sectors, whatever cluster size the
    // partition claims.
    const uint32_t cluster_sectors = std::min<uint32_t>(sectors_per_cluster_, 128);
    std::vector<uint8_t> buffer(static_cast<size_t>(cluster_sectors) * sector_size_);
    auto from = std::lower_bound(
        sectors.begin(), sectors.end(), first_data_sector_,
        [](const folder_sector_info& info, int64_t sector) { return info.sector < sector; });
    for (auto it = from; it != sectors.end() && it->sector <= high; ++it) {
        if (!it->is_inside() || !is_first_sector_in_cluster(it->sector))
            continue;
        const uint64_t cluster = convert_sector_to_cluster(it->sector);
        // The range test comes before the cast, which would otherwise cut a large number down to
        // some other cluster's.
        if (cluster > UINT32_MAX || read_clusters_.count(static_cast<uint32_t>(cluster)))
            continue;
        // Requires the whole block to lie on the device, since a short tail would leave old buffer
        // contents to be parsed.
        if (device_->get_total_sectors() - it->sector < cluster_sectors ||
            !device_->read_sector(buffer.data(), it->sector, cluster_sectors))
            continue;
        // Marked only after a successful read, so a repeated record of the cluster is skipped but
        // a failed one does not count as read.
        read_clusters_.insert(static_cast<uint32_t>(cluster));
        // A parent that is never shown: the builder files the entries as lost files.
        fatfs_file_node* parent = create_temp_node(static_cast<uint32_t>(cluster),
                                                   folder_sector_info::inside);
        fatfs_dir_queue queue;
        walker.build_child_from_input_buffer(buffer.data(), buffer.size(), parent, queue, true,
                                             true);
        parent->j8_release();
    }
}
