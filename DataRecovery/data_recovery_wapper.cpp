/*
 * Finds the volume a lost file belongs to, opens the file's data and copies it out, zero-filling
 * what cannot be read. intialize must come first, as it supplies the device and the ranked
 * partitions; set_file_node then picks a partition and leaves behind a reader, an empty-file mark
 * or a failure text. The copy and read calls work on that state until the next set_file_node. In a
 * copy, data goes from the reader through read_narrowed into the transfer buffer and on to
 * destination_copy, which names the file and settles the final status. lock_ guards this shared
 * state.
 */
#include "DataRecovery/data_recovery_wapper.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "DataRecovery/destination_copy.h"
#include "DataRecovery/file_data_object.h"
#include "include/j8_log.h"
#include "include/progress.h"

namespace {
j8_result extract_error(unsigned line, unsigned kind) {
    const char* cause =
        kind == extract_kind_create_failed    ? "the destination file cannot be created"
        : kind == extract_kind_no_partition   ? "the file's volume is not known"
        : kind == extract_kind_no_reader      ? "the file's data cannot be read"
        : kind == extract_kind_short_write    ? "the destination took fewer bytes than written"
        : kind == extract_kind_impossible_size ? "the file claims more bytes than its volume holds"
        : kind == j8_kind_bad_argument        ? "a bad or missing argument"
                                              : "an error";
    return result_with_text(make_result(j8_module_extract, line, kind), cause);
}
// A macro, so that __LINE__ is the line of the failing return and not one inside extract_error.
#define EXTRACT_ERROR(kind) extract_error(__LINE__, (kind))

// Callers pass progress on unchecked; with a null one nothing is reported.
void send(i_progress_wapper* progress, int state, unsigned long long total,
          unsigned long long current, unsigned long long code) {
    if (!progress)
        return;
    _PROGRESS_INFO info = make_progress_info(state, total, current);
    info.code = code;
    progress->update_progress(&info);
}

}  // namespace

// Paired with j8_release, which deletes the object.
i_data_recovery_wapper* get_data_recovery_object() {
    return new data_recovery_wapper;
}

// The nothrow allocation may leave transfer_ null. intialize tries once more, and the methods that
// use the buffer test it first.
data_recovery_wapper::data_recovery_wapper() : transfer_(new (std::nothrow) char[transfer_size]) {}

data_recovery_wapper::~data_recovery_wapper() = default;

j8_result data_recovery_wapper::intialize(i_fs_searcher* searcher,
                                          i_storage_device_object* device) {
    autolocker<mutex_locker> hold(lock_);
    if (!searcher || !device)
        return EXTRACT_ERROR(j8_kind_bad_argument);
    std::vector<searched_pt_info*> list(256, nullptr);
    int n = searcher->get_searched_pt(list.data(), 256);
    if (n <= 0)
        return EXTRACT_ERROR(extract_kind_no_partition);
    // A count above 256 is taken as the number of entries there are, so the list grows to it and
    // is filled again. With 300, the second call gets 300 slots; an answer above 300 would index
    // past the list and is refused.
    if (n > 256) {
        list.assign(static_cast<size_t>(n), nullptr);
        int again = searcher->get_searched_pt(list.data(), n);
        if (again <= 0 || again > n)
            return EXTRACT_ERROR(extract_kind_no_partition);
        n = again;
    }
    // The old partitions go only now, after the query succeeded, so a failed call keeps them. Each
    // pointer from the searcher passes into a unique_ptr and is deleted with partitions_, while
    // device_ stays a plain pointer that must outlive the reads made through it.
    partitions_.clear();
    for (int i = 0; i < n; ++i) partitions_.emplace_back(list[static_cast<size_t>(i)]);
    device_ = device;
    if (!transfer_)
        transfer_.reset(new (std::nothrow) char[transfer_size]);
    // Highest rank first, with equal ranks left in the searcher's order. get_partition_for_node
    // depends on this: it takes the first match, and falls back on the front entry.
    if (partitions_.size() >= 2)
        std::stable_sort(partitions_.begin(), partitions_.end(), [](const auto& a, const auto& b) {
            if (!a || !b)
                return a && !b;  // empty slots last
            return a->rank > b->rank;
        });
    return 0;
}

