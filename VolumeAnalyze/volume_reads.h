#pragma once
// Sector reads shared by the detectors.

#include <cstdint>
#include <vector>

#include "include/storage_device.h"

namespace volume_reads {

// Reads count sectors at first into buffer (resized to fit). False on a null device, a
// sector size that is not positive, a sector number beyond the signed range, sectors past
// the device's end (when it knows its size; nothing is read then) or a failed read.
bool read(i_storage_device_object* device, unsigned long long first, long long count,
          std::vector<uint8_t>& buffer);

}  // namespace volume_reads
