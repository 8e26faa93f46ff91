#include "EnumDevice/storage_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "EnumDevice/media_registry.h"

namespace {

namespace fs = std::filesystem;

bool same_file(const storage_identity& a, const storage_identity& b) {
    if (a.block || b.block)
        return a.block && b.block && a.rdev == b.rdev;
    return a.device == b.device && a.inode == b.inode;
}

class footprint_builder {
public:
    footprint_builder(const storage_snapshot& snapshot, const std::vector<storage_identity>& sources)
        : snapshot_(snapshot), sources_(sources) {
        for (const storage_block& block : snapshot.blocks) by_number_[block.number] = &block;
        // A loop device's sectors are its backing file's bytes: whatever else reads or
        // writes that file (another loop device over it, a FUSE daemon) is on the source.
        for (const storage_identity& source : sources) {
            auto found = source.block ? by_number_.find(source.rdev) : by_number_.end();
            if (found != by_number_.end() && found->second->backed)
                sources_.push_back(found->second->backing);
        }
    }

    source_footprint build() {
        for (const storage_identity& source : sources_)
            if (source.block)
                add_block(source.rdev, true, true);
        // Each round can only add; the number of devices and mounts bounds the rounds.
        size_t budget = snapshot_.blocks.size() + snapshot_.mounts.size() + 2;
        for (bool grew = true; grew && budget-- > 0;) {
            grew = false;
            for (const storage_mount& mount : snapshot_.mounts) {
                if (result_.file_systems.count(mount.fs_device))
                    continue;
                bool on_source = result_.blocks.count(mount.fs_device) != 0 ||
                                 (mount.source_known && touches(mount.source_identity));
                for (const storage_identity& held : mount.daemon_files)
                    on_source = on_source || touches(held);
                if (on_source) {
                    result_.file_systems.insert(mount.fs_device);
                    grew = true;
                }
            }
            for (const storage_block& block : snapshot_.blocks) {
                if (!block.backed || result_.blocks.count(block.number) || !touches(block.backing))
                    continue;
                add_block(block.number, true, false);
                grew = true;
            }
        }
        return result_;
    }

private:
    // A file is on the sources when it is one of them or lies on a file system stored on
    // them; a block node when its device is one of theirs.
    bool touches(const storage_identity& id) const {
        if (id.block)
            return result_.blocks.count(id.rdev) != 0;
        for (const storage_identity& source : sources_)
            if (same_file(source, id))
                return true;
        return result_.file_systems.count(id.device) != 0;
    }

    // up: the partitions and holders built on a device; down: the slaves it is built from.
    void add_block(dev_t number, bool up, bool down) {
        std::deque<std::pair<dev_t, int>> work{{number, (up ? 1 : 0) | (down ? 2 : 0)}};
        std::set<std::pair<dev_t, int>> seen;
        while (!work.empty()) {
            auto [device, directions] = work.front();
            work.pop_front();
            if (!seen.insert({device, directions}).second)
                continue;
            result_.blocks.insert(device);
            // A file system made on the device reports its number as st_dev.
            result_.file_systems.insert(device);
            auto found = by_number_.find(device);
            if (found == by_number_.end())
                continue;
            const storage_block& block = *found->second;
            if (directions & 1) {
                for (dev_t part : block.partitions) work.push_back({part, 1});
                for (dev_t holder : block.holders) work.push_back({holder, 1});
            }
            if (directions & 2)
                for (dev_t slave : block.slaves) work.push_back({slave, 2});
        }
    }

    const storage_snapshot& snapshot_;
    std::vector<storage_identity> sources_;
    std::map<dev_t, const storage_block*> by_number_;
    source_footprint result_;
};

// ---- the Linux snapshot -----------------------------------------------------------------

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool parse_device_number(const std::string& text, dev_t& out) {
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> major_number >> colon >> minor_number) || colon != ':')
        return false;
    out = makedev(major_number, minor_number);
    return true;
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

// Identity from cached attributes: a file held open by some process may lie on a FUSE
// file system whose daemon no longer answers, and a plain stat would wait for it.
bool stat_identity(const std::string& path, storage_identity& out) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &info) != 0)
        return false;
    if (S_ISBLK(info.stx_mode))
        out = storage_identity::of_block(makedev(info.stx_rdev_major, info.stx_rdev_minor));
    else
        out = storage_identity::of_file(makedev(info.stx_dev_major, info.stx_dev_minor),
                                        static_cast<ino_t>(info.stx_ino));
    return true;
}

