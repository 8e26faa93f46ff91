#pragma once
// What the enumerators need from partition-table analysis and volume detection.

#include <cstdint>
#include <list>

#include "PartitionTableAnalyze/partition_table_analyzer.h"
#include "include/storage_device.h"

// The entries of the disk's partition table, in table order; an empty list with success
// when no table is recognised. Kind 2 when no analyzer can be made.
j8_result analyze_disk_partitions(i_storage_device_object* disk, std::list<PartitionEntry>& out);

// The file system of a volume starting at sector 0 of device: its kind (unknown when no
// detector recognises it) and its label (empty when it has none).
void detect_file_system(i_storage_device_object* device, uint32_t& fs_type, char (&label)[100]);
