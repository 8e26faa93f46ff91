// exFAT: the Main Boot Sector is the volume's first sector (exFAT file system
// specification, section 3.1).
#include <algorithm>
#include <cstring>
#include <string>

#include "ExFat/exfat_records.h"
#include "ExFat/exfatfs_dbr_wapper.h"
#include "Utility/unicode_text.h"
#include "VolumeAnalyze/volume_analyzer.h"
#include "VolumeAnalyze/volume_reads.h"

namespace {

constexpr int largest_sector_size = 4096;  // exFAT allows 512 to 4096 bytes per sector

// Holds the size and label found when the volume was opened; its getters do not touch the device.
class exfatfs_volume_analyzer final : public i_volume_analyzer {
public:
    exfatfs_volume_analyzer(long long total_sectors, std::string label)
        : total_sectors_(total_sectors), label_(std::move(label)) {}
    enumFILE_SYSTEM_TYPE get_fs_type() override { return FS_EXFAT; }
    long long get_total_sector() override { return total_sectors_; }
    // The Volume Label entry of the root directory (section 7.3), in UTF-8; empty without.
    void get_vol_label(char* buffer, int length) override {
        if (!buffer || length <= 0)
            return;
        // One byte is kept back for the NUL.
        size_t take = std::min(label_.size(), static_cast<size_t>(length) - 1);
        // label_[take] is the first byte left out; if it is a continuation byte, the cut would
        // split a character. For "é" (C3 A9) and length 2, take starts at 1, label_[1] is A9, and
        // take drops to 0, leaving an empty string.
        while (take > 0 && take < label_.size() &&
               (static_cast<uint8_t>(label_[take]) & 0xC0) == 0x80)
            --take;
        std::memcpy(buffer, label_.data(), take);
        buffer[take] = '\0';
    }

private:
    long long total_sectors_;
    std::string label_;
};

// The label from the first sectors of the root directory's first cluster, where
// formatters put the Volume Label entry; the walk ends at the first unused entry.
std::string read_label(i_storage_device_object* device, unsigned long long start_sector,
                       const exfatfs_dbr_wapper& dbr) {
    constexpr uint32_t sectors_read = 8;
    const uint32_t root = dbr.get_root_dir_cluster();
    // Cluster numbers start at 2; testing that first keeps root - 2 from wrapping. The limit on
    // the shift also keeps the shift below within 64 bits.
    if (root < 2 || root - 2 >= dbr.get_cluster_count() || dbr.get_sectors_per_cluster_shift() > 25)
        return std::string();
    const uint64_t per_cluster = uint64_t{1} << dbr.get_sectors_per_cluster_shift();
    // With root cluster 4 and 8 sectors per cluster, the directory starts 16 sectors into the data
    // area.
    const uint64_t first = start_sector + dbr.get_exfat_data_start_sector() +
                           uint64_t{root - 2} * per_cluster;
    std::vector<uint8_t> bytes;
    // The read stays inside the root's first cluster, since the cluster after it may belong to
    // something else.
    if (!volume_reads::read(device, first,
                            static_cast<uint32_t>(std::min<uint64_t>(per_cluster, sectors_read)),
                            bytes))
        return std::string();
    // offset advances only past a whole entry, so it cannot exceed bytes.size() and the unsigned
    // difference cannot wrap.
    for (size_t offset = 0; bytes.size() - offset >= exfat_entry_size; offset += exfat_entry_size) {
        _tagExFatDirEntry entry;
        if (!decode_exfat_dir_entry(bytes.data() + offset, bytes.size() - offset, entry) ||
            entry.entry_type == 0)
            break;
        if (entry.entry_type != exfat_entry_volume_label)
            continue;
        // The count comes from the disk, so it is capped at the 11 units exFAT allows a label: a
        // stored 200 reads 11.
        const unsigned count = std::min<unsigned>(entry.character_count, 11);
        return j8::nfc(j8::utf16_to_utf8(std::span<const uint16_t>(entry.volume_label, count)));
    }
    return std::string();
}

}  // namespace

// Returns null for a null device, a sector size out of range, a failed read or a boot sector that
// is not valid exFAT. A label that cannot be read is merely empty and does not reject the volume.
// The object is made with new and passes to the caller.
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
    // A count above INT64_MAX is held at that limit, as the cast would turn it negative.
    return new exfatfs_volume_analyzer(
        total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(total),
        read_label(device, start_sector, dbr));
}
