/*
 * Finds exFAT directory sectors by their content alone and gathers them into runs. analyze_fdt
 * takes one sector at a time and extends the current run until it returns true; get_file_set then
 * hands the run over with its cluster size bounds worked out. A file set cut off at the end of a
 * run and a sector that starts with the remainder of one wait for each other; when the checksum
 * shows that they fit, the two runs are linked. Sectors of a run must come in ascending order,
 * because its length is derived from its first and latest sector.
 */
#include "ExFat/exfatfs_fdt_complete_analyzer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "Utility/byte_cursor.h"
#include "Utility/unicode_text.h"

namespace {

constexpr uint32_t last_cluster = 0xFFFFFFF5u;

bool valid_timestamp(_tagDOSTime stamp) {
    const unsigned day = stamp.date & 0x1F;
    const unsigned month = (stamp.date >> 5) & 0x0F;
    const unsigned double_seconds = stamp.time & 0x1F;
    const unsigned minutes = (stamp.time >> 5) & 0x3F;
    const unsigned hours = stamp.time >> 11;
    return day != 0 && double_seconds < 30 && minutes < 60 && hours < 24 && month >= 1 &&
           month <= 12;
}

bool all_zero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i])
            return false;
    return true;
}

// Gives the smallest power of two not below value, so 25000 becomes 32768 and 0 becomes 1. The
// stop at 2^40 keeps the shift from running over.
uint64_t round_up_power_of_two(uint64_t value) {
    uint64_t p = 1;
    while (p < value && p < (uint64_t{1} << 40)) p <<= 1;
    return p;
}

bool in_cluster_range(uint64_t cluster) {
    return cluster >= 2 && cluster <= last_cluster;
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool exfat_cluster_intervals::insert(uint64_t first, uint64_t count) {
    if (count == 0)
        return true;
    const uint64_t end = first + count;
    // spans_ maps first to end, with the end excluded, and its spans never overlap, so looking at
    // the two neighbours is enough. With 10 to 14 stored, a span starting at 14 fits and one
    // starting at 13 is refused.
    auto after = spans_.lower_bound(first);
    if (after != spans_.end() && after->first < end)
        return false;
    if (after != spans_.begin() && std::prev(after)->second > first)
        return false;
    spans_.emplace_hint(after, first, end);
    return true;
}

// ---------------------------------------------------------------------------------------

void exfatfs_file_set_wapper::add_bitmap_info(uint32_t first_cluster, uint64_t length) {
    flags_ |= flag_bitmap;
    // The root folder is taken to start one cluster after the higher of the bitmap's and the
    // up-case table's first clusters, so the order in which the two entries arrive does not
    // matter.
    root_cluster_ = std::max(root_cluster_, first_cluster + 1);
    // The bitmap has one bit for each cluster: 1000 bytes stand for 8000 clusters, which may
    // exceed the true count by the padding bits of the last byte.
    cluster_count_ = static_cast<uint32_t>(std::min<uint64_t>(length * 8, 0xFFFFFFFFu));
}

void exfatfs_file_set_wapper::add_upcase_table_info(uint32_t first_cluster, uint64_t length) {
    flags_ |= flag_upcase;
    root_cluster_ = std::max(root_cluster_, first_cluster + 1);
    upcase_cluster_ = first_cluster;
    upcase_size_ = length;
}

void exfatfs_file_set_wapper::record_sector(int64_t sector) {
    if (first_sector_ < 0)
        first_sector_ = sector;
    sector_count_ = static_cast<uint32_t>(sector + 1 - first_sector_);
}

void exfatfs_file_set_wapper::update_file_list(const _tagFileBaseInfo& record) {
    min_cluster_ = std::min(min_cluster_, record.first_cluster);
    max_cluster_ = std::max(max_cluster_, record.first_cluster);
    if (record.attributes & exfat_attribute_directory) {
        // A directory's size is a whole number of clusters (exFAT specification, 7.6.5).
        const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(record.size));
        // A cluster is a power of two that divides the size, so it cannot exceed the lowest set
        // bit of the size: 98304 (0x18000) gives 32768.
        const uint32_t divisor = low == 0 ? 1u : (low & (~low + 1));
        max_cluster_size_ = std::min(max_cluster_size_, divisor);
    }
    // Deleted records stay out of the sorted list: their clusters may belong to other files by now
    // and would give false overlaps and gaps.
    if (!record.in_use) {
        deleted_.push_back(record);
        return;
    }
    // calc_cluster_size compares neighbours, so the live records are kept in order of first
    // cluster; equal ones keep their order of arrival.
    auto at = std::upper_bound(inuse_.begin(), inuse_.end(), record.first_cluster,
                               [](uint32_t c, const _tagFileBaseInfo& r) { return c < r.first_cluster; });
    inuse_.insert(at, record);
    if (record.attributes & exfat_attribute_directory)
        folders_.push_back({record.first_cluster, static_cast<uint64_t>(std::max<int64_t>(record.size, 0)),
                            record.contiguous != 0});
}

