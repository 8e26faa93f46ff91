/*
 * Reads sectors from device nodes and image files, directly or through windows that shift a sector
 * range onto a parent device. Callers get unopened objects from the create functions, open them
 * and then call read_sector, which returns 1 or 0 and leaves the reason in last_error_. A window
 * forwards its reads to the parent after adding its start sector, so a failure below is noted by
 * the raw device and again by the window in its own numbering. Raw reads use pread on one of two
 * descriptors, direct or cached, and a refused direct read turns the direct path off until the
 * next open.
 */
#include "StorageDevice/device_objects.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Utility/read_meter.h"
#include "include/j8_log.h"
#include "include/read_failures.h"

namespace {
// Builds a result from the line and kind and attaches a fixed text for the kind; kinds not listed
// get the general text.
j8_result storage_error(unsigned line, unsigned kind) {
    const char* cause = kind == storage_kind_io               ? "an open, seek or read failed"
                        : kind == j8_kind_bad_argument        ? "a read past the device's end"
                        : kind == j8_kind_missing_object      ? "the device has no backing object"
                        : kind == storage_kind_unsupported    ? "the request is not supported"
                                                              : "an error";
    return result_with_text(make_result(j8_module_storage, line, kind), cause);
}
// A macro rather than a function, so that __LINE__ is the line of the failing check and each
// failure site gives a distinct result.
#define STORAGE_ERROR(kind) storage_error(__LINE__, (kind))
}  // namespace

// ---- raw nodes -------------------------------------------------------------------------

raw_node_device_object::raw_node_device_object(const char* path) {
    // The text is copied into the object's own array, so the caller's string need not outlive the
    // constructor, and j8_open can use it repeatedly.
    copy_record_text(path_, path);
}

// Within a destructor the virtual call resolves to this class's j8_close, which closes both
// descriptors, or does nothing harmful when the device was never opened.
raw_node_device_object::~raw_node_device_object() {
    j8_close();
}

// Opens the node and sets the geometry anew, so values from a record attached earlier are
// replaced; a record that should override them has to be attached after opening. Opening an open
// device closes it first, which keeps descriptors from leaking.
signed char raw_node_device_object::j8_open() {
    last_error_ = 0;
    if (descriptor_ >= 0)
        j8_close();
    descriptor_ = ::open(path_, O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
        // A node that does not exist is left out of the log but still fails with the I/O kind.
        if (errno != ENOENT)
            j8::log("open failed:%d\n", errno);
        last_error_ = STORAGE_ERROR(storage_kind_io);
        return 0;
    }
    // Zero-initialised, so that after a failed fstat neither mode test matches and the ioctls
    // alone decide the geometry.
    struct stat info {};
    if (::fstat(descriptor_, &info) == 0 && S_ISREG(info.st_mode)) {
        // An image file: 512-byte sectors, as many as fit the file.
        sector_size_ = 512;
        // A trailing part sector is not counted: an image of 1000000 bytes has 1953 sectors, and
        // its last 64 bytes lie outside them.
        total_sectors_ = info.st_size / 512;
        regular_file_ = true;
        return 1;
    }
    // A failed ioctl does not fail the open: the sector size falls back to 512 and the total to 0.
    int logical = 0;
    if (::ioctl(descriptor_, BLKSSZGET, &logical) == 0 && logical > 0)
        sector_size_ = static_cast<uint32_t>(logical);
    else
        sector_size_ = 512;
    uint64_t bytes = 0;
    if (::ioctl(descriptor_, BLKGETSIZE64, &bytes) == 0)
        total_sectors_ = static_cast<int64_t>(bytes / sector_size_);
    else
        total_sectors_ = 0;
    if (S_ISBLK(info.st_mode))
        open_direct();
    return 1;
}

// Answers true only when the file system reports no data in the range. With 512-byte sectors,
// first 8 and count 8 cover bytes 4096 to 8191, so the first data must lie at 8192 or later.
// Overflow, a range past the last sector and a failed seek give false, and the caller then has to
// read.
bool raw_node_device_object::is_hole(long long first, long long count) {
    if (!regular_file_ || descriptor_ < 0 || first < 0 || count <= 0)
        return false;
    const long long sector = get_sector_size();
    long long offset = 0, length = 0;
    if (sector <= 0 || __builtin_mul_overflow(first, sector, &offset) ||
        __builtin_mul_overflow(count, sector, &length) || first + count > get_total_sectors())
        return false;
    // SEEK_DATA gives the first data at or after offset; ENXIO: none before the end. The
    // file position is not used by the reads (pread).
    const off_t data = ::lseek(descriptor_, offset, SEEK_DATA);
    if (data < 0)
        return errno == ENXIO;
    return data >= offset + length;
}

