/*
 * Takes the sectors of a device in ascending order and collects evidence of FAT volumes, then
 * turns the supported candidates into found partitions with a directory tree each. A boot sector
 * yields a candidate and the two places where its FATs should begin; a directory's first sector
 * confirms candidates or, failing that, derives new ones from its "." cluster. Candidates are
 * keyed by the first sector of the data area, the one position both kinds of evidence can compute.
 * The device must be set before blocks are analyzed, and flush_searched_info comes last, since it
 * empties the candidates and walks the recorded directory sectors.
 */
#include "FATSearch/fatfs_complete_searcher.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "FATLib/fatfs_dir_entry.h"
#include "FATLib/fatfs_fat_table.h"
#include "FATSearch/fatfs_datarecovery_wapper.h"
#include "RecoveryController/cached_storage_device.h"
#include "include/j8_assert.h"
#include "include/j8_log.h"

namespace {

// Cluster-count ranges (lower bound inclusive, upper exclusive) and FAT entry sizes in
// half-bytes, after the Microsoft FAT specification's type determination.
constexpr uint64_t fat16_min_clusters = 4085;
constexpr uint64_t fat32_min_clusters = 65524;
constexpr uint64_t fat32_max_clusters = 0x0FFFFFF4;
constexpr uint64_t fat16_entry_half_bytes = 4;
constexpr uint64_t fat32_entry_half_bytes = 8;

// FAT32 keeps a backup boot sector six sectors in (BPB_BkBootSec).
constexpr int64_t fat32_backup_offset = 6;

// The upper bound of FAT16 is the lower bound of FAT32, so a count fits at most one kind. Other
// kinds are refused whatever the count.
bool cluster_count_fits(enumFILE_SYSTEM_TYPE kind, uint64_t count) {
    if (kind == FS_FAT16)
        return count >= fat16_min_clusters && count < fat32_min_clusters;
    if (kind == FS_FAT32)
        return count >= fat32_min_clusters && count < fat32_max_clusters;
    return false;
}

// Counting in half-bytes keeps one formula for both entry sizes, rounded up to whole sectors. For
// example, 100000 FAT32 clusters on 512-byte sectors need (800000 + 1023) / 1024 = 782 sectors.
uint64_t fat_sectors_for(enumFILE_SYSTEM_TYPE kind, uint64_t clusters, uint32_t sector_size) {
    const uint64_t half_bytes = kind == FS_FAT32 ? fat32_entry_half_bytes : fat16_entry_half_bytes;
    const uint64_t per_sector = 2ull * sector_size;
    return (clusters * half_bytes + per_sector - 1) / per_sector;
}

// The low four flag bits come from boot sectors. A candidate without them was derived from a
// directory, so its start, FAT size and root are assumptions.
bool has_boot_evidence(const fatfs_searched_pt* p) {
    return (p->evidence_flags & 0x0F) != 0;
}

// Boot evidence and table evidence add up to a score between 20 and 100. For example, a FAT32
// candidate with one of its two boot flags and both table flags gets 45 + 50 = 95. Directory hits
// do not count here; they break ties in the selection.
uint64_t score_of(const fatfs_searched_pt* p) {
    const uint32_t f = p->evidence_flags;
    uint64_t boot = 10;
    if (p->kind == FS_FAT32) {
        const bool main = (f & 0x04) != 0, backup = (f & 0x08) != 0;
        boot = main && backup ? 50 : (main || backup ? 45 : 10);
    } else if (f & 0x03) {
        boot = 50;
    }
    const bool fat1 = (f & 0x40) != 0, fat2 = (f & 0x100) != 0;
    const uint64_t fat = fat1 && fat2 ? 50 : (fat1 || fat2 ? 45 : 10);
    return boot + fat;
}

}  // namespace

// Yields null instead of throwing when memory runs out.
i_fs_complete_searcher* get_fatfs_searcher() {
    return new (std::nothrow) fatfs_complete_searcher;
}

// Kept partitions and candidates are separate sets, because the selection moves a pointer from one
// to the other, so no object is deleted twice. The device and the builder are not owned.
fatfs_complete_searcher::~fatfs_complete_searcher() {
    for (fatfs_searched_pt* p : partitions_) fatfs_searched_pt::delete_searched_pt_object(p);
    delete_candidates();
}

