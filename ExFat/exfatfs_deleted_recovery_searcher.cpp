/*
 * Walks the folders of an exFAT volume breadth first and hands a node for each file record found,
 * deleted or not, to the tree builder. init_searcher has to succeed first: it checks the boot
 * sector and sets up the volume values, the FAT, the allocation bitmap and the buffers that the
 * walk uses. build_child_dirs then reads one folder at a time, collects its records in the shared
 * analyzer, adds their nodes and queues the subfolders. Node ids are mostly start sectors, and
 * each child carries its folder's id as parent, which is how the tree is joined. The
 * visited-cluster set is shared by all folders, so the walk ends even on damaged chains.
 */
#include "ExFat/exfatfs_deleted_recovery_searcher.h"

#include <algorithm>
#include <string>

#include "ExFat/exfatfs_dbr_wapper.h"
#include "ExFat/exfatfs_file_node.h"
#include "Utility/byte_cursor.h"
#include "include/dir_tree.h"
#include "include/j8_log.h"
#include "include/progress.h"
#include "include/storage_device.h"

namespace {
// Equals the largest sector size the boot-sector test accepts (shift 12), so one sector fits.
constexpr size_t boot_buffer_size = 4096;

// Kinds of the exFAT module's failures.
enum exfat_kind : unsigned {
    exfat_kind_not_exfat = 1,   // the volume is not one this searcher reads
    exfat_kind_unreadable = 2,  // a structure the search needs cannot be read
};
}  // namespace

i_fs_deleted_recovery_searcher* create_exfatfs_deleted_recovery_searcher() {
    return new exfatfs_deleted_recovery_searcher;
}

// Needs the values set by init_searcher. Only out[0] is filled, with a new object that this class
// does not keep or delete. The start is sector 0 because the device is itself the volume.
int exfatfs_deleted_recovery_searcher::get_searched_pt(searched_pt_info** out, int count) {
    if (count < 1 || !out)
        return 1;
    auto* info = new searched_pt_info(volume_.get_sector_size());
    info->first_data_sector = volume_.get_first_heap_sector();
    info->start_sector = 0;
    info->kind = FS_EXFAT;
    info->sectors_per_cluster = volume_.get_sectors_per_cluster();
    info->total_sectors = device_total_sectors_;
    out[0] = info;
    return 1;
}