// Needs path_ to have opened already through descriptor_, which stays open beside the direct one
// for small or unaligned reads and as the fallback.
void raw_node_device_object::open_direct() {
    // Whole-block reads of a block device bypass the page cache: a scan then neither
    // evicts the machine's cache nor waits on it. Offsets and lengths are whole logical
    // sectors already; the buffer must be aligned too (see read_sector).
    direct_descriptor_ = ::open(path_, O_RDONLY | O_CLOEXEC | O_DIRECT);
    direct_.store(direct_descriptor_ >= 0);
    if (direct_descriptor_ < 0)
        j8::log("%s: direct reads not available (%s); reading through the page cache\n", path_,
                std::strerror(errno));
}

// The exchange lets just one caller see true, so the message is logged once per open even if
// several reads are refused.
void raw_node_device_object::drop_direct(int error) {
    if (direct_.exchange(false))
        j8::log("%s: direct read refused (%s); reading through the page cache\n", path_,
                std::strerror(error));
}

// Returns 0 with no error set when the device was not open. No read may be running on another
// thread, since the system can give a closed descriptor number to another file.
signed char raw_node_device_object::j8_close() {
    last_error_ = 0;
    regular_file_ = false;
    if (direct_descriptor_ >= 0)
        ::close(direct_descriptor_);
    direct_descriptor_ = -1;
    direct_.store(false);
    if (descriptor_ < 0)
        return 0;
    ::close(descriptor_);
    descriptor_ = -1;
    return 1;
}