void exfatfs_file_set_wapper::set_next(exfatfs_file_set_wapper* set) {
    next_ = set;
    if (set) {
        // Linked sets are taken to share one volume, so the tighter bound of the two counts for
        // this set. The other set's bounds are left unchanged, and both must be in the same unit.
        max_cluster_size_ = std::min(max_cluster_size_, set->max_cluster_size_);
        min_cluster_size_ = std::max(min_cluster_size_, set->min_cluster_size_);
    }
}

void exfatfs_file_set_wapper::set_last(exfatfs_file_set_wapper* set) {
    last_ = set;
    if (set) {
        max_cluster_size_ = std::min(max_cluster_size_, set->max_cluster_size_);
        min_cluster_size_ = std::max(min_cluster_size_, set->min_cluster_size_);
    }
}

// Changes the bounds from bytes to sectors, so it may run only once for a set; get_file_set does
// this as the set leaves the analyzer.
void exfatfs_file_set_wapper::calc_cluster_size(uint32_t log2_sector_size) {
    // Two contiguous files at clusters a and b: a's bytes fit into b − a clusters, so a
    // cluster holds at least ceil(size ÷ (b − a)) bytes.
    uint64_t minimum = min_cluster_size_;
    const _tagFileBaseInfo* previous = nullptr;
    for (const _tagFileBaseInfo& r : inuse_) {
        if (!in_cluster_range(r.first_cluster))
            continue;
        if (previous && previous->contiguous) {
            // With 100000 bytes at cluster 10 and the next file at 14, the gap is 4, need is 25000
            // and the minimum becomes 32768 bytes, or 64 sectors of 512.
            uint64_t gap = uint64_t{r.first_cluster} - previous->first_cluster;
            if (gap == 0)
                gap = 0xFFFFFFFFu;
            const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(previous->size, 0));
            const uint64_t need = (size + gap - 1) / gap;
            if (need > minimum)
                minimum = round_up_power_of_two(need);
        }
        previous = &r;
    }
    const uint64_t sector_size = uint64_t{1} << std::min<uint32_t>(log2_sector_size, 16);
    min_cluster_size_ =
        static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(1, minimum / sector_size),
                                                 0x80000000u));
    max_cluster_size_ = static_cast<uint32_t>(max_cluster_size_ / sector_size);
}

// Returns false at the first overlap or overrun, which speaks against this cluster size. The
// clusters added up to then remain in the argument, so a new trial needs an empty one.
bool exfatfs_file_set_wapper::get_cluster_list(exfat_cluster_intervals& clusters,
                                               uint64_t bytes_per_cluster) const {
    if (bytes_per_cluster == 0)
        return false;
    std::unordered_set<const exfatfs_file_set_wapper*> seen;
    const exfatfs_file_set_wapper* set = this;
    for (size_t steps = 0; set && steps < max_chain_length && seen.insert(set).second;
         ++steps, set = set->next_) {
        for (const _tagFileBaseInfo& r : set->inuse_) {
            if (!in_cluster_range(r.first_cluster))
                continue;
            // Without contiguity only the first cluster is known, as the others are named in the
            // FAT. A contiguous file of 10000 bytes in 4096-byte clusters claims 3.
            uint64_t count = 1;
            if (r.contiguous) {
                const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(r.size, 0));
                count = std::max<uint64_t>(1, size / bytes_per_cluster + (size % bytes_per_cluster != 0));
            }
            if (uint64_t{r.first_cluster} + count - 1 > last_cluster)
                return false;
            if (!clusters.insert(r.first_cluster, count))
                return false;
        }
    }
    return true;
}

