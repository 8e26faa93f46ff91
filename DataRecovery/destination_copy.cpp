#include "DataRecovery/destination_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DataRecovery/data_recovery_wapper.h"
#include "include/j8_log.h"
#include "include/progress.h"

namespace {
j8_result extract_error(unsigned line, unsigned kind) {
    return result_with_text(make_result(j8_module_extract, line, kind),
                            kind == extract_kind_create_failed
                                ? "the destination file cannot be created"
                                : "the destination took fewer bytes than written");
}
#define EXTRACT_ERROR(kind) extract_error(__LINE__, (kind))

// name + ".partial", or for k > 0 name + "_k.partial"; the stem is cut (between UTF-8
// characters) where the whole would not fit one file name.
std::string partial_name(const std::string& name, int k, size_t limit) {
    std::string suffix = (k > 0 ? "_" + std::to_string(k) : std::string()) + ".partial";
    size_t keep = std::min(name.size(), limit > suffix.size() ? limit - suffix.size() : 0);
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return name.substr(0, keep) + suffix;
}

// Gives the first free of name.partial, name_1.partial, ... to the file through make
// (which returns 0, or -1 with errno set); EEXIST moves on, ENAMETOOLONG cuts the stem.
// The name given, or "" with errno set.
template <typename maker>
std::string take_partial_name(const std::string& name, maker make) {
    size_t limit = 255;
    for (int k = 0; k < 1000; ++k) {
        std::string candidate = partial_name(name, k, limit);
        if (make(candidate) == 0)
            return candidate;
        if (errno == ENAMETOOLONG && limit > 16) {
            limit = std::min(limit, candidate.size()) - 8;
            --k;
            continue;
        }
        if (errno != EEXIST)
            return std::string();
    }
    errno = EEXIST;
    return std::string();
}

// Whether name is held in folder (by anything, a link included).
bool name_taken(int folder, const std::string& name) {
    struct stat existing {};
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    j8::log("Create dest file failed.\n");
    return true;
}

// Names an unnamed file (O_TMPFILE) in folder; never replaces an existing name.
int link_unnamed(int fd, int folder, const std::string& name) {
    if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM)
        return -1;
    // Without the capability AT_EMPTY_PATH asks for, the descriptor's /proc link serves.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, link, folder, name.c_str(), AT_SYMLINK_FOLLOW);
}

void send(i_progress_wapper* progress, int state, unsigned long long total,
          unsigned long long current, unsigned long long code) {
    if (!progress)
        return;
    _PROGRESS_INFO info = make_progress_info(state, total, current);
    info.code = code;
    progress->update_progress(&info);
}

}  // namespace

destination_copy::~destination_copy() {
    if (fd_ >= 0)
        ::close(fd_);
    if (digest_)
        j8::crypto().EVP_MD_CTX_free(digest_);
}

