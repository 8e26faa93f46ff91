/*
 * Loads one whole copy of a FAT into memory, refuses it unless its content is consistent, and
 * answers next-cluster lookups from it. The shared base does the reading, decoding and chain
 * tests, while the FAT16 and FAT32 classes supply the size limits, the header test and the form of
 * the answer. The creator must load a table before testing it, because an empty table is refused.
 * It tries the first copy and turns to the second only when it has no usable first, and the
 * wrapper sends lookups to the copy that was kept.
 */
#include "FATLib/fatfs_fat_table.h"

#include <algorithm>
#include <cstring>

#include "Utility/byte_cursor.h"

// ---- one loaded FAT copy ------------------------------------------------------------------

fatfs_fat_table_device::fatfs_fat_table_device(i_storage_device_object* device,
                                               long long start_sector, uint32_t fat_sectors,
                                               uint32_t entry_width)
    : device_(device),
      start_sector_(start_sector),
      fat_sectors_(fat_sectors),
      entry_width_(entry_width) {
    if (device) {
        int size = device->get_sector_size();
        sector_size_ = size > 0 ? static_cast<uint32_t>(size) : 0;
    }
    // The product is taken in 64 bits because 4096-byte sectors times 1048576 sectors already
    // exceeds 32 bits. For FAT16, 200 sectors of 512 bytes give 51200 entries.
    uint64_t entries = static_cast<uint64_t>(sector_size_) * fat_sectors / entry_width;
    entry_count_ = static_cast<uint32_t>(std::min<uint64_t>(entries, UINT32_MAX));
}

bool fatfs_fat_table_device::read_sector(long long first) {
    // Emptied first, so that a failure at any step below leaves no entries, which
    // is_fat_table_vaid treats as a refusal.
    entries_.clear();
    uint32_t low = 0, high = 0;
    size_bounds(low, high);
    // high is 0 for sectors smaller than 512 bytes. The limits also cap the allocation below:
    // 128000 FAT32 sectors of 512 bytes are 65536000 bytes.
    if (!device_ || high == 0 || fat_sectors_ < low || fat_sectors_ > high)
        return false;
    if (first < 0 || start_sector_ < 0)
        return false;
    long long begin = start_sector_ + first;
    long long total = device_->get_total_sectors();
    // Checking begin first and then subtracting avoids adding the length to a position near the
    // top of the range.
    if (begin > total || total - begin < static_cast<long long>(fat_sectors_))
        return false;
    std::vector<uint8_t> buffer(static_cast<size_t>(sector_size_) * fat_sectors_);
    if (!device_->read_sector(buffer.data(), begin, fat_sectors_))
        return false;
    decode(buffer.data(), buffer.size());
    return true;
}

// The entry count fixed at construction decides the size: shorter input is filled up with zeros,
// which read as free clusters, and longer input is cut. The size limits of read_sector are not
// applied here.
void fatfs_fat_table_device::load_from_memory(const uint8_t* bytes, size_t size) {
    std::vector<uint8_t> buffer(static_cast<size_t>(entry_count_) * entry_width_, 0);
    if (bytes && !buffer.empty())
        std::memcpy(buffer.data(), bytes, std::min(size, buffer.size()));
    decode(buffer.data(), buffer.size());
}

void fatfs_fat_table_device::decode(const uint8_t* bytes, size_t size) {
    entries_.assign(entry_count_, 0);
    byte_cursor cursor(bytes, size);
    for (uint32_t i = 0; i < entry_count_; ++i)
        entries_[i] = entry_width_ == 2 ? cursor.u16le() : cursor.u32le();
}

// A value must lie inside the table or be at least bad, the lowest special mark. With 51200
// entries, a link to 51200 is refused. So are 1, which is no data cluster, and an entry that
// points to itself.
bool fatfs_fat_table_device::is_body_valid(uint32_t bad) const {
    for (uint32_t i = 2; i < entry_count_; ++i) {
        uint32_t value = raw_entry(i);
        if (value >= entry_count_ && value < bad)
            return false;
        if (value == 1 || value == i)
            return false;
    }
    return true;
}

