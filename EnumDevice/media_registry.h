#pragma once
// The media registry: where the enumerators learn which disks and partition media the
// machine has and what they are. It supplies, per medium, a property dictionary under the
// keys of the classic IOMedia registry ("Whole", "BSD Name", "Size", ...) and, per BSD name,
// a disk description under the DiskArbitration keys ("DADeviceProtocol", "DAVolumeName",
// "DAVolumePath"). The Linux implementation reads /sys/class/block, /proc/self/mountinfo
// and libblkid; tests use a table-driven registry.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "EnumDevice/storage_snapshot.h"

namespace media_key {
inline constexpr const char* whole = "Whole";                // boolean
inline constexpr const char* writable = "Writable";          // boolean
inline constexpr const char* bsd_name = "BSD Name";          // text: kernel name
inline constexpr const char* content = "Content";            // text: scheme or type
inline constexpr const char* uuid = "UUID";                  // text: GPT partition GUID
inline constexpr const char* partition_id = "Partition ID";  // number
inline constexpr const char* preferred_block_size = "Preferred Block Size";  // number
inline constexpr const char* size = "Size";                                  // number: bytes
inline constexpr const char* bsd_major = "BSD Major";                        // number
inline constexpr const char* bsd_minor = "BSD Minor";                        // number
inline constexpr const char* device_protocol = "DADeviceProtocol";           // text
inline constexpr const char* volume_name = "DAVolumeName";                   // text
inline constexpr const char* volume_path = "DAVolumePath";                   // text: POSIX path
inline constexpr const char* media_name = "DAMediaName";  // text: a partition's table name
}  // namespace media_key

// "Content" of a whole medium: the name of its partition scheme.
namespace media_scheme {
inline constexpr const char* gpt = "GUID_partition_scheme";
inline constexpr const char* mbr = "FDisk_partition_scheme";
inline constexpr const char* apm = "Apple_partition_scheme";
}  // namespace media_scheme

// Registry classes a medium can conform to.
namespace media_class {
inline constexpr const char* media = "IOMedia";
inline constexpr const char* cd = "IOCDMedia";
inline constexpr const char* dvd = "IODVDMedia";
}  // namespace media_class

// A dictionary of typed values. A getter fails when the key is missing or holds a value of
// another type.
class media_properties {
public:
    using value = std::variant<bool, long long, std::string>;

    void set(const std::string& key, value v) { values_[key] = std::move(v); }
    void erase(const std::string& key) { values_.erase(key); }
    bool has(const std::string& key) const { return values_.count(key) != 0; }
    bool get_bool(const std::string& key, bool& out) const;
    bool get_number(const std::string& key, long long& out) const;
    bool get_text(const std::string& key, std::string& out) const;

private:
    std::map<std::string, value> values_;
};

// A medium of the registry's current listing; valid until the next match_media().
using media_entry = int;

// What tells one medium from another in a listing, beyond the IOMedia keys. Texts are empty
// and numbers 0 where the kernel knows nothing.
struct medium_details {
    std::string node;    // the device node, "/dev/sdb"
    std::string vendor;  // drive vendor (SCSI, USB and SATA drives)
    std::string model;
    std::string serial;  // the drive's serial number, where the kernel has one
    // "usb", "sata", "ata", "scsi", "nvme", "mmc", "virtio", "loop", "virtual" or "".
    std::string bus;
    std::string backing_file;  // a loop device's file
    bool removable = false;
    bool read_only = false;
    long long size = 0;  // bytes
    long long logical_sector_size = 0;
    long long physical_sector_size = 0;
    std::string label;        // file-system label
    std::string file_system;  // libblkid's name of the file system ("vfat", "exfat", ...)
    std::vector<std::string> mount_points;
};

