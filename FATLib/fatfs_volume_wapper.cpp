/*
 * Finds a FAT16 or FAT32 volume's label in its root directory and turns cluster numbers into
 * sectors. get_volume_label picks the search by file system type: FAT16 scans the fixed root area
 * behind the FATs in cluster-sized reads, FAT32 follows the root's cluster chain through the first
 * FAT. Both pass each piece to get_lable_via_dir_cluster, whose result steers them: 1 found, 0 go
 * on, -1 stop without a label. The device and its sector size are kept in the object, and a sector
 * size of 0 makes both searches give up.
 */
#include "FATLib/fatfs_volume_wapper.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "FATLib/fatfs_dir_entry.h"
#include "FATLib/fatfs_fat_table.h"
#include "Utility/byte_cursor.h"
#include "include/j8_assert.h"

fatfs_volume_wapper::fatfs_volume_wapper(i_storage_device_object* device) : device_(device) {
    if (device) {
        int size = device->get_sector_size();
        sector_size_ = size > 0 ? static_cast<uint32_t>(size) : 0;
    }
}

bool fatfs_volume_wapper::get_volume_label(long long start_sector, const fatfs_dbr& dbr,
                                           char* out) {
    if (!out)
        return false;
    // Zeroed before the search, so a failed one leaves an empty string; the copy below stops at
    // label_size - 1 bytes, which keeps the last zero as terminator.
    std::memset(out, 0, label_size);
    std::string label;
    bool found = false;
    if (dbr.get_fs_type() == FS_FAT32)
        found = get_label_from_fat32fs(start_sector, dbr, label);
    else if (dbr.get_fs_type() == FS_FAT16)
        found = get_label_from_fatfs(start_sector, dbr, label);
    if (!found)
        return false;
    std::memcpy(out, label.data(), std::min(label.size(), label_size - 1));
    return true;
}

// Data clusters are numbered from 2. On FAT32 with start 0, 32 reserved sectors, two FATs of 1000
// and 8 sectors per cluster, cluster 5 gives 32 + 2000 + 8 * 3 = 2056. A type other than FAT16 or
// FAT32 gives ~0.
uint64_t fatfs_volume_wapper::convert_cluster_2_sector(long long start_sector, const fatfs_dbr& dbr,
                                                       uint64_t u64ClusterNumber) {
    J8_ASSERT(u64ClusterNumber >= 2);
    uint64_t base = static_cast<uint64_t>(start_sector) + dbr.get_resvd_sector_count() +
                    static_cast<uint64_t>(dbr.get_fat_count()) * dbr.get_fat_sector_count() +
                    static_cast<uint64_t>(dbr.get_sector_per_cluster()) * (u64ClusterNumber - 2);
    if (dbr.get_fs_type() == FS_FAT32)
        return base;
    if (dbr.get_fs_type() == FS_FAT16) {
        uint32_t sector_size = dbr.get_sector_size() ? dbr.get_sector_size() : 512;
        // The fixed FAT16 root directory lies between the FATs and cluster 2: 512 entries of 32
        // bytes move the data back by 32 sectors of 512.
        return base + dbr.get_root_entry_count() * 32ull / sector_size;
    }
    return ~0ull;
}

bool fatfs_volume_wapper::get_label_from_fatfs(long long start_sector, const fatfs_dbr& dbr,
                                               std::string& out) {
    if (sector_size_ == 0)
        return false;
    uint64_t root_sectors = dbr.get_root_entry_count() * 32ull / sector_size_;
    uint32_t per_cluster = dbr.get_sector_per_cluster();
    if (root_sectors == 0 || per_cluster == 0)
        return false;
    uint64_t root = static_cast<uint64_t>(start_sector) + dbr.get_resvd_sector_count() +
                    static_cast<uint64_t>(dbr.get_fat_count()) * dbr.get_fat_sector_count();
    // The count rounds up: 32 root sectors take eight reads at 4 per cluster, and still one at 64.
    for (uint64_t k = 0; k <= (root_sectors - 1) / per_cluster; ++k) {
        int hit =
            get_lable_via_dir_cluster(static_cast<long long>(root + k * per_cluster), dbr, out);
        if (hit != 0)
            return hit > 0;
    }
    return false;
}

