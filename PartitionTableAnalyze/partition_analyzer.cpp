/*
 * Finds out which partition scheme a disk uses and hands it to the matching analyzer; the sector
 * helpers at the top are shared by those analyzers. analyze_pt_table first checks that the device
 * is a disk of a supported kind, then get_disk_type probes sector 0, and the chosen branch fills
 * the list. The GPT and MBR branches first refuse disks with a dynamic-disk entry. Probes return
 * an error code and give their answer through a flag, so a failed read is never mistaken for a
 * plain no.
 */
#include "Utility/byte_cursor.h"
#include "partition_tables.h"

namespace partition_tables {

j8_result read_sectors(i_storage_device_object* device, std::vector<uint8_t>& buffer,
                       long long first, long long count) {
    long long sector = device->get_sector_size();
    long long bytes = 0;
    // The builtin returns true when the product does not fit, so an absurd count is refused before
    // the buffer is sized.
    if (sector <= 0 || count <= 0 || __builtin_mul_overflow(sector, count, &bytes))
        return PT_ERROR(j8_kind_bad_argument);
    // The buffer is resized and zeroed on every call, which drops its old contents. After a failed
    // read it must not be parsed.
    buffer.assign(static_cast<size_t>(bytes), 0);
    if (device->read_sector(buffer.data(), first, count))
        return 0;
    j8_result code = device->get_last_err();
    // A device that fails a read without saying why must still not pass for success.
    return code ? code : PT_ERROR(j8_kind_bad_argument);
}

bool has_boot_signature(std::span<const uint8_t> sector) {
    byte_cursor cursor(sector);
    cursor.seek(mbr_signature_offset);
    uint8_t first = cursor.u8();
    uint8_t second = cursor.u8();
    // The cursor's state is tested after both reads, so a sector too short to hold the signature
    // yields false.
    return cursor.ok() && first == 0x55 && second == 0xAA;
}

uint64_t disk_sector_count(i_storage_device_object* device) {
    long long total = device->get_total_sectors();
    // A negative total becomes 0 instead of a huge unsigned number, which would defeat the range
    // cuts made with this value.
    return total > 0 ? static_cast<uint64_t>(total) : 0;
}

}  // namespace partition_tables

using namespace partition_tables;

namespace {

// Offset of the partition type byte of MBR slot i.
constexpr size_t mbr_type_offset(size_t slot) {
    // The type is byte 4 of an entry, as in get_partition_type. In the standard layout slot 0
    // gives 446 + 4 = 450 and slot 1 gives 466.
    return mbr_table_offset + slot * mbr_entry_size + 4;
}

constexpr uint8_t gpt_protective_type = 0xEE;
constexpr uint8_t dynamic_disk_type = 0x42;  // Windows LDM

}  // namespace

// The caller receives a new object and has to dispose of it.
i_partition_table_analyzer* CreatePartitionTableAnalyze() {
    return new partition_analyzer();
}

j8_result partition_analyzer::analyze_pt_table(i_storage_device_object* device,
                                               std::list<PartitionEntry>& out) {
    out.clear();
    if (!device)
        return PT_ERROR(j8_kind_bad_argument);
    if (device->get_type() != DEVICE_DISK)
        return PT_ERROR(pt_kind_unsupported_disk);
    if (j8_result code = get_disk_info(device))
        return code;
    enumDiskPartitionScheme scheme = PT_SCHEME_NONE;
    if (j8_result code = get_disk_type(device, scheme))
        return code;
    switch (scheme) {
        case PT_SCHEME_GPT:
            return analyze_gpt_disk(device, out);
        case PT_SCHEME_APM:
            return analyze_apm_disk(device, out);
        case PT_SCHEME_MBR:
            return analyze_basic_disk(device, out);
        // No recognised scheme is not an error: the caller gets success and an empty list.
        default:
            return 0;
    }
}

j8_result partition_analyzer::get_disk_info(i_storage_device_object* device) {
    i_basic_info_wapper* data = device->get_user_data();
    if (!data)
        return PT_ERROR(j8_kind_missing_object);
    // The user data may be another kind of object; the cast then gives null and the disk is
    // refused.
    auto* holder = dynamic_cast<i_disk_info_object*>(data);
    if (!holder)
        return PT_ERROR(j8_kind_missing_object);
    _tagDiskInfomation* info = holder->get_disk_info();
    if (!info)
        return PT_ERROR(j8_kind_missing_object);
    // Only disks whose info_kind is 0 go on to the scheme probes.
    if (info->info_kind != 0)
        return PT_ERROR(pt_kind_unsupported_disk);
    return 0;
}

