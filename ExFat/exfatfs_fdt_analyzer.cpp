/*
 * Turns the 32-byte entries of directory clusters into finished file records, driven by the
 * counters of one open set. A file entry opens the set, its stream extension supplies size and
 * first cluster, and the name entry that uses up the announced count moves the record to the
 * completed list. The open set survives the end of a buffer, so the clusters of one folder must be
 * passed in order and the set discarded before another folder starts. The geometry has to be set
 * first: with a total of zero sectors no stream extension passes.
 */
#include "ExFat/exfatfs_fdt_analyzer.h"

#include <cstring>
#include <string>

#include "Utility/unicode_text.h"

namespace {

// A zero-filled stamp fails because its day is 0. Seconds are stored in steps of two, hence the
// limit of 30; a time of 0x6000 gives hour 12, minute 0, second 0.
bool valid_timestamp(_tagDOSTime stamp) {
    unsigned day = stamp.date & 0x1F;
    unsigned month = (stamp.date >> 5) & 0x0F;
    unsigned double_seconds = stamp.time & 0x1F;
    unsigned minutes = (stamp.time >> 5) & 0x3F;
    unsigned hours = stamp.time >> 11;
    return day != 0 && double_seconds < 30 && minutes < 60 && hours < 24 && month >= 1 &&
           month <= 12;
}

// Type bits 5-6 (TypeImportance and TypeCategory): 00 for primary entries, 10 for the
// secondary entries of a file.
bool is_primary_type(uint8_t type) {
    // Bit 7, the in-use mark, is left out of the mask, so 0x85 and its deleted form 0x05 both give
    // 0x00.
    return (type & 0x60) == 0x00;
}
bool is_file_secondary_type(uint8_t type) {
    return (type & 0x60) == 0x40;
}

}  // namespace

void exfatfs_fdt_analyzer::prepare_fdt_analyze(uint32_t log2_sector_size,
                                               uint32_t log2_cluster_bytes,
                                               long long total_sectors) {
    // These values become shift counts of 64-bit numbers, where 64 or more would be undefined; 63
    // and up fall back to 9, a unit of 512 bytes.
    log2_sector_size_ = log2_sector_size < 63 ? log2_sector_size : 9;
    log2_cluster_bytes_ = log2_cluster_bytes < 63 ? log2_cluster_bytes : 9;
    total_sectors_ = total_sectors;
    clear_set();
}

void exfatfs_fdt_analyzer::reset() {
    clear_set();
    completed_.clear();
}

void exfatfs_fdt_analyzer::clear_set() {
    accepted_ = expected_ = seen_ = 0;
    name_length_ = 0;
    current_ = _tagFileBaseInfo{};
    name_units_.clear();
    name_ended_ = false;
}

bool exfatfs_fdt_analyzer::analyze_fdt(const uint8_t* buffer, size_t length, long long sector) {
    if (!buffer || length < exfat_entry_size)
        return true;
    for (size_t offset = 0; length - offset >= exfat_entry_size; offset += exfat_entry_size) {
        _tagExFatDirEntry entry;
        if (!decode_exfat_dir_entry(buffer + offset, length - offset, entry))
            return false;
        // seen_ counts whatever entry comes by, accepted_ only those that join the set. An up-case
        // entry in the middle therefore sets them apart, and the next stream or name entry drops
        // the set.
        if (accepted_)
            ++seen_;
        switch (entry.entry_type) {
            case exfat_entry_allocation_bitmap:
            case exfat_entry_upcase_table:
                break;
            case exfat_entry_volume_label:
            case exfat_entry_volume_label & 0x7F:
                if (!take_volume_label(entry))
                    return false;
                break;
            case exfat_entry_file:
            case exfat_entry_file & 0x7F:
                if (!take_file(entry, sector))
                    return false;
                break;
            case exfat_entry_stream_extension:
            case exfat_entry_stream_extension & 0x7F:
                if (!take_stream(entry))
                    return false;
                break;
            case exfat_entry_file_name:
            case exfat_entry_file_name & 0x7F:
                if (!take_name(entry))
                    return false;
                break;
            default:
                return false;  // end of directory, or not a directory entry
        }
    }
    return true;
}

bool exfatfs_fdt_analyzer::take_volume_label(const _tagExFatDirEntry& entry) {
    if (!is_primary_type(entry.entry_type) || entry.character_count > 11 ||
        !entry.label_reserved_zero)
        return false;
    // The label text is tested but not kept: positions past the stated count must be zero, or the
    // buffer is not taken for a directory.
    for (unsigned i = 0; i < 11; ++i) {
        uint16_t unit = entry.volume_label[i];
        if (i < entry.character_count ? !exfat_name_character_allowed(unit) : unit != 0)
            return false;
    }
    return true;
}

