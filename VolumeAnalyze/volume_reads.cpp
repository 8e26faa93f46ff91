#include "VolumeAnalyze/volume_reads.h"

#include <climits>
#include <new>

namespace volume_reads {

bool read(i_storage_device_object* device, unsigned long long first, long long count,
          std::vector<uint8_t>& buffer) {
    if (!device || count <= 0 || first > static_cast<unsigned long long>(LLONG_MAX))
        return false;
    long long sector = device->get_sector_size();
    long long bytes = 0;
    if (sector <= 0 || __builtin_mul_overflow(sector, count, &bytes))
        return false;
    // Sectors past the device's end are not asked for: a detector looking where its
    // structure would lie on a larger volume is no failed read of the source.
    const long long total = device->get_total_sectors();
    if (total > 0 && (static_cast<unsigned long long>(total) < first ||
                      static_cast<unsigned long long>(total) - first <
                          static_cast<unsigned long long>(count)))
        return false;
    try {
        buffer.assign(static_cast<size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return device->read_sector(buffer.data(), static_cast<long long>(first), count) != 0;
}

}  // namespace volume_reads