void exfatfs_file_set_wapper::get_folder_list(std::vector<exfat_folder_ref>& list) const {
    std::unordered_set<const exfatfs_file_set_wapper*> seen;
    const exfatfs_file_set_wapper* set = this;
    for (size_t steps = 0; set && steps < max_chain_length && seen.insert(set).second;
         ++steps, set = set->next_)
        list.insert(list.end(), set->folders_.begin(), set->folders_.end());
}

bool exfatfs_file_set_wapper::is_cluster_size_conficted(uint64_t sectors,
                                                        uint64_t span_sectors) const {
    return is_cluster_bound_conficted(sectors) || std::max(sectors, span_sectors) < sector_count_;
}

// ---------------------------------------------------------------------------------------

bool CheckDirEntry(const uint8_t* bytes, size_t length, uint16_t checksum) {
    if (length == 0)
        return checksum == 0;
    if (!bytes)
        return false;
    // Each step rotates the 16-bit sum right by one and adds a byte: 0x0001 followed by byte 0x10
    // gives 0x8010.
    uint16_t plain = 0, restored = 0;
    const bool deleted = bytes[0] == 0x05;
    for (size_t i = 0; i < length; ++i) {
        if (i == 2 || i == 3)
            continue;
        uint8_t b = bytes[i];
        plain = static_cast<uint16_t>(((plain & 1) ? 0x8000 : 0) + (plain >> 1) + b);
        // Deletion clears bit 7 of the type bytes but can leave the checksum of the live set, so a
        // second sum puts 0x85, 0xC0 and 0xC1 back. The plain sum still counts, for sets whose
        // checksum matches the bytes as they stand.
        if (deleted) {
            if (i == 0)
                b = exfat_entry_file;
            else if (i == 32)
                b = exfat_entry_stream_extension;
            else if (i % 32 == 0)
                b = exfat_entry_file_name;
            restored = static_cast<uint16_t>(((restored & 1) ? 0x8000 : 0) + (restored >> 1) + b);
        }
    }
    return plain == checksum || (deleted && restored == checksum);
}

// ---------------------------------------------------------------------------------------

void exfatfs_fdt_complete_analyzer::prepare_fdt_analyze(uint32_t log2_sector_size,
                                                        uint32_t log2_max_cluster,
                                                        int64_t total_sectors) {
    log2_sector_size_ = std::clamp<uint32_t>(log2_sector_size, 9, 12);
    log2_max_cluster_ = std::clamp<uint32_t>(log2_max_cluster, log2_sector_size_, 25);
    entries_per_sector_ = 1u << (log2_sector_size_ - 5);
    total_sectors_ = total_sectors;
    clean();
}

void exfatfs_fdt_complete_analyzer::clean() {
    cut_sets_.clear();
    abridged_heads_.clear();
    links_.clear();
    back_links_.clear();
    set_.reset();
    record_.clear();
}

exfatfs_file_set_wapper& exfatfs_fdt_complete_analyzer::current() {
    if (!set_)
        set_ = std::make_unique<exfatfs_file_set_wapper>();
    return *set_;
}

std::unique_ptr<exfatfs_file_set_wapper> exfatfs_fdt_complete_analyzer::get_file_set() {
    if (!set_)
        return nullptr;  // the record under construction was emptied with the last set
    std::unique_ptr<exfatfs_file_set_wapper> out = std::move(set_);
    // A file whose remaining entries would come in the next sector is dropped with the run;
    // otherwise it would complete into the following set.
    record_.clear();
    if (!out || !(out->is_file_contained() || out->is_root()))
        return nullptr;
    out->calc_cluster_size(log2_sector_size_);
    return out;
}

