// exFAT: the Main Boot Sector is the volume's first sector (exFAT file system
// specification, section 3.1).
#include <cstring>

#include "ExFat/exfatfs_dbr_wapper.h"
#include "VolumeAnalyze/volume_analyzer.h"
#include "VolumeAnalyze/volume_reads.h"

namespace {

constexpr int largest_sector_size = 4096;  // exFAT allows 512 to 4096 bytes per sector

class exfatfs_volume_analyzer final : public i_volume_analyzer {
public:
    explicit exfatfs_volume_analyzer(long long total_sectors) : total_sectors_(total_sectors) {}
    enumFILE_SYSTEM_TYPE get_fs_type() override { return FS_EXFAT; }
    long long get_total_sector() override { return total_sectors_; }
    // The exFAT label is a directory entry, not read here: always empty.
    void get_vol_label(char* buffer, int length) override {
        if (buffer && length > 1)
            buffer[0] = '\0';
    }

private:
    long long total_sectors_;
};

}  // namespace

i_volume_analyzer* CreateExfatVolumeAnalyze(i_storage_device_object* device,
                                            unsigned long long start_sector) {
    if (!device)
        return nullptr;
    int sector_size = device->get_sector_size();
    if (sector_size <= 0 || sector_size > largest_sector_size)
        return nullptr;
    std::vector<uint8_t> sector;
    if (!volume_reads::read(device, start_sector, 1, sector))
        return nullptr;
    exfatfs_dbr_wapper dbr(sector);
    if (!dbr.is_valid(static_cast<uint32_t>(sector_size)))
        return nullptr;
    uint64_t total = dbr.get_total_sectors();
    return new exfatfs_volume_analyzer(
        total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(total));
}
