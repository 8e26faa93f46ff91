/*
 * Finds exFAT volumes by the structures left on a device and rebuilds their file trees, even where
 * no boot sector remains. analyze_block takes sectors in ascending order; analyze_sector passes
 * boot sectors, FATs, up-case tables and runs of directory entries to the partition builder. The
 * builder guesses geometries, each a cluster heap's first sector with a cluster size, and ranks
 * them by their evidence. flush_searched_info must come after the last block: it settles the
 * volumes, builds their trees, shares out the unexplained runs and hands the nodes to the tree
 * builder.
 */
#include "ExFat/exfat_complete_searcher.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "ExFat/exfatfs_dbr_wapper.h"
#include "ExFat/exfatfs_file_node.h"
#include "Utility/byte_cursor.h"
#include "cached_storage_device.h"
#include "j8_log.h"

namespace {

constexpr uint32_t last_cluster = 0xFFFFFFF5u;
// A backup boot region starts 12 sectors after the main one (exFAT specification, 3.1).
constexpr int64_t backup_boot_offset = 12;
// Node ids of files without a cluster lie above every sector number.
constexpr int64_t unallocated_id_base = int64_t{1} << 50;

// exFAT numbers its data clusters from 2, so the cluster 0 of a file without data fails here. The
// test has to come before a number is turned into a sector, which would otherwise lie before the
// heap.
bool in_cluster_range(uint64_t cluster) {
    return cluster >= 2 && cluster <= last_cluster;
}

bool is_power_of_two(uint64_t v) {
    return v && !(v & (v - 1));
}

std::unique_ptr<exfatfs_volume_wapper_ex> make_volume(uint32_t sector_size, uint32_t spc,
                                                      int64_t heap, int64_t start,
                                                      int64_t total, uint32_t clusters,
                                                      uint32_t root, uint32_t flags) {
    auto v = std::make_unique<exfatfs_volume_wapper_ex>();
    v->set_geometry(sector_size, spc, clusters, root, heap, start, total);
    v->flags = flags;
    return v;
}

}  // namespace

i_fs_complete_searcher* create_exfatfs_searcher() {
    return new (std::nothrow) exfat_complete_searcher;
}

// ---------------------------------------------------------------------------------------
// The searcher

int exfat_complete_searcher::get_searched_pt(searched_pt_info** out, int max) {
    const int n = static_cast<int>(volumes_.size());
    // Without an array, or with one too small, only the count is returned, so a caller can size
    // the array and ask again. Otherwise each slot gets a new object that the searcher keeps no
    // pointer to.
    if (n == 0 || !out || max < n)
        return n;
    for (int i = 0; i < n; ++i) {
        const exfatfs_volume_wapper_ex& v = *volumes_[static_cast<size_t>(i)];
        auto* info = new searched_pt_info(v.get_sector_size());
        info->first_data_sector = v.get_first_heap_sector();
        info->start_sector = v.get_start_sector();
        info->total_sectors = v.get_total_sectors();
        info->kind = FS_EXFAT;
        info->sectors_per_cluster = v.get_sectors_per_cluster();
        info->index = static_cast<uint16_t>(i);
        out[i] = info;
    }
    return n;
}

bool exfat_complete_searcher::prepare_analyze_block() {
    // A filled seam_ is the mark that preparation is done, so it is assigned only after the sector
    // size has passed its checks and the recogniser and the builder have been set up. A refused
    // sector size leaves it empty, and the next block tries again.
    if (!seam_.empty())
        return true;
    const int size = device_->get_sector_size();
    if (size < 512 || static_cast<uint32_t>(size) > max_sector_size || !is_power_of_two(size))
        return false;
    sector_size_ = static_cast<uint32_t>(size);
    total_sectors_ = std::max<long long>(device_->get_total_sectors(), 0);
    uint32_t log2 = 0;
    while ((1u << log2) < sector_size_) ++log2;
    recogniser_.prepare_fdt_analyze(log2, 25, total_sectors_);
    partitions_.PrepareBuild(sector_size_, total_sectors_);
    seam_.assign(6 * size_t{sector_size_}, 0);
    buffered_end_ = -1;
    return true;
}

signed char exfat_complete_searcher::analyze_block(long long first_sector, long long sector_count) {
    if (!device_ || !builder_ || block_sectors_ <= 0)
        return 0;
    if (!prepare_analyze_block())
        return 0;
    // A request for nothing counts as success and leaves the seam as it is; 0 is kept for a
    // missing device or builder, a refused sector size and a failed read.
    if (first_sector < 0 || sector_count <= 0)
        return 1;
    sector_count = std::min<long long>(sector_count, block_sectors_);
    const size_t ss = sector_size_;
    const size_t count = static_cast<size_t>(sector_count);
    // The block in place in the read-ahead device, or one read of it.
    const uint8_t* block = nullptr;
    if (auto* cache = dynamic_cast<i_block_view*>(device_))
        block = reinterpret_cast<const uint8_t*>(cache->current_block_view(first_sector, sector_count));
    if (!block) {
        if (buffer_.size() < count * ss)
            buffer_.assign(count * ss, 0);
        if (device_->read_sector(buffer_.data(), first_sector, sector_count) != 1) {
            // After a failed read the next block has no neighbour to join, so the sectors held in
            // the seam are given up with it.
            buffered_end_ = -1;
            return 0;
        }
        block = buffer_.data();
    }
    // Every examined sector is followed by two more (an entry set is followed across a
    // sector's end): the last two sectors of a block are examined with the next block, in a
    // seam of six sectors that joins the two; the device's last two with zeros after them.
    uint8_t* seam = seam_.data();
    auto examine_seam = [&](int64_t first_of_seam, size_t sectors) {
        for (size_t i = 0; i < sectors; ++i) analyze_sector(first_of_seam + int64_t(i), seam + i * ss);
    };
    const size_t lead = std::min<size_t>(2, count);
    // The held sectors are joined only to a block that begins where the last one ended. With
    // blocks of 256 sectors from 1000, sectors 1000 to 1253 are examined at once and 1254 and 1255
    // are held; the block at 1256 puts its first two sectors behind them and examines the pair.
    // The zeros stand in for the second sector when that block has only one.
    if (buffered_end_ == first_sector) {
        std::memset(seam + 2 * ss, 0, 4 * ss);
        std::memcpy(seam + 2 * ss, block, lead * ss);
        examine_seam(first_sector - 2, 2);
    }
    const size_t inside = count > 2 ? count - 2 : 0;
    for (size_t i = 0; i < inside; ++i) {
        const uint8_t* bytes = block + i * ss;
        // With no run open and nothing awaiting the builder, a sector that can be none of
        // the structures looked for is passed over here (the common case on most devices).
        if (!worth_a_look(bytes) && !recogniser_.in_run() && !partitions_.has_pending())
            continue;
        analyze_sector(first_sector + int64_t(i), bytes);
    }
    // The block's last (up to) two sectors wait at the seam's start.
    const size_t tail = count - inside;
    // The tail is set against the end of the seam's first two slots: two sectors fill slots 0 and
    // 1, a single one goes to slot 1. Either way the slots from 2 on are zeros until a following
    // block fills them.
    std::memset(seam, 0, 6 * ss);
    std::memcpy(seam + (2 - tail) * ss, block + inside * ss, tail * ss);
    if (tail == 2 && first_sector + sector_count < total_sectors_) {
        buffered_end_ = first_sector + sector_count;
        return 1;
    }
    // The device's end, or a block too short to carry: its last sectors now, zeros after.
    for (size_t k = 0; k < tail; ++k)
        analyze_sector(first_sector + int64_t(inside + k), seam + (2 - tail + k) * ss);
    buffered_end_ = -1;
    return 1;
}