int64_t exfatfs_fdt_complete_analyzer::get_next(int64_t sector) const {
    auto it = links_.find(sector);
    return it == links_.end() ? -1 : it->second;
}

int64_t exfatfs_fdt_complete_analyzer::get_last(int64_t sector) const {
    auto it = back_links_.find(sector);
    return it == back_links_.end() ? -1 : it->second;
}

void exfatfs_fdt_complete_analyzer::add_link(int64_t from, int64_t to) {
    // Replacing an existing key does not grow the map, so only a new one evicts. The back link
    // goes first, while the entry that names it still exists.
    if (links_.size() >= max_links && !links_.count(from)) {
        back_links_.erase(links_.begin()->second);
        links_.erase(links_.begin());
    }
    links_[from] = to;
    back_links_[to] = from;
}

// The length is divided by 32 MiB, the largest exFAT cluster, because the real cluster size is not
// known here. 1 GiB then needs 32 clusters, and a start is refused only when the data would fit at
// no cluster size.
bool exfatfs_fdt_complete_analyzer::lengths_ok(uint32_t first_cluster, uint64_t length) const {
    return static_cast<int64_t>(length >> log2_sector_size_) < total_sectors_ &&
           (length >> 25) + first_cluster <= last_cluster;
}

bool exfatfs_fdt_complete_analyzer::file_entry_ok(const _tagExFatDirEntry& e) const {
    return e.secondary_count >= 2 && e.secondary_count <= 18 &&
           valid_timestamp(e.create_timestamp) && valid_timestamp(e.last_modified_timestamp) &&
           valid_timestamp(e.last_accessed_timestamp) && e.create_10ms_increment <= 199 &&
           e.last_modified_10ms_increment <= 199 && e.reserved1 == 0 && e.file_reserved2_zero;
}

bool exfatfs_fdt_complete_analyzer::stream_entry_ok(const _tagExFatDirEntry& e) const {
    if (e.stream_reserved1 != 0 || e.stream_reserved2 != 0 || e.stream_reserved3 != 0)
        return false;
    if (e.first_cluster == 1 || e.first_cluster > 0xFFFFFFF6u)
        return false;
    if (static_cast<int64_t>(e.data_length >> log2_sector_size_) >= total_sectors_ ||
        static_cast<int64_t>(e.valid_data_length >> log2_sector_size_) >= total_sectors_)
        return false;
    if (e.no_fat_chain() && e.first_cluster != 0 &&
        ((e.data_length >> 25) + e.first_cluster > last_cluster ||
         (e.valid_data_length >> 25) + e.first_cluster > last_cluster))
        return false;
    return true;
}

bool exfatfs_fdt_complete_analyzer::name_entry_ok(const _tagExFatDirEntry& e) {
    if (e.general_secondary_flags != 0 || e.file_name[0] == 0)
        return false;
    for (uint16_t unit : e.file_name) {
        if (unit == 0)
            break;
        if (!exfat_name_character_allowed(unit))
            return false;
    }
    return true;
}

// Overwrites a record that was still open, so an incomplete set simply vanishes when the next file
// entry arrives. The callers test file_entry_ok first, so expected starts at 2 or more, and
// take_stream relies on this when it counts down.
void exfatfs_fdt_complete_analyzer::start_record(const _tagExFatDirEntry& e,
                                                 int64_t metadata_sector) {
    record_.clear();
    record_.state = 1;
    record_.expected = e.secondary_count;
    _tagFileBaseInfo& info = record_.info;
    info.in_use = e.in_use() ? 1 : 0;
    info.attributes = e.file_attributes;
    info.creation = e.create_timestamp;
    info.modification = e.last_modified_timestamp;
    info.last_access = e.last_accessed_timestamp;
    info.creation_10ms = e.create_10ms_increment;
    info.modification_10ms = e.last_modified_10ms_increment;
    info.creation_utc_offset = e.create_utc_offset;
    info.modification_utc_offset = e.last_modified_utc_offset;
    info.last_access_utc_offset = e.last_accessed_utc_offset;
    info.metadata_sector = metadata_sector;
}