j8_result exfatfs_deleted_recovery_searcher::init_searcher(i_storage_device_object* device) {
    // Cleared before any check, so a failed repeat call does not leave the searcher marked as
    // ready.
    initialised_ = false;
    if (!device || !builder_)
        return J8_FAIL(j8_module_exfat, j8_kind_missing_object, "no device or tree builder");
    if (device->get_type() != DEVICE_VOLUME)
        return J8_FAIL(j8_module_exfat, exfat_kind_not_exfat, "the source is not a volume");
    int sector_size = device->get_sector_size();
    // The lower bound comes first, so a negative size is refused before the cast to size_t could
    // turn it into a huge one. The upper bound keeps the one-sector read below inside boot_bytes.
    if (sector_size < 512 || static_cast<size_t>(sector_size) > boot_buffer_size)
        return J8_FAIL(j8_module_exfat, exfat_kind_not_exfat,
                       "sectors of " + std::to_string(sector_size) + " bytes");
    std::vector<uint8_t> boot_bytes(boot_buffer_size, 0);
    if (device->read_sector(boot_bytes.data(), 0, 1) != 1)
        return J8_FAIL(j8_module_exfat, exfat_kind_unreadable, "the boot sector cannot be read");
    exfatfs_dbr_wapper boot(boot_bytes.data(), static_cast<size_t>(sector_size));
    if (!boot.is_valid(static_cast<uint32_t>(sector_size)))
        return J8_FAIL(j8_module_exfat, exfat_kind_not_exfat, "the boot sector is not valid");

    uint32_t sector_shift = boot.get_bytes_per_sector_shift();
    uint32_t cluster_shift = sector_shift + boot.get_sectors_per_cluster_shift();
    device_total_sectors_ = device->get_total_sectors();
    analyzer_.prepare_fdt_analyze(sector_shift, cluster_shift, device_total_sectors_);
    analyzer_.reset();

    // The order matters from here: the root check, the FAT, the cluster buffer and the bitmap all
    // work from the values set by this call.
    volume_.set_volume_info(boot, 0);
    const uint32_t root = volume_.get_root_dir_cluster();
    if (!volume_.is_volume_cluster(root))
        return J8_FAIL(j8_module_exfat, exfat_kind_unreadable,
                       "the root folder's first cluster " + std::to_string(root) +
                           " lies outside the cluster heap (clusters 2 to " +
                           std::to_string(uint64_t{volume_.get_cluster_count()} + 1) + ")");
    // Without a readable FAT every chain ends at once and files fall back to contiguity.
    if (!volume_.create_fat_table(device, boot.get_fat_table_start_sector(),
                                  boot.get_fat_sector_count(), boot.get_cluster_count()))
        j8::log("exfat: FAT unreadable, chains fall back to contiguity\n");
    // Has to be sized before load_allocation_bitmap, which reads the root's first cluster into it.
    cluster_buffer_.assign(volume_.get_bytes_per_cluster(), 0);
    read_clusters_.clear();
    // Emptied first, so that if loading fails the bits of a previously searched volume are not
    // used for this one.
    volume_.set_allocation_bitmap({});
    if (!load_allocation_bitmap(device))
        j8::log("exfat: allocation bitmap unreadable, deleted files are not judged\n");

    // Cluster numbers start at 2, so counting two clusters more than the volume has puts this
    // bound beyond the last one.
    long long heap_end = volume_.get_first_heap_sector() +
                         static_cast<long long>(volume_.get_sectors_per_cluster()) *
                             (static_cast<long long>(volume_.get_cluster_count()) + 2);
    // Made-up ids start above the largest of the three bounds, so they cannot equal a start sector
    // within them. With bounds of 1000000, 999000 and 999500 the first id is 1000001.
    next_unallocated_id_ =
        std::max({device_total_sectors_, volume_.get_total_sectors(), heap_end}) + 1;

    // The walk gives the root folder this same sector as its node id, so top-level files name the
    // root registered here as their parent.
    long long root_id = volume_.convert_cluster_to_sector(volume_.get_root_dir_cluster());
    initialised_ = builder_->add_searcher_info(SEARCHER_EXFAT, root_id) == 1;
    if (!initialised_)
        return J8_FAIL(j8_module_exfat, j8_kind_missing_object,
                       "the tree builder refused the volume's root");
    return 0;
}

// Gathers the bitmap in a local vector and stores it only when complete, so a false return leaves
// the volume without one.
bool exfatfs_deleted_recovery_searcher::load_allocation_bitmap(i_storage_device_object* device) {
    // The first allocation bitmap entry (BitmapFlags bit 0 clear) in the root's first
    // cluster names the bitmap's first cluster and length (exFAT specification, 7.1).
    const uint32_t root = volume_.get_root_dir_cluster();
    const long long sectors = volume_.get_sectors_per_cluster();
    if (!volume_.is_volume_cluster(root) ||
        device->read_sector(cluster_buffer_.data(), volume_.convert_cluster_to_sector(root),
                            sectors) != 1)
        return false;
    // Both stay 0 when no entry matches, and the length test after the loop then returns false.
    uint32_t first = 0;
    uint64_t length = 0;
    for (size_t at = 0; at + exfat_entry_size <= cluster_buffer_.size(); at += exfat_entry_size) {
        byte_cursor entry(cluster_buffer_.data() + at, exfat_entry_size);
        uint8_t type = entry.u8();
        if (type == 0)
            break;
        if (type != exfat_entry_allocation_bitmap)
            continue;
        uint8_t flags = entry.u8();
        // Type and flags take bytes 0 and 1; skipping 18 leads to byte 20, where the first cluster
        // is, followed by the length at byte 24.
        entry.skip(18);
        uint32_t cluster = entry.u32le();
        uint64_t bytes = entry.u64le();
        if (entry.ok() && (flags & 1) == 0) {
            first = cluster;
            length = bytes;
            break;
        }
    }
    // One bit per cluster, rounded up to whole bytes: 1001 clusters need 1008 / 8 = 126.
    const uint64_t needed = (uint64_t{volume_.get_cluster_count()} + 7) / 8;
    if (!volume_.is_volume_cluster(first) || length < needed || needed == 0)
        return false;
    const uint64_t cluster_bytes = volume_.get_bytes_per_cluster();
    std::vector<uint8_t> bits;
    bits.reserve(needed);
    // The bitmap is one cluster chain (contiguous where the chain ends early); the walk
    // is bounded by the clusters it needs.
    uint64_t cluster = first;
    std::vector<uint8_t> buffer(cluster_bytes);
    // For 10000 bytes in clusters of 4096 the budget is 2 + 2 = 4 passes, of which three are used.
    for (uint64_t budget = needed / cluster_bytes + 2; bits.size() < needed && budget > 0;
         --budget) {
        if (!volume_.is_volume_cluster(cluster) ||
            device->read_sector(buffer.data(),
                                volume_.convert_cluster_to_sector(static_cast<uint32_t>(cluster)),
                                sectors) != 1)
            return false;
        // The last cluster is taken only in part: 10000 bytes arrive as 4096, 4096 and 1808.
        // Whatever follows the bitmap in that cluster is left out.
        size_t take = static_cast<size_t>(std::min<uint64_t>(cluster_bytes, needed - bits.size()));
        bits.insert(bits.end(), buffer.begin(), buffer.begin() + static_cast<long>(take));
        uint32_t next = volume_.get_next_cluster(static_cast<uint32_t>(cluster));
        // The fallback cluster + 1 may lie past the heap; the test at the top of the next pass
        // catches that.
        cluster = volume_.is_volume_cluster(next) ? next : cluster + 1;
    }
    if (bits.size() < needed)
        return false;
    volume_.set_allocation_bitmap(std::move(bits));
    return true;
}

