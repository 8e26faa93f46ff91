#include "StorageDevice/disk_imager.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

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

disk_imager::~disk_imager() {
    if (source_fd_ >= 0)
        ::close(source_fd_);
    if (image_fd_ >= 0)
        ::close(image_fd_);
    std::free(buffer_);
}

bool disk_imager::open(const std::string& source, const std::string& image,
                       const std::string& map_path) {
    map_path_ = map_path;
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        error_ = "cannot open " + source + ": " + std::strerror(errno);
        return false;
    }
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
        if (::ioctl(source_fd_, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 65536 &&
            (logical & (logical - 1)) == 0)
            sector_ = logical;
        size_ = static_cast<long long>(bytes);
    } else {
        // A file is read in 512-byte sectors; a file system that wants other alignment
        // for O_DIRECT answers EINVAL, and read_range goes on buffered.
        size_ = info.st_size;
    }
    source_path_ = source;
    if (size_ <= 0) {
        error_ = source + " is empty: nothing to copy";
        return false;
    }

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
        if (loaded.bytes_with('+') > 0 && !image_exists) {
            error_ = "the map " + map_path + " lists copied areas but " + image +
                     " does not exist; remove the map or give the image it belongs to";
            return false;
        }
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
    image_fd_ = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (image_fd_ < 0) {
        error_ = "cannot write " + image + ": " + std::strerror(errno);
        return false;
    }
    if (::ftruncate(image_fd_, size_) != 0) {
        error_ = "cannot size " + image + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

const unsigned char* disk_imager::read_range(long long pos, long long len) {
    long long start = pos & ~(sector_ - 1);
    long long end = (pos + len + sector_ - 1) & ~(sector_ - 1);
    long long want = pos + len - start;  // bytes that must arrive
    if (end - start > buffer_size_)
        return nullptr;
    long long got = 0;
    while (got < want) {
        ssize_t n = ::pread(source_fd_, buffer_ + got, static_cast<size_t>(end - start - got),
                            start + got);
        if (n < 0 && errno == EINTR)
            continue;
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
        read_now_ += n;
    }
    return buffer_ + (pos - start);
}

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

bool disk_imager::save_map(bool final_save) {
    last_save_ = now_seconds();
    // The map may only claim what is on the disk.
    if (::fdatasync(image_fd_) != 0) {
        error_ = std::string("cannot flush the image: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> header = {"Mapfile. Created by vorlune-cli image",
                                       "Command line: " + command_line_,
                                       "Current time: " + local_time_text()};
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

imager_outcome disk_imager::run(const imager_settings& settings) {
    command_line_ = settings.command_line;
    long long large = std::max(sector_, settings.large_read & ~(sector_ - 1));
    buffer_size_ = large + 2 * sector_;
    if (::posix_memalign(reinterpret_cast<void**>(&buffer_), 4096,
                         static_cast<size_t>(buffer_size_)) != 0) {
        error_ = "out of memory";
        return imager_outcome::failed;
    }
    last_save_ = now_seconds();
    bool stopped = false;
    auto stop_now = [&] { return settings.stop && settings.stop(); };

    // Pass 1: the areas not tried, in large reads along multiples of the read size.
    map_.current_status = '?';
    map_.current_pass = 1;
    rescue_area area;
    long long pos = 0;
    while (!stopped && map_.next_area('?', pos, area)) {
        long long chunk_end = std::min(area.pos + area.size, (area.pos / large + 1) * large);
        long long len = chunk_end - area.pos;
        const unsigned char* data = read_range(area.pos, len);
        if (data) {
            if (!write_range(area.pos, len, data))
                return imager_outcome::failed;
            map_.mark(area.pos, len, '+');
        } else {
            map_.mark(area.pos, len, '*');
        }
        pos = chunk_end;
        report(settings, 1, pos);
        if (now_seconds() - last_save_ >= settings.save_interval && !save_map(false))
            return imager_outcome::failed;
        stopped = stop_now();
    }

    // Pass 2: what failed in large reads, sector by sector.
    if (!stopped) {
        map_.current_status = '/';
        map_.current_pass = 2;
        for (char status : {'*', '/'}) {
            pos = 0;
            while (!stopped && map_.next_area(status, pos, area)) {
                if (!scrape(area, settings, 2, stopped))
                    return imager_outcome::failed;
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
    return map_.bytes_with('+') == size_ ? imager_outcome::finished : imager_outcome::bad_areas;
}
