/*
 * Reads GUID partition tables and Apple partition maps into one common list of partitions with
 * byte offsets and sizes, and hands out readers for single partitions. The parsers turn table
 * entries into that list; the constructors that take a single disk image then clamp it to the
 * image length, while those given a separate table or map keep the extents as written. A partition
 * reader is a window on the shared disk reader, made anew at each request. A file without a map is
 * presented as a single partition whose reader forwards to the file.
 */
#include "dmgReaderLib/partition_map_disks.h"

#include <cstdio>
#include <string>

#include "Utility/byte_cursor.h"
#include "Utility/iconv_wapper.h"
#include "Utility/unicode_text.h"

namespace {

constexpr int gpt_entry_size = 128;
constexpr int gpt_table_bytes = 128 * gpt_entry_size;

// The type GUID as text: the first three groups are little-endian numbers, the last two
// are bytes in order.
std::string guid_text(std::span<const uint8_t> guid) {
    // Needs all 16 bytes, as the last eight are indexed directly. The little-endian groups come
    // out reversed: leading bytes 01 02 03 04 print as 04030201.
    byte_cursor cursor(guid);
    const uint32_t a = cursor.u32le();
    const uint16_t b = cursor.u16le();
    const uint16_t c = cursor.u16le();
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", a, b, c,
                  guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
    return text;
}

// A NUL-terminated text of at most field bytes.
// A NUL-padded text of the Apple partition map, in the Mac OS Roman character set.
std::string fixed_text(std::span<const uint8_t> field) {
    // A field filled to its last byte has no NUL, so the field size ends the scan as well.
    size_t length = 0;
    while (length < field.size() && field[length]) ++length;
    // One converter per thread, built on first use and then reused, so threads share no conversion
    // state.
    thread_local iconv_wapper mac_roman("UTF-8", "MACINTOSH");
    std::string text;
    // If the conversion is unavailable or fails, the raw bytes are taken instead; both paths then
    // pass through valid_utf8.
    if (!mac_roman.valid() || !mac_roman.convert(field.data(), length, text, 1))
        text.assign(reinterpret_cast<const char*>(field.data()), length);
    return j8::valid_utf8(text);
}

std::shared_ptr<Reader> window_for(const std::vector<PartitionedDisk::Partition>& partitions,
                                   int index, const std::shared_ptr<Reader>& disk) {
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (index < 0 || static_cast<size_t>(index) >= partitions.size())
        throw std::out_of_range("partition index out of range");
    const auto& partition = partitions[static_cast<size_t>(index)];
    return std::make_shared<SubReader>(disk, partition.offset, partition.size);
}

}  // namespace

void clamp_partitions(std::vector<PartitionedDisk::Partition>& partitions,
                      unsigned long long image_length) {
    for (auto& partition : partitions) {
        // Comparing with the space left avoids offset + size, which could overflow. In an image of
        // 1000 bytes, offset 600 with size 500 is cut to 400, and offset 1000 gets size 0. Emptied
        // partitions stay in the list, so indexes do not shift.
        if (partition.offset >= image_length)
            partition.size = 0;
        else if (partition.size > image_length - partition.offset)
            partition.size = image_length - partition.offset;
    }
}

bool is_protective_mbr(std::span<const uint8_t> sector) {
    // The size test comes first, as it guards the indexing. Byte 450 is the type byte of the first
    // slot, which starts at 446.
    return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA &&
           sector[450] == 0xEE;
}