// A sector worth examining: its first byte a directory entry type or the FAT's media byte,
// "EXFAT" from byte 3 (a boot sector), or the up-case table's first code points.
bool exfat_complete_searcher::worth_a_look(const uint8_t* bytes) {
    // This is only a cheap filter, with its table built at compile time. A sector let through by
    // chance costs time and no more, because analyze_sector makes the full tests; a structure
    // added there must also pass here, or it is skipped whenever no run is open and nothing is
    // pending.
    static constexpr auto first_bytes = [] {
        std::array<bool, 256> table{};
        for (unsigned b = 0; b < 256; ++b)
            table[b] = b == 0xF8 || exfatfs_fdt_complete_analyzer::is_entry_type(static_cast<uint8_t>(b));
        return table;
    }();
    return first_bytes[bytes[0]] || bytes[3] == 'E' || (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1);
}

// Sorts one sector by its first bytes, the most specific structure first, since a boot sector or a
// FAT could otherwise be taken for directory data. The pointer must have readable sectors behind
// it, because the recogniser follows an entry set across the sector's end.
void exfat_complete_searcher::analyze_sector(int64_t sector, const uint8_t* bytes) {
    std::unique_ptr<exfatfs_file_set_wapper> taken;
    if (bytes[0] != 0) {
        if (bytes[3] == 'E' && bytes[510] == 0x55 && bytes[511] == 0xAA &&
            exfatfs_dbr_wapper(bytes, sector_size_).is_valid(sector_size_)) {
            partitions_.Build(sector, exfatfs_dbr_wapper(bytes, sector_size_));
            taken = recogniser_.get_file_set();
        } else if (bytes[0] == 0xF8 && byte_cursor(bytes, 4).u32le() == 0xFFFFFFF8u &&
                   byte_cursor(bytes + 4, 4).u32le() == 0xFFFFFFFFu) {
            partitions_.RecordFAT(sector);
            taken = recogniser_.get_file_set();
        } else if (!recogniser_.in_run() && !exfatfs_fdt_complete_analyzer::is_entry_type(bytes[0])) {
            partitions_.Build(sector);  // the common case: not a directory, no run open
            return;
        } else if (recogniser_.analyze_fdt(sector, bytes)) {
            taken = recogniser_.get_file_set();
        }
    } else {
        // An up-case table begins with the code points 0 to 7 (exFAT specification, 7.2.5).
        byte_cursor c(bytes, 16);
        // Eight little-endian code points are compared and the first mismatch ends the loop. A
        // sector of zeros matches at 0, fails at 1 and so is not recorded as a table.
        bool upcase = true;
        for (uint16_t i = 0; i < 8 && upcase; ++i) upcase = c.u16le() == i;
        if (upcase)
            partitions_.RecordUpCaseTable(sector);
        // An entry type of 0 marks the end of an exFAT directory, so this sector is not given to
        // the recogniser as a continuation; the set it has gathered is taken instead.
        taken = recogniser_.get_file_set();
    }
    if (taken) {
        // The neighbours are looked up before the set is moved away. They are named by their first
        // sectors, with -1 for none, and PushFileSet uses those sectors to link the parts of a
        // directory that was cut.
        const int64_t first = taken->get_first_sector();
        const int64_t last = taken->is_abridged() ? recogniser_.get_last(first) : -1;
        const int64_t next = taken->is_not_last() ? recogniser_.get_next(first) : -1;
        partitions_.PushFileSet(std::move(taken), last, next);
    }
    partitions_.Build(sector);
}

// Ends the scan. All the volume trees are built before the lost runs are shared out, because a run
// counts as lost only when no volume has explained or used it; merging the two loops would list
// runs of a later volume as lost. Each FAT is loaded for one volume's turn and dropped again, so
// that one table at a time is in memory.
void exfat_complete_searcher::flush_searched_info() {
    recogniser_.end_analyze();
    volumes_.clear();
    partitions_.FinishBuid(volumes_);
    // Without the first FAT seen where the boot sector puts it, chains are not followed:
    // every file is one contiguous run.
    auto load_fat = [this](exfatfs_volume_wapper_ex& v) {
        if (v.flags & exfatfs_volume_wapper_ex::flag_fat1)
            v.create_fat_table(device_, v.get_start_sector() + v.fat_offset, v.fat_length,
                               v.get_cluster_count());
    };
    std::vector<std::vector<i_file_object*>> nodes(volumes_.size());
    for (size_t i = 0; i < volumes_.size(); ++i) {
        load_fat(*volumes_[i]);
        partitions_.BuildFileTree(*volumes_[i], nodes[i]);
        volumes_[i]->clean_fat_buffer();
    }
    std::vector<std::vector<exfatfs_file_set_wapper*>> lost = partitions_.AssignLostSets(volumes_);
    // AssignLostSets makes a volume when none was found but runs remain, so the node lists must
    // grow with volumes_.
    nodes.resize(volumes_.size());
    for (size_t i = 0; i < volumes_.size(); ++i) {
        exfatfs_volume_wapper_ex& v = *volumes_[i];
        load_fat(v);
        partitions_.BuildLostFiles(v, lost[i], nodes[i]);
        v.clean_fat_buffer();
        if (!builder_) {
            // With no tree builder to take the nodes, the references to them are given up here.
            for (i_file_object* node : nodes[i]) node->j8_release();
            continue;
        }
        char suffix[96];
        if (v.has_boot_sector())
            std::snprintf(suffix, sizeof suffix, " (exFAT at sector %lld)",
                          static_cast<long long>(v.get_start_sector()));
        else
            std::snprintf(suffix, sizeof suffix, " (exFAT, cluster heap at sector %lld)",
                          static_cast<long long>(v.get_first_heap_sector()));
        found_volume_desc desc;
        desc.start_sector = v.get_start_sector();
        desc.total_sectors = v.get_total_sectors();
        desc.first_data_sector = v.get_first_heap_sector();
        desc.sectors_per_cluster = v.get_sectors_per_cluster();
        desc.sector_size = v.get_sector_size();
        desc.kind = FS_EXFAT;
        desc.score = static_cast<long long>(v.flags);
        builder_->add_volume_tree(SEARCHER_EXFAT, -1, suffix, desc);
        for (i_file_object* node : nodes[i]) {
            if (auto* w = dynamic_cast<j8_file_node_wapper*>(node))
                w->set_partition_index(static_cast<int>(i));
            // Any result other than 1 means that the builder did not take the node, and it is
            // released here. The partition index is set beforehand, while the node is still in
            // hand.
            if (builder_->add_file_node(node, SEARCHER_EXFAT) != 1)
                node->j8_release();
        }
        builder_->flush_dir_tree_build(SEARCHER_EXFAT);
    }
    // Without a volume the loop above did not run, so the builder gets its closing flush for this
    // searcher here.
    if (builder_ && volumes_.empty())
        builder_->flush_dir_tree_build(SEARCHER_EXFAT);
    // The builder's working data goes once the nodes are made; volumes_ stays, as get_searched_pt
    // reads it afterwards.
    partitions_.clean();
}

// ---------------------------------------------------------------------------------------
// Candidates

void CPartitionBuilder::PrepareBuild(uint32_t sector_size, int64_t total_sectors) {
    clean();
    sector_size_ = sector_size;
    total_sectors_ = total_sectors;
    next_unallocated_id_ = unallocated_id_base;
}

void CPartitionBuilder::clean() {
    unclaimed_.clear();
    claimed_.clear();
    index_.clear();
    removed_.clear();
    list_.clear();
    kept_.clear();
    upcase_sectors_.clear();
    consumed_.clear();
    // all_ owns the runs, while the containers emptied before it hold plain pointers to them, so
    // the owner goes last.
    all_.clear();
    next_ = 0;
    look_ahead_ = 0;
    records_ = 0;
}