// The backing file of a loop device: the kernel's own record of its device and inode
// (exact, even for a file renamed or deleted since), else the backing_file path.
bool loop_backing(const std::string& node, const fs::path& sysfs_entry, storage_identity& out) {
    int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        loop_info64 info{};
        bool ok = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        ::close(fd);
        if (ok) {
            out = storage_identity::of_file(static_cast<dev_t>(info.lo_device),
                                            static_cast<ino_t>(info.lo_inode));
            return true;
        }
    }
    std::string path = first_line(sysfs_entry / "loop" / "backing_file");
    return !path.empty() && stat_identity(path, out);
}

struct fuse_daemon {
    std::vector<std::string> arguments;
    std::vector<storage_identity> open_files;
};

bool names_mount_point(const std::vector<std::string>& arguments, const std::string& mount_point);

std::vector<std::string> arguments_of(const fs::path& process) {
    std::vector<std::string> arguments;
    std::ifstream cmdline(process / "cmdline", std::ios::binary);
    for (std::string argument; std::getline(cmdline, argument, '\0');)
        arguments.push_back(argument);
    return arguments;
}

// Processes that hold /dev/fuse open, with their arguments and what else they hold open.
// With named_points, only the processes whose arguments name one of those mount points:
// their open files are read, the others' are not.
std::vector<fuse_daemon> find_fuse_daemons(const std::string& proc_root,
                                           const std::vector<std::string>* named_points = nullptr) {
    std::vector<fuse_daemon> daemons;
    storage_identity fuse_node;
    bool have_fuse = stat_identity("/dev/fuse", fuse_node);
    for (const std::string& pid : entries_of(proc_root)) {
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::vector<std::string> arguments;
        if (named_points) {
            arguments = arguments_of(fs::path(proc_root) / pid);
            bool names_one = false;
            for (const std::string& point : *named_points)
                names_one = names_one || names_mount_point(arguments, point);
            if (!names_one)
                continue;
        }
        fs::path fd_folder = fs::path(proc_root) / pid / "fd";
        std::vector<std::string> fds = entries_of(fd_folder);
        fuse_daemon daemon;
        bool serves_fuse = false;
        for (const std::string& fd : fds) {
            std::string link = (fd_folder / fd).string();
            char target[4096];
            ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 0)
                continue;
            target[length] = 0;
            if (target[0] != '/')
                continue;  // pipes, sockets, anonymous inodes
            storage_identity held;
            if (!stat_identity(link, held))
                continue;
            if (have_fuse && !held.block && held.device == fuse_node.device &&
                held.inode == fuse_node.inode) {
                serves_fuse = true;
                continue;
            }
            if (std::string(target) == "/dev/fuse") {
                serves_fuse = true;
                continue;
            }
            daemon.open_files.push_back(held);
        }
        if (!serves_fuse)
            continue;
        daemon.arguments = named_points ? std::move(arguments) : arguments_of(fs::path(proc_root) / pid);
        daemons.push_back(std::move(daemon));
    }
    return daemons;
}

bool names_mount_point(const std::vector<std::string>& arguments, const std::string& mount_point) {
    std::string base = fs::path(mount_point).filename().string();
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == mount_point)
            return true;
        // Daemons often run with a relative mount point and a changed working folder.
        std::string tail = argument;
        while (tail.size() > 1 && tail.back() == '/') tail.pop_back();
        if (!base.empty() && fs::path(tail).filename().string() == base)
            return true;
    }
    return false;
}

}  // namespace

source_footprint footprint_of(const storage_snapshot& snapshot,
                              const std::vector<storage_identity>& sources) {
    return footprint_builder(snapshot, sources).build();
}

std::vector<std::string> mount_points_on(const storage_snapshot& snapshot,
                                         const std::vector<storage_identity>& sources) {
    std::vector<std::string> points;
    if (sources.empty())
        return points;
    source_footprint footprint = footprint_of(snapshot, sources);
    std::set<dev_t> taken;
    for (const storage_mount& mount : snapshot.mounts)
        if (footprint.file_systems.count(mount.fs_device) && taken.insert(mount.fs_device).second)
            points.push_back(mount.mount_point);
    return points;
}

