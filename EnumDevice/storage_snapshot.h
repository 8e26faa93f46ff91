#pragma once
// Where a destination folder would be written, against what a scan reads: the machine's
// block devices with their partitions, holders, slaves and loop backing files, and its
// mounts with what each reads (its source node or file, and for FUSE mounts the files its
// daemon holds open). The Linux half reads sysfs, mountinfo and /proc; the verdict is
// computed from a snapshot, apart from I/O, so tests give it a table.

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

// A file or device node by identity: a block device by its device number, any other file
// by the file system it lies on and its inode.
struct storage_identity {
    bool block = false;
    dev_t rdev = 0;    // block: the device number
    dev_t device = 0;  // the file's st_dev (for a block node: of the file system holding it)
    ino_t inode = 0;

    static storage_identity of_block(dev_t rdev) {
        storage_identity id;
        id.block = true;
        id.rdev = rdev;
        return id;
    }
    static storage_identity of_file(dev_t device, ino_t inode) {
        storage_identity id;
        id.device = device;
        id.inode = inode;
        return id;
    }
};

struct storage_block {
    dev_t number = 0;
    std::vector<dev_t> partitions;  // partitions of a whole disk
    std::vector<dev_t> holders;     // devices built on this one (device mapper, md, ...)
    std::vector<dev_t> slaves;      // devices this one is built from
    bool backed = false;            // a loop device with a backing file
    storage_identity backing;       // its backing file
};

struct storage_mount {
    dev_t fs_device = 0;  // st_dev of the files below the mount
    std::string type;     // "ext4", "fuse.fusefat", "fuseblk", ...
    std::string source;   // the mount source as mountinfo shows it
    std::string mount_point;
    bool source_known = false;  // the source names a node or file that could be stat'ed
    storage_identity source_identity;
    // FUSE mounts: what their daemons hold open (the device or image they serve).
    std::vector<storage_identity> daemon_files;
};

struct storage_snapshot {
    std::vector<storage_block> blocks;
    std::vector<storage_mount> mounts;
};

// What lies on a set of sources.
struct source_footprint {
    std::set<dev_t> blocks;        // block devices whose sectors are the sources' sectors
    std::set<dev_t> file_systems;  // st_dev of every file system stored on them
};

// The block devices and file systems a write could reach the sources through: each block
// source with its partitions, holders and slaves; loop devices whose backing file is a
// source or lies on one of those file systems; mounts whose source, or whose FUSE daemon's
// open files, are among them. Bind mounts share the st_dev of what they bind.
source_footprint footprint_of(const storage_snapshot& snapshot,
                              const std::vector<storage_identity>& sources);

// The mount points to flush so that a direct read of the sources sees every write made
// through a file system stored on them: one mount point per such file system (the first in
// mountinfo order), each file system once.
std::vector<std::string> mount_points_on(const storage_snapshot& snapshot,
                                         const std::vector<storage_identity>& sources);

// Flushes the pending writes of each file system mounted from the sources (syncfs through
// one of its mount points) and returns how many were flushed. Sources no file system is
// mounted from (an image file nothing mounts) cost a look at sysfs and mountinfo only.
size_t flush_file_systems_on(const std::vector<storage_identity>& sources);

// Reads the machine's snapshot: block devices from sysfs_block (/sys/class/block), loop
// backing files through LOOP_GET_STATUS64 on dev_root + name (opened read-only), mounts
// from proc_root/self/mountinfo, FUSE daemons from proc_root/PID/fd.
storage_snapshot read_storage_snapshot(const std::string& sysfs_block = "/sys/class/block",
                                       const std::string& dev_root = "/dev/",
                                       const std::string& proc_root = "/proc");

// The part of the snapshot that bears on the footprint of sources: the block sources and
// every loop device with a backing file, with their partitions, holders and slaves over
// and over (from sysfs_dev_block/MAJOR:MINOR and sysfs_block), and every mount. Its
// footprint_of(sources) and mount_points_on(sources) are those of the whole snapshot; it
// reads no other block device.
storage_snapshot read_storage_snapshot_for(const std::vector<storage_identity>& sources,
                                           const std::string& sysfs_block = "/sys/class/block",
                                           const std::string& dev_root = "/dev/",
                                           const std::string& proc_root = "/proc",
                                           const std::string& sysfs_dev_block = "/sys/dev/block");

// The identity of the node or file at path (stat, following links); false when it cannot
// be stat'ed.
bool identity_of_path(const std::string& path, storage_identity& out);

// The st_dev of the nearest folder of path that exists (path itself, or the folder a
// new destination would be made in), and whether one was found.
bool device_of_nearest_folder(const std::string& path, dev_t& out, std::string* found = nullptr);