// Tests a volume's cluster size against the one the file implies: bytes per allocated unit, in
// 512-byte sectors, rounded up to a power of two. A file of 40000 bytes in 10 units has 4000 bytes
// per unit, 7.8 sectors, so x is 8 and only 8 sectors per unit passes.
bool data_recovery_wapper::is_cluster_size_valid(unsigned int sectors_per_unit,
                                                 j8_file_node_wapper* node) {
    if (sectors_per_unit % 2 != 0)
        return false;
    i_data_run_container* runs = node ? node->get_data_run_list() : nullptr;
    if (!runs)
        return true;
    long long units = 0;
    // Only runs with a positive count add units. A sum that overflows cannot come from a real
    // file, so it counts as a mismatch.
    for (DataRun* run = runs->get_first(); run; run = runs->get_next())
        if (run->count > 0 && __builtin_add_overflow(units, run->count, &units))
            return false;
    // With fewer than two units the average says too little about the cluster size, so the volume
    // is not ruled out.
    if (units < 2)
        return true;
    double x =
        std::ceil(static_cast<double>(node->get_file_size()) / static_cast<double>(units) / 512.0);
    // Finds the p with p/2 < x <= p; an x of 5 to 8 gives 8. An x of 1 or less fits no p and ends
    // in false, as does one above 2^24.
    for (unsigned long long p = 2; p <= (1ull << 24); p <<= 1)
        if (static_cast<double>(p) / 2 < x && x <= static_cast<double>(p))
            return p == sectors_per_unit;
    return false;
}

