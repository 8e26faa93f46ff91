#pragma once
// Raw disk images partitioned with a GUID partition table or an Apple partition map, and
// a plain file taken as one raw volume.

#include <memory>
#include <span>
#include <vector>

#include "dmgReaderLib/reader.h"

// The partitions of a GPT entry array (UEFI specification, "GUID Partition Entry Array"):
// every 128-byte entry is listed, empty ones as 512-byte "Apple_Free" partitions.
std::vector<PartitionedDisk::Partition> parse_gpt_entries(std::span<const uint8_t> entries);
// True when an MBR sector carries the signature 55 AA and a protective entry (type 0xEE) in
// its first slot.
bool is_protective_mbr(std::span<const uint8_t> sector);

class GPTDisk : public PartitionedDisk {
public:
    // A raw GPT image: the entry array is read at byte 1024 (LBA 2).
    explicit GPTDisk(std::shared_ptr<Reader> disk);
    // The protective MBR in one reader and the entry array in another (two DMG partitions).
    GPTDisk(std::shared_ptr<Reader> mbr, std::shared_ptr<Reader> table);
    static bool isGPTDisk(Reader& reader);

    const std::vector<Partition>& partitions() override { return partitions_; }
    std::shared_ptr<Reader> readerForPartition(int index) override;

private:
    void load_entries(Reader& table, unsigned long long offset);

    std::shared_ptr<Reader> disk_;
    std::vector<Partition> partitions_;
};

// The partitions of an Apple partition map (Apple, "Inside Macintosh: Devices", the
// Driver Descriptor Map and Partition Map entries). map_entry(i) gives entry i of the map
// (512 bytes are read of each; a short or missing entry is skipped).
class AppleDisk : public PartitionedDisk {
public:
    explicit AppleDisk(std::shared_ptr<Reader> disk);
    AppleDisk(std::shared_ptr<Reader> disk, std::shared_ptr<Reader> map);
    static bool isAppleDisk(Reader& reader);

    const std::vector<Partition>& partitions() override { return partitions_; }
    std::shared_ptr<Reader> readerForPartition(int index) override;

    static constexpr int max_entries = 63;

private:
    std::shared_ptr<Reader> disk_;
    std::shared_ptr<Reader> map_;
    std::vector<Partition> partitions_;
};

// Any other file: one partition "RAW Partition" over the whole file.
class CRAWImageDisk : public PartitionedDisk {
public:
    class RAWDiskReader : public Reader {
    public:
        explicit RAWDiskReader(std::shared_ptr<Reader> file) : file_(std::move(file)) {}
        int read(void* buf, int count, unsigned long long offset) override {
            return file_->read(buf, count, offset);
        }
        unsigned long long length() override { return file_->length(); }
        unsigned long long adviseOptimalBlock(unsigned long long offset, unsigned long long& start,
                                              unsigned long long& end) override {
            return file_->adviseOptimalBlock(offset, start, end);
        }
        bool unreadRanges(unsigned long long offset, unsigned long long length,
                          image_byte_ranges& out) override {
            return file_->unreadRanges(offset, length, out);
        }

    private:
        std::shared_ptr<Reader> file_;
    };

    explicit CRAWImageDisk(std::shared_ptr<Reader> file);
    const std::vector<Partition>& partitions() override { return partitions_; }
    std::shared_ptr<Reader> readerForPartition(int index) override;

private:
    std::shared_ptr<Reader> file_;
    std::vector<Partition> partitions_;
};

// Cuts partitions that reach past the end of an image of image_length bytes, so that no
// window promises bytes the image does not hold.
void clamp_partitions(std::vector<PartitionedDisk::Partition>& partitions,
                      unsigned long long image_length);
