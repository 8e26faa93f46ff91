#include "FATSearch/fatfs_data_run_builder.h"

#include <algorithm>

#include "j8_assert.h"

namespace {

// Runs of the clusters from first_cluster upwards, stepping over the sorted, disjoint
// stretches [from(s), to(s)) of [next, stop), until the size is covered or the cluster
// end_cluster (the first past the partition) is reached. True when a stretch was stepped
// over with clusters still to take.
template <class Iterator, class From, class To>
bool take_clusters_around(i_data_run_container* list, uint64_t first_cluster, uint64_t size,
                          uint64_t cluster_bytes, uint64_t end_cluster, Iterator next,
                          Iterator stop, From from, To to) {
    uint64_t needed = (size + cluster_bytes - 1) / cluster_bytes;
    uint64_t cluster = first_cluster;
    bool stepped = false;
    auto take = [&](uint64_t until) {
        if (until <= cluster || needed == 0)
            return;
        uint64_t count = std::min(until - cluster, needed);
        DataRun run{static_cast<long long>(cluster - 2), static_cast<long long>(count)};
        list->add_data_run(&run);
        needed -= count;
    };
    for (; next != stop && from(*next) < end_cluster && needed > 0; ++next) {
        take(from(*next));
        if (needed == 0)
            break;
        stepped = true;
        cluster = to(*next);
    }
    if (cluster < end_cluster)
        take(end_cluster);
    return stepped;
}

}  // namespace

CEmptyFileVirtualClusterNum* GetEmptyFileVirtualClusterNumObject() {
    static CEmptyFileVirtualClusterNum counter;
    return &counter;
}

i_data_run_container* fatfs_data_run_builder::build_data_run_list(uint64_t first_cluster,
                                                                  uint64_t size, bool deleted,
                                                                  node_recoverability* judged) {
    if (!m_pFAT || m_u64TotalSectors == 0 || m_uSectorsPerCluster == 0 || m_uSectorSize == 0 ||
        first_cluster < 2)
        return nullptr;
    if (!deleted)
        return build_live(first_cluster, size);
    i_data_run_container* list = CreateDataRunList();
    // A first cluster now in use belongs to another file: the deleted file's bytes are
    // gone (its runs still start there, so what lies there can be looked at).
    const bool first_free =
        first_cluster <= UINT32_MAX &&
        m_pFAT->get_next_cluster(static_cast<unsigned int>(first_cluster)) == 0;
    if (m_pUsed && first_free) {
        bool stepped = build_deleted_over_free(list, first_cluster, size);
        if (judged)
            *judged = stepped ? node_recoverability::uncertain : node_recoverability::likely;
    } else if (m_pBadClusters)
        build_deleted_by_runs(list, first_cluster, size);
    else
        build_data_run_for_deleted_file(list, first_cluster, size, m_pFAT, m_uSectorsPerCluster,
                                        m_u64TotalSectors, m_uSectorSize);
    if (judged && !(m_pUsed && first_free))
        *judged = first_free ? node_recoverability::likely : node_recoverability::overwritten;
    if (!list->get_first()) {
        list->j8_release();
        return nullptr;
    }
    return list;
}

i_data_run_container* fatfs_data_run_builder::build_live(uint64_t first_cluster, uint64_t size) {
    const uint64_t cluster_bytes = static_cast<uint64_t>(m_uSectorSize) * m_uSectorsPerCluster;
    // Runs must end inside the partition (compared in sectors from the data area's start).
    auto inside = [&](const DataRun& run) {
        uint64_t end = static_cast<uint64_t>(run.start) + static_cast<uint64_t>(run.count);
        return end * m_uSectorsPerCluster <= m_u64TotalSectors;
    };
    // A chain is never longer than the partition has clusters; a longer one loops.
    const uint64_t budget = m_u64TotalSectors / m_uSectorsPerCluster + 2;
    i_data_run_container* list = CreateDataRunList();
    DataRun run{static_cast<long long>(first_cluster - 2), 1};
    uint64_t covered = 0;
    uint64_t current = first_cluster;
    for (uint64_t step = 0; step < budget; ++step) {
        uint64_t next = m_pFAT->get_next_cluster(static_cast<unsigned int>(current));
        if (next < 2 || next >= fat32_bad_cluster)
            break;
        if (next == current + 1) {
            ++run.count;
            current = next;
            continue;
        }
        if (!inside(run)) {
            list->j8_release();
            return nullptr;
        }
        list->add_data_run(&run);
        covered += static_cast<uint64_t>(run.count) * cluster_bytes;
        if (covered >= size)
            return list;
        run = DataRun{static_cast<long long>(next - 2), 1};
        current = next;
    }
    // The last run covers what the size still needs: shorter than the chain when the
    // chain runs on, contiguously longer when it ends early.
    uint64_t missing = size > covered ? size - covered : 0;
    run.count = static_cast<long long>((missing + cluster_bytes - 1) / cluster_bytes);
    if (run.count > 0) {
        if (!inside(run)) {
            list->j8_release();
            return nullptr;
        }
        list->add_data_run(&run);
    }
    if (!list->get_first()) {
        list->j8_release();
        return nullptr;
    }
    return list;
}