// The heap's first sector and the cluster size together fix where a cluster lies: sector = heap +
// (cluster - 2) * spc. With a heap at 2048 and 8 sectors per cluster, cluster 5 is at 2072. Two
// candidates with the same pair would read the device alike, so the pair is the key.
CPartitionBuilder::volume* CPartitionBuilder::find(int64_t heap, uint32_t spc) const {
    auto it = index_.find({heap, spc});
    return it == index_.end() ? nullptr : it->second;
}

// Candidates equal in evidence rank by larger clusters first: the guesses of one run differ in
// the cluster size, and a smaller one explains the run's own cluster just as well while its
// files' clusters name the wrong sectors.
bool CPartitionBuilder::ranks_before(const volume& a, const volume& b) {
    // The flags are compared as one number, so the highest evidence bit that differs decides,
    // however many lower bits the other candidate has. The count of matched runs matters only
    // between equal flags.
    if (a.flags != b.flags)
        return a.flags > b.flags;
    if (a.matched_sets.size() != b.matched_sets.size())
        return a.matched_sets.size() > b.matched_sets.size();
    return a.spc() > b.spc();
}

// Candidates that rank equal keep their order. SpillPartition drops from the back and
// IsBelongExistedPartition tries only the first few that fit, so both rely on this order after
// evidence has changed.
void CPartitionBuilder::rank() {
    std::stable_sort(list_.begin(), list_.end(),
                     [](const auto& a, const auto& b) { return ranks_before(*a, *b); });
}

void CPartitionBuilder::insert_candidate(std::unique_ptr<volume> v) {
    const exfat_candidate_key key{v->heap(), v->spc()};
    // A second candidate with a known geometry is destroyed on return and its evidence with it; a
    // caller that wants to merge evidence has to call find first. The indexed pointer stays good
    // when list_ grows, since only the owning pointers move.
    if (index_.count(key))
        return;
    index_[key] = v.get();
    list_.push_back(std::move(v));
}

// The record of dropped geometries is bounded: once it is full, one entry leaves before the new
// one enters.
void CPartitionBuilder::note_removed(int64_t heap, uint32_t spc) {
    if (removed_.size() >= max_removed)
        removed_.erase(removed_.begin());
    removed_.insert({heap, spc});
}

void CPartitionBuilder::remove_candidate(volume* v) {
    // The index entry is erased only if it points at this very candidate. The erase_if destroys
    // the candidate, so its geometry is read before that and the pointer must not be used
    // afterwards.
    auto it = index_.find({v->heap(), v->spc()});
    if (it != index_.end() && it->second == v)
        index_.erase(it);
    note_removed(v->heap(), v->spc());
    std::erase_if(list_, [v](const auto& p) { return p.get() == v; });
}

// A boot sector alone does not tell whether it is the main one or the backup, so both readings
// become candidates. For one at 2048 with its heap 4096 sectors on, they are heap 6144 (main) and
// heap 6132 (backup of a volume at 2036). When the true backup turns up at 2060, 2060 + 4096 - 12
// finds heap 6144 and confirms it, and 2060 + 4096 - 24 finds the wrong guess at 6132, which is
// removed if it has no other evidence.
void CPartitionBuilder::Build(int64_t sector, const exfatfs_dbr_wapper& boot) {
    const int64_t heap = boot.get_exfat_data_start_sector();
    const uint32_t spc = boot.get_sector_per_cluster();
    if (volume* main = find(sector + heap - backup_boot_offset, spc)) {
        // This is the backup of the volume whose main boot sector lay 12 sectors before.
        main->flags |= volume::flag_backup_boot;
        if (volume* guess = find(sector + heap - 2 * backup_boot_offset, spc);
            guess && guess->flags == volume::flag_backup_boot)
            remove_candidate(guess);
    } else {
        const uint64_t length = boot.get_total_sectors();
        auto add = [&](int64_t start, uint32_t flags) {
            if (volume* existing = find(start + heap, spc)) {
                existing->flags |= flags;
                return;
            }
            // The length the boot sector claims is cut to what the device has left after the
            // start; a start past the end gives 0 and not a huge unsigned number.
            const int64_t total = static_cast<int64_t>(std::min<uint64_t>(
                length, static_cast<uint64_t>(std::max<int64_t>(total_sectors_ - start, 0))));
            auto v = make_volume(sector_size_, spc, start + heap, start, total,
                                 boot.get_cluster_count(), boot.get_root_dir_cluster(), flags);
            v->number_of_fats = boot.get_fat_count();
            v->fat_length = boot.get_fat_sector_count();
            v->fat_offset = boot.get_fat_table_start_sector();
            insert_candidate(std::move(v));
        };
        add(sector, volume::flag_main_boot);
        // A backup lies 12 sectors into its volume, so a boot sector below sector 12 can only be
        // read as a main one.
        if (sector >= backup_boot_offset)
            add(sector - backup_boot_offset, volume::flag_backup_boot);
    }
    SpillPartition();
    rank();
}

void CPartitionBuilder::RecordFAT(int64_t sector) {
    // Only candidates with a boot sector say where their FAT should be. The main and backup
    // readings of one boot sector expect it 12 sectors apart, so the FAT found also tells which of
    // them is right. With two FATs the second follows the first directly: a first one at 2176 that
    // is 1024 sectors long puts the second at 3200.
    for (auto& v : list_) {
        if (!v->has_boot_sector())
            continue;
        const int64_t fat1 = v->get_start_sector() + v->fat_offset;
        if (fat1 == sector) {
            v->flags |= volume::flag_fat1;
            return;
        }
        if (v->number_of_fats == 2 && fat1 + v->fat_length == sector) {
            v->flags |= volume::flag_fat2;
            return;
        }
    }
}

void CPartitionBuilder::RecordUpCaseTable(int64_t sector) {
    // At the limit the earliest sector is forgotten. BuildFromUpcaseTable tries the latest first,
    // so the tables nearest to the scan point are the ones kept.
    if (upcase_sectors_.size() >= max_upcase_sectors)
        upcase_sectors_.erase(upcase_sectors_.begin());
    upcase_sectors_.push_back(sector);
}

// A binary search, which holds only because PushFileSet keeps all_ in strictly ascending order of
// first sector. The sector has to be a run's first; one inside a run finds nothing.
CPartitionBuilder::file_set* CPartitionBuilder::FindFileSet(int64_t sector) const {
    auto it = std::lower_bound(all_.begin(), all_.end(), sector,
                               [](const auto& s, int64_t v) { return s->get_first_sector() < v; });
    return it != all_.end() && (*it)->get_first_sector() == sector ? it->get() : nullptr;
}

void CPartitionBuilder::PushFileSet(std::unique_ptr<file_set> set, int64_t last, int64_t next) {
    if (!set || set->get_first_sector() < 0)
        return;
    if (!all_.empty() && all_.back()->get_first_sector() >= set->get_first_sector())
        return;  // sectors arrive in ascending order; anything else is not a new run
    // Both limits bound the memory that a device full of directory entries could take. A refused
    // run is destroyed here, and only the first refusal is logged.
    if (all_.size() >= max_sets || records_ + set->record_count() > max_records) {
        if (dropped_++ == 0)
            j8::log("exfat deep scan: more directory evidence than %zu runs or %zu records; "
                    "the rest is dropped\n",
                    max_sets, max_records);
        return;
    }
    records_ += set->record_count();
    file_set* s = set.get();
    // The run's highest cluster number, taken as a distance in sectors, estimates how far the scan
    // must go before the folders it names have been seen. build_lazily holds the tree search back
    // until then.
    look_ahead_ = s->get_first_sector() + s->get_max_cluster();
    unclaimed_.push_back(s);
    all_.push_back(std::move(set));
    // Links are made both ways, so that a chain can be followed from either end. A neighbour that
    // was refused or is unknown leaves the run unlinked, and a run is not linked to itself.
    if (last != -1)
        if (file_set* before = FindFileSet(last); before && before != s) {
            before->set_next(s);
            s->set_last(before);
        }
    if (next != -1)
        if (file_set* after = FindFileSet(next); after && after != s) {
            s->set_next(after);
            after->set_last(s);
        }
}

