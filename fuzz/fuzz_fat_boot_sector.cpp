// The FAT boot-sector test and the volume-label walk over a volume made of the input.
// The first byte picks the device's sector size.
#include "FATLib/fatfs_dbr.h"
#include "FATLib/fatfs_volume_wapper.h"
#include "tests/fixtures/test_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const uint32_t sizes[] = {512, 1024, 2048, 4096, 256};
    uint32_t sector_size = sizes[data[0] % 5];
    const uint8_t* volume_bytes = data + 1;
    size_t volume_size = size - 1;
    fatfs_dbr::simple_check(volume_size >= 512 ? volume_bytes : nullptr);
    fatfs_dbr dbr(volume_bytes, sector_size, volume_size);
    if (!dbr.is_dbr_valid())
        return 0;
    dbr.get_total_sectors();
    dbr.get_root_dir_cluster();
    vt::memory_volume volume(std::vector<uint8_t>(volume_bytes, volume_bytes + volume_size),
                             sector_size);
    char label[fatfs_volume_wapper::label_size];
    fatfs_volume_wapper(&volume).get_volume_label(0, dbr, label);
    return 0;
}