bool exfatfs_fdt_complete_analyzer::take_stream(const _tagExFatDirEntry& e) {
    // A stream extension counts only while a file entry waits for it. False means that it belongs
    // to no such record, which analyze_fdt uses to spot a run that begins in the middle of a set.
    if (record_.state != 1) {
        record_.clear();
        return false;
    }
    record_.info.size = static_cast<int64_t>(e.data_length);
    record_.info.first_cluster = e.first_cluster;
    record_.info.contiguous = e.no_fat_chain() ? 1 : 0;
    --record_.expected;
    record_.state = 2;
    return true;
}

bool exfatfs_fdt_complete_analyzer::take_name(const _tagExFatDirEntry& e) {
    if (record_.state != 2 || record_.expected == 0) {
        record_.clear();
        return false;
    }
    for (uint16_t unit : e.file_name) {
        if (record_.name_ended || unit == 0) {
            record_.name_ended = true;
            break;
        }
        // 255 units at most (exFAT specification, 7.7.3); the rest of a hostile set is ignored.
        if (record_.name.size() < 255)
            record_.name.push_back(unit);
    }
    // The record completes only here, with the last announced entry. complete_record clears it,
    // and join_cut_set reads the resulting state 0 as success.
    if (--record_.expected == 0)
        complete_record();
    return true;
}

void exfatfs_fdt_complete_analyzer::complete_record() {
    std::string text = j8::nfc(j8::utf16_to_utf8(record_.name));
    const size_t room = _tagFileBaseInfo::name_capacity - 1;
    size_t take = std::min(text.size(), room);
    if (take < text.size())
        while (take > 0 && (static_cast<uint8_t>(text[take]) & 0xC0) == 0x80) --take;
    std::memcpy(record_.info.name, text.data(), take);
    record_.info.name[take] = '\0';
    // The file goes to the run in progress, even when a joined set began in another one;
    // metadata_sector then still names the run where it began.
    current().update_file_list(record_.info);
    record_.clear();
}