// Tries the node's own partition index first, then the first volume whose geometry fits the node,
// then the best ranked one. It takes no lock itself; set_file_node and find_unserved_ranges call
// it with lock_ held.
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
        // Written as a difference so that start + total is never formed and cannot overflow. The
        // metadata must lie strictly after the volume's first sector.
        if (!(start < metadata && metadata - start < total))
            continue;
        i_data_run_container* runs = node->get_data_run_list();
        if (!runs)
            continue;
        long long spu = partition->sectors_per_cluster;
        bool inside = true;
        for (DataRun* run = runs->get_first(); run && inside; run = runs->get_next()) {
            long long first = 0, past = 0, end = 0;
            // Run positions are in clusters and are turned into sectors counted from the volume's
            // start. With 8 sectors per cluster and 1000 in total, a run at 120 of 5 clusters ends
            // at sector 999 and fits; one of 6 ends at 1007 and rules the volume out. Damaged runs
            // can hold huge numbers, so an overflow also means outside.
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

const char* file_recovery_status_name(file_recovery_status status) {
    switch (status) {
        case file_recovery_status::ok:
            return "ok";
        case file_recovery_status::partial:
            return "partial";
        case file_recovery_status::failed:
            return "failed";
        case file_recovery_status::skipped:
            return "skipped";
    }
    // Reached only by a value that is none of the enumerators; it counts as failed.
    return "failed";
}

// Makes node the current file for the calls that follow. A null return has two meanings: for an
// empty file empty_file_ is set and the copy will still work, otherwise open_failure_ holds the
// reason that recover_file_into reports later. The caller gets a clone, while reader_ stays here
// for the copy.
IFileReader* data_recovery_wapper::set_file_node(i_file_object* node) {
    autolocker<mutex_locker> hold(lock_);
    // Cleared before any check, so a refused node cannot leave the previous file's reader to be
    // copied under a new name.
    reader_.reset();
    empty_file_ = false;
    file_size_ = 0;
    open_failure_.clear();
    auto* file = dynamic_cast<j8_file_node_wapper*>(node);
    if (!file || file->is_dir()) {
        open_failure_ = "not a file";
        return nullptr;
    }
    file_size_ = file->get_file_size();
    if (partitions_.empty()) {
        j8::log("No suit partition found.\n");
        open_failure_ = "no volume to read the file from";
        return nullptr;
    }
    searched_pt_info* partition = get_partition_for_node(file);
    if (!partition) {
        j8::log("search_btree partition failed\n");
        open_failure_ = "no volume to read the file from";
        return nullptr;
    }
    // A compressed file of size 0 does not stop here; it goes on to its own reader.
    if (file_size_ == 0 && !file->is_compressed()) {
        empty_file_ = true;
        return nullptr;
    }
    // A length the volume cannot hold, which the file's runs do not back either, is a
    // damaged size field, not a file to copy. (A source cut short holds less than its
    // volume, but the runs of its files still say where their bytes were.)
    unsigned long long volume_bytes = 0;
    // For 1000 sectors of 512 bytes the limit is 512000, so a plain file of 600000 is too big. A
    // volume size that overflows gives no limit.
    bool too_big = file_size_ < 0 ||
                   (partition->total_sectors > 0 && partition->sector_size > 0 &&
                    !__builtin_mul_overflow(static_cast<unsigned long long>(partition->total_sectors),
                                            static_cast<unsigned long long>(partition->sector_size),
                                            &volume_bytes) &&
                    !file->is_compressed() &&
                    static_cast<unsigned long long>(file_size_) > volume_bytes);
    // recover_file_into looks for the words "size field" in this text to choose
    // extract_kind_impossible_size, so rewording it changes the error kind returned.
    const std::string impossible = "the size field (" + std::to_string(file_size_) +
                                   " bytes) is larger than the volume; the entry is damaged";
    // Negative sizes end here for compressed files too, which keeps the unsigned casts below
    // meaningful.
    if (file_size_ < 0) {
        open_failure_ = impossible;
        return nullptr;
    }
    IFileReader* opened = nullptr;
    if (file->is_compressed()) {
        j8::log("Create compress file data.\n");
        opened = file->create_compressed_file_reader(partition->private_data);
        if (!opened)
            open_failure_ = "the compressed data cannot be opened";
    } else {
        auto reader = std::make_unique<file_data_object>();
        if (!reader->j8_open(device_, file, partition)) {
            j8::log("j8_open lost file failed.\n");
            open_failure_ = too_big ? impossible : "the file's data runs cannot be read";
        } else if (too_big &&
                   reader->covered_length() < static_cast<unsigned long long>(file_size_)) {
            // An oversized length is refused only when the runs cover less than it claims. The
            // reader, not released, is freed with its unique_ptr.
            open_failure_ = impossible;
        } else {
            opened = reader.release();
        }
    }
    reader_.reset(opened);
    return reader_ ? reader_->clone() : nullptr;
}

// False means the ranges cannot be told; true with an empty out means none were found. The current
// reader and result_ are left alone, so this does not disturb the file chosen by set_file_node.
bool data_recovery_wapper::find_unserved_ranges(i_file_object* node,
                                               std::vector<file_byte_range>& out) {
    autolocker<mutex_locker> hold(lock_);
    out.clear();
    auto* file = dynamic_cast<j8_file_node_wapper*>(node);
    if (!file || file->is_dir() || !device_)
        return false;
    if (file->get_file_size() == 0 && !file->is_compressed())
        return true;
    searched_pt_info* partition = get_partition_for_node(file);
    if (!partition || file->is_compressed())
        return false;
    return find_unserved_file_ranges(device_, file, *partition, out);
}

// Joins a stretch to the last one when they touch: 512 bytes at 1024 and then 512 at 1536 become
// one range of 1024 bytes at 1024. Only the last entry is compared, so stretches should arrive in
// rising order.
void data_recovery_wapper::note_unreadable(unsigned long long offset, unsigned long long length) {
    if (length == 0)
        return;
    std::vector<file_byte_range>& list = result_.unreadable;
    if (!list.empty() && list.back().offset + list.back().length == offset)
        list.back().length += length;
    else
        list.push_back({offset, length});
}

// Tries the whole stretch in one read and goes into pieces only from where that read stopped. On
// return all of out is filled, with data or zeros. reader_ must be set, so callers come here only
// with a length above 0.
void data_recovery_wapper::read_narrowed(unsigned long long position, char* out,
                                         unsigned int length) {
    unsigned int got = reader_->read_data(static_cast<long long>(position), out, length);
    if (got >= length)
        return;
    // Bytes past the end of the file's runs have no place on the device.
    unsigned long long covered = ~0ull;
    if (auto* plain = dynamic_cast<file_data_object*>(reader_.get()))
        covered = plain->covered_length();
    unsigned long long piece = 512;
    if (device_ && device_->get_sector_size() > 0)
        piece = static_cast<unsigned long long>(device_->get_sector_size());
    // A short answer ends where the runs end; a failed one is narrowed down piece by piece,
    // each piece one sector of the device for a plain reader.
    unsigned long long at = got;
    while (at < length) {
        unsigned long long absolute = position + at;
        // Cuts the first piece so that later ones start on a multiple of piece. With position 0,
        // 700 bytes got and pieces of 512, the first is 324 bytes long and the next starts at
        // 1024.
        unsigned long long n = std::min<unsigned long long>(length - at, piece - absolute % piece);
        if (absolute >= covered) {
            n = length - at;
            std::memset(out + at, 0, n);
            note_unreadable(absolute, n);
            break;
        }
        unsigned int done =
            reader_->read_data(static_cast<long long>(absolute), out + at, static_cast<unsigned>(n));
        if (done < n) {
            std::memset(out + at + done, 0, n - done);
            note_unreadable(absolute + done, n - done);
        }
        // Moves on by the whole piece even after a failed read, so a bad sector costs one retry
        // and the loop ends.
        at += n;
    }
}

j8_result data_recovery_wapper::recover_file_to(const char* path, i_progress_wapper* progress) {
    if (!path)
        return recover_file_into(nullptr, progress);
    // The folder is resolved once; everything after happens relative to it.
    std::string text = path;
    size_t slash = text.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x". A path ending in a slash
    // leaves an empty name, which recover_file_into refuses.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    recovery_file_place place;
    place.name = slash == std::string::npos ? text : text.substr(slash + 1);
    place.shown_path = text;
    place.folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place.folder_fd < 0) {
        // Locked only in this branch, because recover_file_into takes the lock itself.
        autolocker<mutex_locker> hold(lock_);
        result_ = file_recovery_result{};
        result_.status = file_recovery_status::failed;
        result_.size = static_cast<unsigned long long>(std::max(0LL, file_size_));
        send(progress, PROGRESS_RUNNING, 0, 0, 0);
        result_.message = std::string("cannot create the file: ") + std::strerror(errno);
        return EXTRACT_ERROR(extract_kind_create_failed);
    }
    j8_result copied = recover_file_into(&place, progress);
    ::close(place.folder_fd);
    return copied;
}