// Works off one run at a time, either when too many wait or when the scan is far enough past the
// latest run for its subfolders to have been read. This spreads the cost over the scan; what is
// left is worked off by FinishBuildFromTree.
void CPartitionBuilder::build_lazily(int64_t sector) {
    if (unclaimed_.size() - next_ > lazy_backlog || sector > look_ahead_ + lazy_distance)
        BuildFromTree();
}

void CPartitionBuilder::FinishBuildFromTree() {
    while (next_ < unclaimed_.size()) BuildFromTree();
}

void CPartitionBuilder::BuildFromTree() {
    // The cursor moves on before anything else, so each call makes progress even when the run
    // yields nothing.
    const size_t pos = next_++;
    file_set* set = unclaimed_[pos];
    if (set->is_root()) {
        BuildFromUpcaseTable(set);
        BuildFromRoot(set);
        return;
    }
    // A run that an existing candidate explains needs no new guess, and one that names no folders
    // has no tree to test.
    if (IsBelongExistedPartition(set) || !set->is_folder_contained())
        return;
    const size_t from = pos >= static_cast<size_t>(tree_window_before) ? pos - tree_window_before : 0;
    const size_t to = std::min(unclaimed_.size(), pos + tree_window_after + 1);
    // Each neighbour in the window is tried as the contents of one of this run's folders.
    // Threshold 7 asks for a real tree: three folders found directly below give 3 points, two more
    // a level deeper give 2 * 2.
    for (size_t j = from; j < to; ++j) {
        file_set* other = unclaimed_[j];
        if (other == set || other->is_root() || !other->is_folder_contained() || other->is_abridged())
            continue;
        BuildFromTree(set, other, 7);
    }
}

uint64_t CPartitionBuilder::folder_span(const exfat_folder_ref& folder, uint32_t spc) const {
    const uint64_t bytes_per_cluster = uint64_t{sector_size_} * spc;
    // A folder's length should be whole clusters. With 512-byte sectors and 8 per cluster, 12288
    // bytes give 24 sectors, while 5000 bytes do not fit and only the first cluster's 8 sectors
    // are relied on.
    if (folder.length == 0 || bytes_per_cluster == 0 || folder.length % bytes_per_cluster != 0)
        return spc;
    return folder.length / sector_size_;
}

int64_t CPartitionBuilder::continuation_runs(const file_set* first, int64_t heap, uint32_t spc,
                                             uint64_t span, std::vector<file_set*>& out) const {
    const int64_t s = spc;
    // The cap keeps an absurd length in a record from overflowing the sector arithmetic.
    const int64_t end =
        first->get_first_sector() + static_cast<int64_t>(std::min<uint64_t>(span, uint64_t{1} << 40));
    const file_set* current = first;
    for (size_t steps = 0; steps < file_set::max_chain_length; ++steps) {
        const int64_t after = current->get_last_sector() + 1;
        if (const file_set* linked = current->get_next()) {
            // A set cut at the boundary and joined with its rest: followed while that rest
            // lies right after (a join elsewhere is a FAT chain's jump).
            if (linked->get_first_sector() != after)
                return after;
            current = linked;
            continue;
        }
        // The next run must begin on a cluster boundary inside the folder's span. With a heap at
        // 1000, clusters of 8 and a span of 24 from 1000, runs are looked for at 1008 and 1016,
        // and 1024 ends the search.
        if (after >= end || (after - heap) % s != 0)
            return after;
        file_set* found = FindFileSet(after);
        if (!found || found->get_last() || found->is_abridged() ||
            found->is_cluster_size_conficted(spc, static_cast<uint64_t>(end - after)) ||
            (static_cast<int64_t>(found->get_max_cluster()) - 2) * s + heap > total_sectors_)
            return after;
        out.push_back(found);
        current = found;
    }
    return current->get_last_sector() + 1;
}

// Tests a geometry by walking the folder tree below set and returns its score, or 0 when anything
// contradicts the geometry or the score is under threshold. The runs met are gathered in out,
// which starts with set itself; out may be partly filled after a 0, so use it only with a positive
// result.
uint64_t CPartitionBuilder::CheckTree(file_set* set, int64_t heap, uint32_t spc,
                                      std::vector<file_set*>& out, uint64_t threshold) {
    out.clear();
    if (!set || spc == 0 || set->get_first_sector() < heap)
        return 0;
    out.push_back(set);
    const int64_t s = spc;
    auto clusters_of = [s](int64_t sectors) { return static_cast<uint64_t>((sectors + s - 1) / s); };
    const uint64_t c0 = static_cast<uint64_t>(set->get_first_sector() - heap) / spc + 2;
    std::unordered_set<uint64_t> visited{c0};
    std::deque<std::pair<file_set*, uint64_t>> queue{{set, 1}};
    uint64_t score = 0;
    std::vector<exfat_folder_ref> folders;
    std::vector<file_set*> more;
    // Clusters after the first that a FAT-chained folder's runs fill (its chain cannot be
    // read here): no record may claim them. A contiguous folder's record claims its own.
    std::vector<std::pair<uint64_t, uint64_t>> filled;
    while (!queue.empty()) {
        auto [current, weight] = queue.front();
        queue.pop_front();
        folders.clear();
        current->get_folder_list(folders);
        uint64_t counted = 0;
        for (const exfat_folder_ref& f : folders) {
            // In a sound tree a folder cluster is named once. A second mention, or one that leads
            // back to the starting run, means the geometry is wrong.
            if (!visited.insert(f.cluster).second)
                return 0;
            if (!in_cluster_range(f.cluster))
                continue;
            const int64_t sector = (static_cast<int64_t>(f.cluster) - 2) * s + heap;
            if (sector > total_sectors_ - 1)
                return 0;
            file_set* found = FindFileSet(sector);
            // A folder with no known run at its sector earns no points but does not speak against
            // the geometry either, whereas a run that does not fit rejects it.
            if (!found)
                continue;
            // The folder's entries run on across its cluster boundaries while its clusters
            // follow each other: one run as long as several clusters, or runs that begin
            // where the one before ended.
            const uint64_t span = folder_span(f, spc);
            if (found->is_matched() || found->is_abridged() ||
                (static_cast<int64_t>(found->get_max_cluster()) - 2) * s + heap > total_sectors_ ||
                found->is_cluster_size_conficted(spc, span))
                return 0;
            more.clear();
            const int64_t reach = continuation_runs(found, heap, spc, span, more);
            const auto taken = std::find_if(more.begin(), more.end(),
                                            [](const file_set* r) { return r->is_matched(); });
            // Continuations stop before the first run that another volume has already matched.
            // What is left fills clusters: for a chained folder in cluster 10 that starts at
            // sector 2112 and is filled to 2136, with 8 sectors per cluster, three clusters are in
            // use and 11 and 12 are noted.
            const int64_t filled_to = taken == more.end() ? reach : (*taken)->get_first_sector();
            more.erase(taken, more.end());
            if (!f.contiguous && clusters_of(filled_to - sector) > 1)
                filled.emplace_back(uint64_t{f.cluster} + 1, clusters_of(filled_to - sector) - 1);
            more.insert(more.begin(), found);
            for (file_set* run : more) {
                out.push_back(run);
                if (out.size() > max_tree_sets)
                    return 0;
                if (run->is_folder_contained())
                    queue.emplace_back(run, weight + 1);
            }
            ++counted;
        }
        // Folders found deeper weigh more, since chance hits seldom continue over several levels.
        // A folder counts once, however many runs hold its entries.
        score += counted * weight;
    }
    // The cheap test comes first; the overlap check below goes through the records of all the
    // gathered runs.
    if (score < threshold)
        return 0;
    // The second half of the test: no cluster may have two owners. The starting run and the
    // chained folders' later clusters are entered first, then the clusters that each gathered
    // run's records claim, and any clash rejects the geometry.
    exfat_cluster_intervals occupied;
    occupied.insert(c0, clusters_of(set->get_sector_count()));
    for (auto [first, count] : filled)
        if (!occupied.insert(first, count))
            return 0;
    const uint64_t bytes_per_cluster = uint64_t{sector_size_} * spc;
    for (file_set* o : out)
        if (!o->get_cluster_list(occupied, bytes_per_cluster))
            return 0;
    return score;
}