// Total sectors are not checked here; the end of the medium shows as a pread that returns 0. On
// failure the buffer may be partly filled.
signed char raw_node_device_object::read_sector(void* buf, long long first, long long count) {
    last_error_ = 0;
    if (!buf || first < 0 || count <= 0) {
        last_error_ = STORAGE_ERROR(j8_kind_bad_argument);
        return 0;
    }
    long long sector = get_sector_size();
    long long offset = 0, length = 0;
    // A start of 2^55 sectors of 512 bytes would be byte 2^64, which does not fit, so it is
    // refused before it can wrap to a valid-looking offset.
    if (sector <= 0 || __builtin_mul_overflow(first, sector, &offset) ||
        __builtin_mul_overflow(count, sector, &length)) {
        last_error_ = STORAGE_ERROR(j8_kind_bad_argument);
        return 0;
    }
    if (descriptor_ < 0) {
        last_error_ = STORAGE_ERROR(storage_kind_io);
        return 0;
    }
    // pread keeps no file position, and short reads are continued until the end of the
    // medium; a read that still falls short is a failure.
    auto* out = static_cast<char*>(buf);
    long long done = 0;
    // Stays 0 when pread reports the end of the medium, which later picks between the two failure
    // texts.
    int error = 0;
    // Direct reads need a buffer aligned to the memory alignment of the device; a page
    // covers every device we know of. Small reads into other buffers go through the cache.
    const bool direct = reads_direct() && length >= direct_min_bytes &&
                        reinterpret_cast<uintptr_t>(buf) % direct_alignment == 0;
    while (done < length) {
        // Chosen again on each turn, so that after a refusal the rest of the same request
        // continues through the cache from the bytes already read.
        const int from = direct && direct_.load() ? direct_descriptor_ : descriptor_;
        ssize_t got = ::pread(from, out + done, static_cast<size_t>(length - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        // Comparing with the direct descriptor keeps this from looping: EINVAL from the cached one
        // ends the read.
        if (got < 0 && errno == EINVAL && from == direct_descriptor_) {
            drop_direct(errno);
            continue;
        }
        if (got < 0)
            error = errno;
        if (got <= 0)
            break;
        done += got;
        j8::count_bytes_read(static_cast<unsigned long long>(got));
    }
    // Whole sectors count as read. With 512-byte sectors, 1800 bytes of an 8-sector request are 3
    // good sectors, so 5 are noted as failed from first + 3.
    if (done / sector != count) {
        last_error_ = STORAGE_ERROR(storage_kind_io);
        long long bad = first + done / sector;
        j8::note_read_failure(this, bad, count - done / sector,
                              error ? std::string("read error: ") + std::strerror(error)
                                    : std::string("past the end of the source"));
        return 0;
    }
    return 1;
}

// Works like read_sector but gives up at a refused direct read instead of switching, since it
// changes no member.
bool raw_node_device_object::read_concurrently(void* buf, long long first, long long count) {
    const long long sector = get_sector_size();
    long long offset = 0, length = 0;
    if (!buf || first < 0 || count <= 0 || sector <= 0 || descriptor_ < 0 ||
        __builtin_mul_overflow(first, sector, &offset) ||
        __builtin_mul_overflow(count, sector, &length))
        return false;
    // With 512-byte sectors, 128 sectors (65536 bytes) into a page-aligned buffer go direct, while
    // 127 go through the cache.
    const bool direct = reads_direct() && length >= direct_min_bytes &&
                        reinterpret_cast<uintptr_t>(buf) % direct_alignment == 0;
    const int from = direct ? direct_descriptor_ : descriptor_;
    auto* out = static_cast<char*>(buf);
    long long done = 0;
    while (done < length) {
        ssize_t got = ::pread(from, out + done, static_cast<size_t>(length - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    // Counted once whole: a read that fails part way is made again through read_sector,
    // which counts what it gets.
    j8::count_bytes_read(static_cast<unsigned long long>(length));
    return true;
}

// ---- windows ---------------------------------------------------------------------------

window_device_object::window_device_object(i_storage_device_object* parent, long long start_sector,
                                           long long total_sectors)
    : parent_(parent), start_sector_(start_sector) {
    total_sectors_ = total_sectors;
}

// The sector size comes from the parent's disk record, so that record must be attached before the
// window is opened; without it the open fails with the missing-object kind.
signed char window_device_object::j8_open() {
    last_error_ = 0;
    _tagDiskInfomation* disk = get_parent_disk_info();
    if (!disk)
        return 0;
    sector_size_ = static_cast<uint32_t>(disk->bytes_per_sector);
    return 1;
}

signed char window_device_object::j8_close() {
    last_error_ = 0;
    return 1;
}

signed char window_device_object::read_sector(void* buf, long long first, long long count) {
    last_error_ = 0;
    if (!parent_) {
        last_error_ = STORAGE_ERROR(j8_kind_missing_object);
        return 0;
    }
    // A read may run over the window's end but must start inside it and be no longer than the
    // window. For 100 sectors, first 90 with count 20 passes, while first 100 or count 101 is
    // refused.
    if (!buf || first < 0 || first >= total_sectors_ || count <= 0 || count > total_sectors_) {
        last_error_ = STORAGE_ERROR(j8_kind_bad_argument);
        return 0;
    }
    long long n = count;
    // Compared by subtraction, so first + count cannot overflow. In the example above n becomes
    // 10.
    if (n > total_sectors_ - first)
        n = total_sectors_ - first;
    long long parent_first = 0;
    if (__builtin_add_overflow(first, start_sector_, &parent_first)) {
        last_error_ = STORAGE_ERROR(j8_kind_bad_argument);
        return 0;
    }
    signed char ok = parent_->read_sector(buf, parent_first, n);
    if (!ok) {
        last_error_ = parent_->get_last_err();
        // The parent's message is fetched before this window notes its own failure, so that the
        // cause carries over.
        std::string why = j8::last_read_failure_message();
        j8::note_read_failure(this, first, n, why.empty() ? "read error" : why);
        return 0;
    }
    if (n < count) {
        // The zero fill starts after n sectors of the window's own size, which therefore has to
        // equal the size the parent read with.
        size_t sector = sector_size_;
        std::memset(static_cast<char*>(buf) + n * sector, 0,
                    static_cast<size_t>(count - n) * sector);
    }
    return ok;
}

// ---- factories -------------------------------------------------------------------------

namespace {
// The length must leave room for the terminating null: 127 characters fit, 128 do not. Without
// this test a long path would not fit the object's array.
bool path_fits(const char* path) {
    return path && std::strlen(path) < raw_node_device_object::path_capacity;
}
}  // namespace

i_storage_device_object* create_disk_device_object(const char* path) {
    return path_fits(path) ? new disk_device_object(path) : nullptr;
}

i_storage_device_object* create_vol_device_object(const char* path) {
    return path_fits(path) ? new volume_device_object(path) : nullptr;
}

// The parent is neither checked nor owned here; it must outlive the window, and a null one shows
// up as a failed read.
i_storage_device_object* create_pt_device_object(i_storage_device_object* parent,
                                                 long long start_sector, long long total_sectors) {
    return new partition_device_object(parent, start_sector, total_sectors);
}

// The new window lies on the disk named in the partition's record, not on the partition device, so
// reads skip that layer and the disk must outlive the result.
i_storage_device_object* create_virtual_vol_device_object(
    i_storage_device_object* partition_device) {
    _tagPARTITION_INFO* info = device_partition_info(partition_device);
    if (!info || info->info_kind != 0 || !info->parent_disk)
        return nullptr;
    return new virtual_vol_device_for_partitions(info->parent_disk, info->start_sector,
                                                 info->total_sectors);
}
