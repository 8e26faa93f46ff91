// The media registry of a Linux machine: media from /sys/class/block, partition tables
// and file-system labels from libblkid, mount points from /proc/self/mountinfo.

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "EnumDevice/media_registry.h"

namespace {

namespace fs = std::filesystem;

// A failed open leaves -1 in fd_, which callers test through get(); the destructor then closes
// nothing.
class file_descriptor {
public:
    // O_NONBLOCK lets an optical drive be opened without a disc in it; O_CLOEXEC keeps the
    // descriptor out of programs started by this process.
    explicit file_descriptor(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~file_descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Owns a libblkid probe, null if libblkid could not create one. Both users declare it after the
// file_descriptor it reads from, so it is destroyed first, while the descriptor is still open.
class blkid_probe_holder {
public:
    blkid_probe_holder() : probe_(blkid_new_probe()) {}
    ~blkid_probe_holder() {
        if (probe_)
            blkid_free_probe(probe_);
    }
    blkid_probe_holder(const blkid_probe_holder&) = delete;
    blkid_probe_holder& operator=(const blkid_probe_holder&) = delete;
    blkid_probe get() const { return probe_; }

private:
    blkid_probe probe_;
};

// The first line of a small sysfs attribute, without its line end.
std::optional<std::string> read_attribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string line;
    // An empty attribute makes getline set failbit but not badbit, so it comes back as an empty
    // string; nullopt is for a file that cannot be opened or read.
    std::getline(in, line);
    if (in.bad())
        return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// Accepts plain decimal digits: a sign, a unit or an empty attribute gives nullopt. With at most
// 18 digits the largest value, 999999999999999999, fits in long long and the loop cannot overflow.
std::optional<long long> read_number(const fs::path& file) {
    std::optional<std::string> text = read_attribute(file);
    if (!text || text->empty() || text->size() > 18)
        return std::nullopt;
    long long value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string trim(std::string text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// One entry of a whole disk's partition table, as libblkid read it.
struct table_entry {
    int number = 0;
    std::string uuid;
    std::string type;
    std::string name;  // GPT PartitionName, decoded by libblkid
    bool extended = false;
};

struct partition_table {
    bool read = false;  // the disk could be opened and probed
    // Empty when the disk has no table, or one of a kind that scheme_content_from_table_type does
    // not map.
    std::string content;
    std::vector<table_entry> entries;
};

// One block device found by scan, whole disk or partition. The parent is an index into media_, so
// it holds as long as the disks keep their places at the front of that list.
struct linux_medium {
    std::string name;
    fs::path sys_dir;
    std::string device_path;  // resolved sysfs path
    unsigned major = 0, minor = 0;
    bool whole = true;
    int parent = -1;  // the whole disk of a partition
    bool optical = false;
    std::optional<partition_table> table;  // whole disks, read on first use
    // The file system's label and type as libblkid found them, probed on first use: a
    // medium listed as a disk and as its own volume is probed once per listing.
    mutable std::optional<std::pair<std::string, std::string>> probed;
};

// libata drives: a link with a negotiated SATA speed is SATA, otherwise parallel ATA. The
// port's link lives at .../ataN/linkN/ata_link/linkN.
bool sata_link(const std::string& device_path) {
    // For ".../ata3/host2/target2:0:0/..." this finds "/ata3" and end is the slash after it, so
    // port is "3" and the file read is ".../ata3/link3/ata_link/link3/sata_spd".
    size_t at = device_path.find("/ata");
    if (at == std::string::npos)
        return false;
    size_t end = device_path.find('/', at + 1);
    if (end == std::string::npos)
        return false;
    std::string port = device_path.substr(at + 4, end - at - 4);
    fs::path link = "link" + port;
    std::optional<std::string> speed = read_attribute(fs::path(device_path.substr(0, end)) / link /
                                                      "ata_link" / link / "sata_spd");
    return speed && !speed->empty() && *speed != "<unknown>";
}

// A media_entry is an index into media_, so it keeps its meaning until the next scan. match_media
// must come before the calls that take an entry and before copy_description, which searches the
// list as it is; describe scans for itself when the list is empty. Device names are appended to
// dev_root_ as they are, so it needs its closing slash: "/dev/" + "sda1".
class linux_media_registry final : public i_media_registry {
public:
    linux_media_registry(std::string sysfs_root, std::string dev_root, std::string mountinfo,
                         std::string only_disk = {})
        : sysfs_root_(std::move(sysfs_root)),
          dev_root_(std::move(dev_root)),
          mountinfo_path_(std::move(mountinfo)),
          only_disk_(std::move(only_disk)) {}

    std::vector<media_entry> match_media() override;
    bool copy_properties(media_entry entry, media_properties& out) override;
    std::string entry_name(media_entry entry) override;
    std::vector<media_entry> ancestors(media_entry entry) override;
    bool conforms_to(media_entry entry, const char* class_name) override;
    bool copy_description(const std::string& bsd_name, media_properties& out) override;
    std::string device_path(const std::string& bsd_name) override { return dev_root_ + bsd_name; }
    bool describe(const std::string& bsd_name, medium_details& out) override;
    storage_snapshot snapshot_storage() override {
        return read_storage_snapshot(sysfs_root_, dev_root_);
    }
    // While held, match_media returns the list it already has, so entries and cached probes
    // survive repeated calls. Releasing the hold drops nothing by itself; the next match_media
    // scans.
    void hold_listing(bool hold) override { held_ = hold; }

private:
    void scan();
    // Null for an index out of range, which includes the parent -1 of a whole disk. The pointer
    // goes stale with the next scan, which rebuilds media_.
    linux_medium* medium(media_entry entry) {
        return entry >= 0 && static_cast<size_t>(entry) < media_.size() ? &media_[entry] : nullptr;
    }
    const partition_table& table_of(linux_medium& disk);
    const table_entry* table_entry_of(linux_medium& partition);
    std::string protocol_of(const linux_medium& disk) const;
    std::string label_of(const linux_medium& m) const;
    void probe_file_system(const linux_medium& m, std::string& label, std::string& type) const;
    std::string serial_of(const linux_medium& disk) const;

    std::string sysfs_root_, dev_root_, mountinfo_path_;
    // A registry of one disk lists only that disk and its partitions.
    std::string only_disk_;
    std::vector<linux_medium> media_;
    bool held_ = false;
    bool scanned_ = false;
};

// Devices the registry never lists: RAM disks, compressed-RAM swap, and loop devices that
// have no file behind them (every unused loop node).
bool skipped_device(const std::string& name, const fs::path& sys_dir) {
    if (starts_with(name, "ram") || starts_with(name, "zram"))
        return true;
    if (starts_with(name, "loop")) {
        std::optional<std::string> backing = read_attribute(sys_dir / "loop" / "backing_file");
        // An unused loop node has no backing file to read. Partitions of a skipped device go too,
        // since scan finds no parent for them.
        return !backing || backing->empty();
    }
    return false;
}

// Rebuilds media_ in steps: collect names, read numbers and real paths, place whole disks, attach
// partitions to them, drop extended partitions. The result is the disks in name order, then the
// partitions in name order: sda, sdb, sda1, sda10, sda2. Tables and labels cached in the old media
// are lost.
void linux_media_registry::scan() {
    media_.clear();
    std::error_code error;
    std::vector<std::string> names;
    // Devices come and go while the folder is read; a failed step ends the listing.
    for (fs::directory_iterator it(sysfs_root_, error), end; !error && it != end;
         it.increment(error))
        names.push_back(it->path().filename().string());
    error.clear();
    std::sort(names.begin(), names.end());
    if (!only_disk_.empty()) {
        // The disk and the candidates for its partitions (a partition's name begins with
        // its disk's); the parent test below drops those of other disks ("loop10p1" for
        // "loop1").
        std::vector<std::string> kept;
        // For only_disk_ "sda" this keeps "sda" and "sda1" but not "sdaa", which shares the prefix
        // yet has no partition file.
        for (const std::string& name : names)
            if (name == only_disk_ ||
                (starts_with(name, only_disk_.c_str()) &&
                 fs::exists(fs::path(sysfs_root_) / name / "partition", error)))
                kept.push_back(name);
        names = std::move(kept);
        error.clear();
    }

    std::vector<linux_medium> found;
    for (const std::string& name : names) {
        linux_medium m;
        m.name = name;
        m.sys_dir = fs::path(sysfs_root_) / name;
        std::optional<std::string> number = read_attribute(m.sys_dir / "dev");
        // A "dev" attribute such as "8:1" gives major 8 and minor 1, later matched against
        // mountinfo. An entry whose numbers cannot be read, perhaps because the device has just
        // gone, is left out.
        if (!number || std::sscanf(number->c_str(), "%u:%u", &m.major, &m.minor) != 2)
            continue;
        m.whole = !fs::exists(m.sys_dir / "partition", error);
        // The entries of /sys/class/block are symbolic links; the real path shows the parent disk
        // and the buses above it, which the parent test, protocol_of and serial_of rely on.
        m.device_path = fs::canonical(m.sys_dir, error).string();
        if (error)
            continue;
        // SCSI peripheral type 5 is a CD/DVD drive (sr*).
        std::optional<std::string> scsi_type = read_attribute(m.sys_dir / "device" / "type");
        m.optical = starts_with(name, "sr") || (scsi_type && *scsi_type == "5");
        found.push_back(std::move(m));
    }
    // The disks must be in place before a partition is attached, as a parent is stored by index. A
    // disk that was moved from keeps its whole flag, so the next loop passes over it.
    for (linux_medium& m : found) {
        if (m.whole) {
            if (!skipped_device(m.name, m.sys_dir))
                media_.push_back(std::move(m));
        }
    }
    // A partition's directory sits inside its disk's directory.
    for (linux_medium& m : found) {
        if (m.whole || m.name.empty())
            continue;
        // ".../block/sda/sda1" gives "sda". A partition whose disk was not kept ends with parent
        // -1 and is dropped, so a listed partition has a valid parent.
        std::string disk = fs::path(m.device_path).parent_path().filename().string();
        for (size_t i = 0; i < media_.size(); ++i) {
            if (media_[i].whole && media_[i].name == disk) {
                m.parent = static_cast<int>(i);
                break;
            }
        }
        if (m.parent >= 0)
            media_.push_back(std::move(m));
    }
    // The kernel shows an MBR extended partition as a tiny block device of its own; it is a
    // container of logical partitions and no medium.
    std::vector<bool> container(media_.size(), false);
    // Finding the entry reads the disk's partition table, so a disk with partitions is probed
    // during the scan. The table is cached in the disk and moves with it into the final list.
    for (size_t i = 0; i < media_.size(); ++i) {
        if (media_[i].whole)
            continue;
        const table_entry* entry = table_entry_of(media_[i]);
        container[i] = entry && entry->extended;
    }
    // Whole disks come first and are all kept, so the parent indexes stay valid.
    std::vector<linux_medium> kept;
    for (size_t i = 0; i < media_.size(); ++i)
        if (!container[i])
            kept.push_back(std::move(media_[i]));
    media_ = std::move(kept);
}

std::vector<media_entry> linux_media_registry::match_media() {
    // Without a hold each call scans afresh and earlier entries lose their meaning; with one, a
    // scan runs just if none has been made.
    if (!held_ || !scanned_)
        scan();
    scanned_ = true;
    std::vector<media_entry> entries;
    for (size_t i = 0; i < media_.size(); ++i) entries.push_back(static_cast<media_entry>(i));
    return entries;
}

// Returns the disk's partition table, probing the device on the first call. The optional is filled
// before the device is opened, so a failure is remembered as an unread table and not tried again
// until a scan replaces the medium.
const partition_table& linux_media_registry::table_of(linux_medium& disk) {
    if (disk.table)
        return *disk.table;
    disk.table.emplace();
    partition_table& table = *disk.table;
    file_descriptor fd(dev_root_ + disk.name);
    blkid_probe_holder probe;
    if (fd.get() < 0 || !probe.get() || blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0)
        return table;
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    // From here on the disk counts as read. An empty content then says that no known table was
    // found, and copy_properties reports it; an unread disk gets no content key.
    table.read = true;
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    if (!list)
        return table;
    blkid_parttable root = blkid_partlist_get_table(list);
    if (root) {
        const char* type = blkid_parttable_get_type(root);
        table.content = scheme_content_from_table_type(type ? type : "");
    }
    int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition partition = blkid_partlist_get_partition(list, i);
        if (!partition)
            continue;
        // The strings are copied because libblkid's own belong to the probe, which is freed on
        // return.
        table_entry entry;
        entry.number = blkid_partition_get_partno(partition);
        const char* uuid = blkid_partition_get_uuid(partition);
        if (uuid)
            entry.uuid = uuid;
        const char* type = blkid_partition_get_type_string(partition);
        if (type) {
            entry.type = type;
        } else {
            // Without a type string the numeric type is written as two hex digits: 7 becomes
            // "0x07" and 131 becomes "0x83".
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", blkid_partition_get_type(partition) & 0xFF);
            entry.type = code;
        }
        if (const char* name = blkid_partition_get_name(partition))
            entry.name = name;
        entry.extended = blkid_partition_is_extended(partition) != 0;
        table.entries.push_back(std::move(entry));
    }
    return table;
}

// Matches by partition number and not by position, since the numbers in a table can have gaps.
// Null when the number cannot be read or the table has no such entry, as for a disk that could not
// be opened.
const table_entry* linux_media_registry::table_entry_of(linux_medium& partition) {
    linux_medium* disk = medium(partition.parent);
    std::optional<long long> number = read_number(partition.sys_dir / "partition");
    if (!disk || !number)
        return nullptr;
    for (const table_entry& entry : table_of(*disk).entries)
        if (entry.number == *number)
            return &entry;
    return nullptr;
}

// Fills out from sysfs and the partition table. False for an unknown entry or when the size cannot
// be read, as for a device just removed; a missing block size or table entry merely leaves its
// keys unset.
bool linux_media_registry::copy_properties(media_entry entry, media_properties& out) {
    linux_medium* m = medium(entry);
    if (!m)
        return false;
    out = media_properties();
    std::optional<long long> size = read_number(m->sys_dir / "size");
    if (!size)
        return false;
    // Queue settings belong to the whole disk, so a partition asks its parent; scan keeps no
    // partition without one.
    const linux_medium* disk = m->whole ? m : medium(m->parent);
    std::optional<long long> block = read_number(disk->sys_dir / "queue" / "logical_block_size");
    std::optional<std::string> read_only = read_attribute(m->sys_dir / "ro");

    out.set(media_key::whole, m->whole);
    out.set(media_key::bsd_name, m->name);
    // sysfs counts sizes in 512-byte units whatever the logical block size.
    out.set(media_key::size, *size * 512);
    if (block)
        out.set(media_key::preferred_block_size, *block);
    out.set(media_key::writable, read_only && *read_only == "0");
    out.set(media_key::bsd_major, static_cast<long long>(m->major));
    out.set(media_key::bsd_minor, static_cast<long long>(m->minor));
    if (m->whole) {
        const partition_table& table = table_of(*m);
        if (table.read)
            out.set(media_key::content, table.content);
    } else {
        std::optional<long long> number = read_number(m->sys_dir / "partition");
        if (number)
            out.set(media_key::partition_id, *number);
        if (const table_entry* table = table_entry_of(*m)) {
            out.set(media_key::content, table->type);
            // libblkid also makes identifiers for MBR partitions; only GPT has GUIDs.
            if (!table->uuid.empty() && table_of(*medium(m->parent)).content == media_scheme::gpt)
                out.set(media_key::uuid, table->uuid);
        }
    }
    return true;
}

// A loop device is named by its image file: "/img/disk.iso" gives "disk.iso". Otherwise the name
// is vendor and model joined by a space, or whichever of them is present, and empty when neither
// is.
std::string linux_media_registry::entry_name(media_entry entry) {
    linux_medium* m = medium(entry);
    if (!m)
        return std::string();
    if (starts_with(m->name, "loop")) {
        std::optional<std::string> backing = read_attribute(m->sys_dir / "loop" / "backing_file");
        if (backing && !backing->empty())
            return fs::path(*backing).filename().string();
    }
    std::string vendor = trim(read_attribute(m->sys_dir / "device" / "vendor").value_or(""));
    std::string model = trim(read_attribute(m->sys_dir / "device" / "model").value_or(""));
    std::string name = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
    return name;
}

// The chain is at most one step long: a partition leads to its disk, a whole disk or an unknown
// entry to nothing.
std::vector<media_entry> linux_media_registry::ancestors(media_entry entry) {
    linux_medium* m = medium(entry);
    if (!m || m->whole)
        return {};
    return {m->parent};
}

bool linux_media_registry::conforms_to(media_entry entry, const char* class_name) {
    linux_medium* m = medium(entry);
    if (!m || !class_name)
        return false;
    std::string wanted = class_name;
    if (wanted == media_class::media)
        return true;
    if (wanted == media_class::cd)
        return m->optical;
    return false;
}

// The path says "ATA" for both kinds of drive that libata runs; the link speed under the port then
// tells SATA apart.
std::string linux_media_registry::protocol_of(const linux_medium& disk) const {
    const std::string& path = disk.device_path;
    std::string protocol = protocol_from_sysfs_path(path, disk.name);
    if (protocol == "ATA" && sata_link(path))
        protocol = "SATA";
    return protocol;
}

void linux_media_registry::probe_file_system(const linux_medium& m, std::string& label,
                                             std::string& type) const {
    if (m.probed) {
        label = m.probed->first;
        type = m.probed->second;
        return;
    }
    label.clear();
    type.clear();
    // An empty pair is stored before the device is opened, so a medium that cannot be opened or
    // recognised is not probed again until a scan or describe clears the result.
    m.probed.emplace();
    file_descriptor fd(dev_root_ + m.name);
    blkid_probe_holder probe;
    if (fd.get() < 0 || !probe.get() || blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0)
        return;
    blkid_probe_enable_partitions(probe.get(), 0);
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    // Safe probing gives non-zero when nothing is found and also when conflicting signatures
    // match; label and type then stay empty rather than naming one of them.
    if (blkid_do_safeprobe(probe.get()) != 0)
        return;
    const char* value = nullptr;
    size_t length = 0;
    // The length libblkid reports covers the closing NUL; strnlen keeps it out of the string
    // without reading past the value.
    if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, &length) == 0 && value)
        label.assign(value, strnlen(value, length));
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &value, &length) == 0 && value)
        type.assign(value, strnlen(value, length));
    m.probed.emplace(label, type);
}