bool CPartitionBuilder::contains(const volume& v, const file_set& set) const {
    const int64_t s = v.spc();
    // The run has to lie wholly in the volume and may not begin in the heap's first two clusters:
    // with a heap at 2048 and clusters of 8 the first sector accepted is 2064. WinnowPartition
    // starts its search at the same bound.
    return set.get_first_sector() >= v.heap() + 2 * s &&
           set.get_last_sector() + 1 <= v.heap() + v.get_total_sectors();
}

bool CPartitionBuilder::IsBelongExistedPartition(file_set* set) {
    size_t considered = 0;
    std::vector<file_set*> out;
    for (size_t i = 0; i < list_.size() && considered < belong_candidates; ++i) {
        volume& v = *list_[i];
        if (!contains(v, *set))
            continue;
        // Only candidates whose range holds the run count against the limit, so volumes elsewhere
        // on the device do not use it up.
        ++considered;
        if (set->is_cluster_size_conficted(v.spc()) || set->get_first_sector() <= v.heap() ||
            (set->get_first_sector() - v.heap()) % v.spc() != 0)
            continue;
        if (v.matched_sets.count(set))
            return true;
        // A candidate with evidence ranking above a tree match needs one found folder to take the
        // run in; one that rests on a tree match or less must show a full tree again.
        const uint64_t threshold = v.flags > volume::flag_tree ? 1 : 7;
        if (set->is_folder_contained() && CheckTree(set, v.heap(), v.spc(), out, threshold) > 0) {
            v.matched_sets.insert(out.begin(), out.end());
            // Ranking reorders list_, which would upset the index of this loop; returning straight
            // after it is what makes that harmless.
            rank();
            return true;
        }
    }
    return false;
}

bool CPartitionBuilder::BuildPartionByRoot(int64_t heap, uint32_t spc, uint32_t clusters,
                                           uint32_t root,
                                           std::vector<std::unique_ptr<volume>>& fresh,
                                           volume*& confirmed) {
    // Returns true only when a known candidate has this geometry and the same root cluster. That
    // settles the search, so the other guesses are thrown away. A known geometry with a different
    // root yields nothing.
    if (volume* existing = find(heap, spc)) {
        if (existing->get_root_dir_cluster() != root)
            return false;
        existing->flags |= volume::flag_root;
        fresh.clear();
        confirmed = existing;
        return true;
    }
    for (const auto& f : fresh)
        if (f->heap() == heap && f->spc() == spc)
            return false;
    if (fresh.size() >= max_new_per_search)
        return false;
    const int64_t span = int64_t{spc} * clusters;
    // The volume's length comes from its cluster count when that is known and fits the device;
    // otherwise the volume reaches to the device's end.
    const int64_t total = span != 0 && heap + span <= total_sectors_ ? span : total_sectors_ - heap;
    fresh.push_back(make_volume(sector_size_, spc, heap, 0, total, clusters, root, volume::flag_root));
    return false;
}

void CPartitionBuilder::BuildFromRoot(file_set* root) {
    const uint32_t lowest = root->get_min_cluster();
    if (!in_cluster_range(lowest))
        return;
    std::vector<std::unique_ptr<volume>> fresh;
    volume* confirmed = nullptr;
    // The root's sector is known but not its cluster number, so several are tried, all below the
    // lowest cluster its records name. For a root at 2088 with 8 sectors per cluster, root cluster
    // 5 puts the heap at 2088 - 8 * 3 = 2064.
    const uint64_t first_guess = root->get_root_cluster();
    for (uint64_t r = first_guess; r < lowest && r < first_guess + max_root_guesses && !confirmed;
         ++r) {
        for (uint64_t s = root->get_min_cluster_size();
             s != 0 && s <= root->get_max_cluster_size() && !confirmed; s *= 2) {
            const int64_t heap = root->get_first_sector() - static_cast<int64_t>(s * (r - 2));
            // Larger clusters move the heap further down, so once it is negative the remaining
            // sizes cannot fit.
            if (heap < 0)
                break;
            BuildPartionByRoot(heap, static_cast<uint32_t>(s), root->get_cluster_count(),
                               static_cast<uint32_t>(r), fresh, confirmed);
        }
    }
    UpdatePartitionList(fresh, confirmed, root);
}

// Combines a table found by its contents with the root record that gives its cluster. For a table
// at 2056 in cluster 3 and a root at 2064, 8 sectors per cluster give heap 2056 - 8 = 2048 and
// root cluster (2064 - 2048) / 8 + 2 = 4.
void CPartitionBuilder::BuildFromUpcaseTable(file_set* root) {
    const uint32_t u = root->get_upcase_table_cluster();
    if (upcase_sectors_.empty() || root->get_upcase_table_size() < 1 || u < 2)
        return;
    const uint64_t n = (root->get_upcase_table_size() + sector_size_ - 1) / sector_size_;
    std::vector<std::unique_ptr<volume>> fresh;
    volume* confirmed = nullptr;
    const int64_t first = root->get_first_sector();
    for (auto it = upcase_sectors_.rbegin(); it != upcase_sectors_.rend() && !confirmed; ++it) {
        const int64_t U = *it;
        const uint64_t dist = static_cast<uint64_t>(first > U ? first - U : U - first);
        // The root cannot begin where the table does or closer to it than the table is long.
        if (dist < n || dist == 0)
            continue;
        // dist & (~dist + 1) is the largest power of two that divides the distance, 8 for 24.
        // Table and root both begin on cluster boundaries, so no larger cluster size is possible.
        const uint64_t bound = std::min<uint64_t>(dist & (~dist + 1), root->get_max_cluster_size());
        for (uint64_t s = root->get_min_cluster_size(); s != 0 && s <= bound && !confirmed; s *= 2) {
            if (dist % s != 0)
                break;
            const int64_t heap = U - static_cast<int64_t>(s * (u - 2));
            if (heap < 0)
                break;
            if (first < heap)
                continue;
            const uint64_t r = static_cast<uint64_t>(first - heap) / s + 2;
            if (r < root->get_min_cluster())
                BuildPartionByRoot(heap, static_cast<uint32_t>(s), root->get_cluster_count(),
                                   static_cast<uint32_t>(r), fresh, confirmed);
        }
    }
    UpdatePartitionList(fresh, confirmed, root);
}

