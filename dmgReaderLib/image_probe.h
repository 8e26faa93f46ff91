#pragma once
// What the image enumerator asks the partition-table and volume analysis of the engine:
// the file system of an image volume whose type text names none, and the partitions of a
// raw image that carries an MBR.

#include <memory>

#include "dmgReaderLib/reader.h"
#include "include/device_info.h"
#include "include/storage_device.h"

// Runs the volume detectors on an opened volume; on a match sets fs_type (and fs_label
// when the detector has a label) and returns true.
bool detect_image_volume(i_storage_device_object* volume, _tagVOLUME_INFORMATION& info);

// The partitions of a raw image whose sector 0 is an MBR, or null when sector 0 is not one,
// holds a volume itself (a FAT boot sector also ends in 55 AA), or lists no partition.
std::unique_ptr<PartitionedDisk> open_mbr_image(std::shared_ptr<Reader> file);
