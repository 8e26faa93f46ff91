#pragma once
// A device over an image copied from a failing disk, read with the byte ranges its rescue
// map does not mark as copied: the image holds zeros there that were never read from the
// disk, so a read touching them fails as the disk's read did (noted in the journal of
// failed reads from the first such sector on), and what is built on the device reports
// those sectors as unreadable instead of taking the zeros for data.

#include <memory>
#include <string>

#include "dmgReaderLib/reader.h"
#include "include/storage_device.h"

// Takes ownership of image; missing holds (offset, length) ranges in order.
std::unique_ptr<i_storage_device_object> create_rescued_image_device(
    std::unique_ptr<i_storage_device_object> image, image_byte_ranges missing);

// The ranges of map (a GNU ddrescue mapfile's text) that are not finished ('+'), and every
// byte past the map's end up to image_size. False with error set when the map is malformed.
bool rescue_map_missing_ranges(const std::string& map_text, unsigned long long image_size,
                               image_byte_ranges& missing, std::string& error);