std::string linux_media_registry::label_of(const linux_medium& m) const {
    std::string label, type;
    probe_file_system(m, label, type);
    return label;
}

// Where the kernel keeps a drive's serial number: NVMe controllers and MMC cards beside
// the disk (device/serial), USB drives on the USB device some levels above the disk, and
// SCSI and SATA drives in the Unit Serial Number VPD page.
std::string linux_media_registry::serial_of(const linux_medium& disk) const {
    std::string serial = trim(read_attribute(disk.sys_dir / "device" / "serial").value_or(""));
    if (!serial.empty())
        return serial;
    if (protocol_from_sysfs_path(disk.device_path, disk.name) == "USB") {
        fs::path dir = fs::path(disk.device_path).parent_path();
        // The USB device is a few levels up (block, SCSI device, target, host, interface).
        for (int level = 0; level < 12 && dir.has_relative_path(); ++level) {
            // This test has to come before the next one, because a root hub has an idVendor and a
            // serial of its own.
            if (dir.filename().string().rfind("usb", 0) == 0)
                break;  // the root hub: no drive above here
            if (fs::exists(dir / "idVendor")) {
                serial = trim(read_attribute(dir / "serial").value_or(""));
                if (!serial.empty())
                    return serial;
                // The nearest USB device is the one that carries the disk. If it has no serial, a
                // hub further up must not lend its own, so the walk ends and the VPD page is
                // tried.
                break;
            }
            dir = dir.parent_path();
        }
    }
    std::ifstream page(disk.sys_dir / "device" / "vpd_pg80", std::ios::binary);
    if (page) {
        // A 4-byte header and up to 255 bytes of serial make 259, so the longest page fits. A
        // shorter page ends the read early, and gcount gives the bytes that did arrive.
        char bytes[260] = {};
        page.read(bytes, sizeof bytes);
        serial = serial_from_vpd_page80(std::string_view(bytes, static_cast<size_t>(page.gcount())));
    }
    return serial;
}