void fatfs_data_run_builder::build_data_run_for_deleted_file(
    i_data_run_container* pDataRunList, uint64_t first_cluster, uint64_t size, IFATTable* pFATTable,
    uint32_t sectors_per_cluster, uint64_t total_sectors, uint32_t sector_size) {
    J8_ASSERT(pFATTable != NULL);
    J8_ASSERT(pDataRunList != NULL);
    if (sectors_per_cluster == 0 || sector_size == 0 || first_cluster < 2)
        return;
    const uint64_t cluster_bytes = static_cast<uint64_t>(sector_size) * sectors_per_cluster;
    uint64_t taken = 0;
    for (uint64_t cluster = first_cluster;
         taken < size && (cluster - 2) * sectors_per_cluster < total_sectors; ++cluster) {
        if (cluster <= UINT32_MAX &&
            pFATTable->get_next_cluster(static_cast<unsigned int>(cluster)) == fat32_bad_cluster)
            continue;
        DataRun run{static_cast<long long>(cluster - 2), 1};
        pDataRunList->add_data_run(&run);
        taken += cluster_bytes;
    }
}

std::vector<uint32_t> fatfs_data_run_builder::collect_bad_clusters(IFATTable* fat,
                                                                   uint64_t cluster_end) {
    std::vector<uint32_t> bad;
    if (!fat)
        return bad;
    cluster_end = std::min<uint64_t>(cluster_end, UINT32_MAX);
    for (uint64_t cluster = 2; cluster < cluster_end; ++cluster)
        if (fat->get_next_cluster(static_cast<unsigned int>(cluster)) == fat32_bad_cluster)
            bad.push_back(static_cast<uint32_t>(cluster));
    return bad;
}

// The same clusters as build_data_run_for_deleted_file takes, a run at a time: from the
// first cluster upwards, around bad clusters, until the size is covered or the partition
// ends.
void fatfs_data_run_builder::build_deleted_by_runs(i_data_run_container* list,
                                                   uint64_t first_cluster, uint64_t size) {
    const uint64_t cluster_bytes = static_cast<uint64_t>(m_uSectorSize) * m_uSectorsPerCluster;
    // The first cluster c with (c - 2) * sectors per cluster >= total sectors.
    const uint64_t end = (m_u64TotalSectors + m_uSectorsPerCluster - 1) / m_uSectorsPerCluster + 2;
    auto bad = std::lower_bound(m_pBadClusters->begin(), m_pBadClusters->end(), first_cluster);
    take_clusters_around(
        list, first_cluster, size, cluster_bytes, end, bad, m_pBadClusters->end(),
        [](uint32_t cluster) { return uint64_t{cluster}; },
        [](uint32_t cluster) { return uint64_t{cluster} + 1; });
}

std::vector<fat_cluster_extent> fatfs_data_run_builder::collect_used_extents(IFATTable* fat,
                                                                          uint64_t cluster_end) {
    std::vector<fat_cluster_extent> used;
    if (!fat)
        return used;
    cluster_end = std::min<uint64_t>(cluster_end, UINT32_MAX);
    for (uint64_t cluster = 2; cluster < cluster_end; ++cluster) {
        if (fat->get_next_cluster(static_cast<unsigned int>(cluster)) == 0)
            continue;
        if (!used.empty() && used.back().end == cluster)
            ++used.back().end;
        else
            used.push_back({static_cast<uint32_t>(cluster), static_cast<uint32_t>(cluster + 1)});
    }
    return used;
}

// From the first cluster upwards over free clusters only, a run per stretch between two
// used extents, until the size is covered or the partition ends.
bool fatfs_data_run_builder::build_deleted_over_free(i_data_run_container* list,
                                                     uint64_t first_cluster, uint64_t size) {
    const uint64_t cluster_bytes = static_cast<uint64_t>(m_uSectorSize) * m_uSectorsPerCluster;
    const uint64_t end = (m_u64TotalSectors + m_uSectorsPerCluster - 1) / m_uSectorsPerCluster + 2;
    auto next = std::upper_bound(
        m_pUsed->begin(), m_pUsed->end(), first_cluster,
        [](uint64_t value, const fat_cluster_extent& extent) { return value < extent.first; });
    return take_clusters_around(
        list, first_cluster, size, cluster_bytes, end, next, m_pUsed->end(),
        [](const fat_cluster_extent& extent) { return uint64_t{extent.first}; },
        [](const fat_cluster_extent& extent) { return uint64_t{extent.end}; });
}
