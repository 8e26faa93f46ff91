#include "DataRecovery/data_recovery_wapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "DataRecovery/file_data_object.h"
#include "j8_log.h"
#include "progress.h"

namespace {
constexpr j8_result extract_error(unsigned line, unsigned kind) {
    return make_result(j8_module_extract, line, kind);
}
#define EXTRACT_ERROR(kind) extract_error(__LINE__, (kind))

void send(i_progress_wapper* progress, int state, unsigned long long total,
          unsigned long long current, unsigned long long code) {
    if (!progress)
        return;
    _PROGRESS_INFO info = make_progress_info(state, total, current);
    info.code = code;
    progress->update_progress(&info);
}

// Writes the whole buffer at offset; false when the destination took less.
bool write_all(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t done = ::pwrite(fd, data, size, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}
}  // namespace

i_data_recovery_wapper* get_data_recovery_object() {
    return new data_recovery_wapper;
}

data_recovery_wapper::data_recovery_wapper() : transfer_(new (std::nothrow) char[transfer_size]) {}

data_recovery_wapper::~data_recovery_wapper() {
    if (reader_)
        reader_->j8_release();
}

j8_result data_recovery_wapper::intialize(i_fs_searcher* searcher,
                                          i_storage_device_object* device) {
    autolocker<mutex_locker> hold(lock_);
    if (!searcher || !device)
        return EXTRACT_ERROR(j8_kind_bad_argument);
    std::vector<searched_pt_info*> list(256, nullptr);
    int n = searcher->get_searched_pt(list.data(), 256);
    if (n <= 0)
        return EXTRACT_ERROR(extract_kind_no_partition);
    if (n > 256) {
        list.assign(static_cast<size_t>(n), nullptr);
        int again = searcher->get_searched_pt(list.data(), n);
        if (again <= 0 || again > n)
            return EXTRACT_ERROR(extract_kind_no_partition);
        n = again;
    }
    partitions_.clear();
    for (int i = 0; i < n; ++i) partitions_.emplace_back(list[static_cast<size_t>(i)]);
    device_ = device;
    if (!transfer_)
        transfer_.reset(new (std::nothrow) char[transfer_size]);
    if (partitions_.size() >= 2)
        std::stable_sort(partitions_.begin(), partitions_.end(), [](const auto& a, const auto& b) {
            if (!a || !b)
                return a && !b;  // empty slots last
            return a->rank > b->rank;
        });
    return 0;
}

bool data_recovery_wapper::is_cluster_size_valid(unsigned int sectors_per_unit,
                                                 j8_file_node_wapper* node) {
    if (sectors_per_unit % 2 != 0)
        return false;
    i_data_run_container* runs = node ? node->get_data_run_list() : nullptr;
    if (!runs)
        return true;
    long long units = 0;
    for (DataRun* run = runs->get_first(); run; run = runs->get_next())
        if (run->count > 0 && __builtin_add_overflow(units, run->count, &units))
            return false;
    if (units < 2)
        return true;
    double x =
        std::ceil(static_cast<double>(node->get_file_size()) / static_cast<double>(units) / 512.0);
    for (unsigned long long p = 2; p <= (1ull << 24); p <<= 1)
        if (static_cast<double>(p) / 2 < x && x <= static_cast<double>(p))
            return p == sectors_per_unit;
    return false;
}

searched_pt_info* data_recovery_wapper::get_partition_for_node(j8_file_node_wapper* node) {
    if (partitions_.empty() || !node)
        return nullptr;
    for (auto& partition : partitions_)
        if (partition && partition->index == static_cast<uint16_t>(node->get_partition_index()))
            return partition.get();
    long long metadata = node->get_metadata_sector_number();
    for (auto& partition : partitions_) {
        if (!partition)
            continue;
        long long start = partition->start_sector, total = partition->total_sectors;
        if (!(start < metadata && metadata - start < total))
            continue;
        i_data_run_container* runs = node->get_data_run_list();
        if (!runs)
            continue;
        long long spu = partition->sectors_per_cluster;
        bool inside = true;
        for (DataRun* run = runs->get_first(); run && inside; run = runs->get_next()) {
            long long first = 0, past = 0, end = 0;
            if (__builtin_mul_overflow(run->start, spu, &first) ||
                __builtin_add_overflow(run->start, run->count, &past) ||
                __builtin_mul_overflow(past, spu, &end) || first >= total || end - 1 >= total)
                inside = false;
        }
        if (inside && is_cluster_size_valid(partition->sectors_per_cluster, node))
            return partition.get();
    }
    return partitions_.front().get();
}

IFileReader* data_recovery_wapper::set_file_node(i_file_object* node) {
    autolocker<mutex_locker> hold(lock_);
    auto* file = dynamic_cast<j8_file_node_wapper*>(node);
    if (!file || file->is_dir())
        return nullptr;
    if (partitions_.empty()) {
        j8::log("No suit partition found.\n");
        return nullptr;
    }
    searched_pt_info* partition = get_partition_for_node(file);
    if (!partition) {
        j8::log("search_btree partition failed\n");
        return nullptr;
    }
    IFileReader* opened = nullptr;
    if (file->is_compressed()) {
        j8::log("Create compress file data.\n");
        opened = file->create_compressed_file_reader(partition->private_data);
    } else {
        auto* reader = new file_data_object;
        if (reader->j8_open(device_, file, partition)) {
            opened = reader;
        } else {
            j8::log("j8_open lost file failed.\n");
            delete reader;
        }
    }
    if (reader_)
        reader_->j8_release();
    reader_ = opened;
    return reader_ ? reader_->clone() : nullptr;
}

j8_result data_recovery_wapper::recover_file_to(const char* path, i_progress_wapper* progress) {
    if (!path) {
        autolocker<mutex_locker> hold(lock_);
        send(progress, PROGRESS_RUNNING, 0, 0, 0);
        return EXTRACT_ERROR(j8_kind_bad_argument);
    }
    // A new file only: an existing name or a planted symbolic link is never written.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        autolocker<mutex_locker> hold(lock_);
        send(progress, PROGRESS_RUNNING, 0, 0, 0);
        j8::log("Create dest file failed.\n");
        return EXTRACT_ERROR(extract_kind_create_failed);
    }
    j8_result result = recover_file_to_fd(fd, progress);
    ::close(fd);
    return result;
}