// The expectations in fat_starts_ point into the candidates without owning them, so both must be
// emptied together.
void fatfs_complete_searcher::delete_candidates() {
    for (auto& [first, p] : candidates_) fatfs_searched_pt::delete_searched_pt_object(p);
    candidates_.clear();
    fat_starts_.clear();
    derivations_.clear();
}

// Meant to be called twice: a null out asks for the number, then an array of at least that size is
// filled. A smaller array gets nothing and the result is 0. The entries are clones, so the
// searcher's own objects stay under its control.
int fatfs_complete_searcher::get_searched_pt(searched_pt_info** out, int count) {
    const int known = static_cast<int>(partitions_.size());
    if (!out)
        return known;
    if (known == 0 || count < known)
        return 0;
    for (int i = 0; i < known; ++i) out[i] = partitions_[static_cast<size_t>(i)]->clone();
    return known;
}

void fatfs_complete_searcher::add_storage_device(i_storage_device_object* device) {
    device_ = device;
    cache_ = dynamic_cast<i_block_view*>(device);
    // The geometry is reset before the null check, so without a device total_sectors_ is 0 and
    // every possible start is rejected as off the device.
    sector_size_ = 512;
    total_sectors_ = 0;
    if (!device)
        return;
    if (device->get_sector_size() > 0)
        sector_size_ = static_cast<uint32_t>(device->get_sector_size());
    total_sectors_ = std::max<long long>(device->get_total_sectors(), 0);
}

// Blocks must arrive in ascending order: expectations before first_sector are discarded and
// directory sectors that do not advance are not recorded. The result is 1 on every path, so read
// failures are not reported through it.
signed char fatfs_complete_searcher::analyze_block(long long first_sector, long long sector_count) {
    J8_ASSERT(sectors_per_block_ > 0);
    J8_ASSERT(device_ != NULL);
    if (sector_size_ > max_sector_size || sector_size_ < 512 || first_sector < 0 ||
        sector_count <= 0)
        return 1;
    // Expectations behind the stream can no longer be met.
    fat_starts_.erase(fat_starts_.begin(), fat_starts_.lower_bound(first_sector));

    const int64_t per_block = sectors_per_block_;
    const size_t block_bytes = static_cast<size_t>(per_block) * sector_size_;
    for (int64_t done = 0; done < sector_count; done += per_block) {
        const int64_t first = first_sector + done;
        // The last block may be shorter. With 128 sectors per block and 300 to scan, the counts
        // are 128, 128 and 44.
        const int64_t count = std::min<int64_t>(per_block, sector_count - done);
        // The block in place in the read-ahead device, or one read of it; when that fails,
        // the sectors one by one, skipping those that cannot be read.
        const uint8_t* bytes = nullptr;
        if (cache_)
            bytes = reinterpret_cast<const uint8_t*>(cache_->current_block_view(first, count));
        bool whole = bytes != nullptr;
        if (!whole) {
            // The buffer is allocated at full block size on the first block that has no view, and
            // reused afterwards.
            if (block_.size() != block_bytes)
                block_.assign(block_bytes, 0);
            whole = device_->read_sector(block_.data(), first, count) != 0;
            bytes = block_.data();
        }
        for (int64_t i = 0; i < count; ++i) {
            const uint8_t* sector = bytes + static_cast<size_t>(i) * sector_size_;
            // Each retried sector is read into its own slot of block_, which is where the pointer
            // sector already points.
            if (!whole && !device_->read_sector(block_.data() + static_cast<size_t>(i) * sector_size_,
                                                  first + i, 1))
                continue;
            // A boot sector starts with a jump instruction, a FAT with the media byte, and a zero
            // first byte marks the end of a directory, so such a sector holds no evidence.
            if (sector[0] == 0)
                continue;
            analyze_sector(first + i, sector);
        }
    }
    return 1;
}

// The tests run from the most to the least specific, and the first that succeeds claims the
// sector. A sector that resembles a boot sector but gives no plausible candidate still goes
// through the other two.
void fatfs_complete_searcher::analyze_sector(int64_t sector, const uint8_t* buffer) {
    if (buffer[0] == 0)
        return;
    if (fatfs_dbr::simple_check(buffer) && analyze_fatfs_dbr(sector, buffer))
        return;
    if (fatfs_fat_table_analyzer::is_valid_for_first_fattable(buffer, sector_size_)) {
        update_fattable_information(sector);
        return;
    }
    fatfs_folder_analyzer folder(sector_size_);
    if (!folder.analyze_buffer(buffer))
        return;
    // Result 2 is the case in which the sector carries the directory's own and parent cluster
    // numbers, which allow the volume's layout to be computed. Other directory sectors are
    // recorded with the inside marker in place of both numbers.
    if (folder.get_result() == 2) {
        analyze_first_sector_from_sub_folder(sector, folder.get_curr_dir_cluster());
        record_folder_sector(sector, folder.get_curr_dir_cluster(),
                             folder.get_parent_dir_cluster());
    } else {
        record_folder_sector(sector, folder_sector_info::inside, folder_sector_info::inside);
    }
}

