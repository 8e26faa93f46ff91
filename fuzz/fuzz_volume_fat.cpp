// The FAT detector, label search included, over a volume made of the input: the first
// byte picks 512- or 4096-byte sectors and a start sector of 0 or 1.
#include <cstring>
#include <memory>

#include "VolumeAnalyze/volume_analyzer.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    int sector_size = (data[0] & 1) ? 4096 : 512;
    vt::memory_disk volume(data + 1, size - 1, sector_size, DEVICE_VOLUME);
    std::unique_ptr<i_volume_analyzer> analyzer(
        CreateFatVolumeAnalyze(&volume, (data[0] >> 1) & 1));
    char label[101] = {};
    analyzer->get_vol_label(label, 100);
    enumFILE_SYSTEM_TYPE kind = analyzer->get_fs_type();
    if (kind != FS_FAT16 && kind != FS_FAT32 && kind != FS_UNKNOWN)
        __builtin_trap();
    if (kind == FS_UNKNOWN && (label[0] || analyzer->get_total_sector()))
        __builtin_trap();
    return 0;
}
