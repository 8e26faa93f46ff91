/*
 * Turns positions in a found file into device sectors by walking the file's data runs, and copies
 * the bytes out. j8_open checks the cluster size, file length and run list and must succeed before
 * read_data can deliver anything; read_data then goes run by run, reading whole sectors into the
 * caller's memory and uneven pieces through a private buffer. Clones share the device, node and
 * run list but not that buffer. find_unserved_file_ranges applies the same placement without a
 * reader object, asking the device which sectors it cannot serve and turning the answer into byte
 * ranges of the file.
 */
#include "DataRecovery/file_data_object.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "j8_log.h"

// Fields are filled before the checks, but device_ and node_ are set only at the end. A fresh
// reader whose open was refused therefore has no device, and read_data returns 0 on it. An empty
// file is refused too.
signed char file_data_object::j8_open(i_storage_device_object* device, j8_file_node_wapper* node,
                                      searched_pt_info* partition) {
    if (!device || !node || !partition)
        return 0;
    first_data_sector_ = partition->first_data_sector;
    sectors_per_unit_ = partition->sectors_per_cluster;
    // Widened before multiplying, so a huge cluster cannot wrap in 32 bits and pass the size
    // check. The limit also makes the later narrowing to unsigned int lossless.
    unsigned long long unit =
        static_cast<unsigned long long>(sectors_per_unit_) * partition->sector_size;
    file_length_ = node->get_file_size();
    runs_ = node->get_data_run_list();
    if (unit > static_cast<unsigned long long>(largest_unit)) {
        j8::log("j8_open file, cluster is invalid, size = %llu\n", unit);
        return 0;
    }
    if (unit == 0) {
        j8::log("j8_open file, cluster is invalid.\n");
        return 0;
    }
    if (file_length_ <= 0) {
        j8::log("j8_open file, file size is invalid.\n");
        return 0;
    }
    if (!runs_) {
        j8::log("j8_open file, invalid data run list\n");
        return 0;
    }
    unit_size_ = static_cast<unsigned int>(unit);
    j8::log("Begin to dump data run list\n");
    // get_next takes no position, so the list keeps the place of the walk itself. Walks over one
    // list, clones' included, must not overlap.
    for (DataRun* run = runs_->get_first(); run; run = runs_->get_next())
        j8::log("Dump data run : %lld , %lld\n", run->start, run->count);
    device_ = device;
    node_ = node;
    return 1;
}

// Gives up the buffer alone; the file stays open, and a later uneven read allocates again. The
// capacity must drop to 0 with it, or ensure_buffer would report a null buffer as large enough.
void file_data_object::j8_close() {
    buffer_.reset();
    buffer_capacity_ = 0;
}

// Old contents are discarded, not carried over, since each piece is read afresh. If allocation
// fails, the former buffer is gone as well and the capacity is 0, so the next call tries again.
bool file_data_object::ensure_buffer(long long bytes) {
    if (bytes <= buffer_capacity_)
        return true;
    buffer_.reset(new (std::nothrow) char[static_cast<size_t>(bytes)]);
    buffer_capacity_ = buffer_ ? bytes : 0;
    return buffer_ != nullptr;
}

// Asks the node at each call, whereas read_data keeps to the length taken by j8_open.
long long file_data_object::get_data_length() const {
    return node_ ? node_->get_file_size() : 0;
}

// Runs of 3 and 5 units of 4096 bytes give 32768. The sum is not cut to the file length, so it can
// exceed it by the unused end of the last unit; on overflow it sticks at the largest value.
unsigned long long file_data_object::covered_length() const {
    if (!runs_ || unit_size_ == 0)
        return 0;
    unsigned long long units = 0, bytes = 0;
    for (DataRun* run = runs_->get_first(); run; run = runs_->get_next())
        if (run->count > 0 &&
            __builtin_add_overflow(units, static_cast<unsigned long long>(run->count), &units))
            return ~0ull;
    if (__builtin_mul_overflow(units, static_cast<unsigned long long>(unit_size_), &bytes))
        return ~0ull;
    return bytes;
}

