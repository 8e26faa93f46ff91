/*
 * Lists the partitions of an MBR disk: the primary ones from sector 0, then the logical ones from
 * the chain of extended boot records. parse_table_sector checks and decodes both kinds of sector
 * into four partition_table_entry objects, which hold the raw bytes and decode a field when asked.
 * An entry's start is relative, so the caller supplies the base: 0 for primaries, the boot
 * record's own sector for logicals, and the start of the extended partition for links. Results are
 * appended to the caller's list, which is not cleared here.
 */
#include <cstring>
#include <optional>
#include <unordered_set>

#include "PartitionTableAnalyze/partition_tables.h"
#include "Utility/byte_cursor.h"
#include "include/j8_assert.h"

using namespace partition_tables;

// ---- partition_table_entry -------------------------------------------------------------

void partition_table_entry::init_from_inbuffer(const uint8_t* pBuffer) {
    J8_ASSERT(pBuffer != NULL);
    // Copies a whole raw entry, so pBuffer must have at least raw_.size() readable bytes.
    std::memcpy(raw_.data(), pBuffer, raw_.size());
}

// A slot counts as used as soon as one byte is nonzero, even if its type byte is 0.
bool partition_table_entry::is_entry_valid() const {
    for (uint8_t byte : raw_)
        if (byte)
            return true;
    return false;
}

bool partition_table_entry::is_extened_partition() const {
    uint8_t type = get_partition_type();
    return type == 0x05 || type == 0x0F;
}

uint8_t partition_table_entry::get_boot_indicator() const {
    return raw_[0];
}
uint8_t partition_table_entry::get_partition_type() const {
    return raw_[4];
}

uint32_t partition_table_entry::get_lead_sector_count() const {
    byte_cursor cursor(raw_.data(), raw_.size());
    // The field is little-endian: bytes 00 08 00 00 give 2048.
    cursor.seek(8);
    return cursor.u32le();
}

uint32_t partition_table_entry::get_total_sectors() const {
    byte_cursor cursor(raw_.data(), raw_.size());
    cursor.seek(12);
    return cursor.u32le();
}

uint64_t partition_table_entry::get_last_sector_position() const {
    // The last sector is inclusive: start 2048 with 1000 sectors gives 3047. The cast prevents a
    // 32-bit wrap for large values.
    return static_cast<uint64_t>(get_lead_sector_count()) + get_total_sectors() - 1;
}

// ---- partition_table_analyzer ----------------------------------------------------------

bool partition_table_analyzer::parse_table_sector(std::span<const uint8_t> sector,
                                                  std::array<partition_table_entry, 4>& entries) {
    // On false, entries may be partly filled, so callers must not use them.
    if (!has_boot_signature(sector))
        return false;
    byte_cursor cursor(sector);
    cursor.seek(mbr_table_offset);
    for (partition_table_entry& entry : entries) {
        std::span<const uint8_t> raw = cursor.bytes(mbr_entry_size);
        if (!cursor.ok())
            return false;
        entry.init_from_inbuffer(raw.data());
        uint8_t boot = entry.get_boot_indicator();
        // One bad indicator rejects the whole sector, not just its slot. Empty slots pass, since
        // their indicator is 0x00.
        if (boot != 0x00 && boot != 0x80)
            return false;
    }
    return true;
}

j8_result partition_table_analyzer::analyze_partition_table(i_storage_device_object* device,
                                                            std::list<PartitionEntry>& out) {
    if (!device)
        return PT_ERROR(j8_kind_bad_argument);
    return analyze_mbr(device, out);
}

j8_result partition_table_analyzer::analyze_mbr(i_storage_device_object* device,
                                                std::list<PartitionEntry>& out) {
    std::vector<uint8_t> sector;
    if (j8_result code = read_sectors(device, sector, 0, 1))
        return code;
    std::array<partition_table_entry, 4> entries;
    if (!parse_table_sector(sector, entries))
        return PT_FAIL(pt_kind_malformed_table,
                       "the MBR in sector 0 has no 55 AA signature or a bad boot indicator");
    for (int32_t slot = 0; slot < 4; ++slot) {
        const partition_table_entry& entry = entries[slot];
        if (!entry.is_entry_valid())
            continue;
        if (entry.is_extened_partition()) {
            // The first extended boot record lies at the start of the extended partition, so base
            // is passed twice: as the fixed base for links and as the first sector to read.
            // Counting starts from 4, which makes the first logical partition number 5.
            uint64_t base = entry.get_lead_sector_count();
            j8_result code =
                analyze_extend_mbr(device, base, entry.get_last_sector_position(), base, 4, out);
            if (code)
                return code;
            continue;
        }
        // The number follows the slot, so an empty slot leaves a gap: slots 0 and 2 give
        // partitions 1 and 3.
        add_partition_to_list(device, entry, 0, slot + 1, out);
    }
    return 0;
}