// The result is that of the setup alone; unreadable folders met later do not change it.
j8_result exfatfs_deleted_recovery_searcher::search_deleted_files(i_storage_device_object* device,
                                                                  i_progress_wapper* progress) {
    j8_result result = init_searcher(device);
    // A zero result means success. On failure the progress object still gets its finished message,
    // so a listener is not left waiting.
    if (!result) {
        inner_search_deleted_files(device, progress);
    } else if (progress) {
        _PROGRESS_INFO done = make_progress_info(PROGRESS_FINISHED, 1, 1);
        progress->update_progress(&done);
    }
    return result;
}

void exfatfs_deleted_recovery_searcher::inner_search_deleted_files(i_storage_device_object* device,
                                                                   i_progress_wapper* progress) {
    // Without a progress object no folder is read and nothing is flushed.
    if (!progress)
        return;
    std::deque<pending_dir> queue;
    uint32_t root = volume_.get_root_dir_cluster();
    // The root has no stream entry: its size is the whole heap, so its FAT chain ends it.
    pending_dir root_dir{root,
                         static_cast<long long>(volume_.get_cluster_count()) *
                             static_cast<long long>(volume_.get_bytes_per_cluster()),
                         false, false, volume_.convert_cluster_to_sector(root)};
    // The root is read outside the loop to fill the queue, so it is not counted in the progress.
    if (build_child_dirs(device, root_dir, queue)) {
        unsigned long long read = 0;
        unsigned long long last_percent = 0;
        // A stop request takes effect between folders. The flush and the finished message below
        // still follow, so the nodes added so far are kept in the build.
        while (!queue.empty() && progress->continue_work()) {
            pending_dir dir = queue.front();
            queue.pop_front();
            if (!build_child_dirs(device, dir, queue))
                break;
            ++read;
            // The total grows as subfolders turn up, so the percentage can fall: 1 read with 3
            // queued is 25, then 2 read with 8 queued is 20. Only a rise is reported. As read is
            // at least 1 here, the division is never by zero.
            unsigned long long total = read + queue.size();
            unsigned long long percent = read * 100 / total;
            if (percent > last_percent) {
                last_percent = percent;
                _PROGRESS_INFO info = make_progress_info(PROGRESS_RUNNING, total, read);
                progress->update_progress(&info);
            }
        }
    }
    if (builder_)
        builder_->flush_dir_tree_build(SEARCHER_EXFAT);
    _PROGRESS_INFO done = make_progress_info(PROGRESS_FINISHED, 1, 1);
    progress->update_progress(&done);
}

// Asking also marks the cluster, so a second call for it returns true. That is why
// build_child_dirs tests this last, once the size and range tests have passed. A folder also ends
// at a cluster that another folder has already used.
bool exfatfs_deleted_recovery_searcher::is_cluster_procced(uint32_t cluster) {
    return !read_clusters_.insert(cluster).second;
}

// A file's id is the start sector of its data, so records naming the same first cluster share one
// id. Those without a usable first cluster take the next number from the counter.
long long exfatfs_deleted_recovery_searcher::node_id_for(uint32_t first_cluster) {
    if (volume_.is_volume_cluster(first_cluster))
        return volume_.convert_cluster_to_sector(first_cluster);
    return next_unallocated_id_++;
}