class i_media_registry {
public:
    virtual ~i_media_registry() = default;
    // Every whole disk and every partition medium, once each.
    virtual std::vector<media_entry> match_media() = 0;
    // The property dictionary of a medium; false when it cannot be read.
    virtual bool copy_properties(media_entry entry, media_properties& out) = 0;
    // The registry's name of the medium (a drive's vendor and model); may be empty.
    virtual std::string entry_name(media_entry entry) = 0;
    // The media that contain this one, nearest first (a partition's whole disk).
    virtual std::vector<media_entry> ancestors(media_entry entry) = 0;
    virtual bool conforms_to(media_entry entry, const char* class_name) = 0;
    // The disk description of a BSD name; false when no medium has that name.
    virtual bool copy_description(const std::string& bsd_name, media_properties& out) = 0;
    // The node a device object opens (read-only) for a BSD name.
    virtual std::string device_path(const std::string& bsd_name) = 0;
    // The details of the medium of a BSD name, for listings (a partition's drive fields are
    // those of its disk); false when no medium has that name or the registry has none.
    virtual bool describe(const std::string& bsd_name, medium_details& out) {
        (void)bsd_name;
        out = medium_details();
        return false;
    }
    // The machine's block devices and mounts as they are now, for the same-device check.
    virtual storage_snapshot snapshot_storage() { return {}; }
    // While held, match_media() hands out the listing it made last (making one when there
    // is none) instead of reading the machine again: one enumeration reads it once.
    virtual void hold_listing(bool hold) { (void)hold; }
};

// Whether writing below folder would write onto one of the sources: the file system that
// holds folder (or the nearest existing folder above it) is stored on them. how, when
// given, receives a short reason.
bool destination_on_sources(i_media_registry& registry, const std::string& folder,
                            const std::vector<storage_identity>& sources,
                            std::string* how = nullptr);

// Reads the machine's media from /sys/class/block (sysfs_root), /proc/self/mountinfo and
// libblkid; device nodes are dev_root + kernel name.
std::unique_ptr<i_media_registry> create_linux_media_registry(
    const std::string& sysfs_root = "/sys/class/block", const std::string& dev_root = "/dev/",
    const std::string& mountinfo_path = "/proc/self/mountinfo");

// The registry of one whole disk (its kernel name, "sdb", "loop3"): it lists that disk and
// its partitions only, as the machine's registry lists them. Null for an empty name or
// one with a slash.
std::unique_ptr<i_media_registry> create_linux_disk_registry(
    const std::string& disk, const std::string& sysfs_root = "/sys/class/block",
    const std::string& dev_root = "/dev/", const std::string& mountinfo_path = "/proc/self/mountinfo");

// The kernel name of the whole disk a block device number belongs to (the device itself
// for a disk, its disk for a partition), from sysfs_dev_block/MAJOR:MINOR; empty when sysfs
// does not know the number.
std::string whole_disk_of_device(dev_t rdev, const std::string& sysfs_dev_block = "/sys/dev/block");

// ---- pieces of the Linux registry, apart from I/O ----------------------------------------

// One line of /proc/self/mountinfo: the device number, the root of the mount within its
// file system, the mount point, the file-system type and the mount source, with the
// kernel's octal escapes (\040 …) undone, and whether it is mounted read-write.
struct mount_record {
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;
    std::string mount_point;
    std::string fs_type;      // "ext4", "fuse.fusefat", ...; empty on a line without " - "
    std::string source;       // "/dev/sdb1", "fusefat", ...
    bool read_write = false;  // mounted "rw" (the per-mount options)
};
// Malformed lines are skipped.
std::vector<mount_record> parse_mountinfo(std::string_view text);
// The mount point of a device: the first mount of its whole file system (root "/"), else
// its first mount; empty when it is not mounted.
std::string mount_point_of(const std::vector<mount_record>& mounts, unsigned major, unsigned minor);
// Every mount point of a device, in mountinfo order, each once.
std::vector<std::string> mount_points_of(const std::vector<mount_record>& mounts, unsigned major,
                                         unsigned minor);

// "DADeviceProtocol" of a disk from its resolved sysfs device path. kernel_name picks
// out the devices that are no real media ("Virtual Interface") and loop devices.
std::string protocol_from_sysfs_path(std::string_view device_path, std::string_view kernel_name);

// The whole-medium "Content" for a libblkid partition-table type ("gpt", "dos", "mac");
// empty for other or no tables.
std::string scheme_content_from_table_type(std::string_view table_type);

// The listing's bus word ("usb", "nvme", "loop", ...) of a "DADeviceProtocol" text.
std::string bus_word_from_protocol(std::string_view protocol);

// The serial number in a SCSI Unit Serial Number VPD page (0x80) as sysfs shows it
// (vpd_pg80): a 4-byte header whose byte 3 is the length of the text that follows. Blanks
// around the text are dropped; empty for a malformed page.
std::string serial_from_vpd_page80(std::string_view page);
