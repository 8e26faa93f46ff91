/*
 * Reads an Apple partition map and lists its entries as partitions measured in device sectors.
 * analyze_partitions runs the steps in a fixed order, because each one sets a member that the next
 * ones need: sector size, sectors per map block, entry count, then the walk over the map. The
 * steps share one buffer_, which each read overwrites, so values are decoded before the next read.
 * The two parse functions work on plain bytes without a device, and the scheme detection uses the
 * descriptor one as well.
 */
#include <cstring>

#include "PartitionTableAnalyze/partition_tables.h"
#include "Utility/byte_cursor.h"

using namespace partition_tables;

namespace {
constexpr uint16_t driver_descriptor_signature = 0x4552;  // "ER"
constexpr uint16_t map_entry_signature = 0x504D;          // "PM"
constexpr uint16_t old_map_entry_signature = 0x5453;      // "TS"
}  // namespace

// block_size is written even when the result is false, so use it only after true. Its value is not
// judged here; sectors_per_block does that.
bool amp_analyzer::parse_driver_descriptor(std::span<const uint8_t> block, uint16_t& block_size) {
    byte_cursor cursor(block);
    uint16_t signature = cursor.u16be();  // sbSig
    block_size = cursor.u16be();          // sbBlkSize
    return cursor.ok() && signature == driver_descriptor_signature;
}

bool amp_analyzer::parse_map_entry(std::span<const uint8_t> block, map_entry& out) {
    byte_cursor cursor(block);
    uint16_t signature = cursor.u16be();               // pmSig
    cursor.skip(2);                                    // pmSigPad
    out.map_entries = cursor.u32be();                  // pmMapBlkCnt
    out.start_block = cursor.u32be();                  // pmPyPartStart
    out.block_count = cursor.u32be();                  // pmPartBlkCnt
    cursor.skip(32);                                   // pmPartName
    // The type name starts at byte 48 (2 + 2 + 4 + 4 + 4 + 32). It is copied at full width and no
    // terminator is added.
    cursor.copy(out.type_name, sizeof out.type_name);  // pmParType
    return cursor.ok() &&
           (signature == map_entry_signature || signature == old_map_entry_signature);
}

j8_result amp_analyzer::analyze_partitions(i_storage_device_object* device,
                                           std::list<PartitionEntry>& out) {
    // Cleared before any check, so a null device leaves an empty list. If a read fails during the
    // later walk, the entries found so far remain.
    out.clear();
    if (!device)
        return PT_ERROR(j8_kind_bad_argument);
    device_ = device;
    if (j8_result code = get_sector_size())
        return code;
    if (j8_result code = sectors_per_block())
        return code;
    if (j8_result code = partition_count())
        return code;
    return analyze_pt_table(out);
}

j8_result amp_analyzer::get_sector_size() {
    sector_size_ = device_->get_sector_size();
    // 0 passes the remainder test, so it needs the first condition; it would otherwise be a
    // divisor in sectors_per_block.
    if (sector_size_ <= 0 || sector_size_ % 512 != 0)
        return PT_ERROR(pt_kind_unsupported_disk);
    buffer_.assign(static_cast<size_t>(sector_size_), 0);
    return 0;
}

j8_result amp_analyzer::sectors_per_block() {
    if (j8_result code = read_sectors(device_, buffer_, 0, 1))
        return code;
    uint16_t block_size = 0;
    if (!parse_driver_descriptor(buffer_, block_size))
        return PT_FAIL(pt_kind_malformed_table, "the APM driver descriptor is malformed");
    // A 2048-byte block on 512-byte sectors gives 4, while a 512-byte block on 4096-byte sectors
    // gives 0 and is refused below.
    sectors_per_block_ = block_size / sector_size_;
    // A block smaller than a sector would put the map on the driver descriptor itself.
    if (sectors_per_block_ == 0)
        return PT_FAIL(pt_kind_malformed_table,
                       "the APM block size " + std::to_string(block_size) +
                           " is smaller than a sector");
    return 0;
}

j8_result amp_analyzer::partition_count() {
    // Block 0 holds the driver descriptor, so the first map entry is in block 1, which starts at
    // sector sectors_per_block_.
    if (j8_result code = read_sectors(device_, buffer_, sectors_per_block_, 1))
        return code;
    map_entry first;
    if (!parse_map_entry(buffer_, first))
        return PT_ERROR(pt_kind_malformed_table);
    // Compared while still unsigned, so a huge count cannot turn negative in the cast below.
    if (first.map_entries > static_cast<uint32_t>(apm_max_map_entries))
        return PT_FAIL(pt_kind_malformed_table, "the APM map claims " +
                                                    std::to_string(first.map_entries) +
                                                    " entries");
    partition_count_ = static_cast<int32_t>(first.map_entries);
    return 0;
}

j8_result amp_analyzer::analyze_pt_table(std::list<PartitionEntry>& out) {
    for (int32_t index = 1; index <= partition_count_; ++index) {
        long long block_sector = static_cast<long long>(index) * sectors_per_block_;
        if (j8_result code = read_sectors(device_, buffer_, block_sector, 1))
            return code;
        map_entry entry;
        // A bad entry is skipped without ending the walk. Numbers come from the map position, so
        // the later partitions keep theirs.
        if (!parse_map_entry(buffer_, entry))
            continue;
        PartitionEntry partition;
        partition.number = index;
        // Map entries count in blocks: start block 64 with 4 sectors per block becomes sector 256.
        // The cast keeps the product from wrapping at 32 bits.
        partition.start_sector = static_cast<uint64_t>(entry.start_block) * sectors_per_block_;
        partition.sector_count = static_cast<uint64_t>(entry.block_count) * sectors_per_block_;
        static_assert(sizeof partition.type_name == sizeof entry.type_name);
        std::memcpy(partition.type_name, entry.type_name, sizeof partition.type_name);
        out.push_back(partition);
    }
    return 0;
}