// A directory cluster whose read failed, read a sector at a time: the entry sets of the
// sectors that read are taken, and no set is joined across a sector that did not (the
// failed reads stay in the device's journal, so the scan reports the volume as not read in
// full). False when the folder ends here: its end was met, or no sector could be read.
bool exfatfs_deleted_recovery_searcher::analyze_sector_by_sector(i_storage_device_object* device,
                                                                 long long sector,
                                                                 long long sectors) {
    // The buffer holds exactly one cluster: 32768 bytes over 64 sectors gives 512.
    const size_t sector_bytes = cluster_buffer_.size() / static_cast<size_t>(sectors);
    bool any = false;
    for (long long i = 0; i < sectors; ++i) {
        uint8_t* at = cluster_buffer_.data() + static_cast<size_t>(i) * sector_bytes;
        if (device->read_sector(at, sector + i, 1) != 1) {
            // Without this, a file entry at the end of sector 3 could be joined to the entries of
            // sector 5 when sector 4 is lost.
            analyzer_.discard_current_set();
            continue;
        }
        any = true;
        if (!analyzer_.analyze_fdt(at, sector_bytes, sector + i))
            return false;
    }
    return any;
}

// Reads the whole folder first and creates nodes afterwards. Ending early on a bad cluster or an
// end marker still returns true, and the records gathered until then are used; false means only
// that the device or the builder is absent.
bool exfatfs_deleted_recovery_searcher::build_child_dirs(i_storage_device_object* device,
                                                         const pending_dir& dir,
                                                         std::deque<pending_dir>& queue) {
    if (!device || !builder_)
        return false;
    // Entry sets never continue from one folder into another.
    analyzer_.discard_current_set();
    const long long cluster_bytes = static_cast<long long>(volume_.get_bytes_per_cluster());
    const long long sectors = volume_.get_sectors_per_cluster();
    uint32_t cluster = dir.first_cluster;
    long long remaining = dir.size;
    // Each cluster is read once (the visited set), so a looping chain ends at its first
    // repeated cluster; a value outside the volume's clusters ends the folder.
    while (remaining > 0 && volume_.is_volume_cluster(cluster) && !is_cluster_procced(cluster)) {
        long long sector = volume_.convert_cluster_to_sector(cluster);
        if (device->read_sector(cluster_buffer_.data(), sector, sectors) != 1) {
            j8::log("exfat: directory cluster %u unreadable, read again sector by sector\n",
                    cluster);
            if (!analyze_sector_by_sector(device, sector, sectors))
                break;
        } else if (!analyzer_.analyze_fdt(cluster_buffer_.data(), cluster_buffer_.size(),
                                          sector)) {
            break;
        }
        // A contiguous folder has no usable FAT chain, so its next cluster is simply the following
        // number.
        cluster = dir.contiguous ? cluster + 1 : volume_.get_next_cluster(cluster);
        // Signed, because the last step may go below zero: 10000 bytes in clusters of 4096 leave
        // 5904, 1808 and then -2288, so three clusters are read.
        remaining -= cluster_bytes;
    }

    for (const _tagFileBaseInfo& record : analyzer_.get_file_list()) {
        _tagFileBaseInfo info = record;
        // Everything inside a deleted folder counts as deleted, even if its own entry is marked in
        // use. The changed flag is also queued with subfolders, so it passes down to all levels.
        if (dir.deleted)
            info.in_use = 0;
        exfatfs_file_node* node = volume_.BuildFile(info);
        // Taken once and kept, since a second call could return a different number; the queued
        // folder needs the same id for its children.
        long long id = node_id_for(info.first_cluster);
        node->set_id(id);
        node->set_parent_id(dir.node_id);
        bool is_folder = node->is_dir() != 0;
        // An accepted node belongs to the builder and is not touched again here. A refused one is
        // released, and if it is a folder it is not queued, as its children would have no parent.
        if (builder_->add_file_node(node, SEARCHER_EXFAT) != 1) {
            node->j8_release();
            continue;
        }
        if (is_folder)
            queue.push_back(pending_dir{info.first_cluster, info.size, info.contiguous != 0,
                                        info.in_use == 0, id});
    }
    // The analyzer serves every folder, so records left in its list would be added again under the
    // next one.
    analyzer_.clear_file_list();
    return true;
}
