/*
 * Makes the folders and files of a recovery run below one destination, each step working from a
 * held directory descriptor and a single name. A run calls open, then make_root or adopt_root,
 * then open_folders for a path, and after that creates files or asks for free names in the folder
 * reached last. The descriptors of that last path stay open, so the next path reopens just the
 * part that differs. Failures are reported through errno, which the callers' retry loops also
 * read.
 */
#include "UI/recovery_destination.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// For folders below the destination: a link or a plain file under the name makes the open fail.
// The destination itself is opened without O_NOFOLLOW, so it may be given through a link.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One path component: no separator, not empty, not "." or "..".
bool is_component(const std::string& name) {
    // An embedded NUL would cut the name short in c_str(), and the folder made would differ from
    // the name recorded for it.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Whether user (with primary group gid) may make entries in a folder of this mode and
// owner: the owner, group and other bits as the kernel checks them (ACLs are not read, so
// a folder opened to the user only by an ACL is refused).
bool user_can_write(const struct stat& folder, uid_t uid, gid_t gid) {
    if (uid == 0)
        return true;
    // The first class that matches decides alone: an owner facing mode 0577 is refused although
    // group and others may write. Making an entry takes both the write and the search bit.
    if (folder.st_uid == uid)
        return (folder.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
    bool member = folder.st_gid == gid;
    if (!member) {
        if (const passwd* entry = ::getpwuid(uid)) {
            int count = 64;
            std::vector<gid_t> groups(static_cast<size_t>(count));
            // A negative result means the user has more than 64 groups; count then holds the
            // number needed, and the second call runs with a list of that size.
            if (::getgrouplist(entry->pw_name, gid, groups.data(), &count) < 0) {
                groups.resize(static_cast<size_t>(count));
                ::getgrouplist(entry->pw_name, gid, groups.data(), &count);
            }
            for (int i = 0; i < count && i < static_cast<int>(groups.size()); ++i)
                member = member || groups[static_cast<size_t>(i)] == folder.st_gid;
        }
    }
    if (member)
        return (folder.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
    return (folder.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

}  // namespace

// Closes what was held before taking fd, so fd must not be the descriptor already held. The
// destructor calls this with -1.
void unique_fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

recovery_destination::hand_over recovery_destination::hand_over_from_environment() {
    hand_over owner;
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text || ::geteuid() != 0)
        return owner;
    char* end = nullptr;
    unsigned long uid = std::strtoul(text, &end, 10);
    // Refuses trailing text ("1000x"), root itself and numbers above the limit; "-1" wraps to the
    // largest unsigned long and falls under the last test.
    if (*end != 0 || uid == 0 || uid > 0x7FFFFFFFul)
        return owner;
    owner.active = true;
    owner.uid = static_cast<uid_t>(uid);
    const passwd* entry = ::getpwuid(owner.uid);
    // A user without a passwd entry gets the group of the same number, 1000 for uid 1000.
    owner.gid = entry ? entry->pw_gid : static_cast<gid_t>(uid);
    return owner;
}

// Ends the previous run first and sets the members after the last check, so a failed open leaves
// the object closed. The device number kept here is what later folders are compared with.
bool recovery_destination::open(const std::string& folder, hand_over owner) {
    close();
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Root must not make folders where the user it works for could not.
    if (owner.active && !user_can_write(info, owner.uid, owner.gid)) {
        errno = EACCES;
        return false;
    }
    folder_ = folder;
    device_ = info.st_dev;
    owner_ = owner;
    destination_ = std::move(fd);
    return true;
}

void recovery_destination::close() {
    chain_ready_ = false;
    chain_.clear();
    chain_root_.clear();
    made_folders_.clear();
    // Points into made_folders_, so it must not outlive the entries cleared above.
    current_made_ = nullptr;
    roots_.clear();
    destination_.reset();
    folder_.clear();
}

void recovery_destination::hand_to_user(int fd) {
    // A failed fchown is ignored: the entry stays with this process's user, which usable_folder
    // accepts as well, and the run goes on.
    if (owner_.active)
        (void)::fchown(fd, owner_.uid, owner_.gid);
}

bool recovery_destination::usable_folder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    // Two owners are accepted because a folder made earlier may already have been handed to the
    // user. The device comparison beside it refuses a mount point below the destination.
    bool ours = info.st_uid == ::geteuid() || (owner_.active && info.st_uid == owner_.uid);
    if (!S_ISDIR(info.st_mode) || info.st_dev != device_ || !ours) {
        errno = EPERM;
        return false;
    }
    return true;
}

int recovery_destination::make_root(const std::string& prefix) {
    if (!destination_.valid()) {
        errno = EBADF;
        return 0;
    }
    // The mkdirat call is itself the test for a free name. With 01 and 02 present it fails twice
    // with EEXIST and the method returns 3; any other error ends the search. From 100 on the
    // number simply grows to three digits.
    for (int n = 1; n < 100000; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "%02d", n);
        std::string name = prefix + number;
        if (!is_component(name)) {
            errno = EINVAL;
            return 0;
        }
        // mkdirat refuses every existing name, a planted link included.
        if (::mkdirat(destination_.get(), name.c_str(), 0755) != 0) {
            if (errno == EEXIST)
                continue;
            return 0;
        }
        unique_fd root(::openat(destination_.get(), name.c_str(), folder_flags));
        if (!root.valid())
            return 0;
        // Made by us a moment ago: anything else there now was swapped in.
        struct stat info {};
        if (::fstat(root.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid() || info.st_dev != device_) {
            errno = EPERM;
            return 0;
        }
        // Must follow the check above, which expects the folder still to belong to this process.
        hand_to_user(root.get());
        // Creates an empty set: the folder is known to be new and to hold no names yet.
        made_folders_[name];
        roots_.emplace_back(name, std::move(root));
        return n;
    }
    errno = EEXIST;
    return 0;
}

bool recovery_destination::has_root(const std::string& name) const {
    for (const auto& [root_name, fd] : roots_)
        if (root_name == name)
            return true;
    return false;
}

bool recovery_destination::adopt_root(const std::string& name) {
    if (!destination_.valid() || !is_component(name)) {
        errno = destination_.valid() ? EINVAL : EBADF;
        return false;
    }
    if (has_root(name))
        return true;
    unique_fd root(::openat(destination_.get(), name.c_str(), folder_flags));
    if (!root.valid() || !usable_folder(root.get()))
        return false;
    // No entry in made_folders_ is added, as the folder may hold names this run did not give;
    // names in it are therefore looked up on disk.
    roots_.emplace_back(name, std::move(root));
    return true;
}

int recovery_destination::open_folders(const std::string& root,
                                       const std::vector<std::string>& names) {
    // Stays false until the whole path is open, so after a failure no file can land in the folder
    // of the previous path. Folders opened before the failure remain in the chain for reuse.
    chain_ready_ = false;
    current_made_ = nullptr;
    int root_fd = -1;
    for (const auto& [root_name, fd] : roots_)
        if (root_name == root)
            root_fd = fd.get();
    if (root_fd < 0) {
        errno = ENOENT;
        return -1;
    }
    for (const std::string& name : names)
        if (!is_component(name)) {
            errno = EINVAL;
            return -1;
        }
    // Keep the folders this path shares with the last one.
    size_t common = 0;
    if (chain_root_ == root)
        while (common < chain_.size() && common < names.size() &&
               chain_[common].first == names[common])
            ++common;
    else
        chain_.clear();
    // Shrinking closes the descriptors past the shared part. After a/b/c, the path a/b/d keeps a
    // and b, closes c and opens d relative to b.
    chain_.resize(common);
    chain_root_ = root;
    std::string key = root;
    for (size_t i = 0; i < common; ++i) key += "/" + names[i];
    for (size_t i = common; i < names.size(); ++i) {
        std::string parent_key = key;
        key += "/" + names[i];
        int parent = chain_.empty() ? root_fd : chain_.back().second.get();
        const char* name = names[i].c_str();
        bool made = false;
        unique_fd folder(::openat(parent, name, folder_flags));
        if (!folder.valid() && errno == ENOENT) {
            // EEXIST here means someone else made the folder since the open failed. It is opened
            // and checked like an existing one, but made stays false because its contents are
            // unknown.
            made = ::mkdirat(parent, name, 0755) == 0;
            if (!made && errno != EEXIST)
                return -1;
            folder.reset(::openat(parent, name, folder_flags));
        }
        if (!folder.valid())
            return -1;
        if (!usable_folder(folder.get()))
            return -1;
        if (made) {
            hand_to_user(folder.get());
            made_folders_[key];
            auto parent_made = made_folders_.find(parent_key);
            // The subfolder's name counts as given in its parent, so a file wanting the same name
            // there is not taken for unseen.
            if (parent_made != made_folders_.end())
                parent_made->second.insert(std::hash<std::string>{}(names[i]));
        }
        chain_.emplace_back(names[i], std::move(folder));
    }
    auto made = made_folders_.find(key);
    current_made_ = made == made_folders_.end() ? nullptr : &made->second;
    chain_ready_ = true;
    // With no names the root folder itself is the result.
    return chain_.empty() ? root_fd : chain_.back().second.get();
}

int recovery_destination::current_folder() const {
    if (!chain_ready_) {
        errno = ENOENT;
        return -1;
    }
    if (!chain_.empty())
        return chain_.back().second.get();
    for (const auto& [root_name, fd] : roots_)
        if (root_name == chain_root_)
            return fd.get();
    errno = ENOENT;
    return -1;
}

bool recovery_destination::unseen_in_made_folder(const std::string& name) const {
    return current_made_ && current_folder() >= 0 && is_component(name) &&
           current_made_->count(std::hash<std::string>{}(name)) == 0;
}

void recovery_destination::note_given(const std::string& name) {
    if (current_made_)
        current_made_->insert(std::hash<std::string>{}(name));
}

bool recovery_destination::name_free(const std::string& name) const {
    struct stat info {};
    int folder = current_folder();
    // Just ENOENT counts as free; another error counts as taken. Not following links makes a
    // dangling link count as taken too.
    return folder >= 0 && is_component(name) &&
           ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

unique_fd recovery_destination::create_one(const std::string& name) {
    if (!is_component(name)) {
        errno = EINVAL;
        return unique_fd();
    }
    int parent = current_folder();
    if (parent < 0)
        return unique_fd();
    // O_EXCL fails with EEXIST on a taken name, which is the one error that makes create_file try
    // the next number.
    unique_fd file(::openat(parent, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.valid())
        hand_to_user(file.get());
    return file;
}