// Supposes that b holds the contents of one of a's folders, which fixes the heap: for b at 2112
// and a folder in cluster 10 with 8 sectors per cluster it is 2112 - 8 * 8 = 2048. CheckTree then
// judges the whole tree, and only the best-scoring geometries become new candidates.
void CPartitionBuilder::BuildFromTree(file_set* a, file_set* b, uint64_t threshold) {
    uint64_t best = 5;
    std::vector<std::unique_ptr<volume>> fresh;
    std::vector<exfat_folder_ref> folders;
    a->get_folder_list(folders);
    if (folders.size() > max_pair_folders)
        folders.resize(max_pair_folders);
    std::vector<file_set*> out;
    const int64_t diff = b->get_first_sector() > a->get_first_sector()
                             ? b->get_first_sector() - a->get_first_sector()
                             : a->get_first_sector() - b->get_first_sector();
    for (uint64_t s = a->get_min_cluster_size(); s != 0 && s <= a->get_max_cluster_size(); s *= 2) {
        // b's length is weighed by the tree check, against the span its folder's record gives.
        if (b->is_cluster_bound_conficted(s) || a->get_sector_count() > s)
            continue;
        // Both runs begin on cluster boundaries of one heap, so the cluster size divides their
        // distance. A size that fails rules out its doubles too.
        if (diff % static_cast<int64_t>(s) != 0)
            break;
        const int64_t ss = static_cast<int64_t>(s);
        const uint32_t spc = static_cast<uint32_t>(s);
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            const uint32_t f = it->cluster;
            if (f > b->get_max_cluster() || f < 2)
                continue;
            const int64_t heap = b->get_first_sector() - (static_cast<int64_t>(f) - 2) * ss;
            if (heap < 0 || heap + 3 * ss > a->get_first_sector())
                break;
            if (is_removed(heap, spc) ||
                static_cast<uint64_t>(a->get_first_sector() - heap) / s + 2 > a->get_max_cluster())
                continue;
            const uint64_t score = CheckTree(a, heap, spc, out, threshold);
            // Scores below the best so far are passed over, equal ones are kept side by side, and
            // a higher one discards the new guesses made before it. The starting value lets a tree
            // scoring 5 in and keeps one scoring 4 out.
            if (score == 0 || score < best)
                continue;
            if (score > best) {
                fresh.clear();
                best = score;
            }
            // The geometry may be known already, in the list or among the guesses of this search;
            // then the evidence is added there and no second candidate is made.
            volume* v = find(heap, spc);
            for (auto& made : fresh)
                if (!v && made->heap() == heap && made->spc() == spc)
                    v = made.get();
            if (!v && fresh.size() < max_new_per_search) {
                fresh.push_back(make_volume(sector_size_, spc, heap, 0, total_sectors_ - heap, 0,
                                            volume::unknown_root, volume::flag_tree));
                v = fresh.back().get();
            }
            if (v) {
                v->flags |= volume::flag_tree;
                v->matched_sets.insert(out.begin(), out.end());
            }
        }
    }
    UpdatePartitionList(fresh, nullptr, nullptr);
}

// Supposes that a directory was given the cluster just before its first file. For a run at 2072
// whose lowest cluster is 6, with 8 sectors per cluster, the run is cluster 5 and the heap 2072 -
// 3 * 8 = 2048. A lowest cluster below 3 would put the directory before cluster 2.
void CPartitionBuilder::BuildFromAllocBackWard(file_set* set) {
    const uint32_t m = set->get_min_cluster();
    if (m < 3 || m > last_cluster)
        return;
    std::vector<std::pair<uint32_t, int64_t>> pairs;
    for (uint64_t s = set->get_min_cluster_size(); s != 0 && s <= set->get_max_cluster_size(); s *= 2) {
        if (set->get_sector_count() > s)
            continue;
        const int64_t ss = static_cast<int64_t>(s);
        const int64_t heap = set->get_first_sector() - static_cast<int64_t>(m - 3) * ss;
        // As the cluster size grows the heap only sinks and the highest cluster's sector only
        // rises, so the first size that fails ends the search.
        if (heap < 0 || (static_cast<int64_t>(set->get_max_cluster()) - 2) * ss + heap > total_sectors_)
            break;
        // A candidate that already has such a geometry gains this run as evidence, and the guesses
        // gathered so far are not used.
        if (volume* v = find(heap, static_cast<uint32_t>(s))) {
            v->matched_sets.insert(set);
            v->flags |= volume::flag_alloc_order;
            return;
        }
        if (pairs.size() < 16)
            pairs.emplace_back(static_cast<uint32_t>(s), heap);
    }
    // Room is made before the guesses go in: they are added at the back, where dropping begins.
    SpillPartition();
    for (auto [s, heap] : pairs) {
        auto v = make_volume(sector_size_, s, heap, 0, total_sectors_ - heap, 0, volume::unknown_root,
                             volume::flag_alloc_order);
        v->matched_sets.insert(set);
        insert_candidate(std::move(v));
    }
    rank();
}

void CPartitionBuilder::SpillPartition() {
    // The geometries dropped here are not noted as removed, so later evidence may bring them back.
    if (list_.size() < spill_at)
        return;
    while (list_.size() > spill_to) {
        volume* v = list_.back().get();
        auto it = index_.find({v->heap(), v->spc()});
        if (it != index_.end() && it->second == v)
            index_.erase(it);
        list_.pop_back();
    }
}

void CPartitionBuilder::UpdatePartitionList(std::vector<std::unique_ptr<volume>>& fresh,
                                            volume* confirmed, file_set* set) {
    SpillPartition();
    std::vector<file_set*> out;
    // Gives a candidate the root run that led to it and, if the geometry bears out a tree below,
    // the runs of that tree. BuildFromTree passes no run, as it has entered its evidence already.
    auto take = [&](volume& v) {
        if (set && !v.matched_sets.count(set)) {
            v.matched_sets.insert(set);
            if (CheckTree(set, v.heap(), v.spc(), out, 1) > 0)
                v.matched_sets.insert(out.begin(), out.end());
        }
    };
    if (confirmed) {
        take(*confirmed);
    } else {
        for (auto& v : fresh) {
            take(*v);
            insert_candidate(std::move(v));
        }
    }
    fresh.clear();
    rank();
}

// ---------------------------------------------------------------------------------------
// Finishing

void CPartitionBuilder::FinishBuid(std::vector<std::unique_ptr<volume>>& out) {
    // The order matters. The strong guesses from trees and roots claim their runs first;
    // SimpleBuild then makes weaker guesses from what is left, a second winnowing judges those,
    // and at the end volumes that another explains as well are dropped.
    FinishBuildFromTree();
    WinnowPartition();
    SimpleBuild();
    WinnowPartition();
    RemovePartionBeCoveredByOther(out);
}

// A second search over the unclaimed runs with lower demands: a run alone suggests a heap by the
// order of allocation, and pairs of runs are tried at threshold 3, where the partner need not
// contain folders itself.
void CPartitionBuilder::SimpleBuild() {
    for (size_t i = 0; i < unclaimed_.size(); ++i) {
        file_set* set = unclaimed_[i];
        if (!set->is_abridged())
            BuildFromAllocBackWard(set);
        if (!set->is_folder_contained())
            continue;
        const size_t from = i >= static_cast<size_t>(simple_window_before) ? i - simple_window_before : 0;
        const size_t to = std::min(unclaimed_.size(), i + simple_window_after + 1);
        for (size_t j = from; j < to; ++j)
            if (j != i && !unclaimed_[j]->is_abridged())
                BuildFromTree(set, unclaimed_[j], 3);
    }
}

void CPartitionBuilder::match_chain(volume& v, file_set* set, uint32_t level) {
    // Links come from data on the device and may form a loop, so the walk stops at a run it has
    // seen. A level entered earlier stays, as emplace does not overwrite.
    std::unordered_set<file_set*> seen;
    for (size_t steps = 0; set && steps < file_set::max_chain_length && seen.insert(set).second;
         ++steps, set = set->get_next()) {
        v.matched_sets.insert(set);
        set->set_matched_flag();
        v.match_levels.emplace(set->get_first_sector(), level);
    }
}