// Hardware values come from the whole disk, while size, read-only state, file system and mounts
// belong to the medium asked about: for "sda1", the model of sda but the size of sda1. The
// attributes are read now, yet the list of devices may be older, since a scan runs here just when
// media_ is empty.
bool linux_media_registry::describe(const std::string& bsd_name, medium_details& out) {
    out = medium_details();
    if (media_.empty()) {
        scan();
        scanned_ = true;
    }
    auto found = std::find_if(media_.begin(), media_.end(),
                              [&](const linux_medium& m) { return m.name == bsd_name; });
    if (found == media_.end())
        return false;
    const linux_medium* disk = found->whole ? &*found : medium(found->parent);
    if (!disk)
        return false;
    out.node = dev_root_ + found->name;
    out.vendor = trim(read_attribute(disk->sys_dir / "device" / "vendor").value_or(""));
    out.model = trim(read_attribute(disk->sys_dir / "device" / "model").value_or(""));
    if (out.model.empty())  // MMC cards name their product
        out.model = trim(read_attribute(disk->sys_dir / "device" / "name").value_or(""));
    out.serial = serial_of(*disk);
    out.bus = bus_word_from_protocol(protocol_of(*disk));
    if (starts_with(disk->name, "loop"))
        out.backing_file = read_attribute(disk->sys_dir / "loop" / "backing_file").value_or("");
    out.removable = read_number(disk->sys_dir / "removable").value_or(0) != 0;
    out.read_only = read_number(found->sys_dir / "ro").value_or(0) != 0;
    out.size = read_number(found->sys_dir / "size").value_or(0) * 512;
    out.logical_sector_size =
        read_number(disk->sys_dir / "queue" / "logical_block_size").value_or(0);
    out.physical_sector_size =
        read_number(disk->sys_dir / "queue" / "physical_block_size").value_or(0);
    // A listing's probe may be older than this question: the medium is probed anew.
    found->probed.reset();
    probe_file_system(*found, out.label, out.file_system);
    // A mountinfo that cannot be opened yields an empty text and so no mount points; the call
    // still succeeds.
    std::ifstream in(mountinfo_path_);
    std::stringstream text;
    text << in.rdbuf();
    out.mount_points = mount_points_of(parse_mountinfo(text.str()), found->major, found->minor);
    return true;
}