// Refusing a sector that is not beyond the last one keeps the list sorted and free of duplicates,
// even if a range is scanned twice.
void fatfs_complete_searcher::record_folder_sector(int64_t sector, uint32_t dot, uint32_t dotdot) {
    if (!folder_sectors_.empty() && folder_sectors_.back().sector >= sector)
        return;
    if (folder_sectors_.size() >= max_directory_records) {
        ++dropped_;
        return;
    }
    folder_sectors_.push_back({sector, dot, dotdot});
}

// Takes ownership of p in both outcomes: at the cap it is deleted, so the caller must not use it
// after the call.
bool fatfs_complete_searcher::add_candidate(fatfs_searched_pt* p, bool with_fat_starts) {
    if (candidates_.size() >= max_candidates) {
        // The counter is shared by all caps, so the message appears only when this is the first
        // evidence dropped.
        if (dropped_++ == 0)
            j8::log("fatfs_complete_searcher: more than %zu candidates; further ones dropped\n",
                    max_candidates);
        fatfs_searched_pt::delete_searched_pt_object(p);
        return false;
    }
    candidates_.emplace(p->first_data_sector, p);
    // A volume at sector 2048 with 32 reserved sectors and a FAT size of 1000 expects its tables
    // at 2080 and 3080. Candidates derived from directories register nothing, because their tables
    // lie before the data area and the scan has already passed them.
    if (with_fat_starts) {
        const int64_t fat1 = p->start_sector + p->reserved_sectors;
        fat_starts_.emplace(fat1, fat_start_expectation{p, false});
        fat_starts_.emplace(fat1 + p->fat_size, fat_start_expectation{p, true});
    }
    return true;
}

// A FAT32 boot sector is read in two ways, as the main one at the volume's start and as the backup
// six sectors in, since the sector alone does not tell which it is. Returns true if either reading
// gives a plausible volume, even if the cap then drops it.
bool fatfs_complete_searcher::analyze_fatfs_dbr(int64_t sector, const uint8_t* buffer) {
    fatfs_dbr dbr(buffer, sector_size_, sector_size_);
    const enumFILE_SYSTEM_TYPE kind = dbr.get_fs_type();
    if (kind != FS_FAT16 && kind != FS_FAT32)
        return false;
    bool made = false;
    if (fatfs_searched_pt* p = build_pt_from_fatfs_dbr(sector, dbr, false)) {
        made = true;
        add_candidate(p, true);
    }
    if (kind == FS_FAT32 && sector - fat32_backup_offset >= 0) {
        if (fatfs_searched_pt* p = build_pt_from_fatfs_dbr(sector - fat32_backup_offset, dbr, true)) {
            made = true;
            // The backup normally describes the volume its main boot sector has already produced,
            // so the existing candidate gets the extra flag. A new candidate is added when the
            // main one was lost, which is how a volume with a destroyed first sector is still
            // found.
            if (fatfs_searched_pt* existing = find_matched_pt(p)) {
                existing->evidence_flags |= fat_evidence_fat32_backup_dbr;
                fatfs_searched_pt::delete_searched_pt_object(p);
            } else {
                add_candidate(p, true);
            }
        }
    }
    return made;
}

