#pragma once
// UDIF ("DMG") disk images, after Apple's UDIF notes: a 512-byte "koly" trailer at the end
// of the file points at an XML property list; each "blkx" entry of its resource fork holds
// a base64 "mish" table that maps the sectors of one partition to runs stored raw,
// zero-filled or compressed.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dmgReaderLib/dmg_decompressor.h"
#include "dmgReaderLib/reader.h"

struct dmg_koly {
    uint64_t xml_offset = 0;
    uint64_t xml_length = 0;
};
// Decodes the trailer; false when it is shorter than 512 bytes or not signed "koly".
bool parse_koly(std::span<const uint8_t> trailer, dmg_koly& out);

struct BLKXRun {
    uint32_t type = 0;
    uint64_t first_sector = 0;  // within the partition
    uint64_t sector_count = 0;
    uint64_t data_offset = 0;  // relative to the table's data area
    uint64_t data_length = 0;
};

struct BLKXTable {
    uint64_t first_sector = 0;  // on the virtual disk
    uint64_t sector_count = 0;
    uint64_t data_offset = 0;  // data area, bytes from the start of the file
    std::vector<BLKXRun> runs;
};
// Decodes a "mish" table. A run count larger than the table holds is cut to the runs
// present. False when the header is incomplete or the sector count cannot be a byte size.
bool parse_blkx_table(std::span<const uint8_t> bytes, BLKXTable& out);

// The "blkx" entries of a UDIF property list.
struct dmg_plist {
    struct entry {
        std::string name_text;           // CFName, else Name
        std::optional<BLKXTable> table;  // the entry's own decoded Data
    };
    std::vector<entry> selected;  // entries with an ID of 0 or more, in document order
    std::map<long long, BLKXTable> tables_by_id;  // every entry with an integer ID
};
// Parses the list with network access and entity substitution off; a document that
// declares entities is refused. Raises io_error when the XML cannot be parsed.
dmg_plist parse_dmg_plist(std::span<const uint8_t> xml);
// Decodes base64 text, ignoring white space; false on malformed input. Raises io_error
// when the crypto library that decodes it cannot be loaded.
bool decode_base64(const std::string& text, std::vector<uint8_t>& out);

// Splits "disk image (Apple_HFS : 2)" into "disk image" and "Apple_HFS". Returns how far
// it got: 0 no "(", 1 a "(" without a following ":", 2 both parts found.
int split_blkx_name(const std::string& text, std::string& name, std::string& type);

// A Reader over the virtual sectors of one BLKX table. A read inside a compressed run
// decodes it from its start, unless it starts at or after where the previous read of the
// same run stopped: the decoder of the last compressed run read stays open for that, so a
// front-to-back walk decodes each run once. CachedReader keeps decoded runs for the rest.
class DMGPartition : public Reader {
public:
    // keep_decoder false decodes every read from its run's start (for comparisons).
    DMGPartition(std::shared_ptr<Reader> file, std::shared_ptr<const BLKXTable> table,
                 bool keep_decoder = true);
    int read(void* buf, int count, unsigned long long offset) override;
    unsigned long long length() override { return table_->sector_count * 512; }
    unsigned long long adviseOptimalBlock(unsigned long long offset, unsigned long long& start,
                                          unsigned long long& end) override;

private:
    const BLKXRun& run_at(unsigned long long position, unsigned long long& start_in_run);
    int readRun(const BLKXRun& run, unsigned long long start_in_run, uint8_t* out, int count);
    int decode_live(unsigned long long start_in_run, uint8_t* out, int want);

    std::shared_ptr<Reader> file_;
    std::shared_ptr<const BLKXTable> table_;
    std::map<uint64_t, size_t> run_by_sector_;
    bool keep_decoder_;
    std::unique_ptr<DMGDecompressor> live_decoder_;
    const BLKXRun* live_run_ = nullptr;
    unsigned long long live_position_ = 0;  // bytes of the live run decoded so far
};

// A partition reader under a name ("part-3"). It keeps the most recently read blocks (a
// block being what the wrapped reader advises, a whole run for a DMG partition) up to a
// bound in bytes, so that reads that come back to a compressed run do not decode it again.
// A block is read as far as reads have reached into it, its read prefix doubling as they
// go further. Not thread-safe: one thread reads a device at a time.
class CachedReader : public Reader {
public:
    static constexpr size_t default_capacity = 32u << 20;
    // Blocks this size or smaller are cheap to read again and pass straight through.
    static constexpr size_t min_cached_block = 4096;
    // The least a block's decoded prefix grows by.
    static constexpr size_t min_fill = 16 * 1024;

    CachedReader(std::shared_ptr<Reader> inner, std::string name,
                 size_t capacity = default_capacity);
    int read(void* buf, int count, unsigned long long offset) override;
    unsigned long long length() override { return inner_->length(); }
    unsigned long long adviseOptimalBlock(unsigned long long offset, unsigned long long& start,
                                          unsigned long long& end) override {
        return inner_->adviseOptimalBlock(offset, start, end);
    }
    const std::string& name() const { return name_; }
    size_t blocks_filled() const { return blocks_filled_; }
    size_t bytes_held() const { return held_; }

private:
    // A block [start, end) of which the first have bytes have been read. end can shrink
    // when the wrapped reader ends early; end_allocated is what data holds room for.
    struct block {
        unsigned long long start;
        unsigned long long end;
        unsigned long long end_allocated;
        std::unique_ptr<uint8_t[]> data;
        size_t have;
    };
    const block* find_or_fill(unsigned long long position, unsigned long long& direct_end);
    bool grow(block& entry, unsigned long long position);
    void evict();

    std::shared_ptr<Reader> inner_;
    std::string name_;
    size_t capacity_;
    std::list<block> recent_;  // most recently used first
    size_t held_ = 0;
    size_t blocks_filled_ = 0;
};

class DMGDisk : public PartitionedDisk {
public:
    // Raises io_error (or function_not_implemented_error) on any format error.
    explicit DMGDisk(std::shared_ptr<Reader> reader);
    static bool isDMG(Reader& reader);

    const std::vector<Partition>& partitions() override { return partitions_; }
    // A CachedReader named "part-<index>" over the partition's BLKX table.
    std::shared_ptr<Reader> readerForPartition(int index) override;
    // Cache bound of the readers made from now on; 0 turns caching off.
    void set_cache_capacity(size_t bytes) { cache_capacity_ = bytes; }
    // Whether partition readers made from now on keep the decoder of the last compressed
    // run open between reads (the default); off, every read decodes from the run's start.
    void set_keep_decoder(bool keep) { keep_decoder_ = keep; }

    static constexpr uint64_t max_plist_length = 64u << 20;

private:
    std::shared_ptr<const BLKXTable> table_with_id(long long id);
    void read_embedded_map();

    std::shared_ptr<Reader> reader_;
    std::vector<Partition> partitions_;
    // The table of each partition when its own entry had one.
    std::vector<std::shared_ptr<const BLKXTable>> partition_tables_;
    std::map<long long, std::shared_ptr<const BLKXTable>> tables_;
    size_t cache_capacity_ = CachedReader::default_capacity;
    bool keep_decoder_ = true;
};