std::vector<PartitionedDisk::Partition> parse_gpt_entries(std::span<const uint8_t> entries) {
    static const uint8_t apple_hfs[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                          0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    std::vector<PartitionedDisk::Partition> partitions;
    byte_cursor cursor(entries);
    // A partial entry at the end is ignored: 300 bytes give two entries.
    while (cursor.remaining() >= gpt_entry_size) {
        // Each entry gets its own cursor, so leaving the name loop early does not disturb where
        // the next entry starts.
        byte_cursor entry = cursor.sub(cursor.position(), gpt_entry_size);
        cursor.skip(gpt_entry_size);
        std::span<const uint8_t> type = entry.bytes(16);
        entry.skip(16);  // unique GUID
        const uint64_t first_lba = entry.u64le();
        const uint64_t last_lba = entry.u64le();
        entry.skip(8);  // attributes
        PartitionedDisk::Partition partition;
        std::vector<uint16_t> units;
        for (int i = 0; i < 36; ++i) {
            const uint16_t unit = entry.u16le();
            if (!unit)
                break;
            units.push_back(unit);
        }
        partition.name = j8::nfc(j8::utf16_to_utf8(units));
        partition.table_name = partition.name;
        // Empty entries are listed too, so the number is the entry's slot in the table, counted
        // from 1.
        partition.number = static_cast<int>(partitions.size()) + 1;
        bool zero = true;
        for (uint8_t b : type) zero = zero && b == 0;
        if (zero)
            partition.type = "Apple_Free";
        else if (std::equal(type.begin(), type.end(), apple_hfs))
            partition.type = "Apple_HFS";
        else
            partition.type = guid_text(type);
        // LBAs beyond 2^54 cannot be byte offsets; such an entry is kept but empty.
        constexpr uint64_t lba_limit = UINT64_MAX >> 9;
        // The last LBA is inclusive: 40 to 47 is 8 sectors, (47 - 40) * 512 + 512 = 4096 bytes.
        // For the same reason an all-zero entry comes out with 512 bytes. When the last LBA is
        // unusable or before the first, only the offset is set.
        if (first_lba <= lba_limit && last_lba <= lba_limit && last_lba >= first_lba) {
            partition.offset = first_lba * 512;
            partition.size = (last_lba - first_lba) * 512 + 512;
        } else if (first_lba <= lba_limit) {
            partition.offset = first_lba * 512;
        }
        partitions.push_back(std::move(partition));
    }
    return partitions;
}

GPTDisk::GPTDisk(std::shared_ptr<Reader> disk) : disk_(std::move(disk)) {
    load_entries(*disk_, 1024);
    clamp_partitions(partitions_, disk_->length());
}

// mbr is copied into disk_, not moved, because the body still reads through it.
GPTDisk::GPTDisk(std::shared_ptr<Reader> mbr, std::shared_ptr<Reader> table) : disk_(mbr) {
    if (!isGPTDisk(*mbr))
        throw io_error("Not a GPT disk!");
    load_entries(*table, 0);
}

void GPTDisk::load_entries(Reader& table, unsigned long long offset) {
    std::vector<uint8_t> bytes(gpt_table_bytes);
    int got = read_fully(table, bytes.data(), gpt_table_bytes, offset);
    if (got < 0)
        throw io_error("Cannot read the GPT entries");
    // A short table is accepted, but the buffer must shrink to what was read; its zeroed tail
    // would otherwise be listed as free partitions.
    bytes.resize(static_cast<size_t>(got));
    partitions_ = parse_gpt_entries(bytes);
}

bool GPTDisk::isGPTDisk(Reader& reader) {
    uint8_t sector[512];
    return read_fully(reader, sector, 512, 0) == 512 && is_protective_mbr(sector);
}

std::shared_ptr<Reader> GPTDisk::readerForPartition(int index) {
    return window_for(partitions_, index, disk_);
}

bool AppleDisk::isAppleDisk(Reader& reader) {
    uint8_t head[2];
    return read_fully(reader, head, 2, 0) == 2 && head[0] == 'E' && head[1] == 'R';
}

AppleDisk::AppleDisk(std::shared_ptr<Reader> disk) : AppleDisk(std::move(disk), nullptr) {
    // Runs once the delegated constructor has filled the list. It uses disk_ because the parameter
    // has been moved from.
    clamp_partitions(partitions_, disk_->length());
}

AppleDisk::AppleDisk(std::shared_ptr<Reader> disk, std::shared_ptr<Reader> map)
    : disk_(std::move(disk)), map_(std::move(map)) {
    uint8_t block0[512];
    if (read_fully(*disk_, block0, 512, 0) != 512 || block0[0] != 'E' || block0[1] != 'R')
        throw io_error("Invalid block0 signature");
    byte_cursor head(block0, sizeof block0);
    head.skip(2);
    uint64_t block_size = head.u16be();

    // Entry i of the map: at i blocks into a separate map, or one block further on the disk.
    auto read_entry = [&](int i, uint64_t size, uint8_t* out) {
        Reader& source = map_ ? *map_ : *disk_;
        // On the disk, block 0 comes before the map: with 2048-byte blocks, entry 2 is at byte
        // 6144 there and at 4096 in a separate map.
        const uint64_t at = (map_ ? static_cast<uint64_t>(i) : static_cast<uint64_t>(i) + 1) * size;
        return read_fully(source, out, 512, at) == 512;
    };

    uint8_t entry[512];
    if (block_size == 0) {
        // No block size in block 0: the gap between two map entries gives it.
        block_size = 512;
        // Stands for the block just before entry 0, which on the disk is block 0. Probing in
        // 512-byte steps, a disk with 2048-byte blocks shows its first entry at i = 3, giving (3 +
        // 1) * 512 = 2048. In a separate map, hits at 0 and 4 give the same. Entries without a gap
        // leave 512.
        int previous = -1;
        for (int i = 0; i < max_entries; ++i) {
            if (!read_entry(i, 512, entry) || entry[0] != 'P' || entry[1] != 'M')
                continue;
            if (previous != i - 1) {
                block_size = static_cast<uint64_t>(i - previous) * 512;
                break;
            }
            previous = i;
        }
    }
    // Every slot is tried, since a bad or unreadable one does not end the map. Numbers follow the
    // slot, so they can have gaps while list indexes do not.
    for (int i = 0; i < max_entries; ++i) {
        if (!read_entry(i, block_size, entry) || entry[0] != 'P' || entry[1] != 'M')
            continue;
        byte_cursor cursor(entry, sizeof entry);
        cursor.seek(8);
        const uint64_t start = cursor.u32be();
        const uint64_t count = cursor.u32be();
        Partition partition;
        partition.name = fixed_text(cursor.bytes(32));
        partition.type = fixed_text(cursor.bytes(32));
        partition.table_name = partition.name;
        partition.number = i + 1;
        // Start and count are in map blocks, not 512-byte sectors: start 64 with 2048-byte blocks
        // is byte 131072. The values are widened to 64 bits before multiplying, so the products
        // cannot overflow.
        partition.offset = start * block_size;
        partition.size = count * block_size;
        partitions_.push_back(std::move(partition));
    }
}

std::shared_ptr<Reader> AppleDisk::readerForPartition(int index) {
    return window_for(partitions_, index, disk_);
}

CRAWImageDisk::CRAWImageDisk(std::shared_ptr<Reader> file) : file_(std::move(file)) {
    partitions_.push_back({"RAW Partition", "Unkown", 0, file_->length(), "", 0});
}

std::shared_ptr<Reader> CRAWImageDisk::readerForPartition(int) {
    // The index is ignored, so any value gives the whole file and none raises out_of_range, unlike
    // the mapped disks.
    return std::make_shared<RAWDiskReader>(file_);
}