// Checks the boot sector's fields against each other and against the device, and returns null at
// the first contradiction. The caller owns the result.
fatfs_searched_pt* fatfs_complete_searcher::build_pt_from_fatfs_dbr(int64_t start,
                                                                    const fatfs_dbr& dbr,
                                                                    bool backup) {
    const enumFILE_SYSTEM_TYPE kind = dbr.get_fs_type();
    if (start < 0 || start >= total_sectors_)
        return nullptr;
    const uint32_t per_cluster = dbr.get_sector_per_cluster();
    // Besides filtering implausible values, this keeps zero out of the division by per_cluster
    // below.
    if (std::find(std::begin(FAT_SUPPORTED_SECTORS_PER_CLUSTER),
                  std::end(FAT_SUPPORTED_SECTORS_PER_CLUSTER),
                  per_cluster) == std::end(FAT_SUPPORTED_SECTORS_PER_CLUSTER))
        return nullptr;
    // A volume that claims to run past the end of the device is cut there, so the cluster count
    // covers what can be read.
    const int64_t total =
        std::min<int64_t>(dbr.get_total_sectors(), total_sectors_ - start);
    const uint32_t reserved = dbr.get_resvd_sector_count();
    const uint32_t fat_size = dbr.get_fat_sector_count();
    const uint64_t fats = static_cast<uint64_t>(dbr.get_fat_count()) * fat_size;
    // The FAT16 root region, rounded up to whole sectors as the Microsoft specification does.
    const uint64_t root_sectors =
        kind == FS_FAT16
            ? (static_cast<uint64_t>(dbr.get_root_entry_count()) * 32 + sector_size_ - 1) /
                  sector_size_
            : 0;
    const int64_t first_data = start + static_cast<int64_t>(reserved + fats + root_sectors);
    if (start + total <= first_data)
        return nullptr;
    const uint64_t clusters = static_cast<uint64_t>(start + total - first_data) / per_cluster;
    if (!cluster_count_fits(kind, clusters))
        return nullptr;
    // The table must be large enough to describe the clusters counted; a larger one is accepted.
    if (fat_sectors_for(kind, clusters, sector_size_) > fat_size)
        return nullptr;
    const uint32_t root_cluster = dbr.get_root_dir_cluster();
    if (kind == FS_FAT32 && (root_cluster < 2 || root_cluster > clusters))
        return nullptr;

    fatfs_searched_pt* p = fatfs_searched_pt::create_new_searched_pt(sector_size_);
    p->first_data_sector = first_data;
    p->sectors_per_cluster = per_cluster;
    p->kind = kind;
    p->total_sectors = total;
    p->fat_size = fat_size;
    p->cluster_count = static_cast<uint32_t>(clusters);
    p->start_sector = start;
    p->reserved_sectors = static_cast<uint16_t>(reserved);
    // The meaning of root depends on the kind: the length of the root region in sectors for FAT16,
    // the root directory's cluster number for FAT32.
    p->root = kind == FS_FAT16 ? static_cast<uint32_t>(root_sectors) : root_cluster;
    if (kind == FS_FAT32)
        p->evidence_flags = backup ? fat_evidence_fat32_backup_dbr : fat_evidence_fat32_dbr;
    else
        p->evidence_flags = backup ? 0u : static_cast<uint32_t>(fat_evidence_fat16_dbr);
    p->hit_count = 0;
    return p;
}

// Several candidates can share a data area start and differ in cluster size, so both must match.
// Among equals the one added first wins.
fatfs_searched_pt* fatfs_complete_searcher::find_pt(int64_t first_data_sector,
                                                    uint32_t sectors_per_cluster) const {
    auto [from, to] = candidates_.equal_range(first_data_sector);
    for (auto it = from; it != to; ++it)
        if (it->second->sectors_per_cluster == sectors_per_cluster)
            return it->second;
    return nullptr;
}

fatfs_searched_pt* fatfs_complete_searcher::find_matched_pt(const fatfs_searched_pt* p) const {
    return find_pt(p->first_data_sector, p->sectors_per_cluster);
}

// A sector that looks like the start of a FAT counts only where a candidate expects one, which
// filters out chance matches. Several candidates may expect the same sector and each gets its
// flag; the expectations met are then removed.
void fatfs_complete_searcher::update_fattable_information(int64_t sector) {
    auto [from, to] = fat_starts_.equal_range(sector);
    for (auto it = from; it != to; ++it)
        it->second.partition->evidence_flags |=
            it->second.second ? fat_evidence_fat2 : fat_evidence_fat1;
    fat_starts_.erase(from, to);
}

