/*
 * Translates between the clusters of one volume and device sectors, and turns recognised directory
 * records into file nodes with data runs. The geometry must be set first, since the conversions
 * and run lengths depend on it; the FAT and the allocation bitmap are optional. BuildFile fills a
 * node and calls build_data_run_list_for_file, which lays out the clusters from the record, the
 * FAT or an assumption of contiguity. When a bitmap is held, the same walk also judges how likely
 * a deleted file is to be intact.
 */
#include "ExFat/exfatfs_volume_wapper.h"

#include "ExFat/exfatfs_dbr_wapper.h"
#include "ExFat/exfatfs_file_node.h"

void exfatfs_volume_wapper::set_volume_info(const exfatfs_dbr_wapper& boot,
                                            long long volume_start_sector) {
    // The boot sector's heap start is relative to the volume, so the volume start is added to make
    // it absolute on the device.
    set_geometry(1u << boot.get_bytes_per_sector_shift(), boot.get_sector_per_cluster(),
                 boot.get_cluster_count(), boot.get_root_dir_cluster(),
                 volume_start_sector + boot.get_exfat_data_start_sector(), volume_start_sector,
                 static_cast<long long>(boot.get_total_sectors()));
}

void exfatfs_volume_wapper::set_geometry(uint32_t sector_size, uint32_t sectors_per_cluster,
                                         uint32_t cluster_count, uint32_t root_directory_cluster,
                                         long long first_heap_sector, long long volume_start_sector,
                                         long long total_sectors) {
    sector_size_ = sector_size;
    // At least 1, because convert_sector_to_cluster divides by it.
    sectors_per_cluster_ = sectors_per_cluster ? sectors_per_cluster : 1;
    cluster_count_ = cluster_count;
    root_directory_cluster_ = root_directory_cluster;
    bytes_per_cluster_ = uint64_t{sector_size_} * sectors_per_cluster_;
    first_heap_sector_ = first_heap_sector;
    volume_start_sector_ = volume_start_sector;
    total_sectors_ = total_sectors;
}

long long exfatfs_volume_wapper::convert_cluster_to_sector(uint32_t cluster) const {
    // The cluster is widened to signed before 2 is subtracted, so 0 or 1 gives a sector before the
    // heap instead of wrapping.
    return static_cast<long long>(sectors_per_cluster_) * (static_cast<long long>(cluster) - 2) +
           first_heap_sector_;
}

long long exfatfs_volume_wapper::convert_sector_to_cluster(long long sector) const {
    long long offset = sector - first_heap_sector_;
    long long per = sectors_per_cluster_;
    // Division truncates toward zero, so each sign needs its own form to round up: with 8 sectors
    // per cluster, offset 9 gives 2 (cluster 4) and offset -9 gives -1 (cluster 1).
    long long clusters = offset >= 0 ? (offset + per - 1) / per : -((-offset) / per);
    return clusters + 2;
}

uint32_t exfatfs_volume_wapper::get_next_cluster(uint32_t cluster) {
    uint32_t next = fat_table_wapper::get_next_cluster(cluster);
    // End marks, free entries and damaged values all become no_cluster, which ends the chain walk
    // below.
    return is_volume_cluster(next) ? next : no_cluster;
}

bool exfatfs_volume_wapper::is_cluster_allocated(uint64_t cluster) const {
    if (!is_volume_cluster(cluster))
        return false;
    // Lowest bit first: cluster 12 is bit 10, which is bit 2 of byte 1.
    uint64_t bit = cluster - 2;
    if (bit / 8 >= bitmap_.size())
        return false;
    return (bitmap_[bit / 8] >> (bit % 8)) & 1;
}