// A return of 0 means only that the copy was begun and finished off; it may still have been
// stopped or cut short. last_recovery_result tells which, through the status that finish sets.
j8_result data_recovery_wapper::recover_file_into(const recovery_file_place* place,
                                                  i_progress_wapper* progress) {
    autolocker<mutex_locker> hold(lock_);
    // Reset to failed first, so that each early return below leaves a result that belongs to this
    // call.
    result_ = file_recovery_result{};
    result_.status = file_recovery_status::failed;
    result_.size = static_cast<unsigned long long>(std::max(0LL, file_size_));
    send(progress, PROGRESS_RUNNING, 0, 0, 0);
    if (!place || place->folder_fd < 0) {
        result_.message = "no destination path";
        return EXTRACT_ERROR(j8_kind_bad_argument);
    }
    const std::string& name = place->name;
    // The name is used relative to folder_fd, so it must be a single component; a slash or ".."
    // would lead out of that folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        result_.message = "no destination path";
        return EXTRACT_ERROR(j8_kind_bad_argument);
    }
    if (!reader_ && !empty_file_) {
        result_.message = open_failure_.empty() ? "the file cannot be read" : open_failure_;
        j8::log("Null reader\n");
        return EXTRACT_ERROR(open_failure_.find("size field") != std::string::npos
                                 ? extract_kind_impossible_size
                                 : extract_kind_no_reader);
    }
    if (!transfer_) {
        result_.message = "out of memory";
        return EXTRACT_ERROR(extract_kind_no_reader);
    }
    destination_copy copy;
    // open puts its own message into result_. If finish is never reached, the destructor of copy
    // closes the descriptor.
    if (!copy.open(*place, result_))
        return EXTRACT_ERROR(extract_kind_create_failed);
    const unsigned long long total =
        empty_file_ ? 0
                    : static_cast<unsigned long long>(std::max(0LL, reader_->get_data_length()));
    // Must be set before finish, which calls the copy complete when the bytes written equal this
    // size. The reader's length replaces the node's size here.
    result_.size = total;
    unsigned long long current = 0;
    // Tells of the latest write only and picks the final message, while write_failed stays true
    // once set and makes finish truncate.
    bool destination_failed = false;
    bool write_failed = false;  // a refused write may have left bytes past current
    // Any answer but 1 ends the loop, and finish then gets the shorter current. An empty file
    // skips the loop and goes straight to finish.
    while (current < total && (!progress || progress->continue_work() == 1)) {
        unsigned long long code = 0;
        // A file of 10000000 bytes goes in stretches of 4194304, 4194304 and 1611392.
        unsigned int n =
            static_cast<unsigned int>(std::min<unsigned long long>(total - current, transfer_size));
        // A stretch written again after a short write was read and noted already.
        size_t noted = result_.unreadable.size();
        read_narrowed(current, transfer_.get(), n);
        if (!copy.write(transfer_.get(), n, current)) {
            // The destination is full or failing: report it (the run pauses) and write the
            // same stretch again on the next pass, through the same descriptor.
            code = EXTRACT_ERROR(extract_kind_short_write);
            destination_failed = true;
            write_failed = true;
            result_.unreadable.resize(noted);
            // Leaves current where it was, so the next pass reads and writes the same offset
            // again.
            n = 0;
        } else {
            destination_failed = false;
            // Hashed only once written, so a repeated stretch enters the digest a single time and
            // in file order.
            copy.hash(transfer_.get(), n);
        }
        current += n;
        send(progress, PROGRESS_RUNNING, total, current, code);
        // Without a progress channel nobody can make room and resume.
        if (result_failed(code) && !progress)
            break;
    }
    copy.finish(current, write_failed, destination_failed, result_);
    return 0;
}

