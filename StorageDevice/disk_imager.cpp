/*
 * Copies a disk or image file into a sparse image file, keeping a map of which byte ranges are
 * copied, failed or untried so that a later run can resume. Call open once and, if it succeeds,
 * run. The first pass reads large pieces on a second thread while the calling thread writes them
 * and marks the map; later passes scrape the failed ranges one sector at a time. Each save flushes
 * the image before replacing the map file. Methods that return false leave the reason in error_,
 * except that an unreadable source range is marked in the map and copying goes on.
 */
#include "disk_imager.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Uses the steady clock, so that setting the system time neither delays nor hastens the periodic
// saves.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string local_time_text() {
    std::time_t t = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

bool all_zero(const unsigned char* data, long long len) {
    for (long long i = 0; i < len; ++i)
        if (data[i])
            return false;
    return true;
}

}  // namespace

// Also cleans up after an open that returned early with one or both descriptors already set.
disk_imager::~disk_imager() {
    if (source_fd_ >= 0)
        ::close(source_fd_);
    if (image_fd_ >= 0)
        ::close(image_fd_);
    std::free(buffer_);
}

// Checks the source first and touches the image last, so a bad source or an unusable map leaves an
// existing image as it was. On false, run must not be called.
bool disk_imager::open(const std::string& source, const std::string& image,
                       const std::string& map_path) {
    map_path_ = map_path;
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        error_ = "cannot open " + source + ": " + std::strerror(errno);
        return false;
    }
    // Tested before opening, because opening some other kinds of node, such as a pipe, for reading
    // can block.
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
        error_ = source + " is neither a disk image nor a block device";
        return false;
    }
    // Read-only, always. O_DIRECT keeps the page cache from hiding or repeating reads of a
    // failing disk; file systems that refuse it get buffered reads.
    source_fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    direct_ = source_fd_ >= 0;
    if (source_fd_ < 0)
        source_fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (source_fd_ < 0) {
        error_ = "cannot open " + source + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISBLK(info.st_mode)) {
        unsigned long long bytes = 0;
        int logical = 0;
        if (::ioctl(source_fd_, BLKGETSIZE64, &bytes) != 0) {
            error_ = "cannot read the size of " + source + ": " + std::strerror(errno);
            return false;
        }
        // The sector must be a power of two, since positions are rounded with the mask sector_ -
        // 1. A failed or odd answer leaves sector_ as it was.
        if (::ioctl(source_fd_, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 65536 &&
            (logical & (logical - 1)) == 0)
            sector_ = logical;
        size_ = static_cast<long long>(bytes);
    } else {
        // A file is read in 512-byte sectors; a file system that wants other alignment
        // for O_DIRECT answers EINVAL, and read_range goes on buffered.
        size_ = info.st_size;
    }
    // Kept so that read_into can open the source again without O_DIRECT.
    source_path_ = source;
    if (size_ <= 0) {
        error_ = source + " is empty: nothing to copy";
        return false;
    }

    // Whether the image exists has to be found out before the open below creates it.
    struct stat image_info {};
    bool image_exists = ::stat(image.c_str(), &image_info) == 0;
    map_ = rescue_map(size_);
    std::ifstream map_file(map_path);
    if (map_file) {
        std::stringstream text;
        text << map_file.rdbuf();
        std::string parse_error;
        rescue_map loaded;
        if (!rescue_map::parse(text.str(), loaded, parse_error)) {
            error_ = "cannot use the map " + map_path + ": " + parse_error;
            return false;
        }
        // Without this test the image would be created anew, full of zeros, and the ranges marked
        // '+' would pass for copied data and not be read again.
        if (loaded.bytes_with('+') > 0 && !image_exists) {
            error_ = "the map " + map_path + " lists copied areas but " + image +
                     " does not exist; remove the map or give the image it belongs to";
            return false;
        }
        // A size that differs is reported in note_ but not refused; the map is fitted to the
        // source's present size.
        if (loaded.extent() != size_)
            note_ = "the map describes " + std::to_string(loaded.extent()) + " bytes, the source has " +
                    std::to_string(size_);
        loaded.resize(size_);
        map_ = std::move(loaded);
        resumed_ = true;
    }
    if (image_exists && S_ISBLK(image_info.st_mode)) {
        error_ = image + " is a block device; the image must be a file";
        return false;
    }
    // Opened without O_TRUNC, because a resumed copy relies on what earlier runs wrote.
    image_fd_ = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (image_fd_ < 0) {
        error_ = "cannot write " + image + ": " + std::strerror(errno);
        return false;
    }
    // Gives the image its full length at once, so that ranges not written yet and punched holes
    // read as zeros.
    if (::ftruncate(image_fd_, size_) != 0) {
        error_ = "cannot size " + image + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Reads whole sectors around the range and returns a pointer to the byte at pos inside buffer, or
// null unless the whole range arrived. bytes_read grows even when the result is null. It may
// replace source_fd_, so just one thread may call it at a time: the reader during the first pass,
// the calling thread after the join.
const unsigned char* disk_imager::read_into(unsigned char* buffer, long long capacity,
                                            long long pos, long long len, long long& bytes_read) {
    // With sector 512, pos 1000 and len 100, start is 512 and end 1536. At least 588 bytes must
    // arrive, and the result is buffer + 488.
    long long start = pos & ~(sector_ - 1);
    long long end = (pos + len + sector_ - 1) & ~(sector_ - 1);
    // Less than end - start is enough, because a file whose size is no multiple of the sector ends
    // inside its last one. For a file of 1000 bytes the last sector yields 488 bytes.
    long long want = pos + len - start;  // bytes that must arrive
    if (end - start > capacity)
        return nullptr;
    long long got = 0;
    while (got < want) {
        ssize_t n = ::pread(source_fd_, buffer + got, static_cast<size_t>(end - start - got),
                            start + got);
        if (n < 0 && errno == EINTR)
            continue;
        // The buffered descriptor is opened before the old one is closed, so a failed open leaves
        // source_fd_ valid. Clearing direct_ makes a second EINVAL a plain failure instead of an
        // endless loop.
        if (n < 0 && errno == EINVAL && direct_) {
            int buffered = ::open(source_path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (buffered < 0)
                return nullptr;
            ::close(source_fd_);
            source_fd_ = buffered;
            direct_ = false;
            continue;
        }
        if (n <= 0)
            return nullptr;
        got += n;
        bytes_read += n;
    }
    return buffer + (pos - start);
}

// For the scraping passes, which use the buffer that run allocates; the bytes read are added
// straight to read_now_.
const unsigned char* disk_imager::read_range(long long pos, long long len) {
    return read_into(buffer_, buffer_size_, pos, len, read_now_);
}

// Writes the range completely or returns false with error_ set. If the file system cannot punch
// holes, the zeros are written like other data. Punching also clears whatever an earlier run left
// in the range.
bool disk_imager::write_range(long long pos, long long len, const unsigned char* data) {
    // Zeros become a hole (the file was sized to the source, so a hole reads as zeros).
    if (all_zero(data, len) &&
        ::fallocate(image_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos, len) == 0)
        return true;
    long long done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(image_fd_, data + done, static_cast<size_t>(len - done), pos + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk instead of
            // repeating forever.
            error_ = std::string("cannot write the image: ") + std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += n;
    }
    // Start the write-back now, so that the flush before each save of the map finds little
    // left to write and the copy's reads and writes overlap.
    ::sync_file_range(image_fd_, pos, len, SYNC_FILE_RANGE_WRITE);
    return true;
}

// Replaces the map through a temporary file: written, synced, then renamed over the old one, so an
// interruption during the write leaves the previous map in place.
bool disk_imager::save_map(bool final_save) {
    // Taken before the flush, so the interval runs from the start of one save to the start of the
    // next.
    last_save_ = now_seconds();
    // The map may only claim what is on the disk.
    if (::fdatasync(image_fd_) != 0) {
        error_ = std::string("cannot flush the image: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> header = {"Mapfile. Created by vorlune-cli image",
                                       "Command line: " + command_line_,
                                       "Current time: " + local_time_text()};
    // The status is also '+' when all passes ended with bad sectors left, so this line tells that
    // the run is complete, not that each byte was copied.
    if (final_save && map_.current_status == '+')
        header.push_back("Finished");
    std::string text = map_.text(header);
    std::string temporary = map_path_ + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), map_path_.c_str()) != 0) {
        error_ = "cannot write the map " + map_path_ + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The position goes into the map even without a callback, so that the next save has it. Untried
// bytes are counted neither as rescued nor as bad.
void disk_imager::report(const imager_settings& settings, int pass, long long position) {
    map_.current_pos = position;
    if (!settings.progress)
        return;
    imager_progress progress;
    progress.size = size_;
    progress.rescued = map_.bytes_with('+');
    progress.bad = map_.bytes_with('-') + map_.bytes_with('*') + map_.bytes_with('/');
    progress.read_now = read_now_;
    progress.pass = pass;
    progress.position = position;
    settings.progress(progress);
}

// Tries each sector of the area once and marks it '+' or '-'. False means that the image or the
// map could not be written; a read failure is just marked. A stop returns true with stopped set,
// and the sectors not reached keep their status for the next run.
bool disk_imager::scrape(const rescue_area& area, const imager_settings& settings, int pass,
                         bool& stopped) {
    long long pos = area.pos;
    long long end = area.pos + area.size;
    while (pos < end) {
        if (settings.stop && settings.stop()) {
            stopped = true;
            return true;
        }
        // One sector at a time, along sector boundaries.
        long long next = std::min(end, (pos & ~(sector_ - 1)) + sector_);
        const unsigned char* data = read_range(pos, next - pos);
        if (data) {
            if (!write_range(pos, next - pos, data))
                return false;
            map_.mark(pos, next - pos, '+');
        } else {
            map_.mark(pos, next - pos, '-');
        }
        pos = next;
        report(settings, pass, pos);
        if (now_seconds() - last_save_ >= settings.save_interval && !save_map(false))
            return false;
    }
    return true;
}

// Needs a successful open. Returns failed as soon as the image or map cannot be written; after a
// stop it still saves the map, so the work done is kept.
imager_outcome disk_imager::run(const imager_settings& settings) {
    command_line_ = settings.command_line;
    // Rounded down to whole sectors but never below one: 1000000 with a sector of 4096 gives
    // 999424, and 0 gives 4096.
    long long large = std::max(sector_, settings.large_read & ~(sector_ - 1));
    // The two extra sectors hold the rounding at both ends when a range starts and ends inside a
    // sector.
    buffer_size_ = large + 2 * sector_;
    if (::posix_memalign(reinterpret_cast<void**>(&buffer_), 4096,
                         static_cast<size_t>(buffer_size_)) != 0) {
        error_ = "out of memory";
        return imager_outcome::failed;
    }
    last_save_ = now_seconds();
    bool stopped = false;

    // Pass 1: the areas not tried, in large reads along multiples of the read size.
    map_.current_status = '?';
    map_.current_pass = 1;
    if (!copy_untried(settings, large, stopped))
        return imager_outcome::failed;
    rescue_area area;
    long long pos = 0;

    // Pass 2: what failed in large reads, sector by sector.
    if (!stopped) {
        map_.current_status = '/';
        map_.current_pass = 2;
        // Areas marked '/' can come from a loaded map, as this code marks none itself. Scraping
        // turns both kinds into '+' or '-', so nothing is left for a second turn of this pass.
        for (char status : {'*', '/'}) {
            pos = 0;
            while (!stopped && map_.next_area(status, pos, area)) {
                if (!scrape(area, settings, 2, stopped))
                    return imager_outcome::failed;
                // The search goes on behind the area just done. In the retry passes this matters
                // most: a sector that fails again is marked '-' again and would otherwise be found
                // without end.
                pos = area.pos + area.size;
            }
        }
    }

    // Later passes: the bad sectors once more each.
    for (int retry = 0; !stopped && retry < settings.retries && map_.bytes_with('-') > 0; ++retry) {
        map_.current_status = '-';
        map_.current_pass = 3 + retry;
        pos = 0;
        while (!stopped && map_.next_area('-', pos, area)) {
            if (!scrape(area, settings, 3 + retry, stopped))
                return imager_outcome::failed;
            pos = area.pos + area.size;
        }
    }

    if (!stopped)
        map_.current_status = '+';
    if (!save_map(true))
        return imager_outcome::failed;
    if (stopped)
        return imager_outcome::stopped;
    // Decided by the bytes copied, so a single sector left bad gives bad_areas.
    return map_.bytes_with('+') == size_ ? imager_outcome::finished : imager_outcome::bad_areas;
}

// Chunks go from the reader to this thread through filled, and their buffers come back through
// spare, both guarded by lock. Returns false when memory, the image or the map fails; failed reads
// are marked '*' for pass 2. The reader is joined before each return that follows its start.
bool disk_imager::copy_untried(const imager_settings& settings, long long large, bool& stopped) {
    // The reads of the source and the writes of the image overlap: a reader thread fills
    // buffers in the order of the source while this thread writes and marks them. Only
    // this thread touches the map and the image; the reader works from a copy of the
    // untried areas, which nothing else marks while it runs.
    struct chunk {
        long long pos = 0, len = 0;
        unsigned char* buffer = nullptr;
        const unsigned char* data = nullptr;  // null: the read failed
        long long bytes_read = 0;
    };
    std::vector<rescue_area> untried;
    for (const rescue_area& area : map_.areas())
        if (area.status == '?')
            untried.push_back(area);
    if (untried.empty())
        return true;
    // Limits how far the reader can run ahead. Fewer buffers also work, even one, with less
    // overlap; having none is an error.
    constexpr int depth = 3;
    const long long capacity = large + 2 * sector_;
    std::vector<unsigned char*> buffers;
    for (int i = 0; i < depth; ++i) {
        void* memory = nullptr;
        if (::posix_memalign(&memory, 4096, static_cast<size_t>(capacity)) != 0)
            break;
        buffers.push_back(static_cast<unsigned char*>(memory));
    }
    // Declared before the thread, so the buffers are freed after finish has joined it and it can
    // no longer write into them.
    struct freer {
        std::vector<unsigned char*>& list;
        ~freer() {
            for (unsigned char* b : list) std::free(b);
        }
    } free_buffers{buffers};
    if (buffers.empty()) {
        error_ = "out of memory";
        return false;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<unsigned char*> spare = buffers;
    std::vector<chunk> filled;  // in source order
    bool quit = false, reader_done = false;
    std::thread reader([&] {
        for (const rescue_area& area : untried) {
            for (long long pos = area.pos; pos < area.pos + area.size;) {
                chunk piece;
                piece.pos = pos;
                // Cuts at the next multiple of large, so an area with an odd start falls into step
                // after one piece. With large 1048576 and pos 1500000 the piece has 597152 bytes
                // and ends at 2097152.
                piece.len = std::min(area.pos + area.size, (pos / large + 1) * large) - pos;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    // Waits for a free buffer, or for the end. A reader told to quit leaves here,
                    // between pieces, so a read already begun is finished and queued.
                    changed.wait(hold, [&] { return quit || !spare.empty(); });
                    if (quit)
                        return;
                    piece.buffer = spare.back();
                    spare.pop_back();
                }
                // Done without the lock, so that this thread can write during a slow read. The
                // count goes into the piece because read_now_ belongs to the other thread.
                piece.data = read_into(piece.buffer, capacity, piece.pos, piece.len, piece.bytes_read);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    filled.push_back(piece);
                }
                changed.notify_all();
                pos += piece.len;
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        reader_done = true;
        changed.notify_all();
    });
    // Tells the reader to quit and waits for it. Once it has returned, filled grows no further,
    // and a second call does nothing.
    auto finish = [&] {
        if (!reader.joinable())
            return;
        {
            std::lock_guard<std::mutex> hold(lock);
            quit = true;
        }
        changed.notify_all();
        reader.join();
    };

    size_t next = 0;  // of filled
    bool ok = true;
    // Every read that was made is written, a stop's included: a failing disk is not read
    // twice for the same bytes.
    bool draining = false;
    while (ok) {
        chunk piece;
        {
            std::unique_lock<std::mutex> hold(lock);
            // A stop is looked at while waiting too: a slow read must not hold it up.
            while (next == filled.size() && !reader_done && !draining) {
                // The lock is released during the wait and held again after it, so the loop
                // condition is tested on current values. A stop that comes with no piece at hand
                // is noticed after about 100 ms.
                if (changed.wait_for(hold, std::chrono::milliseconds(100)) ==
                        std::cv_status::timeout &&
                    settings.stop && settings.stop())
                    break;
            }
            if (next == filled.size() && !draining) {
                // With the reader done and nothing queued the pass is complete, so a stop arriving
                // at that moment is not reported as one.
                stopped = !reader_done;
                if (stopped) {
                    // The read under way is waited for and kept.
                    hold.unlock();
                    finish();
                    hold.lock();
                    draining = true;
                }
            }
            // Tested again because finish may have let the reader queue one more piece, which has
            // to be written first.
            if (next == filled.size())
                break;
            piece = filled[next++];
            // Emptied once everything queued has been taken, so that the list does not grow with
            // the length of the disk.
            if (next == filled.size()) {
                filled.clear();
                next = 0;
            }
        }
        read_now_ += piece.bytes_read;
        if (piece.data) {
            if (!write_range(piece.pos, piece.len, piece.data))
                ok = false;
            else
                map_.mark(piece.pos, piece.len, '+');
        } else {
            // The whole piece is marked failed, though parts of it may be readable; pass 2 finds
            // out which sectors are.
            map_.mark(piece.pos, piece.len, '*');
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            // Returned only after the write, since the reader may overwrite the buffer as soon as
            // it is in spare.
            spare.push_back(piece.buffer);
        }
        changed.notify_all();
        if (!ok)
            break;
        report(settings, 1, piece.pos + piece.len);
        if (now_seconds() - last_save_ >= settings.save_interval && !save_map(false)) {
            ok = false;
            break;
        }
        // A stop seen here ends the reading, but the loop goes on until the pieces already queued
        // are written and marked.
        if (!draining && settings.stop && settings.stop()) {
            stopped = true;
            finish();
            draining = true;
        }
    }
    // Needed after normal completion too, because destroying a std::thread that was not joined
    // ends the program.
    if (!draining)
        finish();
    return ok;
}
