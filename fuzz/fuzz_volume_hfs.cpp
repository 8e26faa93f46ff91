// The HFS+ detector over a volume made of the input: the first byte picks 512-, 2048- or
// 4096-byte sectors and a start sector of 0 or 1.
#include <memory>

#include "VolumeAnalyze/volume_analyzer.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const int sector_sizes[] = {512, 2048, 4096, 512};
    vt::memory_disk volume(data + 1, size - 1, sector_sizes[data[0] & 3], DEVICE_VOLUME);
    std::unique_ptr<i_volume_analyzer> analyzer(
        create_hfsfs_vol_analyzer(&volume, (data[0] >> 2) & 1));
    char label[100];
    analyzer->get_vol_label(label, sizeof label);
    if (analyzer->get_fs_type() != FS_HFSPLUS && analyzer->get_fs_type() != FS_UNKNOWN)
        __builtin_trap();
    return 0;
}
