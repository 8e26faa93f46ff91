// HFS+ and HFSX: the volume header lies 1024 bytes into the volume (Apple TN1150,
// "Volume Header").
#include <algorithm>
#include <cstring>
#include <new>

#include "HFSPlus/HFSPlusLib/hfs_format.h"
#include "VolumeAnalyze/volume_analyzer.h"
#include "VolumeAnalyze/volume_reads.h"
#include "j8_assert.h"

namespace {

constexpr size_t volume_header_offset = 1024;
constexpr size_t volume_header_size = 512;
constexpr size_t label_size = 100;

class hfsfs_vol_analyzer final : public i_volume_analyzer {
public:
    hfsfs_vol_analyzer(i_storage_device_object* device, unsigned long long start_sector) {
        analyze(device, start_sector);
    }
    enumFILE_SYSTEM_TYPE get_fs_type() override { return kind_; }
    long long get_total_sector() override { return total_sectors_; }
    // HFS+ volume names live in the catalog, which is not read here: always empty.
    void get_vol_label(char* buffer, int length) override {
        if (!buffer || length < 1)
            return;
        std::memset(buffer, 0, std::min<size_t>(static_cast<size_t>(length), label_size));
    }

private:
    void analyze(i_storage_device_object* device, unsigned long long start_sector) {
        if (!device)
            return;
        int sector_size = device->get_sector_size();
        if (sector_size <= 0)
            return;
        unsigned long long sector = start_sector + volume_header_offset / sector_size;
        size_t offset = volume_header_offset % sector_size;
        std::vector<uint8_t> buffer;
        if (sector < start_sector || !volume_reads::read(device, sector, 1, buffer))
            return;
        // Sectors too small to hold the whole header after its offset are not read past.
        if (buffer.size() < offset || buffer.size() - offset < volume_header_size)
            return;
        const uint8_t* header_bytes = buffer.data() + offset;
        if (!is_valid_vol_header(header_bytes, volume_header_size))
            return;
        HFSPlusVolumeHeader header;
        if (flip_vol_header(header_bytes, volume_header_size, &header) != 0)
            return;
        kind_ = FS_HFSPLUS;
        total_sectors_ =
            static_cast<long long>(static_cast<uint64_t>(header.totalBlocks) * header.blockSize /
                                   static_cast<uint64_t>(sector_size));
    }

    enumFILE_SYSTEM_TYPE kind_ = FS_UNKNOWN;
    long long total_sectors_ = 0;
};

}  // namespace

i_volume_analyzer* create_hfsfs_vol_analyzer(i_storage_device_object* device,
                                             unsigned long long start_sector) {
    return new (std::nothrow) hfsfs_vol_analyzer(device, start_sector);
}