// Tries to explain the directory by a known candidate before deriving new ones. With "." at
// cluster 102 in sector 10000, the data area would begin at 10000 - 100 * 8 = 9200 for 8 sectors
// per cluster, or at 9600 for 4.
void fatfs_complete_searcher::analyze_first_sector_from_sub_folder(int64_t sector, uint32_t dot) {
    // "." names the directory's own first cluster; cluster 2 is the first of the data area.
    if (dot < 2)
        return;
    const int64_t offset = static_cast<int64_t>(dot) - 2;
    for (uint32_t s : FAT_SUPPORTED_SECTORS_PER_CLUSTER) {
        const int64_t first_data = sector - offset * s;
        // The cluster sizes ascend, so once the result is negative the larger ones would be
        // negative too.
        if (first_data < 0)
            break;
        if (fatfs_searched_pt* p = find_pt(first_data, s)) {
            p->evidence_flags |= fat_evidence_directory;
            ++p->hit_count;
            return;
        }
    }
    // The first lookup of a cluster number creates its counter at zero. An attempt is counted even
    // if no cluster size gives a plausible volume.
    uint32_t& derived = derivations_[dot];
    if (derived >= max_derivations_per_cluster) {
        ++dropped_;
        return;
    }
    ++derived;
    for (uint32_t s : FAT_SUPPORTED_SECTORS_PER_CLUSTER) {
        if (sector - offset * s < 0)
            break;
        if (fatfs_searched_pt* p = caculate_pt_via_subfolders(sector, dot, s))
            add_candidate(p, false);
    }
}

// Assumes a volume that reaches the end of the device, with one reserved sector and two FATs. For
// a device of 1000000 sectors and a data area at 9200 with 8 sectors per cluster, there are 123850
// clusters, hence FAT32 with 968 sectors per FAT, a start at 9200 - 1936 - 1 = 7263 and a total of
// 992737 sectors.
fatfs_searched_pt* fatfs_complete_searcher::caculate_pt_via_subfolders(int64_t sector, uint32_t dot,
                                                                       uint32_t s) {
    if (dot < 2 || s == 0)
        return nullptr;
    const int64_t first_data = sector - (static_cast<int64_t>(dot) - 2) * s;
    if (first_data < 0 || first_data >= total_sectors_)
        return nullptr;
    const uint64_t clusters = static_cast<uint64_t>(total_sectors_ - first_data) / s;
    enumFILE_SYSTEM_TYPE kind = FS_UNKNOWN;
    if (cluster_count_fits(FS_FAT32, clusters))
        kind = FS_FAT32;
    else if (cluster_count_fits(FS_FAT16, clusters))
        kind = FS_FAT16;
    else
        return nullptr;
    const int64_t fat = static_cast<int64_t>(fat_sectors_for(kind, clusters, sector_size_));
    if (first_data <= 2 * fat)
        return nullptr;
    int64_t root_sectors = 0;
    int64_t start = first_data - 2 * fat - 1;
    if (kind == FS_FAT16) {
        // Assumes a root region of 16384 bytes, which is 512 entries of 32 bytes or 32 sectors of
        // 512, shortened if less room is left before the tables.
        root_sectors = std::min<int64_t>(16384 / sector_size_, first_data - 2 * fat - 1);
        start -= root_sectors;
    }
    if (start < 0)
        return nullptr;

    fatfs_searched_pt* p = fatfs_searched_pt::create_new_searched_pt(sector_size_);
    p->first_data_sector = first_data;
    p->sectors_per_cluster = s;
    p->kind = kind;
    p->total_sectors = 1 + root_sectors + static_cast<int64_t>(clusters) * s + 2 * fat;
    p->fat_size = static_cast<uint32_t>(fat);
    p->cluster_count = static_cast<uint32_t>(clusters);
    p->start_sector = start;
    p->reserved_sectors = 1;
    p->root = kind == FS_FAT16 ? static_cast<uint32_t>(root_sectors) : 2;
    p->evidence_flags = fat_evidence_directory;
    // The directory that led to this candidate is not counted as a hit. A second one must agree
    // before the selection keeps it, which weeds out the wrong guesses among the cluster sizes.
    p->hit_count = 0;
    return p;
}

