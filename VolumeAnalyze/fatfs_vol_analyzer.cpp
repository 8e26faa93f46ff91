// FAT16 and FAT32: the boot sector is the volume's first sector (Microsoft FAT
// specification, "Boot Sector and BPB"); the label is the volume-label entry of the root
// directory, not the copy in the boot sector.
#include <algorithm>
#include <climits>
#include <cstring>

#include "FATLib/fatfs_dbr.h"
#include "FATLib/fatfs_volume_wapper.h"
#include "VolumeAnalyze/volume_analyzer.h"
#include "VolumeAnalyze/volume_reads.h"
#include "include/j8_assert.h"

namespace {

constexpr size_t label_size = 100;
constexpr long long boot_sectors_read = 4;

class fatfs_vol_analyzer final : public i_volume_analyzer {
public:
    fatfs_vol_analyzer(i_storage_device_object* device, unsigned long long start_sector) {
        analyze(device, start_sector);
    }
    enumFILE_SYSTEM_TYPE get_fs_type() override { return kind_; }
    long long get_total_sector() override { return total_sectors_; }
    void get_vol_label(char* buffer, int length) override {
        J8_ASSERT(0 < length);
        J8_ASSERT(NULL != buffer);
        std::memcpy(buffer, label_, std::min<size_t>(static_cast<size_t>(length), label_size));
    }

private:
    void analyze(i_storage_device_object* device, unsigned long long start_sector) {
        std::vector<uint8_t> buffer;
        // A source cut short after the boot sector still shows its volume (and the scan
        // then says where the source ends).
        long long count = boot_sectors_read;
        const long long total = device ? device->get_total_sectors() : 0;
        if (total > 0 && static_cast<unsigned long long>(total) > start_sector)
            count = static_cast<long long>(
                std::min<unsigned long long>(count, static_cast<unsigned long long>(total) - start_sector));
        if (!volume_reads::read(device, start_sector, count, buffer))
            return;
        fatfs_dbr dbr(buffer.data(), static_cast<uint32_t>(device->get_sector_size()),
                      buffer.size());
        if (dbr.get_fs_type() != FS_FAT16 && dbr.get_fs_type() != FS_FAT32)
            return;
        kind_ = dbr.get_fs_type();
        total_sectors_ = dbr.get_total_sectors();
        char label[fatfs_volume_wapper::label_size] = {};
        if (fatfs_volume_wapper(device).get_volume_label(static_cast<long long>(start_sector), dbr,
                                                         label))
            std::memcpy(label_, label, strnlen(label, sizeof label));
    }

    enumFILE_SYSTEM_TYPE kind_ = FS_UNKNOWN;
    char label_[label_size] = {};
    long long total_sectors_ = 0;
};

}  // namespace

i_volume_analyzer* CreateFatVolumeAnalyze(i_storage_device_object* device,
                                          unsigned long long start_sector) {
    return new fatfs_vol_analyzer(device, start_sector);
}
