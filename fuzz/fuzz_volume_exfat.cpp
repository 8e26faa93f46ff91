// The exFAT detector over a volume made of the input: the first byte picks the sector
// size (512 to 8192 bytes) and a start sector of 0 or 1.
#include <memory>

#include "VolumeAnalyze/volume_analyzer.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    int sector_size = 512 << (data[0] & 3);
    vt::memory_disk volume(data + 1, size - 1, sector_size, DEVICE_VOLUME);
    std::unique_ptr<i_volume_analyzer> analyzer(
        CreateExfatVolumeAnalyze(&volume, (data[0] >> 2) & 1));
    if (analyzer) {
        char label[100];
        analyzer->get_vol_label(label, sizeof label);
        if (analyzer->get_fs_type() != FS_EXFAT || label[0] != 0)
            __builtin_trap();
    }
    return 0;
}