// Searches the list left by the last scan and does not start one. A medium that is found gives
// true even if no key could be set, and its label may come from an earlier probe.
bool linux_media_registry::copy_description(const std::string& bsd_name, media_properties& out) {
    out = media_properties();
    auto found = std::find_if(media_.begin(), media_.end(),
                              [&](const linux_medium& m) { return m.name == bsd_name; });
    if (found == media_.end())
        return false;
    const linux_medium* disk = found->whole ? &*found : medium(found->parent);
    std::string protocol = protocol_of(*disk);
    if (!protocol.empty())
        out.set(media_key::device_protocol, protocol);
    std::string label = label_of(*found);
    if (!label.empty())
        out.set(media_key::volume_name, label);
    if (!found->whole)
        if (const table_entry* entry = table_entry_of(*found); entry && !entry->name.empty())
            out.set(media_key::media_name, entry->name);

    std::ifstream in(mountinfo_path_);
    std::stringstream text;
    text << in.rdbuf();
    std::string mount = mount_point_of(parse_mountinfo(text.str()), found->major, found->minor);
    if (!mount.empty())
        out.set(media_key::volume_path, mount);
    return true;
}

}  // namespace

std::unique_ptr<i_media_registry> create_linux_media_registry(const std::string& sysfs_root,
                                                              const std::string& dev_root,
                                                              const std::string& mountinfo_path) {
    return std::make_unique<linux_media_registry>(sysfs_root, dev_root, mountinfo_path);
}

// Null for an empty name, which the registry would take as no filter and list the whole machine,
// and for a path: disk is a single name such as "sda", not "/dev/sda".
std::unique_ptr<i_media_registry> create_linux_disk_registry(const std::string& disk,
                                                             const std::string& sysfs_root,
                                                             const std::string& dev_root,
                                                             const std::string& mountinfo_path) {
    if (disk.empty() || disk.find('/') != std::string::npos)
        return nullptr;
    return std::make_unique<linux_media_registry>(sysfs_root, dev_root, mountinfo_path, disk);
}

// Device 8:1 leads to the entry "8:1", a link to ".../block/sda/sda1"; the partition file there
// sends the result up one folder to "sda". A whole disk gives its own name, and a number without
// an entry gives an empty string.
std::string whole_disk_of_device(dev_t rdev, const std::string& sysfs_dev_block) {
    std::error_code error;
    fs::path entry = fs::path(sysfs_dev_block) /
                     (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
    fs::path real = fs::canonical(entry, error);
    if (error)
        return std::string();
    // A partition's folder sits inside its disk's.
    if (fs::exists(real / "partition", error))
        real = real.parent_path();
    if (error || !fs::exists(real / "dev", error))
        return std::string();
    return real.filename().string();
}
