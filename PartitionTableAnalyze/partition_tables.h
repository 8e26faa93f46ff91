#pragma once
// The worker classes behind CreatePartitionTableAnalyze, each with a pure half that
// decodes bytes already read (for the unit tests and the fuzzers) and a thin half that
// reads the device. Format notes: PartitionTableAnalyze/README.md.

#include <array>
#include <cstdint>
#include <list>
#include <span>
#include <vector>

#include "PartitionTableAnalyze/partition_table_analyzer.h"

// A failure of this module of the given kind, at the line of the failing check, with the
// kind's text as its cause; PT_FAIL names a cause of its own.
#define PT_ERROR(kind) \
    result_with_text(J8_RESULT(j8_module_partition, (kind)), partition_tables::kind_text(kind))
#define PT_FAIL(kind, cause) J8_FAIL(j8_module_partition, (kind), (cause))

namespace partition_tables {

inline const char* kind_text(unsigned kind) {
    switch (kind) {
    case pt_kind_unsupported_disk: return "the device is not a whole disk this program reads";
    case pt_kind_malformed_table: return "the partition table is malformed";
    case pt_kind_small_sector: return "sectors smaller than 512 bytes";
    case j8_kind_bad_argument: return "a bad argument or a range past the device";
    case j8_kind_missing_object: return "a record is missing";
    default: return "an error";
    }
}

constexpr size_t mbr_table_offset = 446;
constexpr size_t mbr_entry_size = 16;
constexpr size_t mbr_signature_offset = 510;
constexpr size_t gpt_entry_size = 128;
constexpr size_t gpt_entry_count = 128;
constexpr long long gpt_entry_array_sector = 2;
constexpr long long gpt_entry_array_sectors = 32;
constexpr int apm_max_map_entries = 31;

// Reads count sectors from first into buffer (resized to fit). A failed read returns the
// device's own code.
j8_result read_sectors(i_storage_device_object* device, std::vector<uint8_t>& buffer,
                       long long first, long long count);

// True when the sector is at least 512 bytes and ends its first 512 in 0x55 0xAA.
bool has_boot_signature(std::span<const uint8_t> sector);

// The disk's sector count, negative counts read as 0.
uint64_t disk_sector_count(i_storage_device_object* device);

}  // namespace partition_tables

// A view of one 16-byte MBR or EBR entry (Microsoft "MBR partition table" layout).
class partition_table_entry {
public:
    // Copies 16 bytes; pBuffer must not be null.
    void init_from_inbuffer(const uint8_t* pBuffer);
    // False for an all-zero entry.
    bool is_entry_valid() const;
    // Types 0x05 and 0x0F only.
    bool is_extened_partition() const;
    uint8_t get_boot_indicator() const;
    uint8_t get_partition_type() const;
    // Starting LBA, relative to the table's base.
    uint32_t get_lead_sector_count() const;
    uint32_t get_total_sectors() const;
    uint64_t get_last_sector_position() const;

private:
    std::array<uint8_t, partition_tables::mbr_entry_size> raw_{};
};

// One 128-byte GPT partition entry (UEFI specification, "GPT Partition Entry Array");
// the attributes are not read.
struct _GPT_PARAMETER_ {
    _GUID type_guid;
    _GUID unique_guid;
    uint64_t first_lba = 0;
    uint64_t last_lba = 0;
    // PartitionName at offset 56: 36 UTF-16LE units, up to the first NUL, in UTF-8.
    std::string name;

    // False when fewer than 128 bytes are given.
    static bool decode(std::span<const uint8_t> bytes, _GPT_PARAMETER_& out);
};

// The MBR and its chain of extended boot records.
class partition_table_analyzer {
public:
    j8_result analyze_partition_table(i_storage_device_object* device,
                                      std::list<PartitionEntry>& out);

