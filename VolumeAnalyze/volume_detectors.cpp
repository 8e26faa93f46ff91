// The one table of volume detectors. The controller creates them in this order and the
// first that recognises a volume wins.
#include "VolumeAnalyze/volume_analyzer.h"

namespace {
const volume_detector detectors[] = {
    {"FAT", FS_FAT16 /* or FS_FAT32 */, CreateFatVolumeAnalyze},
    {"HFS+", FS_HFSPLUS, create_hfsfs_vol_analyzer},
    {"exFAT", FS_EXFAT, CreateExfatVolumeAnalyze},
};
}  // namespace

std::span<const volume_detector> volume_detectors() {
    return detectors;
}
