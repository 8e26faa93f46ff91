#pragma once
// Byte readers of image files and the partition list of a partitioned image.
//
// The image readers report failure by raising exceptions derived from std::runtime_error;
// the device objects built on them (image_device_enum.h) turn every exception into a failed
// operation, so none reaches a scan. A reader is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A file that cannot be opened; the message is its path.
class file_not_found_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A format or read problem of an image.
class io_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A partition table or chunk kind that the readers do not handle.
class function_not_implemented_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Byte ranges of an image as (offset, length), in order and not overlapping.
using image_byte_ranges = std::vector<std::pair<unsigned long long, unsigned long long>>;

class Reader {
public:
    virtual ~Reader() = default;
    // Bytes placed in buf: fewer than count at the end of the data, negative on failure.
    virtual int read(void* buf, int count, unsigned long long offset) = 0;
    virtual unsigned long long length() = 0;
    // The block a caller should read to cover offset efficiently, as [start, end). The
    // default is the 4096-byte aligned block around offset, cut at length(). Returns length().
    virtual unsigned long long adviseOptimalBlock(unsigned long long offset,
                                                  unsigned long long& start,
                                                  unsigned long long& end);
    // Appends to out the ranges of [offset, offset + length) that reads are known to fail
    // in, told without reading (in this reader's offsets, in order). False when the reader
    // cannot tell, which is the default.
    virtual bool unreadRanges(unsigned long long offset, unsigned long long length,
                              image_byte_ranges& out);
};

// A file opened read-only. Raises file_not_found_error (message: the path) when it cannot
// be opened. read is positional and retries short reads until the end of the file.
class FileReader : public Reader {
public:
    explicit FileReader(const std::string& path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    int read(void* buf, int count, unsigned long long offset) override;
    unsigned long long length() override { return length_; }

private:
    int descriptor_ = -1;
    unsigned long long length_ = 0;
};

// A window of length bytes from offset in parent, which it shares.
class SubReader : public Reader {
public:
    SubReader(std::shared_ptr<Reader> parent, unsigned long long offset, unsigned long long length);
    int read(void* buf, int count, unsigned long long offset) override;
    unsigned long long length() override { return length_; }
    unsigned long long adviseOptimalBlock(unsigned long long offset, unsigned long long& start,
                                          unsigned long long& end) override;
    bool unreadRanges(unsigned long long offset, unsigned long long length,
                      image_byte_ranges& out) override;

private:
    std::shared_ptr<Reader> parent_;
    unsigned long long offset_;
    unsigned long long length_;
};

// An image copied from a failing disk, read with the ranges its rescue map does not mark
// copied: the image holds zeros there that were never read from the disk, so a read that
// touches them fails (io_error) as the disk's read did, and the devices above report the
// sectors as unreadable. A read that begins before such a range stops short at it.
class RescuedImageReader : public Reader {
public:
    RescuedImageReader(std::shared_ptr<Reader> image, image_byte_ranges missing);
    int read(void* buf, int count, unsigned long long offset) override;
    unsigned long long length() override { return image_->length(); }
    bool unreadRanges(unsigned long long offset, unsigned long long length,
                      image_byte_ranges& out) override;

private:
    std::shared_ptr<Reader> image_;
    image_byte_ranges missing_;
};

class PartitionedDisk {
public:
    struct Partition {
        std::string name;
        std::string type;
        uint64_t offset = 0;  // bytes from the start of the image
        uint64_t size = 0;    // bytes
        // The name the image or its partition table gives the partition (UTF-8; empty
        // when it gives none) and the table's number for it (0 for none).
        std::string table_name;
        int number = 0;
    };
    virtual ~PartitionedDisk() = default;
    virtual const std::vector<Partition>& partitions() = 0;
    // The bytes of partition index; raises when they cannot be read.
    virtual std::shared_ptr<Reader> readerForPartition(int index) = 0;
};

// Reads up to count bytes at offset, looping over short reads until the reader reports the
// end (0) or a failure (negative, returned as is).
int read_fully(Reader& reader, void* buf, int count, unsigned long long offset);