bool fatfs_volume_wapper::get_label_from_fat32fs(long long start_sector, const fatfs_dbr& dbr,
                                                 std::string& out) {
    return get_lable_via_dir_cluster_chain(start_sector, dbr, out);
}

bool fatfs_volume_wapper::get_lable_via_dir_cluster_chain(long long start_sector,
                                                          const fatfs_dbr& dbr, std::string& out) {
    uint32_t per_cluster = dbr.get_sector_per_cluster();
    // At least 4 bytes per sector keeps entries_per_chunk above 0 for the division and remainder
    // below.
    if (sector_size_ < 4 || per_cluster == 0 || !device_)
        return false;
    const uint64_t entries_per_chunk = static_cast<uint64_t>(per_cluster) * sector_size_ / 4;
    const uint64_t fat_sectors = dbr.get_fat_sector_count();
    // A damaged root chain may loop: no chain is longer than the volume has clusters.
    uint64_t first_data = convert_cluster_2_sector(0, dbr, 2);
    uint64_t total = dbr.get_total_sectors();
    uint64_t budget = total > first_data ? (total - first_data) / per_cluster + 1 : 1;
    std::vector<uint8_t> chunk(static_cast<size_t>(per_cluster) * sector_size_);
    uint64_t loaded_chunk = ~0ull;
    uint64_t cluster = dbr.get_root_dir_cluster();
    // Free, bad and end-of-chain values fall outside the accepted range and end the walk, so the
    // conversion below never gets a cluster under 2.
    for (uint64_t step = 0; step < budget && fatfs_fat_table_analyzer::is_cluster_used(cluster);
         ++step) {
        long long sector =
            static_cast<long long>(convert_cluster_2_sector(start_sector, dbr, cluster));
        int hit = get_lable_via_dir_cluster(sector, dbr, out);
        if (hit != 0)
            return hit > 0;
        // With 8 sectors of 512 bytes a chunk holds 1024 FAT entries: cluster 3000 is entry 952 of
        // chunk 2, which begins 16 sectors into the FAT.
        uint64_t chunk_index = cluster / entries_per_chunk;
        if (chunk_index * per_cluster >= fat_sectors)
            return false;
        // Neighbouring clusters mostly share a chunk, so it is read again only when the index
        // changes.
        if (chunk_index != loaded_chunk) {
            long long fat_sector = start_sector + dbr.get_resvd_sector_count() +
                                   static_cast<long long>(chunk_index * per_cluster);
            if (!device_->read_sector(chunk.data(), fat_sector, per_cluster))
                return false;
            loaded_chunk = chunk_index;
        }
        byte_cursor cursor(chunk.data(), chunk.size());
        cursor.seek(static_cast<size_t>(cluster % entries_per_chunk) * 4);
        cluster = cursor.u32le();
        if (!cursor.ok())
            return false;
    }
    return false;
}

int fatfs_volume_wapper::get_lable_via_dir_cluster(long long sector, const fatfs_dbr& dbr,
                                                   std::string& out) {
    uint32_t per_cluster = dbr.get_sector_per_cluster();
    if (!device_ || per_cluster == 0 || sector_size_ == 0 || sector < 0)
        return -1;
    std::vector<uint8_t> cluster(static_cast<size_t>(per_cluster) * sector_size_);
    if (!device_->read_sector(cluster.data(), sector, per_cluster))
        return -1;
    for (size_t offset = 0; offset + fat_dir_entry_size <= cluster.size();
         offset += fat_dir_entry_size) {
        fatfs_dir_entry entry;
        entry.init_from_inbuffer(cluster.data() + offset, cluster.size() - offset);
        if (!entry.is_valid_fdt(false))
            return -1;
        // Long-name entries have the volume-label bit among their attributes (0x0F includes 0x08),
        // so they must be ruled out as well.
        if (entry.is_deleted_entry() || entry.is_longname_entry() || !entry.is_vol_label())
            continue;
        if (entry.is_never_used())
            return -1;
        entry.get_short_name(out, true);
        return 1;
    }
    return 0;
}
