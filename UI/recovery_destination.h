#pragma once
// The file-creation step of a recovery run. Every folder and file of a run is made
// relative to directory descriptors held open from the destination down, one name at a
// time, never following a symbolic link (mkdirat; openat with O_NOFOLLOW | O_DIRECTORY
// for folders and O_CREAT | O_EXCL | O_NOFOLLOW for files), so a path text is never
// resolved twice and whoever owns the destination cannot redirect a write by swapping a
// folder for a link while the run goes on. A folder that is reached is checked through
// its descriptor: a real folder, on the destination's file system, owned by us or by the
// user files are handed to.
//
// When running as root on behalf of a user (pkexec sets PKEXEC_UID), every folder and
// file made is handed to that user through its descriptor (fchown), and a destination
// that user could not write to is refused.
//
// Not thread-safe: one recovery worker uses it.

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// An owned file descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

class recovery_destination {
public:
    // The user that files are handed to, or none.
    struct hand_over {
        bool active = false;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    // PKEXEC_UID, when it names a user and this process runs as root; else none.
    static hand_over hand_over_from_environment();

    // Opens the destination folder (it must exist). False with errno set, or with EACCES
    // when the hand-over user could not write there.
    bool open(const std::string& folder, hand_over owner = hand_over_from_environment());
    bool is_open() const { return destination_.valid(); }
    const std::string& folder() const { return folder_; }
    // Closes every descriptor; the next run opens again.
    void close();

    // Makes a fresh root folder prefix + "%02d" (the first number from 1 whose name is
    // free) in one step and opens it. Returns the number, or 0 (errno set).
    int make_root(const std::string& prefix);
    bool has_root(const std::string& name) const;
    // Takes up an existing root folder of the destination (a run that was told its root
    // folder number): opened without following a link and checked like every folder.
    bool adopt_root(const std::string& name);

    // Opens (making the missing ones) the folders names below the root folder root, each
    // one path component. The descriptor stays owned here and is valid until the next call;
    // -1 on failure (errno set: ELOOP or ENOTDIR when a name is held by a link or a file,
    // EPERM when a folder is not ours).
    int open_folders(const std::string& root, const std::vector<std::string>& names);

    // A new file in the folder open_folders returned last: name, or when it is taken
    // numbered(k) for k = 1, 2, ... Returns the descriptor (write-only) and the name
    // chosen; an invalid descriptor on failure (errno set).
    template <typename numbering>
    unique_fd create_file(const std::string& name, numbering numbered, std::string& chosen);
    // The first of name, numbered(1), numbered(2), ... that is free in the folder
    // open_folders returned last; "" when none is (errno set). (A cut copy finds a free
    // NAME.partial name of its own.)
    template <typename numbering>
    std::string free_name(const std::string& name, numbering numbered) {
        return free_name(name, numbered, [](const std::string&) { return false; });
    }
    // The same, passing over the names held says are promised to copies not yet named
    // (asked before the folder is looked at, so a copy named meanwhile is seen there).
    template <typename numbering, typename holding>
    std::string free_name(const std::string& name, numbering numbered, holding held);
    // The folder open_folders returned last, or -1.
    int current_folder() const;
    // The user files are handed to.
    const hand_over& owner() const { return owner_; }

private:
    unique_fd create_one(const std::string& name);
    bool name_free(const std::string& name) const;
    // A folder this run made holds only the names the run gave in it (folders and files):
    // a name whose hash is not among them is free without asking the file system (a hash
    // shared by two names sends the second to the file system). Copies are named with
    // linkat and files made with O_EXCL, so a name someone else took meanwhile is still
    // never replaced.
    bool unseen_in_made_folder(const std::string& name) const;
    void note_given(const std::string& name);
    bool usable_folder(int fd);
    void hand_to_user(int fd);

    std::string folder_;
    unique_fd destination_;
    dev_t device_ = 0;
    hand_over owner_;
    std::vector<std::pair<std::string, unique_fd>> roots_;
    // The folders open_folders opened last, from the root down, for reuse by the next file.
    std::string chain_root_;
    std::vector<std::pair<std::string, unique_fd>> chain_;
    bool chain_ready_ = false;  // the last open_folders succeeded
    // The folders this run made (root name + "/" + names), each with the hashes of the
    // names given in it; the one open_folders returned last, when the run made it.
    std::unordered_map<std::string, std::unordered_set<size_t>> made_folders_;
    std::unordered_set<size_t>* current_made_ = nullptr;
};

template <typename numbering>
unique_fd recovery_destination::create_file(const std::string& name, numbering numbered,
                                            std::string& chosen) {
    chosen = name;
    for (int k = 1; k < 1000000; ++k) {
        unique_fd file = create_one(chosen);
        if (file.valid() || errno != EEXIST)
            return file;
        chosen = numbered(k);
    }
    return unique_fd();
}

template <typename numbering, typename holding>
std::string recovery_destination::free_name(const std::string& name, numbering numbered,
                                            holding held) {
    std::string chosen = name;
    for (int k = 1; k < 1000000; ++k) {
        if (current_folder() < 0)
            return std::string();
        if (!held(chosen) && (unseen_in_made_folder(chosen) || name_free(chosen))) {
            note_given(chosen);
            return chosen;
        }
        chosen = numbered(k);
    }
    errno = EEXIST;
    return std::string();
}