// The copy starts without a buffer and allocates its own when needed. It is a separate heap
// object, to be ended with j8_release.
IFileReader* file_data_object::clone() {
    auto* copy = new file_data_object;
    copy->runs_ = runs_;
    copy->device_ = device_;
    copy->node_ = node_;
    copy->unit_size_ = unit_size_;
    copy->sectors_per_unit_ = sectors_per_unit_;
    copy->file_length_ = file_length_;
    copy->first_data_sector_ = first_data_sector_;
    return copy;
}

// A failed device read gives 0 even when earlier pieces of the same call have already been written
// to out, so out means nothing beyond the returned count.
unsigned int file_data_object::read_data(long long position, char* out, unsigned int length) {
    if (position < 0 || position >= file_length_) {
        j8::log("read data, invalid pos, file size : %lld, start pos = %lld\n", file_length_,
                position);
        return 0;
    }
    if (!runs_) {
        j8::log("read data, null data run list.\n");
        return 0;
    }
    if (runs_->is_resident()) {
        j8::log("read data, read resident data.\n");
        return 0;
    }
    if (!out || !device_ || unit_size_ == 0)
        return 0;
    long long wanted = std::min<long long>(length, file_length_ - position);
    const long long unit = unit_size_;
    long long sector_size = device_->get_sector_size();
    if (sector_size <= 0)
        sector_size = 512;
    const long long last_unit = (position + wanted - 1) / unit;

    // Runs are walked in order with the logical number of each run's first unit. Within a
    // run a read starts at the sector that holds the next wanted byte, so that every chunk
    // advances, whatever the unit size.
    unsigned int copied = 0;
    long long first_logical = 0;
    for (DataRun* run = runs_->get_first(); run && wanted > 0; run = runs_->get_next()) {
        if (run->count <= 0)
            continue;
        long long run_end = 0;
        if (__builtin_add_overflow(first_logical, run->count, &run_end))
            break;
        if (first_logical > last_unit)
            break;
        while (wanted > 0) {
            // Never below first_logical: position only grows, and a run is left only once position
            // has reached its end. The subtraction that places the unit in the run thus cannot go
            // negative.
            long long current_unit = position / unit;
            if (current_unit >= run_end)
                break;
            if (run->start < 0) {
                // A run without a place on the device (a hole): its bytes read as zeros.
                long long hole_end = 0;
                // With 4096-byte units, run_end 3, position 5000 and 10000 bytes wanted, the hole
                // ends at 12288 and gives 7288 zeros. If the end overflows, it lies past any
                // position, so the hole covers all that is wanted.
                long long n = __builtin_mul_overflow(run_end, unit, &hole_end)
                                  ? wanted
                                  : std::min(wanted, hole_end - position);
                std::memset(out + copied, 0, static_cast<size_t>(n));
                copied += static_cast<unsigned int>(n);
                position += n;
                wanted -= n;
                continue;
            }
            long long unit_sector = 0, device_sector = 0;
            // For a run starting at unit 100 with first_logical 10, logical unit 12 is device unit
            // 102; with 8 sectors per unit and first data sector 2048 that is sector 2864.
            if (__builtin_mul_overflow(run->start + (current_unit - first_logical),
                                       static_cast<long long>(sectors_per_unit_), &unit_sector) ||
                __builtin_add_overflow(unit_sector, first_data_sector_, &device_sector)) {
                j8::log("read data failed, %lld\n", unit_sector);
                return 0;
            }
            long long offset = position % unit;  // within the current unit
            device_sector += offset / sector_size;
            long long skip = offset % sector_size;
            // Both this and fetch count from the start of the sector, so they include skip.
            // Position 5000 with 4096-byte units and 512-byte sectors has offset 904: one sector
            // further on, skip 392. Wanting 100 bytes makes fetch 492.
            long long left_in_run = (run_end - current_unit) * unit - (offset - skip);
            long long fetch =
                std::min({skip + wanted, static_cast<long long>(buffer_size), left_in_run});
            // Asking for 10000 bytes at a sector start fails this test with 512-byte sectors, and
            // the whole piece goes through the buffer as 20 sectors.
            if (skip == 0 && fetch % sector_size == 0) {
                // Whole sectors go straight to the caller's buffer.
                if (!device_->read_sector(out + copied, device_sector, fetch / sector_size)) {
                    j8::log("read data failed, %lld\n", device_sector);
                    return 0;
                }
                copied += static_cast<unsigned int>(fetch);
                position += fetch;
                wanted -= fetch;
                continue;
            }
            // A piece that starts or ends inside a sector is read in one go through the
            // reader's own buffer, no larger than the piece needs.
            long long sectors = std::max<long long>(1, (fetch + sector_size - 1) / sector_size);
            // Happens when the sector size does not divide buffer_size. With 520-byte sectors,
            // rounding up gives 8066 sectors, 16 bytes too many; 8065 are read instead, and the
            // next turn of the loop takes the rest.
            if (sectors * sector_size > buffer_size) {
                sectors = buffer_size / sector_size;
                fetch = std::min(fetch, sectors * sector_size);
            }
            if (!ensure_buffer(sectors * sector_size)) {
                j8::log("read data, allocation failed.\n");
                return 0;
            }
            if (!device_->read_sector(buffer_.get(), device_sector, sectors)) {
                j8::log("read data failed, %lld\n", device_sector);
                return 0;
            }
            long long n = std::min(wanted, fetch - skip);
            std::memcpy(out + copied, buffer_.get() + skip, static_cast<size_t>(n));
            copied += static_cast<unsigned int>(n);
            position += n;
            wanted -= n;
        }
        first_logical = run_end;
    }
    return copied;
}