i_data_run_container* exfatfs_volume_wapper::build_data_run_list_for_file(
    const _tagFileBaseInfo& info, node_recoverability* judged) {
    i_data_run_container* runs = CreateDataRunList();
    // This return leaves judged untouched, and BuildFile relies on that to recognise files that
    // got no runs.
    if ((info.attributes & exfat_attribute_directory) || info.first_cluster < 2 ||
        info.first_cluster > last_cluster_value || info.size <= 0)
        return runs;
    const uint64_t cluster_bytes = bytes_per_cluster_;
    uint64_t remaining = static_cast<uint64_t>(info.size);
    auto clusters_for = [cluster_bytes](uint64_t bytes) {
        // Rounds up without adding to bytes first, so a huge size cannot overflow; 4097 bytes in
        // 4096-byte clusters take 2.
        return static_cast<long long>(bytes / cluster_bytes + (bytes % cluster_bytes != 0));
    };
    // Only deleted files on a volume whose bitmap was read are judged.
    const bool judging = judged && !info.in_use && has_allocation_bitmap();
    const bool first_in_use = judging && is_cluster_allocated(info.first_cluster);
    bool part_in_use = false;

    if (info.contiguous) {
        // Runs count clusters from the start of the heap, hence the 2 subtracted here and below.
        DataRun run{static_cast<long long>(info.first_cluster) - 2, clusters_for(remaining)};
        runs->add_data_run(&run);
        // A first cluster in use already decides the verdict, so the rest is scanned only when it
        // is free, and only up to the first hit.
        if (judging && !first_in_use) {
            uint64_t end = uint64_t{info.first_cluster} + static_cast<uint64_t>(run.count);
            for (uint64_t c = uint64_t{info.first_cluster} + 1; c < end && !part_in_use; ++c)
                part_in_use = is_cluster_allocated(c);
        }
    } else {
        // Follow the FAT; the chain cannot be longer than the volume has clusters, so a
        // loop in the table ends at that budget (the size also bounds it).
        uint64_t cluster = info.first_cluster;
        uint64_t last = cluster;
        uint64_t budget = uint64_t{cluster_count_} + 1;
        while (remaining > 0 && cluster >= 2 && cluster <= last_cluster_value && budget-- > 0) {
            DataRun run{static_cast<long long>(cluster) - 2, 1};
            runs->add_data_run(&run);
            if (judging && cluster != info.first_cluster && is_cluster_allocated(cluster))
                part_in_use = true;
            // Remembers the last cluster taken, from which either tail below continues.
            last = cluster;
            remaining = remaining > cluster_bytes ? remaining - cluster_bytes : 0;
            cluster = get_next_cluster(static_cast<uint32_t>(cluster));
        }
        bool stepped_tail = false;
        if (remaining > 0 && judging && !first_in_use) {
            stepped_tail = true;
            // The chain ended early (a deleted file's FAT entries may be cleared): take the
            // following free clusters, stepping over those in use, as for a deleted FAT file.
            uint64_t next = last + 1;
            // With last at 10, two clusters missing and 11 in use, this takes 12 and 13 and marks
            // the file uncertain. At the end of the volume it stops, even with bytes left over.
            while (remaining > 0 && is_volume_cluster(next)) {
                if (is_cluster_allocated(next)) {
                    part_in_use = true;
                    ++next;
                    continue;
                }
                DataRun run{static_cast<long long>(next) - 2, 1};
                runs->add_data_run(&run);
                remaining = remaining > cluster_bytes ? remaining - cluster_bytes : 0;
                ++next;
            }
        }
        // A stepped tail that ran out of volume is left short. Otherwise one run covers the rest:
        // last 10 gives start 9, which is cluster 11.
        if (remaining > 0 && !stepped_tail) {
            // The chain ended early (or no FAT is loaded): assume the rest follows
            // contiguously.
            DataRun run{static_cast<long long>(last) - 2 + 1, clusters_for(remaining)};
            runs->add_data_run(&run);
        }
    }
    // A reused first cluster outweighs any later one.
    if (judging)
        *judged = first_in_use  ? node_recoverability::overwritten
                  : part_in_use ? node_recoverability::uncertain
                                : node_recoverability::likely;
    return runs;
}

exfatfs_file_node* exfatfs_volume_wapper::BuildFile(const _tagFileBaseInfo& info) {
    auto* node = new exfatfs_file_node;
    node->set_first_cluster(info.first_cluster);
    node->set_file_atrr(info.attributes);
    node->set_file_time(
        exfat_timestamp_to_filetime(info.creation, info.creation_10ms, info.creation_utc_offset),
        exfat_timestamp_to_filetime(info.modification, info.modification_10ms,
                                    info.modification_utc_offset),
        exfat_timestamp_to_filetime(info.last_access, 0, info.last_access_utc_offset));
    node->set_file_name(info.name);
    node->set_file_size(info.size);
    node->set_metadata_sector_number(info.metadata_sector);
    if (!info.in_use)
        node->set_deleted_flag();
    node_recoverability judged = node_recoverability::unknown;
    node->add_data_run_list(build_data_run_list_for_file(info, &judged));
    // Still unknown here means no layout was built: an empty file has no content to lose, while
    // one with bytes but no usable first cluster stays uncertain.
    if (!info.in_use && has_allocation_bitmap() && judged == node_recoverability::unknown &&
        !(info.attributes & exfat_attribute_directory))
        judged = info.size <= 0 ? node_recoverability::likely : node_recoverability::uncertain;
    node->set_recoverability(judged);
    return node;
}