bool destination_copy::open(const recovery_file_place& place, file_recovery_result& result) {
    folder_ = place.folder_fd;
    name_ = place.name;
    // The copy is made as an unnamed file of the folder and named only when it is complete
    // (linkat never replaces a name, a planted link included), so no name shows a file
    // still being written and a killed run leaves nothing half-written behind. Where the
    // destination's file system has no unnamed files, the copy goes to a fresh
    // NAME.partial (O_EXCL, no link followed) and is renamed, without replacing, at the end.
    // A name the caller has not just found free is looked at first, so that a taken name
    // costs no copy (linkat would refuse it at the end all the same).
    if (!place.name_checked && name_taken(folder_, name_)) {
        result.message = "the destination name is taken";
        errno = EEXIST;
        return false;
    }
    fd_ = ::openat(folder_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    unnamed_ = fd_ >= 0;
    if (!unnamed_) {
        // A new file only: the real name must be free, so the finished file can take it.
        if (place.name_checked && name_taken(folder_, name_)) {
            result.message = "the destination name is taken";
            errno = EEXIST;
            return false;
        }
        work_name_ = take_partial_name(name_, [&](const std::string& candidate) {
            fd_ = ::openat(folder_, candidate.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            return fd_ >= 0 ? 0 : -1;
        });
    }
    if (fd_ < 0) {
        j8::log("Create dest file failed.\n");
        result.message = std::string("cannot create the file: ") + std::strerror(errno);
        return false;
    }
    // Handed to the user the run works for through the descriptor, never by name.
    if (place.owner_uid != static_cast<unsigned int>(-1))
        (void)::fchown(fd_, static_cast<uid_t>(place.owner_uid),
                       static_cast<gid_t>(place.owner_gid));
    // The path texts reports show: the folder's text with the names made here.
    const std::string& shown = place.shown_path;
    shown_folder_ = shown.size() >= name_.size() &&
                            shown.compare(shown.size() - name_.size(), name_.size(), name_) == 0
                        ? shown.substr(0, shown.size() - name_.size())
                        : std::string();
    try {
        const j8::crypto_functions& crypto = j8::crypto();
        digest_ = crypto.EVP_MD_CTX_new();
        if (digest_ && crypto.EVP_DigestInit_ex(digest_, crypto.EVP_sha256(), nullptr) != 1) {
            crypto.EVP_MD_CTX_free(digest_);
            digest_ = nullptr;
        }
    } catch (const j8::library_load_error& error) {
        j8::log("No SHA-256 for the copy: %s\n", error.what());
    }
    return true;
}

bool destination_copy::write(const char* data, size_t size, unsigned long long offset) {
    off_t at = static_cast<off_t>(offset);
    while (size > 0) {
        ssize_t done = ::pwrite(fd_, data, size, at);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<size_t>(done);
        at += done;
    }
    return true;
}

void destination_copy::hash(const char* data, size_t size) {
    if (digest_)
        j8::crypto().EVP_DigestUpdate(digest_, data, size);
}

void destination_copy::finish(unsigned long long current, bool write_failed,
                              bool destination_failed, file_recovery_result& result) {
    result.bytes_written = current;
    if (digest_) {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        const j8::crypto_functions& crypto = j8::crypto();
        if (crypto.EVP_DigestFinal_ex(digest_, value, &size) == 1) {
            static const char hex[] = "0123456789abcdef";
            for (unsigned int i = 0; i < size; ++i) {
                result.sha256 += hex[value[i] >> 4];
                result.sha256 += hex[value[i] & 15];
            }
        }
        crypto.EVP_MD_CTX_free(digest_);
        digest_ = nullptr;
    }
    const int fd = fd_;
    fd_ = -1;
    const int folder = folder_;
    const std::string& name = name_;
    bool complete = current == result.size;
    // The file holds exactly the bytes counted: only a refused write can have left more.
    // Some FUSE file systems (fusefat) refuse to truncate; a file already of that length
    // needs no truncation.
    struct stat written {};
    if (write_failed && ::ftruncate(fd, static_cast<off_t>(current)) != 0 && complete &&
        (::fstat(fd, &written) != 0 || static_cast<unsigned long long>(written.st_size) != current))
        complete = false;
    std::string kept_name;  // the name the copy is left under
    if (unnamed_) {
        if (complete) {
            if (link_unnamed(fd, folder, name) == 0) {
                kept_name = name;
            } else {
                result.message =
                    std::string("cannot give the file its name: ") + std::strerror(errno);
                complete = false;
            }
        }
        // A cut copy (or one whose name was taken meanwhile) keeps its bytes under a
        // NAME.partial name; one without a byte is dropped with its descriptor.
        if (kept_name.empty() && current > 0)
            kept_name = take_partial_name(
                name, [&](const std::string& candidate) { return link_unnamed(fd, folder, candidate); });
        if (::close(fd) != 0 && complete) {
            // The bytes may not have reached the destination: the name says so.
            complete = false;
            destination_failed = true;
            std::string cut = take_partial_name(name, [&](const std::string& candidate) {
                return ::renameat2(folder, name.c_str(), folder, candidate.c_str(),
                                   RENAME_NOREPLACE);
            });
            kept_name = cut;
        }
    } else {
        if (::close(fd) != 0 && complete) {
            complete = false;
            destination_failed = true;
        }
        kept_name = work_name_;
        if (complete) {
            int renamed =
                ::renameat2(folder, work_name_.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
            if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // File systems without the no-replace flag (FUSE ones among them): the name
                // was checked free before the copy began and is checked again just before.
                struct stat taken {};
                if (::fstatat(folder, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 &&
                    errno == ENOENT)
                    renamed = ::renameat(folder, work_name_.c_str(), folder, name.c_str());
                else
                    errno = EEXIST;
            }
            if (renamed == 0) {
                kept_name = name;
            } else {
                result.message =
                    std::string("cannot give the file its name: ") + std::strerror(errno);
                complete = false;
            }
        } else if (current == 0) {
            ::unlinkat(folder, work_name_.c_str(), 0);
            kept_name.clear();
        }
    }
    if (complete && kept_name == name) {
        result.path = shown_folder_ + name;
        result.status = result.unreadable.empty() ? file_recovery_status::ok
                                                  : file_recovery_status::partial;
        if (!result.unreadable.empty()) {
            unsigned long long lost = 0;
            for (const file_byte_range& range : result.unreadable) lost += range.length;
            result.message = std::to_string(lost) + " bytes could not be read (zero-filled)";
        }
        return;
    }
    result.status = file_recovery_status::failed;
    if (result.message.empty())
        result.message = destination_failed ? "the destination refused a write (is it full?)"
                                            : "stopped before the end of the file";
    if (kept_name.empty())
        result.sha256.clear();
    else
        result.path = shown_folder_ + kept_name;
}

j8_result write_file_copy(const recovery_file_place& place, const char* data,
                          i_progress_wapper* progress, file_recovery_result& result) {
    result.status = file_recovery_status::failed;
    destination_copy copy;
    if (!copy.open(place, result))
        return EXTRACT_ERROR(extract_kind_create_failed);
    const unsigned long long total = result.size;
    unsigned long long current = 0;
    bool destination_failed = false, write_failed = false;
    // One write for the whole content, made even when the run was stopped since it was
    // read (a read file is a reached one); a refused write pauses the run and is made
    // again once it goes on.
    while (current < total) {
        if (copy.write(data, static_cast<size_t>(total), 0)) {
            copy.hash(data, static_cast<size_t>(total));
            current = total;
            destination_failed = false;
            break;
        }
        destination_failed = write_failed = true;
        if (!progress)
            break;
        send(progress, PROGRESS_RUNNING, total, 0, EXTRACT_ERROR(extract_kind_short_write));
        if (progress->continue_work() != 1)
            break;
    }
    copy.finish(current, write_failed, destination_failed, result);
    return 0;
}
