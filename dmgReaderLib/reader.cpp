/*
 * Reads bytes by position from a file, from a window of another reader, or from an image with
 * known holes. The wrapping readers hold a shared parent, trim or shift each request and pass it
 * inward, so offsets are relative to the layer that receives them. The same path answers which
 * ranges cannot be read, with results shifted back on the way out. Requests past the end give 0
 * bytes; known holes raise io_error.
 */
#include "dmgReaderLib/reader.h"

#include "Utility/read_meter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

// With a length of 6000, offset 5000 gives the block [4096, 6000).
unsigned long long Reader::adviseOptimalBlock(unsigned long long offset, unsigned long long& start,
                                              unsigned long long& end) {
    const unsigned long long total = length();
    start = offset & ~0xFFFull;
    end = start + 4096 > total ? total : start + 4096;
    // True when offset lies in a block past the end, or when start + 4096 wrapped to 0; both give
    // an empty block.
    if (end < start)
        end = start;
    return total;
}

bool Reader::unreadRanges(unsigned long long, unsigned long long, image_byte_ranges&) {
    return false;
}

FileReader::FileReader(const std::string& path) {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0)
        throw file_not_found_error(path);
    // lseek also gives the size of a block device, where st_size is 0.
    off_t end = ::lseek(descriptor_, 0, SEEK_END);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (end < 0) {
        ::close(descriptor_);
        descriptor_ = -1;
        throw file_not_found_error(path);
    }
    length_ = static_cast<unsigned long long>(end);
}

FileReader::~FileReader() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

int FileReader::read(void* buf, int count, unsigned long long offset) {
    if (descriptor_ < 0)
        return -1;
    if (count <= 0 || !buf)
        return 0;
    if (offset >= length_)
        return 0;
    // The subtraction cannot wrap because offset is below length_. With length_ 1000, offset 900
    // and count 512, count becomes 100.
    if (static_cast<unsigned long long>(count) > length_ - offset)
        count = static_cast<int>(length_ - offset);
    int done = 0;
    while (done < count) {
        ssize_t got = ::pread(descriptor_, static_cast<char*>(buf) + done,
                              static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Bytes already placed are reported first; -1 is returned only if nothing was read.
            return done > 0 ? done : -1;
        }
        // Reached if the file became shorter after its length was taken in the constructor.
        if (got == 0)
            break;
        done += static_cast<int>(got);
    }
    j8::count_bytes_read(static_cast<unsigned long long>(done));
    return done;
}

SubReader::SubReader(std::shared_ptr<Reader> parent, unsigned long long offset,
                     unsigned long long length)
    : parent_(std::move(parent)), offset_(offset), length_(length) {}

int SubReader::read(void* buf, int count, unsigned long long offset) {
    if (offset > length_ || count <= 0)
        return 0;
    if (static_cast<unsigned long long>(count) > length_ - offset)
        count = static_cast<int>(length_ - offset);
    if (count == 0)
        return 0;
    // A window that the parent's offsets cannot hold reads as the end of the data.
    if (offset > ULLONG_MAX - offset_)
        return 0;
    return parent_->read(buf, count, offset + offset_);
}

bool SubReader::unreadRanges(unsigned long long offset, unsigned long long length,
                             image_byte_ranges& out) {
    // An empty query adds no range of this window; the parent still answers whether it can tell.
    if (offset >= length_ || length == 0)
        return parent_->unreadRanges(0, 0, out);
    length = std::min(length, length_ - offset);
    // The first test keeps offset_ + offset from wrapping, which the subtraction in the second
    // relies on.
    if (offset > ULLONG_MAX - offset_ || length > ULLONG_MAX - offset_ - offset)
        return false;
    // The caller may have ranges in out already; only those appended by this call are shifted.
    const size_t first = out.size();
    if (!parent_->unreadRanges(offset + offset_, length, out))
        return false;
    for (size_t i = first; i < out.size(); ++i) out[i].first -= offset_;
    return true;
}

unsigned long long SubReader::adviseOptimalBlock(unsigned long long offset,
                                                 unsigned long long& start,
                                                 unsigned long long& end) {
    if (offset > ULLONG_MAX - offset_) {
        start = end = length_;
        return length_;
    }
    // For a window at 1000 of 6000 bytes, offset 100 asks the parent about 1100; its block [0,
    // 4096) becomes [0, 3096) here. The parent's own length is ignored.
    parent_->adviseOptimalBlock(offset + offset_, start, end);
    if (start < offset_)
        start = offset_;
    start -= offset_;
    end = end < offset_ ? 0 : end - offset_;
    if (end > length_)
        end = length_;
    // Keeps start from passing end once end has been cut to the window.
    if (start > end)
        start = end;
    return length_;
}

// A failure after some bytes returns those bytes, not the negative value. Exceptions pass through:
// when a RescuedImageReader stops short at a hole, the next round starts inside it and throws.
int read_fully(Reader& reader, void* buf, int count, unsigned long long offset) {
    int done = 0;
    while (done < count) {
        int got = reader.read(static_cast<char*>(buf) + done, count - done, offset + done);
        if (got < 0)
            return done > 0 ? done : got;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

RescuedImageReader::RescuedImageReader(std::shared_ptr<Reader> image, image_byte_ranges missing)
    : image_(std::move(image)), missing_(std::move(missing)) {}

int RescuedImageReader::read(void* buf, int count, unsigned long long offset) {
    if (count <= 0)
        return 0;
    // A sum that wraps is held at ULLONG_MAX, so the comparison with the ranges below stays valid.
    const unsigned long long end = offset + static_cast<unsigned long long>(count) < offset
                                       ? ULLONG_MAX
                                       : offset + static_cast<unsigned long long>(count);
    // The first missing range that ends after offset.
    auto range = std::lower_bound(
        missing_.begin(), missing_.end(), offset,
        [](const std::pair<unsigned long long, unsigned long long>& r, unsigned long long at) {
            // The search needs missing_ sorted without overlaps, so that range ends ascend too. A
            // range (1000, 500) is passed over for offset 1500 but found for 1499.
            return r.first + r.second <= at;
        });
    if (range != missing_.end() && range->first < end) {
        if (range->first <= offset)
            throw io_error("not copied from the disk (the image's map marks it unread)");
        // A read of 512 bytes at 900 with a hole at 1000 is cut to 100 bytes.
        count = static_cast<int>(range->first - offset);
    }
    return image_->read(buf, count, offset);
}

bool RescuedImageReader::unreadRanges(unsigned long long offset, unsigned long long length,
                                      image_byte_ranges& out) {
    if (length == 0)
        return true;
    const unsigned long long end = length > ULLONG_MAX - offset ? ULLONG_MAX : offset + length;
    auto range = std::lower_bound(
        missing_.begin(), missing_.end(), offset,
        [](const std::pair<unsigned long long, unsigned long long>& r, unsigned long long at) {
            return r.first + r.second <= at;
        });
    for (; range != missing_.end() && range->first < end; ++range) {
        // Clips the range to the query: a hole (1000, 500) asked about from 1200 is reported as
        // (1200, 300).
        const unsigned long long from = std::max(range->first, offset);
        const unsigned long long to = std::min(range->first + range->second, end);
        // Drops ranges of zero length.
        if (to > from)
            out.emplace_back(from, to - from);
    }
    return true;
}