j8_result partition_table_analyzer::analyze_extend_mbr(
    i_storage_device_object* device, uint64_t extended_base,
    [[maybe_unused]] uint64_t extended_last_sector, uint64_t ebr_sector, int32_t number,
    std::list<PartitionEntry>& out) {
    // The chain is followed link by link rather than by recursion, so that a long chain
    // cannot exhaust the stack; the visited set ends a chain that comes back on itself.
    // The start-sector guard looks entries up in a set kept beside out, so that a long
    // chain costs linear time.
    std::unordered_set<uint64_t> visited;
    std::unordered_set<uint64_t> listed_starts;
    // Seeded with what is already listed, so a logical entry that starts where an earlier
    // partition does is not added twice.
    for (const PartitionEntry& listed : out) listed_starts.insert(listed.start_sector);
    for (;;) {
        // Returning to a visited sector counts as the end of the chain, not as an error, and what
        // was found is kept.
        if (!visited.insert(ebr_sector).second)
            return 0;
        std::vector<uint8_t> sector;
        if (j8_result code = read_sectors(device, sector, static_cast<long long>(ebr_sector), 1))
            return code;
        std::array<partition_table_entry, 4> entries;
        if (!parse_table_sector(sector, entries))
            return PT_FAIL(pt_kind_malformed_table, "the extended boot record in sector " +
                                                        std::to_string(ebr_sector) +
                                                        " is malformed");

        std::optional<uint64_t> next_ebr;
        for (const partition_table_entry& entry : entries) {
            if (!entry.is_entry_valid())
                continue;
            // Worked out from this boot record for links too, although a link's real target is
            // computed differently below.
            uint64_t start = entry.get_lead_sector_count() + ebr_sector;
            // The remaining slots of this sector are ignored, but a link already found in it is
            // still followed.
            if (listed_starts.count(start))
                break;
            if (entry.is_extened_partition()) {
                // A boot record may have only one successor; with two, the chain would be
                // ambiguous.
                if (next_ebr)
                    return PT_FAIL(pt_kind_malformed_table,
                                   "the extended boot record in sector " +
                                       std::to_string(ebr_sector) + " links to two others");
                // Links count from the start of the extended partition, not from the current
                // record. With the base at 1000000, a link of 500000 leads to sector 1500000; a
                // logical entry of 2048 found there starts at 1502048.
                next_ebr = entry.get_lead_sector_count() + extended_base;
                continue;
            }
            ++number;
            add_partition_to_list(device, entry, ebr_sector, number, out);
            // out.back() is the partition just appended; this keeps the set in step with the list.
            listed_starts.insert(out.back().start_sector);
        }
        if (!next_ebr)
            return 0;
        ebr_sector = *next_ebr;
    }
}

void partition_table_analyzer::add_partition_to_list(i_storage_device_object* device,
                                                     const partition_table_entry& entry,
                                                     uint64_t base, int32_t number,
                                                     std::list<PartitionEntry>& out) {
    PartitionEntry partition;
    partition.number = number;
    partition.start_sector = entry.get_lead_sector_count() + base;
    partition.sector_count = entry.get_total_sectors();
    // On a disk of 1000 sectors, a start of 900 with a count of 200 is cut to 100, and a start of
    // 1200 gets 0. The start itself is never changed.
    uint64_t disk = disk_sector_count(device);
    // A count of 0, or one that runs past the disk, ends the partition at the disk's end;
    // a partition that starts past the end keeps no sectors.
    if (partition.sector_count == 0 || partition.start_sector + partition.sector_count > disk)
        partition.sector_count = disk > partition.start_sector ? disk - partition.start_sector : 0;
    out.push_back(partition);
}
