#include "dmgReaderLib/image_probe.h"

bool detect_image_volume(i_storage_device_object*, _tagVOLUME_INFORMATION&) {
    return false;
}

std::unique_ptr<PartitionedDisk> open_mbr_image(std::shared_ptr<Reader>) {
    return nullptr;
}