// The tests run in a fixed order (GPT, APM, MBR), each on a fresh read of sector 0: a
// protective MBR marks GPT, and a driver descriptor wins over a boot signature.
j8_result partition_analyzer::get_disk_type(i_storage_device_object* device,
                                            enumDiskPartitionScheme& scheme) {
    scheme = PT_SCHEME_NONE;
    bool flag = false;
    if (j8_result code = is_gpt_disk(device, flag))
        return code;
    // Each probe resets the flag itself, so an earlier answer cannot leak into the next test.
    if (flag) {
        scheme = PT_SCHEME_GPT;
        return 0;
    }
    if (j8_result code = is_apm_disk(device, flag))
        return code;
    if (flag) {
        scheme = PT_SCHEME_APM;
        return 0;
    }
    if (j8_result code = is_basic_disk(device, flag))
        return code;
    if (flag)
        scheme = PT_SCHEME_MBR;
    return 0;
}

j8_result partition_analyzer::is_gpt_disk(i_storage_device_object* device, bool& flag) {
    flag = false;
    std::vector<uint8_t> sector;
    // Tested before the read so that the caller gets the small-sector code; read_sectors would
    // report a bad argument instead.
    if (device->get_sector_size() <= 0)
        return PT_ERROR(pt_kind_small_sector);
    if (j8_result code = read_sectors(device, sector, 0, 1))
        return code;
    // The type byte below is indexed directly, so the sector must be long enough to contain the
    // table.
    if (sector.size() < 512)
        return PT_ERROR(pt_kind_small_sector);
    // Only slot 0 is examined; a protective entry in another slot does not make the disk GPT.
    flag = has_boot_signature(sector) && sector[mbr_type_offset(0)] == gpt_protective_type;
    return 0;
}

j8_result partition_analyzer::is_apm_disk(i_storage_device_object* device, bool& flag) {
    flag = false;
    std::vector<uint8_t> sector;
    if (j8_result code = read_sectors(device, sector, 0, 1))
        return code;
    uint16_t block_size = 0;
    // Needs no size check, because the parser fails on short input. The block size is dropped;
    // amp_analyzer reads the descriptor again for itself.
    flag = amp_analyzer::parse_driver_descriptor(sector, block_size);
    return 0;
}

j8_result partition_analyzer::is_basic_disk(i_storage_device_object* device, bool& flag) {
    flag = false;
    std::vector<uint8_t> sector;
    if (device->get_sector_size() <= 0)
        return PT_ERROR(pt_kind_small_sector);
    if (j8_result code = read_sectors(device, sector, 0, 1))
        return code;
    if (sector.size() < 512)
        return PT_ERROR(pt_kind_small_sector);
    flag = has_boot_signature(sector);
    return 0;
}

// Looks at the type bytes alone, without testing the boot signature; both callers run only after a
// probe has found it.
j8_result partition_analyzer::is_dynamic_disk(i_storage_device_object* device, bool& flag) {
    flag = false;
    std::vector<uint8_t> sector;
    if (j8_result code = read_sectors(device, sector, 0, 1))
        return code;
    byte_cursor cursor(sector);
    for (size_t slot = 0; slot < 4; ++slot) {
        cursor.seek(mbr_type_offset(slot));
        // The byte has to be read before ok() is asked, since ok() reports on that read. One
        // matching slot is enough.
        if (cursor.u8() == dynamic_disk_type && cursor.ok())
            flag = true;
    }
    return 0;
}

j8_result partition_analyzer::analyze_basic_disk(i_storage_device_object* device,
                                                 std::list<PartitionEntry>& out) {
    bool dynamic = false;
    if (j8_result code = is_dynamic_disk(device, dynamic))
        return code;
    // Refused outright, so no partial list is produced for such a disk.
    if (dynamic)
        return PT_ERROR(pt_kind_unsupported_disk);
    return partition_table_analyzer().analyze_partition_table(device, out);
}

j8_result partition_analyzer::analyze_gpt_disk(i_storage_device_object* device,
                                               std::list<PartitionEntry>& out) {
    // Sector 0 of a GPT disk has the same four slots, so an entry beside the protective one can
    // also lead to refusal.
    bool dynamic = false;
    if (j8_result code = is_dynamic_disk(device, dynamic))
        return code;
    if (dynamic)
        return PT_ERROR(pt_kind_unsupported_disk);
    return gpt_disk_analyzer().analyze_gpt_disk(device, out);
}

j8_result partition_analyzer::analyze_apm_disk(i_storage_device_object* device,
                                               std::list<PartitionEntry>& out) {
    // A fresh analyzer for each call means no sector size or entry count carries over from another
    // disk.
    return amp_analyzer().analyze_partitions(device, out);
}
