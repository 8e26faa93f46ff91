#pragma once
// What the enumerators need from partition-table analysis and volume detection.

#include <cstdint>
#include <list>

#include "storage_device.h"

// One partition-table entry of a disk.
struct pt_table_entry {
    int32_t number = -1;
    uint64_t start_sector = 0;
    uint64_t sector_count = 0;
    _GUID type_guid;
    _GUID unique_guid;
    char type_name[32] = {};  // not necessarily NUL-terminated
};

// The entries of the disk's partition table, in table order; an empty list with success
// when no table is recognised.
j8_result analyze_disk_partitions(i_storage_device_object* disk, std::list<pt_table_entry>& out);

// The file system of a volume starting at sector 0 of device: its kind (unknown when no
// detector recognises it) and its label (empty when it has none).
void detect_file_system(i_storage_device_object* device, uint32_t& fs_type, char (&label)[100]);