// Returns false only when the next sector may carry the run on; record_ then keeps a half-read
// file open across the border.
bool exfatfs_fdt_complete_analyzer::analyze_fdt(int64_t sector, const uint8_t* buffer) {
    if (!buffer)
        return true;
    // Most sectors of a device are not directories: with no run open, one that does not
    // begin with a directory entry ends nothing and starts nothing.
    if (!set_ && !is_entry_type(buffer[0]))
        return true;
    exfatfs_file_set_wapper& set = current();
    bool stopped = false;
    unsigned accepted = 0;
    bool label_seen = false, bitmap_seen = false, upcase_seen = false;
    for (uint32_t i = 0; i < entries_per_sector_ && !stopped; ++i) {
        const uint8_t* raw = buffer + size_t{i} * exfat_entry_size;
        const uint8_t type = raw[0];
        if (!is_entry_type(type)) {
            stopped = true;
            continue;
        }
        _tagExFatDirEntry e;
        if (!decode_exfat_dir_entry(raw, exfat_entry_size, e)) {
            stopped = true;
            continue;
        }
        byte_cursor c(raw, exfat_entry_size);
        bool ok = true;
        switch (type) {
            case 0x83:
            case 0x03: {
                if (type == 0x83 && label_seen) {
                    ok = false;
                    break;
                }
                ok = e.character_count <= 11 && e.label_reserved_zero;
                for (unsigned k = 0; ok && k < 11; ++k)
                    ok = k < e.character_count ? exfat_name_character_allowed(e.volume_label[k])
                                               : e.volume_label[k] == 0;
                if (ok) {
                    label_seen = label_seen || type == 0x83;
                    set.add_volume_label();
                }
                break;
            }
            case 0x81:
            case 0x82: {
                bool& seen = type == 0x81 ? bitmap_seen : upcase_seen;
                // First cluster and length stand at bytes 20 and 24. Reserved bytes must be zero;
                // bytes 4 to 7 of the up-case entry hold the table's checksum and are left out of
                // that test.
                c.skip(20);
                const uint32_t first = c.u32le();
                const uint64_t length = c.u64le();
                ok = !seen && c.ok() && in_cluster_range(first) && lengths_ok(first, length) &&
                     (type == 0x81 ? all_zero(raw + 2, 18)
                                   : all_zero(raw + 1, 3) && all_zero(raw + 8, 12));
                if (ok) {
                    seen = true;
                    if (type == 0x81)
                        set.add_bitmap_info(first, length);
                    else
                        set.add_upcase_table_info(first, length);
                }
                break;
            }
            case 0x85:
            case 0x05:
                ok = file_entry_ok(e);
                // Asked before start_record: a set that reaches past the sector may have to be
                // joined with a remainder elsewhere, and then no record may be opened for it here.
                if (ok && check_and_continue_record(raw, e, entries_per_sector_ - i, sector)) {
                    stopped = true;  // a cut set ends the run
                    continue;
                }
                if (ok)
                    start_record(e, sector);
                break;
            case 0xC0:
            case 0x40:
            case 0xC1:
            case 0x41: {
                const bool stream = type == 0xC0 || type == 0x40;
                ok = stream ? stream_entry_ok(e) : name_entry_ok(e);
                if (!ok)
                    break;
                // A sound stream or name entry without a fitting record is not an error. In first
                // place, with no file in the run yet, it shows that the run starts with the
                // remainder of a set cut elsewhere.
                if (!(stream ? take_stream(e) : take_name(e)) && i == 0 && !set.is_file_contained())
                    set.make_as_abridged();
                break;
            }
        }
        if (!ok) {
            stopped = true;
            continue;
        }
        ++accepted;
        if (set.record_count() >= max_records_per_set)
            stopped = true;
    }

    if (accepted > 0) {
        // Must come first, because record_sector sets the first sector that the next test
        // compares.
        set.record_sector(sector);
        if (set.is_abridged() && set.get_first_sector() == sector)
            record_abrige(sector, buffer);
    } else if (!set.is_file_contained()) {
        set.reset();
    }
    if (stopped)
        return true;
    // Both sides are bytes at this stage. Once a folder of 4096 bytes has been seen, a run of 8
    // sectors of 512 is full and ends, as the next cluster may belong to something else.
    return (uint64_t{set.get_sector_count()} << log2_sector_size_) == set.get_max_cluster_size();
}

bool exfatfs_fdt_complete_analyzer::check_and_continue_record(const uint8_t* entry,
                                                              const _tagExFatDirEntry& file,
                                                              size_t entries_left,
                                                              int64_t sector) {
    // In a sector of 16 entries, a file entry at index 14 leaves 2, too few for a set of 3; at
    // index 13 the set fits and is read in the normal way.
    const size_t set_entries = size_t{file.secondary_count} + 1;
    if (set_entries <= entries_left)
        return false;
    exfatfs_file_set_wapper& set = current();
    const int64_t key = set.get_first_sector() >= 0 ? set.get_first_sector() : sector;
    // The run's length with this sector (it is recorded once the sector is done).
    const uint64_t run =
        set.get_first_sector() >= 0 ? static_cast<uint64_t>(sector - set.get_first_sector()) + 1 : 1;
    // The set goes on in the next sector when the run can still grow within its cluster and
    // the bytes there complete it (the buffer holds tail_bytes past the sector).
    if ((run << log2_sector_size_) != set.get_max_cluster_size() &&
        CheckDirEntry(entry, set_entries * exfat_entry_size, file.set_checksum))
        return false;

    set.make_as_not_last_entry();
    // May copy bytes beyond the sector, as 19 entries take 608 bytes. They need not belong to the
    // set: join_cut_set tries out how many of them to keep.
    std::vector<uint8_t> cut(entry, entry + set_entries * exfat_entry_size);
    for (auto it = abridged_heads_.begin(); it != abridged_heads_.end(); ++it) {
        if (it->first == key)
            continue;
        if (check_fdt_content(key, cut, it->second.data())) {
            // The link is made before the erase, which invalidates the iterator that supplies its
            // target.
            add_link(key, it->first);
            abridged_heads_.erase(it);
            return true;
        }
    }
    if (cut_sets_.size() >= max_pending_halves && !cut_sets_.count(key))
        cut_sets_.erase(cut_sets_.begin());
    cut_sets_[key] = std::move(cut);
    return true;
}