// Every cluster may be reached from at most one other (two chains never join), and every
// chain must end: a loop, or one chain spanning the whole table, rejects the table. The
// walk follows each chain once from its head, so the test is linear in the entry count.
bool fatfs_fat_table_device::is_fat_index_valid(uint32_t last_cluster_number) const {
    const uint32_t count = entry_count_;
    if (count < 3)
        return true;
    auto is_link = [&](uint32_t value) { return value >= 2 && value <= last_cluster_number; };
    // Zero can mean "no predecessor" because sources start at cluster 2. If entries 3 and 7 both
    // hold 9, the second finds the slot taken and the table is refused.
    std::vector<uint32_t> predecessor(count, 0);
    for (uint32_t i = 2; i < count; ++i) {
        uint32_t next = raw_entry(i);
        if (!is_link(next) || next >= count)
            continue;
        if (predecessor[next] != 0 && predecessor[next] != i)
            return false;
        predecessor[next] = i;
    }
    std::vector<bool> walked(count, false);
    // The number of data clusters. With 10 entries the limit is 8, so a chain of 7 clusters passes
    // and one through all of clusters 2 to 9 is refused.
    const uint64_t limit = count - 2;
    for (uint32_t head = 2; head < count; ++head) {
        // Only clusters that nothing points to start a walk. A free cluster is such a head too,
        // and its walk ends after one step.
        if (predecessor[head] != 0 || walked[head])
            continue;
        uint64_t steps = 0;
        uint32_t current = head;
        while (true) {
            walked[current] = true;
            if (++steps >= limit)
                return false;
            uint32_t next = raw_entry(current);
            if (!is_link(next) || next >= count || walked[next])
                break;
            current = next;
        }
    }
    // Clusters that are reached but were never walked from a head lie on a loop.
    for (uint32_t i = 2; i < count; ++i)
        if (predecessor[i] != 0 && !walked[i])
            return false;
    return true;
}

// ---- FAT16 ----------------------------------------------------------------------------

void fat16fs_fat_table::size_bounds(uint32_t& low, uint32_t& high) const {
    // The limits are stated for 512-byte sectors and scaled down: 12 to 256 sectors at 512 bytes,
    // 1 to 32 at 4096.
    uint32_t s = sector_size_ / 512;
    low = s ? 12 / s : 0;
    high = s ? 256 / s : 0;
}

bool fat16fs_fat_table::is_header_valid() const {
    // Entry 0 holds the media byte in its low bits (0xFFF8 on fixed media), entry 1 the
    // end-of-chain mark with the clean-shutdown bits.
    uint32_t header = raw_entry(0) | (raw_entry(1) << 16);
    // The mask ignores the low three bits of entry 0 and the top bit of entry 1, the
    // clean-shutdown flag. Entries 0xFFF8 and 0x7FFF therefore pass as well as 0xFFF8 and 0xFFFF.
    return (header & 0x7FFFFFF8u) == 0x7FFFFFF8u;
}

unsigned int fat16fs_fat_table::get_next_cluster(unsigned int cluster) {
    if (cluster >= entries_.size())
        return 0;
    uint32_t value = raw_entry(cluster);
    // The FAT16 marks are translated to their FAT32 counterparts, so callers can test one set of
    // values for both kinds. Ordinary links and 0 pass unchanged, and a cluster outside the table
    // also gives 0.
    if (value == fat16_bad_cluster)
        return fat32_bad_cluster;
    if (value > fat16_bad_cluster)
        return fat32_last_cluster_min;
    return value;
}

bool fat16fs_fat_table::is_fat_table_vaid() {
    if (entries_.empty())
        return false;
    if (!is_header_valid())
        return false;
    if (!is_body_valid(fat16_bad_cluster))
        return false;
    // 0xFFF6 is the highest value followed as a link; those above it are marks that end a chain.
    return is_fat_index_valid(0xFFF6);
}

// ---- FAT32 ----------------------------------------------------------------------------

void fat32fs_fat_table::size_bounds(uint32_t& low, uint32_t& high) const {
    uint32_t s = sector_size_ / 512;
    low = s ? 256 / s : 0;
    high = s ? 128000 / s : 0;
}