// On false, out may already hold ranges from earlier runs, so check the result before using it.
// True with an empty out means the device listed no unread sectors for the runs asked about.
bool find_unserved_file_ranges(i_storage_device_object* device, j8_file_node_wapper* node,
                               const searched_pt_info& partition,
                               std::vector<file_byte_range>& out) {
    out.clear();
    if (!device || !node)
        return false;
    i_data_run_container* runs = node->get_data_run_list();
    const long long length = node->get_file_size();
    long long sector_size = device->get_sector_size();
    if (sector_size <= 0)
        sector_size = 512;
    const long long spu = partition.sectors_per_cluster;
    const long long unit = spu * static_cast<long long>(partition.sector_size);
    if (!runs || length <= 0 || spu <= 0 || unit <= 0 ||
        unit > file_data_object::largest_unit || unit % sector_size != 0)
        return false;
    long long position = 0;  // of the run's first byte in the file
    for (DataRun* run = runs->get_first(); run && position < length; run = runs->get_next()) {
        if (run->count <= 0)
            continue;
        long long bytes = 0, first_sector = 0;
        // A run too long to count in bytes surely reaches past the file's end, so it is cut there.
        if (__builtin_mul_overflow(run->count, unit, &bytes))
            bytes = length - position;
        // Leaves out the unused end of the last unit: a 3-unit run of 4096 bytes in a 10000-byte
        // file counts as 10000 bytes, or 20 sectors of 512.
        bytes = std::min(bytes, length - position);
        if (run->start >= 0) {
            if (__builtin_mul_overflow(run->start, spu, &first_sector) ||
                __builtin_add_overflow(first_sector, partition.first_data_sector, &first_sector))
                return false;
            // Device sectors of the run, by the reader's rule: the data sector of unit u is
            // u * spu + first_data_sector, counted in the device's sectors.
            storage_unread_query query;
            query.first_sector = first_sector;
            query.count = (bytes + sector_size - 1) / sector_size;
            if (!device->io_ctrl(storage_ctl_unread_sectors, &query))
                return false;
            for (const auto& [sector, count] : query.unread) {
                // With position 8192, first_sector 2000 and 512-byte sectors, an unread stretch of
                // 2 sectors at 2003 becomes bytes 9728 to 10752.
                const long long from = position + (sector - first_sector) * sector_size;
                const long long to = std::min(from + count * sector_size, position + bytes);
                if (to <= from)
                    continue;
                const auto offset = static_cast<unsigned long long>(from);
                const auto size = static_cast<unsigned long long>(to - from);
                // Compares with the last range only, which also joins stretches across two runs
                // that are neighbours in the file but far apart on the device.
                if (!out.empty() && out.back().offset + out.back().length == offset)
                    out.back().length += size;
                else
                    out.push_back({offset, size});
            }
        }
        // Holes advance the position too, though no sectors are asked about for them; otherwise
        // later runs would be placed too early in the file.
        position += bytes;
    }
    return true;
}