// Mirrors the search in check_and_continue_record, so two halves are matched whichever of them is
// read first.
void exfatfs_fdt_complete_analyzer::record_abrige(int64_t sector, const uint8_t* buffer) {
    for (auto it = cut_sets_.begin(); it != cut_sets_.end(); ++it) {
        if (it->first == sector)
            continue;
        if (check_fdt_content(it->first, it->second, buffer)) {
            add_link(it->first, sector);
            cut_sets_.erase(it);
            return;
        }
    }
    if (abridged_heads_.size() >= max_pending_halves && !abridged_heads_.count(sector))
        abridged_heads_.erase(abridged_heads_.begin());
    abridged_heads_[sector].assign(buffer, buffer + tail_bytes);
}

bool exfatfs_fdt_complete_analyzer::check_fdt_content(int64_t key, const std::vector<uint8_t>& cut,
                                                      const uint8_t* head) {
    if (cut.size() < exfat_entry_size || !head)
        return false;
    // The joined set is decoded through the record state; a set the current sector left
    // open (it goes on in the next sector) is kept aside meanwhile.
    record_state open = std::move(record_);
    // A moved-from record has no dependable content, so it is cleared before the trial uses it.
    record_.clear();
    const bool joined = join_cut_set(key, cut, head);
    record_ = std::move(open);
    return joined;
}

bool exfatfs_fdt_complete_analyzer::join_cut_set(int64_t key, const std::vector<uint8_t>& cut,
                                                 const uint8_t* head) {
    const size_t n = cut[1];
    if (n == 0 || cut.size() < (n + 1) * exfat_entry_size)
        return false;
    _tagExFatDirEntry file;
    if (!decode_exfat_dir_entry(cut.data(), cut.size(), file) || !file_entry_ok(file))
        return false;
    std::vector<uint8_t> joined((n + 1) * exfat_entry_size);
    // Where the cut fell is not known, so the splits are tried in turn, from all but one entry out
    // of cut down to the file entry alone. With n = 3 the head supplies 1, then 2, then 3 entries,
    // as far as tail_bytes reaches.
    for (size_t k = n; k >= 1; --k) {
        const size_t from_head = n + 1 - k;
        if (from_head * exfat_entry_size > tail_bytes)
            continue;
        std::memcpy(joined.data(), cut.data(), k * exfat_entry_size);
        std::memcpy(joined.data() + k * exfat_entry_size, head, from_head * exfat_entry_size);
        // The checksum picks the split, but 16 bits can agree by chance, so the entries are
        // decoded and tested as well.
        if (!CheckDirEntry(joined.data(), joined.size(), file.set_checksum))
            continue;
        start_record(file, key);
        size_t count = 1;
        bool fine = true;
        // Only the n-th entry can complete the record, so a split that fails on the way has added
        // no file to the run.
        for (size_t j = 1; j <= n && fine; ++j) {
            _tagExFatDirEntry e;
            const uint8_t* raw = joined.data() + j * exfat_entry_size;
            if (!decode_exfat_dir_entry(raw, exfat_entry_size, e)) {
                fine = false;
                break;
            }
            if ((raw[0] == 0xC0 || raw[0] == 0x40) && stream_entry_ok(e) && take_stream(e))
                count = 2;
            else if ((raw[0] == 0xC1 || raw[0] == 0x41) && name_entry_ok(e) && record_.state == 2 &&
                     take_name(e))
                ++count;
            else
                fine = false;
        }
        if (fine && count == n + 1 && record_.state == 0)
            return true;  // complete_record ran with the last name
        record_.clear();
    }
    return false;
}