void CPartitionBuilder::UpdatePartitionMatched(volume& v, file_set* set) {
    const int64_t offset = set->get_first_sector() - v.heap();
    if (offset % v.spc() != 0 || set->is_abridged() || set->is_matched())
        return;
    std::vector<file_set*> out;
    if (const uint64_t score = CheckTree(set, v.heap(), v.spc(), out, 1)) {
        // Whole chains are matched at level 1 first, then the runs of the tree itself are raised
        // to its score. The matched flag set on the way makes CheckTree refuse these runs for
        // candidates that come later.
        for (file_set* o : out) match_chain(v, o, 1);
        const uint32_t level = static_cast<uint32_t>(std::min<uint64_t>(score, 0xFFFFFFFFu));
        for (file_set* o : out) v.match_levels[o->get_first_sector()] = level;
        return;
    }
    // A directory allocated just before its first file, whose files do not overlap.
    const uint64_t own = static_cast<uint64_t>(offset) / v.spc() + 2;
    // With a heap at 2048 and 8 sectors per cluster, a run at 2072 is cluster 5 and matches when
    // its lowest named cluster is 6. This is weaker evidence than a tree, so the level stays at 1.
    if (in_cluster_range(set->get_min_cluster()) && own + 1 == set->get_min_cluster()) {
        exfat_cluster_intervals occupied;
        occupied.insert(own, 1);
        if (set->get_cluster_list(occupied, uint64_t{sector_size_} * v.spc()))
            match_chain(v, set, 1);
    }
}

// Decides which candidates become volumes. They are taken in rank order and claim their runs, so a
// weaker candidate that rests on a claimed run falls away. The evidence for each is gathered anew
// from the unclaimed runs, and the survivors go to kept_.
void CPartitionBuilder::WinnowPartition() {
    // The candidates leave list_ here and some are destroyed, so the index must not go on pointing
    // at them.
    index_.clear();
    rank();
    std::vector<std::unique_ptr<volume>> candidates = std::move(list_);
    list_.clear();
    size_t unclaimed_count = unclaimed_.size();
    for (auto& c : candidates) {
        bool usable = c->matched_sets.size() <= unclaimed_count;
        for (file_set* m : c->matched_sets)
            if (usable && claimed_.count(m))
                usable = false;
        if (!usable) {
            note_removed(c->heap(), c->spc());
            continue;
        }
        c->matched_sets.clear();
        c->aligned_data_sectors.clear();
        c->other_data_sectors.clear();
        c->match_levels.clear();
        const int64_t s = c->spc();
        // unclaimed_ is in ascending order of first sector, so the search begins at the first run
        // that contains would accept and ends at the volume's end.
        auto it = std::lower_bound(unclaimed_.begin(), unclaimed_.end(), c->heap() + 2 * s,
                                   [](const file_set* f, int64_t v) { return f->get_first_sector() < v; });
        // Runs longer than a cluster count only where a folder's record vouches for them (the
        // tree check saw them fit the folder's clusters) or as a root whose clusters no record
        // of its own claims.
        std::vector<file_set*> longer;
        for (; it != unclaimed_.end(); ++it) {
            file_set* u = *it;
            if (u->get_first_sector() >= c->heap() + c->get_total_sectors())
                break;
            if (claimed_.count(u) || !contains(*c, *u) || u->is_cluster_bound_conficted(c->spc()))
                continue;
            const int64_t offset = u->get_first_sector() - c->heap();
            const bool aligned = offset % s == 0;
            if (u->get_sector_count() > c->spc()) {
                if (!aligned)
                    continue;
                if (!u->is_root()) {
                    longer.push_back(u);
                    continue;
                }
                // The root's own clusters are entered first, so a record of its own that claims
                // one of them makes the check fail.
                exfat_cluster_intervals own;
                own.insert(static_cast<uint64_t>(offset) / s + 2,
                           (u->get_sector_count() + c->spc() - 1) / c->spc());
                if (!u->get_cluster_list(own, uint64_t{sector_size_} * c->spc()))
                    continue;
            }
            (aligned ? c->aligned_data_sectors : c->other_data_sectors).push_back(u->get_first_sector());
            UpdatePartitionMatched(*c, u);
            if (u->is_root() && aligned &&
                (c->get_root_dir_cluster() == volume::unknown_root ||
                 c->get_root_dir_cluster() == static_cast<uint64_t>(offset) / s + 2))
                match_chain(*c, u, 1);
        }
        for (file_set* u : longer)
            if (c->match_levels.count(u->get_first_sector()))
                c->aligned_data_sectors.push_back(u->get_first_sector());
        // The longer runs were added after the others; the order is needed for the first and last
        // sectors taken below.
        std::sort(c->aligned_data_sectors.begin(), c->aligned_data_sectors.end());
        if (c->aligned_data_sectors.empty() || c->matched_sets.empty()) {
            note_removed(c->heap(), c->spc());
            continue;
        }
        const int64_t lo = c->aligned_data_sectors.front(), hi = c->aligned_data_sectors.back();
        // Only matched runs between the first and the last aligned one are claimed; those outside
        // stay free for other candidates.
        for (file_set* m : c->matched_sets)
            if (m->get_first_sector() >= lo && m->get_first_sector() <= hi && claimed_.insert(m).second)
                --unclaimed_count;
        // The same geometry kept by an earlier pass takes this one's evidence.
        volume* same = nullptr;
        // An earlier pass emptied the index, so SimpleBuild may have guessed a kept geometry
        // again. Merging keeps one volume for it and not two with half the files each.
        for (auto& k : kept_)
            if (k->heap() == c->heap() && k->spc() == c->spc())
                same = k.get();
        if (same) {
            same->flags |= c->flags;
            same->matched_sets.insert(c->matched_sets.begin(), c->matched_sets.end());
            same->match_levels.insert(c->match_levels.begin(), c->match_levels.end());
            same->aligned_data_sectors.insert(same->aligned_data_sectors.end(),
                                              c->aligned_data_sectors.begin(),
                                              c->aligned_data_sectors.end());
            same->other_data_sectors.insert(same->other_data_sectors.end(),
                                            c->other_data_sectors.begin(),
                                            c->other_data_sectors.end());
        } else {
            kept_.push_back(std::move(c));
        }
    }
    // The rest keeps its ascending order, which the next pass searches by. The cursor goes to the
    // end because SimpleBuild walks the remaining runs by itself.
    std::erase_if(unclaimed_, [this](file_set* f) { return claimed_.count(f) != 0; });
    next_ = unclaimed_.size();
}

void CPartitionBuilder::caculate_vol_parameters(volume& v) {
    v.set_sector_size(sector_size_);
    // Runs off the cluster boundaries are admitted only below a bound: the volume's end if a boot
    // sector gives it, otherwise the last aligned run. With no aligned run the bound is the heap
    // and none gets in.
    const int64_t bound = v.has_boot_sector()           ? v.heap() + v.get_total_sectors()
                          : v.aligned_data_sectors.empty() ? v.heap()
                                                           : v.aligned_data_sectors.back();
    for (int64_t s : v.other_data_sectors)
        if (s < bound)
            v.aligned_data_sectors.push_back(s);
}

void CPartitionBuilder::RemovePartionBeCoveredByOther(std::vector<std::unique_ptr<volume>>& out) {
    std::stable_sort(kept_.begin(), kept_.end(),
                     [](const auto& a, const auto& b) { return ranks_before(*a, *b); });
    std::deque<std::unique_ptr<volume>> remaining(std::make_move_iterator(kept_.begin()),
                                                  std::make_move_iterator(kept_.end()));
    kept_.clear();
    while (!remaining.empty()) {
        std::unique_ptr<volume> best = std::move(remaining.front());
        remaining.pop_front();
        std::erase_if(remaining, [&best](const std::unique_ptr<volume>& other) {
            // A volume goes when the better one matches all its runs at the same level or higher.
            // If it has 2072 at level 7, a better volume with 2072 at 7 covers it; one with 2072
            // at 5 does not, and both stay.
            for (auto [sector, level] : other->match_levels) {
                auto it = best->match_levels.find(sector);
                if (it == best->match_levels.end() || it->second < level)
                    return false;
            }
            return true;
        });
        caculate_vol_parameters(*best);
        if (out.size() < max_volumes)
            out.push_back(std::move(best));
        else
            ++dropped_;
    }
}