// Reads a small file into memory, with its size and unreadable ranges in content.result. False
// means there is no file to read, it is over limit or transfer_size, or memory ran out. An empty
// file gives true with null bytes.
bool data_recovery_wapper::read_whole_file(unsigned long long limit, file_copy_content& content) {
    autolocker<mutex_locker> hold(lock_);
    if (!reader_ && !empty_file_)
        return false;
    const unsigned long long total =
        empty_file_ ? 0
                    : static_cast<unsigned long long>(std::max(0LL, reader_->get_data_length()));
    if (total > limit || total > transfer_size)
        return false;
    content.bytes.reset(total > 0 ? new (std::nothrow) char[total] : nullptr);
    if (total > 0 && !content.bytes)
        return false;
    // read_narrowed notes its gaps in result_, which serves as scratch space here; the result of
    // an earlier copy is lost.
    result_ = file_recovery_result{};
    result_.size = total;
    if (total > 0)
        read_narrowed(0, content.bytes.get(), static_cast<unsigned int>(total));
    content.result = file_recovery_result{};
    content.result.size = total;
    content.result.unreadable = std::move(result_.unreadable);
    result_.unreadable.clear();
    return true;
}

// Copies out the first JPEG found in the file's first 65536 bytes and returns its length, or 0
// when there is none. It borrows transfer_, which the lock keeps from a running copy. Files
// shorter than the window give 0, and out must hold a full window.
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
                // Resumes 2001 bytes after the start, so an end marker nearer than that, such as a
                // small embedded preview's, is passed over. A start at 100 sets i to 2100 and the
                // loop's step makes it 2101.
                i = static_cast<unsigned int>(start + 2001 - 1);
            }
        } else if (bytes[i] == 0xFF && bytes[i + 1] == 0xD9) {
            // With the marker FF D9 at 5000, end is 5004; for a start at 100 that copies 4904
            // bytes. The loop's bound of 65531 keeps end at 65535 or less, inside the window.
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
