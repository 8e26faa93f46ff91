#pragma once
// Partition tables of a whole disk: the MBR with its chain of extended boot records, the
// GUID partition table and the Apple partition map. The analyzer keeps no state between
// calls and reads the disk only through read_sector.

#include <cstdint>
#include <list>
#include <string>

#include "include/device_info.h"
#include "include/j8_result.h"
#include "include/storage_device.h"

// Kinds of the partition-table module (0x10), beside the shared 5 and 7.
enum j8_partition_kind : unsigned {
    pt_kind_unsupported_disk = 3,  // not a whole disk, a dynamic disk, an unusable APM sector size
    pt_kind_malformed_table = 6,   // signature, boot indicator, link or map count wrong
    pt_kind_small_sector = 8,      // sector size below 512 bytes while testing MBR or GPT
};

// One found partition. Sectors are absolute device sectors.
struct PartitionEntry {
    // MBR primary slot 1-4, logical partitions 5, 6, ... in chain order, GPT entry index
    // 1-128, APM map entry index 1-31; -1 is the enumerator's whole-disk entry.
    int32_t number = 0;
    uint64_t start_sector = 0;
    uint64_t sector_count = 0;
    _GUID type_guid;    // GPT only
    _GUID unique_guid;  // GPT only
    // APM partition type ("Apple_HFS", ...) as stored: 32 bytes, not always NUL-terminated.
    char type_name[32] = {};
    // The partition's name in UTF-8 (GPT PartitionName, APM pmPartName); may be empty.
    std::string name;
};

class i_partition_table_analyzer {
public:
    virtual ~i_partition_table_analyzer() = default;
    // Clears out, then lists the partitions of a whole-disk device. 0 on success (an empty
    // list when no scheme is recognised or the table is empty); on failure out keeps the
    // entries found before it. Read failures return the device's own code.
    virtual j8_result analyze_pt_table(i_storage_device_object* device,
                                       std::list<PartitionEntry>& out) = 0;
};

// A new analyzer; the caller deletes it.
i_partition_table_analyzer* CreatePartitionTableAnalyze();