bool exfatfs_fdt_analyzer::take_file(const _tagExFatDirEntry& entry, long long sector) {
    // Cleared before the tests, so a rejected file entry also ends the set before it and no later
    // name can join the wrong file.
    clear_set();
    // One stream extension plus 1 to 17 name entries of 15 units each, enough for 255 units.
    if (!is_primary_type(entry.entry_type) || entry.secondary_count < 2 ||
        entry.secondary_count > 18)
        return false;
    if (!valid_timestamp(entry.create_timestamp) ||
        !valid_timestamp(entry.last_modified_timestamp) ||
        !valid_timestamp(entry.last_accessed_timestamp))
        return false;
    if (entry.create_10ms_increment > 199 || entry.last_modified_10ms_increment > 199)
        return false;
    if (entry.reserved1 != 0 || !entry.file_reserved2_zero)
        return false;

    accepted_ = 1;
    seen_ = 1;
    expected_ = entry.secondary_count;
    current_.in_use = entry.in_use() ? 1 : 0;
    current_.attributes = entry.file_attributes;
    current_.creation = entry.create_timestamp;
    current_.modification = entry.last_modified_timestamp;
    current_.last_access = entry.last_accessed_timestamp;
    current_.creation_10ms = entry.create_10ms_increment;
    current_.modification_10ms = entry.last_modified_10ms_increment;
    current_.creation_utc_offset = entry.create_utc_offset;
    current_.modification_utc_offset = entry.last_modified_utc_offset;
    current_.last_access_utc_offset = entry.last_accessed_utc_offset;
    current_.metadata_sector = sector;
    return true;
}

bool exfatfs_fdt_analyzer::take_stream(const _tagExFatDirEntry& entry) {
    if (!is_file_secondary_type(entry.entry_type) || entry.stream_reserved1 != 0 ||
        entry.stream_reserved2 != 0 || entry.stream_reserved3 != 0)
        return false;
    if (entry.first_cluster == 1 || entry.first_cluster > 0xFFFFFFF6u)
        return false;
    // Lengths beyond the device cannot be real. Shifting first keeps the sums in range.
    if (static_cast<long long>(entry.data_length >> log2_sector_size_) >= total_sectors_ ||
        static_cast<long long>(entry.valid_data_length >> log2_sector_size_) >= total_sectors_)
        return false;
    // Only a contiguous file has an end that follows from its length: 1 MiB in 32 KiB clusters
    // from cluster 100 ends at 32 + 100 = 132. With a FAT chain the clusters may lie anywhere.
    if (entry.no_fat_chain() && entry.first_cluster != 0) {
        uint64_t data_end = (entry.data_length >> log2_cluster_bytes_) + entry.first_cluster;
        uint64_t valid_end = (entry.valid_data_length >> log2_cluster_bytes_) + entry.first_cluster;
        if (data_end / 2 > 0x7FFFFFFAu || valid_end >= 0xFFFFFFF6u)
            return false;
    }

    // The stream must directly follow its file entry and share its live or deleted state. A sound
    // stream elsewhere drops the open set but still returns true, so the rest of the folder is
    // read.
    if (accepted_ == 1 && seen_ == 2 && (entry.in_use() ? 1 : 0) == current_.in_use &&
        expected_ > 0) {
        current_.size = static_cast<int64_t>(entry.data_length);
        current_.first_cluster = entry.first_cluster;
        current_.contiguous = entry.no_fat_chain() ? 1 : 0;
        name_length_ = entry.name_length;
        accepted_ = 2;
        --expected_;
    } else {
        clear_set();
    }
    return true;
}

bool exfatfs_fdt_analyzer::take_name(const _tagExFatDirEntry& entry) {
    if (!is_file_secondary_type(entry.entry_type) || entry.general_secondary_flags != 0 ||
        entry.file_name[0] == 0)
        return false;
    size_t units = 0;
    while (units < 15 && entry.file_name[units] != 0) {
        if (!exfat_name_character_allowed(entry.file_name[units])) {
            // A character the specification forbids (a control character, '/', ':', ...)
            // inside a set whose file and stream entries were sound: that set is dropped,
            // the folder's other entries are still read. Elsewhere it means this is not a
            // directory.
            if (accepted_ >= 2 && seen_ == accepted_ + 1) {
                clear_set();
                return true;
            }
            return false;
        }
        ++units;
    }

    // With three secondary entries expected_ runs 3, 2, 1, 0 while accepted_ goes from 1 to 4; on
    // arrival of an entry seen_ must be exactly one ahead of accepted_.
    if (accepted_ >= 2 && seen_ == accepted_ + 1 && (entry.in_use() ? 1 : 0) == current_.in_use &&
        expected_ > 0) {
        append_name(entry.file_name, units);
        ++accepted_;
        if (--expected_ == 0) {
            finish_name();
            completed_.push_back(current_);
            clear_set();
        }
    } else {
        clear_set();
    }
    return true;
}

void exfatfs_fdt_analyzer::append_name(const uint16_t* units, size_t count) {
    // The name ends at its first NUL. Units are decoded once the set is complete: a
    // surrogate pair may straddle two name entries.
    for (size_t i = 0; i < count && !name_ended_; ++i) {
        if (units[i] == 0)
            name_ended_ = true;
        else
            name_units_.push_back(units[i]);
    }
}

void exfatfs_fdt_analyzer::finish_name() {
    std::string text = j8::nfc(j8::utf16_to_utf8(name_units_));
    // Keep whole characters only: a UTF-8 sequence is never cut at the capacity.
    size_t room = _tagFileBaseInfo::name_capacity - 1;
    size_t take = text.size() <= room ? text.size() : room;
    // text[take] is the first byte left out; a continuation byte there means its character began
    // earlier, so the cut moves back to that character's lead byte.
    if (take < text.size())
        while (take > 0 && (static_cast<uint8_t>(text[take]) & 0xC0) == 0x80) --take;
    std::memcpy(current_.name, text.data(), take);
    current_.name[take] = '\0';
}
