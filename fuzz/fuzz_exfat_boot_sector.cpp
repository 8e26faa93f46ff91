// The exFAT boot-sector test over arbitrary bytes, at every device sector size.
#include <cstddef>
#include <cstdint>

#include "ExFat/exfatfs_dbr_wapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exfatfs_dbr_wapper boot(data, size);
    for (uint32_t sector_size : {512u, 1024u, 2048u, 4096u}) {
        if (boot.is_valid(sector_size)) {
            volatile uint64_t sink = boot.get_total_sectors() + boot.get_sector_per_cluster() +
                                     boot.get_cluster_count() + boot.get_root_dir_cluster();
            (void)sink;
        }
    }
    return 0;
}