j8_result data_recovery_wapper::recover_file_to_fd(int fd, i_progress_wapper* progress) {
    autolocker<mutex_locker> hold(lock_);
    send(progress, PROGRESS_RUNNING, 0, 0, 0);
    if (fd < 0)
        return EXTRACT_ERROR(j8_kind_bad_argument);
    if (!reader_ || !transfer_) {
        j8::log("Null reader\n");
        return EXTRACT_ERROR(extract_kind_no_reader);
    }
    const unsigned long long total =
        static_cast<unsigned long long>(std::max(0LL, reader_->get_data_length()));
    unsigned long long current = 0;
    while (current < total && (!progress || progress->continue_work() == 1)) {
        unsigned long long code = 0;
        unsigned int n =
            static_cast<unsigned int>(std::min<unsigned long long>(total - current, transfer_size));
        unsigned int got = reader_->read_data(static_cast<long long>(current), transfer_.get(), n);
        if (got == 0) {
            // Unreadable: the stretch stays a gap (zeros) in the destination.
            j8::log("data_recovery_wapper::recover_file_to read data failed, %llu\n", current);
        } else {
            if (got < n)
                std::memset(transfer_.get() + got, 0, n - got);
            if (!write_all(fd, transfer_.get(), n, static_cast<off_t>(current))) {
                // The destination is full or failing: report it (the run pauses) and write
                // the same stretch again on the next pass.
                code = EXTRACT_ERROR(extract_kind_short_write);
                n = 0;
            }
        }
        current += n;
        send(progress, PROGRESS_RUNNING, total, current, code);
        if (result_failed(code) && !progress)
            return EXTRACT_ERROR(extract_kind_short_write);
    }
    // A gap at the end still gives the file its full length.
    if (current == total)
        (void)::ftruncate(fd, static_cast<off_t>(total));
    return 0;
}

unsigned int data_recovery_wapper::read_first_image(char* out, unsigned int size) {
    autolocker<mutex_locker> hold(lock_);
    constexpr unsigned int window = 65536;
    if (!out || size < window || !reader_ || reader_->get_data_length() < window || !transfer_)
        return 0;
    if (reader_->read_data(0, transfer_.get(), window) != window)
        return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(transfer_.get());
    long long start = -1, end = -1;
    for (unsigned int i = 4; i <= 65531 && end < 0; ++i) {
        if (start < 0) {
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF) {
                start = i;
                i = static_cast<unsigned int>(start + 2001 - 1);
            }
        } else if (bytes[i] == 0xFF && bytes[i + 1] == 0xD9) {
            end = static_cast<long long>(i) + 4;
        }
    }
    if (start < 0 || end < 0)
        return 0;
    long long length = end - start;
    if (length < 1 || length > 65535 || end > window)
        return 0;
    std::memcpy(out, transfer_.get() + start, static_cast<size_t>(length));
    return static_cast<unsigned int>(length);
}