// ---------------------------------------------------------------------------------------
// File trees

int64_t CPartitionBuilder::id_for(volume& v, uint32_t cluster) {
    // A node's id is the sector of its first cluster. For a folder that is also the first sector
    // of the run with its entries, which is the parent id the files in that run are given, so
    // folders and files join without a lookup.
    if (in_cluster_range(cluster))
        return v.convert_cluster_to_sector(cluster);
    return next_unallocated_id_++;
}

void CPartitionBuilder::add_records_of(file_set* set, int64_t parent, volume& v,
                                       std::vector<i_file_object*>& nodes,
                                       std::vector<uint32_t>* chained_folders) {
    // The mark keeps AssignLostSets from listing these records a second time.
    consumed_.insert(set);
    for (const auto* list : {&set->inuse_files(), &set->deleted_files()})
        for (const _tagFileBaseInfo& record : *list) {
            exfatfs_file_node* node = v.BuildFile(record);
            node->set_id(id_for(v, record.first_cluster));
            node->set_parent_id(parent);
            nodes.push_back(node);
            // A contiguous folder's further clusters are plain from its length; only folders in
            // use that go through the FAT are collected, for the chain walk in BuildFileTree.
            if (chained_folders && record.in_use && !record.contiguous &&
                (record.attributes & exfat_attribute_directory) && in_cluster_range(record.first_cluster))
                chained_folders->push_back(record.first_cluster);
        }
}

void CPartitionBuilder::BuildFileTree(volume& v, std::vector<i_file_object*>& nodes) {
    // A run's first sector is not negative, so -2 matches none when the root cluster is unknown.
    // Runs recognised as a root are still put at the top, with parent -1.
    const int64_t root_sector = in_cluster_range(v.get_root_dir_cluster())
                                    ? v.convert_cluster_to_sector(v.get_root_dir_cluster())
                                    : -2;
    auto parent_of = [root_sector](const file_set* s) {
        return s->get_first_sector() == root_sector || s->is_root() ? int64_t{-1}
                                                                    : s->get_first_sector();
    };
    // Runs that carry a folder's entries on in its next clusters hang below that folder.
    std::unordered_map<const file_set*, int64_t> carried;
    std::vector<file_set*> more;
    for (const auto& [sector, level] : v.match_levels) {
        const file_set* set = FindFileSet(sector);
        if (!set)
            continue;
        for (const exfat_folder_ref& f : set->folder_clusters()) {
            if (!in_cluster_range(f.cluster))
                continue;
            const int64_t at = v.convert_cluster_to_sector(f.cluster);
            const file_set* first = FindFileSet(at);
            if (!first || !v.match_levels.count(at))
                continue;
            more.clear();
            continuation_runs(first, v.heap(), v.spc(), folder_span(f, v.spc()), more);
            for (const file_set* run : more)
                if (v.match_levels.count(run->get_first_sector()))
                    carried.emplace(run, at);
        }
    }
    std::vector<uint32_t> chained;
    std::vector<uint32_t>* folders = v.is_valid() ? &chained : nullptr;
    std::unordered_set<file_set*> done;
    std::vector<file_set*> pending;
    for (int64_t sector : v.aligned_data_sectors) {
        file_set* set = FindFileSet(sector);
        // Only the runs this volume explains: another volume's runs read with this geometry
        // would name the wrong clusters (they reach the user as that volume's, or as lost).
        if (!set || !v.match_levels.count(sector) || done.count(set))
            continue;
        // A run that continues another waits, so that it is listed under the parent of its chain's
        // head. If no head in this volume reaches it, it is added by itself afterwards.
        if (set->get_last()) {
            pending.push_back(set);
            continue;
        }
        const auto by = carried.find(set);
        const int64_t parent = by != carried.end() ? by->second : parent_of(set);
        size_t steps = 0;
        for (file_set* s = set; s && steps < file_set::max_chain_length && done.insert(s).second;
             s = s->get_next(), ++steps)
            add_records_of(s, parent, v, nodes, folders);
    }
    for (file_set* set : pending)
        if (done.insert(set).second)
            add_records_of(set, parent_of(set), v, nodes, folders);
    // With the FAT loaded, a folder's further clusters are known: the runs that begin there
    // hold the rest of its entries (a run ends where its cluster does when the next cluster of
    // the folder lies elsewhere). Each cluster is visited once, so a looping chain ends.
    std::unordered_set<uint32_t> visited;
    // The list grows during the walk, as the entries found may name further chained folders. Hence
    // the index, and the values copied out before records are added.
    for (size_t k = 0; k < chained.size(); ++k) {
        const int64_t parent = v.convert_cluster_to_sector(chained[k]);
        uint32_t cluster = chained[k];
        while (visited.insert(cluster).second) {
            cluster = v.get_next_cluster(cluster);
            if (!in_cluster_range(cluster))
                break;
            file_set* set = FindFileSet(v.convert_cluster_to_sector(cluster));
            // A cluster without a usable run does not end the walk; the chain's later clusters may
            // still hold entries.
            if (!set || set->get_last() || done.count(set) || consumed_.count(set))
                continue;
            size_t steps = 0;
            for (file_set* s = set; s && steps < file_set::max_chain_length && done.insert(s).second;
                 s = s->get_next(), ++steps)
                add_records_of(s, parent, v, nodes, &chained);
        }
    }
}

std::vector<std::vector<CPartitionBuilder::file_set*>> CPartitionBuilder::AssignLostSets(
    std::vector<std::unique_ptr<volume>>& found) {
    std::unordered_set<int64_t> explained;
    for (const auto& v : found)
        for (const auto& [sector, level] : v->match_levels) explained.insert(sector);
    std::vector<file_set*> lost;
    // A run is lost if it contains files, no volume matched its sector and no tree has used it.
    for (const auto& s : all_)
        if (s->is_file_contained() && !explained.count(s->get_first_sector()) &&
            !consumed_.count(s.get()))
            lost.push_back(s.get());
    if (!lost.empty() && found.empty()) {
        // No volume at all: the runs get a tree of their own, with the geometry the first of
        // them suggests (its directory in the cluster before its first file).
        const file_set* first = lost.front();
        const uint32_t spc = std::max<uint32_t>(1, first->get_min_cluster_size());
        const uint32_t m = first->get_min_cluster();
        int64_t heap = first->get_first_sector();
        if (m >= 3 && m <= last_cluster && heap - int64_t{m - 3} * spc >= 0)
            heap -= int64_t{m - 3} * spc;
        auto v = make_volume(sector_size_, spc, heap, 0, total_sectors_ - heap, 0,
                             volume::unknown_root, 0);
        found.push_back(std::move(v));
    }
    std::vector<std::vector<file_set*>> assigned(found.size());
    for (file_set* s : lost) {
        // Each lost run goes to the volume whose heap begins nearest before it. With heaps at 2048
        // and 90000, a run at 50000 goes to the first; one that lies before all heaps goes to
        // volume 0.
        size_t best = 0;
        int64_t best_heap = -1;
        for (size_t i = 0; i < found.size(); ++i) {
            const int64_t heap = found[i]->get_first_heap_sector();
            if (heap <= s->get_first_sector() && heap > best_heap) {
                best = i;
                best_heap = heap;
            }
        }
        assigned[best].push_back(s);
    }
    return assigned;
}

void CPartitionBuilder::BuildLostFiles(volume& v, const std::vector<file_set*>& sets,
                                       std::vector<i_file_object*>& nodes) {
    // The parent is the run's own first sector, the id its folder would have, so files from one
    // lost run stay together even when the folder's record is gone.
    for (file_set* s : sets) add_records_of(s, s->get_first_sector(), v, nodes);
}
