#include "Utility/byte_cursor.h"
#include "Utility/unicode_text.h"
#include "partition_tables.h"

using namespace partition_tables;

bool _GPT_PARAMETER_::decode(std::span<const uint8_t> bytes, _GPT_PARAMETER_& out) {
    byte_cursor cursor(bytes);
    cursor.copy(out.type_guid.bytes, sizeof out.type_guid.bytes);
    cursor.copy(out.unique_guid.bytes, sizeof out.unique_guid.bytes);
    out.first_lba = cursor.u64le();
    out.last_lba = cursor.u64le();
    cursor.skip(8);  // attributes
    std::vector<uint16_t> units;
    for (int i = 0; i < 36 && cursor.ok(); ++i) {
        uint16_t unit = cursor.u16le();
        if (!cursor.ok() || unit == 0)
            break;
        units.push_back(unit);
    }
    out.name = j8::nfc(j8::utf16_to_utf8(units));
    return cursor.ok() && bytes.size() >= gpt_entry_size;
}

j8_result gpt_disk_analyzer::analyze_gpt_disk(i_storage_device_object* device,
                                              std::list<PartitionEntry>& out) {
    out.clear();
    if (!device)
        return PT_ERROR(j8_kind_bad_argument);
    // The entry array is taken to start at LBA 2, where every GPT writer puts the primary
    // array; the header in LBA 1 is not consulted.
    std::vector<uint8_t> entries;
    if (j8_result code =
            read_sectors(device, entries, gpt_entry_array_sector, gpt_entry_array_sectors))
        return code;
    analyze_gpt_disk_buffer(entries, disk_sector_count(device), out);
    return 0;
}

void gpt_disk_analyzer::analyze_gpt_disk_buffer(std::span<const uint8_t> entries,
                                                uint64_t disk_sectors,
                                                std::list<PartitionEntry>& out) {
    byte_cursor cursor(entries);
    for (size_t index = 0; index < gpt_entry_count && cursor.remaining() >= gpt_entry_size;
         ++index) {
        _GPT_PARAMETER_ entry;
        if (!_GPT_PARAMETER_::decode(cursor.bytes(gpt_entry_size), entry))
            break;
        if (entry.type_guid.is_zero())
            continue;
        add_partition_to_list(entry, static_cast<int32_t>(index + 1), disk_sectors, out);
    }
}

void gpt_disk_analyzer::add_partition_to_list(const _GPT_PARAMETER_& entry, int32_t number,
                                              uint64_t disk_sectors,
                                              std::list<PartitionEntry>& out) {
    PartitionEntry partition;
    partition.number = number;
    partition.start_sector = entry.first_lba;
    partition.type_guid = entry.type_guid;
    partition.unique_guid = entry.unique_guid;
    partition.name = entry.name;
    // An inverted range, or one that ends past the disk, is cut to end at the disk's last
    // sector (nothing when the entry starts past it). Written so that no sum can wrap.
    if (entry.last_lba < entry.first_lba || entry.last_lba >= disk_sectors)
        partition.sector_count =
            disk_sectors > entry.first_lba ? disk_sectors - entry.first_lba : 0;
    else
        partition.sector_count = entry.last_lba - entry.first_lba + 1;
    out.push_back(partition);
}