    // Decodes the four entries of an MBR or EBR sector; false (kind 6) when the sector lacks
    // 0x55 0xAA or a boot indicator is neither 0x00 nor 0x80.
    static bool parse_table_sector(std::span<const uint8_t> sector,
                                   std::array<partition_table_entry, 4>& entries);

private:
    j8_result analyze_mbr(i_storage_device_object* device, std::list<PartitionEntry>& out);
    // Walks the chain from its first EBR. Logical starts are relative to their own EBR,
    // links to the start of the primary extended partition. Every EBR is read once: a link
    // back to a visited EBR ends the chain.
    j8_result analyze_extend_mbr(i_storage_device_object* device, uint64_t extended_base,
                                 uint64_t extended_last_sector, uint64_t ebr_sector, int32_t number,
                                 std::list<PartitionEntry>& out);
    void add_partition_to_list(i_storage_device_object* device, const partition_table_entry& entry,
                               uint64_t base, int32_t number, std::list<PartitionEntry>& out);
};

class gpt_disk_analyzer {
public:
    j8_result analyze_gpt_disk(i_storage_device_object* device, std::list<PartitionEntry>& out);
    // Adds every entry with a non-zero type GUID among the first 128 entries that the bytes
    // hold, numbered by index from 1; lengths are cut to the disk's sector count.
    static void analyze_gpt_disk_buffer(std::span<const uint8_t> entries, uint64_t disk_sectors,
                                        std::list<PartitionEntry>& out);

private:
    static void add_partition_to_list(const _GPT_PARAMETER_& entry, int32_t number,
                                      uint64_t disk_sectors, std::list<PartitionEntry>& out);
};

// The Apple partition map (Inside Macintosh: Devices, "Partition Map"): a driver
// descriptor in block 0 and one map entry per block from block 1. One object per call.
class amp_analyzer {
public:
    j8_result analyze_partitions(i_storage_device_object* device, std::list<PartitionEntry>& out);

    // The driver descriptor's block size (sbBlkSize); false without the "ER" signature.
    static bool parse_driver_descriptor(std::span<const uint8_t> block, uint16_t& block_size);
    // A map entry with signature "PM" (or the older "TS"): pmMapBlkCnt, pmPyPartStart,
    // pmPartBlkCnt and pmParType. False for any other block.
    struct map_entry {
        uint32_t map_entries = 0;
        uint32_t start_block = 0;
        uint32_t block_count = 0;
        char type_name[32] = {};
    };
    static bool parse_map_entry(std::span<const uint8_t> block, map_entry& out);

private:
    j8_result get_sector_size();
    j8_result sectors_per_block();
    j8_result partition_count();
    j8_result analyze_pt_table(std::list<PartitionEntry>& out);

    i_storage_device_object* device_ = nullptr;
    int32_t sector_size_ = 0;
    int32_t sectors_per_block_ = 0;
    std::vector<uint8_t> buffer_;  // one sector
    int32_t partition_count_ = 0;
};

// The one implementation of i_partition_table_analyzer; holds no data.
class partition_analyzer final : public i_partition_table_analyzer {
public:
    j8_result analyze_pt_table(i_storage_device_object* device,
                               std::list<PartitionEntry>& out) override;

    j8_result get_disk_info(i_storage_device_object* device);
    j8_result get_disk_type(i_storage_device_object* device, enumDiskPartitionScheme& scheme);
    j8_result is_gpt_disk(i_storage_device_object* device, bool& flag);
    j8_result is_apm_disk(i_storage_device_object* device, bool& flag);
    j8_result is_basic_disk(i_storage_device_object* device, bool& flag);
    j8_result is_dynamic_disk(i_storage_device_object* device, bool& flag);
    j8_result analyze_basic_disk(i_storage_device_object* device, std::list<PartitionEntry>& out);
    j8_result analyze_gpt_disk(i_storage_device_object* device, std::list<PartitionEntry>& out);
    j8_result analyze_apm_disk(i_storage_device_object* device, std::list<PartitionEntry>& out);
};