bool fat32fs_fat_table::is_header_valid() const {
    // The top four bits are not part of a FAT32 entry and are ignored. The second mask also leaves
    // out bit 27 of entry 1, the clean-shutdown flag.
    return (raw_entry(0) & 0x0FFFFFF0u) == 0x0FFFFFF0u &&
           (raw_entry(1) & 0x07FFFFF8u) == 0x07FFFFF8u;
}

unsigned int fat32fs_fat_table::get_next_cluster(unsigned int cluster) {
    if (cluster >= entries_.size())
        return 0;
    return raw_entry(cluster);
}

bool fat32fs_fat_table::is_fat_table_vaid() {
    if (entries_.empty())
        return false;
    if (!is_header_valid())
        return false;
    if (!is_body_valid(fat32_bad_cluster))
        return false;
    return is_fat_index_valid(0x0FFFFFF6);
}

// ---- wrapper and creator ------------------------------------------------------------------

unsigned int fatfs_fat_table_wapper::get_next_cluster(unsigned int cluster) {
    // A first copy answers alone, even when its answer is 0; the second is not consulted for
    // comparison. With neither copy the answer is 0.
    if (first_)
        return first_->get_next_cluster(cluster);
    if (second_)
        return second_->get_next_cluster(cluster);
    return 0;
}

std::unique_ptr<fatfs_fat_table_device> fatfs_fat_table_creator::inner_create_fat_table(
    i_storage_device_object* device, enumFILE_SYSTEM_TYPE kind, long long start,
    uint32_t fat_sectors) {
    std::unique_ptr<fatfs_fat_table_device> table;
    if (kind == FS_FAT32)
        table = std::make_unique<fat32fs_fat_table>(device, start, fat_sectors);
    else if (kind == FS_FAT16)
        table = std::make_unique<fat16fs_fat_table>(device, start, fat_sectors);
    else
        return nullptr;
    // The result can be ignored because a failed read leaves the table empty and the next test
    // refuses it.
    table->read_sector(0);
    if (!table->is_fat_table_vaid())
        return nullptr;
    return table;
}

std::unique_ptr<IFATTable> fatfs_fat_table_creator::create_fat_table_object(
    i_storage_device_object* device, long long fat1_start, enumFILE_SYSTEM_TYPE kind,
    uint32_t fat_sectors, bool use_first, bool use_second) {
    std::unique_ptr<fatfs_fat_table_device> first;
    std::unique_ptr<fatfs_fat_table_device> second;
    if (use_first)
        first = inner_create_fat_table(device, kind, fat1_start, fat_sectors);
    // The second copy follows directly on the first: with a start of 32 and 200 sectors it begins
    // at sector 232. The object returned is not null even if both copies were refused, so success
    // cannot be told from the pointer.
    if (use_second && !first)
        second = inner_create_fat_table(device, kind, fat1_start + fat_sectors, fat_sectors);
    return std::make_unique<fatfs_fat_table_wapper>(std::move(first), std::move(second));
}

// ---- tests ----------------------------------------------------------------------------

bool fatfs_fat_table_analyzer::is_cluster_used(uint64_t cluster) {
    // Judges the number alone, not what the table holds for it.
    return cluster >= 2 && cluster <= 0x0FFFFFEF;
}

bool fatfs_fat_table_analyzer::is_valid_for_first_fattable(const void* buffer, size_t length) {
    byte_cursor cursor(buffer, length);
    uint32_t entry0 = cursor.u32le();
    uint32_t entry1 = cursor.u32le();
    if (!cursor.ok())
        return false;
    // One 32-bit read covers the first FAT32 entry or the first two FAT16 entries. Bytes F8 FF FF
    // 0F read as 0x0FFFFFF8, which fits only the FAT32 pattern and still needs entry1 to agree; F8
    // FF FF FF fits FAT16 by itself.
    bool fat32 = (entry0 & 0x0FFFFFF0u) == 0x0FFFFFF0u && (entry1 & 0x07FFFFF8u) == 0x07FFFFF8u;
    bool fat16 = (entry0 & 0x7FFFFFF8u) == 0x7FFFFFF8u;
    return fat32 || fat16;
}