void fatfs_complete_searcher::add_searched_fatfs_partition(std::vector<fatfs_searched_pt*>& list) {
    std::vector<fatfs_searched_pt*> kept;
    for (auto& [first, p] : candidates_) {
        const bool keep = has_boot_evidence(p)
                              ? (p->hit_count >= 1 || (p->evidence_flags & 0x40) != 0)
                              : p->hit_count >= 1;
        if (!keep) {
            fatfs_searched_pt::delete_searched_pt_object(p);
            continue;
        }
        p->score = score_of(p);
        kept.push_back(p);
    }
    // The pointers are now either deleted or held in kept, so the map is cleared without deleting
    // anything.
    candidates_.clear();
    fat_starts_.clear();
    derivations_.clear();

    const size_t room = max_kept_partitions > list.size() ? max_kept_partitions - list.size() : 0;
    // Equal scores are ordered by directory hits, and the stable sort leaves full ties in data
    // area order.
    if (kept.size() > room) {
        // The best supported ones, then back in the order of their data areas.
        std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
            return a->score != b->score ? a->score > b->score : a->hit_count > b->hit_count;
        });
        j8::log("fatfs_complete_searcher: %zu partitions supported, the best %zu kept\n",
                kept.size(), room);
        for (size_t i = room; i < kept.size(); ++i)
            fatfs_searched_pt::delete_searched_pt_object(kept[i]);
        dropped_ += kept.size() - room;
        kept.resize(room);
        std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
            return a->first_data_sector < b->first_data_sector;
        });
    }
    for (fatfs_searched_pt* p : kept) {
        // The index is the partition's position in list, so it is assigned after the weaker ones
        // are gone.
        p->index = static_cast<uint16_t>(list.size());
        list.push_back(p);
    }
}

// The selection runs even without a builder, so get_searched_pt can still report the partitions.
// Each tree is opened, filled and flushed before the next one begins.
void fatfs_complete_searcher::flush_searched_info() {
    add_searched_fatfs_partition(partitions_);
    if (partitions_.empty() || !builder_)
        return;
    for (fatfs_searched_pt* p : partitions_) {
        // Each found volume is a tree of its own, named by kind and start so that two
        // volumes of one device can be told apart.
        char suffix[96];
        std::snprintf(suffix, sizeof suffix, " (%s at sector %lld)",
                      p->kind == FS_FAT32 ? "FAT32" : "FAT16",
                      static_cast<long long>(p->start_sector));
        found_volume_desc desc;
        desc.start_sector = p->start_sector;
        desc.total_sectors = p->total_sectors;
        desc.first_data_sector = p->first_data_sector;
        desc.sectors_per_cluster = p->sectors_per_cluster;
        desc.sector_size = p->sector_size;
        desc.kind = p->kind;
        desc.score = static_cast<long long>(p->score);
        builder_->add_volume_tree(SEARCHER_FAT, 0, suffix, desc);
        build_dir_tree_from_searched_pt(p);
        builder_->flush_dir_tree_build(SEARCHER_FAT);
    }
}

void fatfs_complete_searcher::build_dir_tree_from_searched_pt(fatfs_searched_pt* p) {
    const bool fat1_seen = (p->evidence_flags & 0x80) != 0;
    // Without FAT #1 no table is loaded: every chain ends at once, directories are read in
    // their first cluster and files get contiguous runs.
    std::unique_ptr<IFATTable> fat = fatfs_fat_table_creator::create_fat_table_object(
        device_, p->start_sector + p->reserved_sectors, p->kind, p->fat_size, fat1_seen, false);
    // Without boot evidence the root's place is a guess, so first_root_sector stays -1 and the
    // tree is built without a root position.
    const bool boot = has_boot_evidence(p);
    int64_t first_root_sector = -1;
    uint32_t root_sectors = 0;
    uint32_t root_cluster = 0;
    if (boot && p->kind == FS_FAT16) {
        first_root_sector =
            p->start_sector + p->reserved_sectors + 2 * static_cast<int64_t>(p->fat_size);
        root_sectors = p->root;
    } else if (boot) {
        // Cluster numbering starts at 2, so root cluster 2 lies at the first data sector, and
        // cluster 5 with 8 sectors per cluster lies 24 sectors further.
        root_cluster = p->root;
        first_root_sector =
            p->first_data_sector + (static_cast<int64_t>(root_cluster) - 2) * p->sectors_per_cluster;
    }
    // The tree gets a plain pointer to the table, so fat must outlive it; being declared earlier,
    // it is destroyed later.
    fatfs_datarecovery_wapper tree(builder_, nullptr, p, device_, p->kind, p->start_sector,
                                   p->sectors_per_cluster, first_root_sector, root_sectors,
                                   root_cluster, boot, p->first_data_sector,
                                   static_cast<uint64_t>(p->total_sectors), fat.get());
    tree.build_file_tree_via_searched_partition(folder_sectors_);
}