size_t flush_file_systems_on(const std::vector<storage_identity>& sources) {
    size_t flushed = 0;
    for (const std::string& point : mount_points_on(read_storage_snapshot_for(sources), sources)) {
        int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        if (::syncfs(fd) == 0)
            ++flushed;
        ::close(fd);
    }
    return flushed;
}

namespace {

// One block device's entry: its number, holders, slaves and loop backing file, by the
// names of /sys/class/block (numbers: the name -> number table known so far, completed
// from sysfs on demand).
storage_block read_block(const std::string& sysfs_block, const std::string& dev_root,
                         const std::string& name, dev_t number,
                         const std::function<bool(const std::string&, dev_t&)>& number_of) {
    fs::path entry = fs::path(sysfs_block) / name;
    storage_block block;
    block.number = number;
    auto add_names = [&](const char* folder, std::vector<dev_t>& out) {
        for (const std::string& other : entries_of(entry / folder)) {
            dev_t found = 0;
            if (number_of(other, found))
                out.push_back(found);
        }
    };
    add_names("holders", block.holders);
    add_names("slaves", block.slaves);
    if (name.rfind("loop", 0) == 0 && fs::exists(entry / "loop"))
        block.backed = loop_backing(dev_root + name, entry, block.backing);
    return block;
}

// Mounts from proc_root/self/mountinfo, FUSE mounts with what their daemons hold open.
void read_mounts(const std::string& proc_root, storage_snapshot& snapshot) {
    std::ifstream in(fs::path(proc_root) / "self" / "mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<mount_record> records = parse_mountinfo(text.str());
    auto is_fuse = [](const mount_record& record) {
        return record.fs_type == "fuse" || record.fs_type == "fuseblk" ||
               record.fs_type.rfind("fuse.", 0) == 0;
    };
    std::vector<std::string> fuse_points;
    for (const mount_record& record : records)
        if (is_fuse(record))
            fuse_points.push_back(record.mount_point);
    // The daemons that name a FUSE mount point are found from the processes' arguments
    // alone; every daemon's open files are read only when some FUSE mount is named by none.
    std::vector<fuse_daemon> naming;
    if (!fuse_points.empty())
        naming = find_fuse_daemons(proc_root, &fuse_points);
    std::vector<fuse_daemon> every;
    bool every_read = false;
    for (const mount_record& record : records) {
        storage_mount mount;
        mount.fs_device = makedev(record.major, record.minor);
        mount.type = record.fs_type;
        mount.source = record.source;
        mount.mount_point = record.mount_point;
        if (!record.source.empty() && record.source[0] == '/')
            mount.source_known = stat_identity(record.source, mount.source_identity);
        if (is_fuse(record)) {
            // The daemons that name this mount point; when none does (a daemon that hides
            // its arguments), every FUSE daemon might serve it.
            bool named = false;
            for (const fuse_daemon& daemon : naming)
                if (names_mount_point(daemon.arguments, record.mount_point)) {
                    named = true;
                    mount.daemon_files.insert(mount.daemon_files.end(), daemon.open_files.begin(),
                                              daemon.open_files.end());
                }
            if (!named) {
                if (!every_read) {
                    every = find_fuse_daemons(proc_root);
                    every_read = true;
                }
                for (const fuse_daemon& daemon : every)
                    mount.daemon_files.insert(mount.daemon_files.end(), daemon.open_files.begin(),
                                              daemon.open_files.end());
            }
        }
        snapshot.mounts.push_back(std::move(mount));
    }
}

bool number_from_sysfs(const std::string& sysfs_block, const std::string& name, dev_t& out) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    return parse_device_number(first_line(fs::path(sysfs_block) / name / "dev"), out);
}

}  // namespace

storage_snapshot read_storage_snapshot(const std::string& sysfs_block, const std::string& dev_root,
                                       const std::string& proc_root) {
    storage_snapshot snapshot;
    std::map<std::string, dev_t> numbers;
    for (const std::string& name : entries_of(sysfs_block)) {
        dev_t number = 0;
        if (number_from_sysfs(sysfs_block, name, number))
            numbers[name] = number;
    }
    auto known = [&numbers](const std::string& name, dev_t& out) {
        auto found = numbers.find(name);
        if (found == numbers.end())
            return false;
        out = found->second;
        return true;
    };
    std::map<dev_t, size_t> index;
    for (const auto& [name, number] : numbers) {
        index[number] = snapshot.blocks.size();
        snapshot.blocks.push_back(read_block(sysfs_block, dev_root, name, number, known));
    }
    // A partition's sysfs folder sits inside its disk's.
    for (const auto& [name, number] : numbers) {
        fs::path entry = fs::path(sysfs_block) / name;
        if (!fs::exists(entry / "partition"))
            continue;
        std::error_code error;
        fs::path real = fs::canonical(entry, error);
        if (error)
            continue;
        auto disk = numbers.find(real.parent_path().filename().string());
        if (disk != numbers.end() && index.count(disk->second))
            snapshot.blocks[index[disk->second]].partitions.push_back(number);
    }
    read_mounts(proc_root, snapshot);
    return snapshot;
}

storage_snapshot read_storage_snapshot_for(const std::vector<storage_identity>& sources,
                                           const std::string& sysfs_block,
                                           const std::string& dev_root,
                                           const std::string& proc_root,
                                           const std::string& sysfs_dev_block) {
    // The footprint reaches blocks only from the block sources and from loop devices with
    // a backing file, and from a block only to its partitions, holders and slaves: the
    // closure of those starting points under these links holds every block it can reach.
    storage_snapshot snapshot;
    std::deque<std::string> work;
    for (const storage_identity& source : sources) {
        if (!source.block)
            continue;
        std::error_code error;
        fs::path real = fs::canonical(fs::path(sysfs_dev_block) / (std::to_string(major(source.rdev)) +
                                                                   ":" + std::to_string(minor(source.rdev))),
                                      error);
        if (!error)
            work.push_back(real.filename().string());
    }
    std::vector<std::string> all_names = entries_of(sysfs_block);
    for (const std::string& name : all_names)
        if (name.rfind("loop", 0) == 0 && fs::exists(fs::path(sysfs_block) / name / "loop"))
            work.push_back(name);
    std::map<std::string, dev_t> numbers;
    auto number_of = [&](const std::string& name, dev_t& out) {
        auto found = numbers.find(name);
        if (found != numbers.end()) {
            out = found->second;
            return true;
        }
        if (!number_from_sysfs(sysfs_block, name, out))
            return false;
        numbers[name] = out;
        return true;
    };
    std::set<std::string> done;
    // Each step reads one device; the devices the folder holds bound the steps.
    size_t budget = 4 * (all_names.size() + work.size() + 1);
    while (!work.empty() && budget-- > 0) {
        std::string name = work.front();
        work.pop_front();
        dev_t number = 0;
        if (!done.insert(name).second || !number_of(name, number))
            continue;
        storage_block block = read_block(sysfs_block, dev_root, name, number, number_of);
        fs::path entry = fs::path(sysfs_block) / name;
        // A whole disk's partitions are folders inside its own, named after it.
        if (!fs::exists(entry / "partition")) {
            for (const std::string& inside : entries_of(entry)) {
                dev_t part = 0;
                if (inside.rfind(name, 0) == 0 && inside != name &&
                    fs::exists(entry / inside / "partition") && number_of(inside, part)) {
                    block.partitions.push_back(part);
                    work.push_back(inside);
                }
            }
        }
        auto queue_names = [&](const char* folder) {
            for (const std::string& other : entries_of(entry / folder)) work.push_back(other);
        };
        queue_names("holders");
        queue_names("slaves");
        snapshot.blocks.push_back(std::move(block));
    }
    read_mounts(proc_root, snapshot);
    return snapshot;
}

bool identity_of_path(const std::string& path, storage_identity& out) {
    return stat_identity(path, out);
}

bool device_of_nearest_folder(const std::string& path, dev_t& out, std::string* found) {
    std::error_code error;
    fs::path at = fs::absolute(path, error);
    if (error)
        return false;
    at = at.lexically_normal();
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            out = info.st_dev;
            if (found)
                *found = at.string();
            return true;
        }
        if (at == at.root_path() || at.empty())
            return false;
        fs::path parent = at.parent_path();
        if (parent == at)
            return false;
        at = parent;
    }
    return false;
}
