/*
 * Turns the raw text and bytes that describe storage into the values a registry hands out, such as
 * mount records, protocol names and serial numbers. The parsers keep no state and answer input
 * they cannot use with an empty result or by skipping it. Mount data goes through parse_mountinfo
 * first, and its records are then searched by device number. The last function works on live
 * storage instead: it checks whether the device under a folder is among those that a set of
 * sources occupies.
 */
#include "EnumDevice/media_registry.h"

#include <algorithm>

// False, with out untouched, when the key is missing or holds another type. Nothing is converted,
// so get_text on a stored number fails; the two getters below follow the same rule.
bool media_properties::get_bool(const std::string& key, bool& out) const {
    auto found = values_.find(key);
    if (found == values_.end() || !std::holds_alternative<bool>(found->second))
        return false;
    out = std::get<bool>(found->second);
    return true;
}

bool media_properties::get_number(const std::string& key, long long& out) const {
    auto found = values_.find(key);
    if (found == values_.end() || !std::holds_alternative<long long>(found->second))
        return false;
    out = std::get<long long>(found->second);
    return true;
}

bool media_properties::get_text(const std::string& key, std::string& out) const {
    auto found = values_.find(key);
    if (found == values_.end() || !std::holds_alternative<std::string>(found->second))
        return false;
    out = std::get<std::string>(found->second);
    return true;
}

namespace {

// Undoes the octal escapes (\040 space, \011 tab, \012 newline, \134 backslash) that the
// kernel writes for white space and backslashes in mountinfo fields.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Three digits must follow, and a first digit of at most 3 keeps the value within a byte
        // (\377 is 255). "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space; a backslash without such
        // digits is copied as it is.
        if (field[i] == '\\' && field.size() - i > 3 && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// At most nine digits are taken, so the largest value, 999999999, fits in 32 bits. On failure out
// keeps its old value.
bool parse_unsigned(std::string_view text, unsigned& out) {
    if (text.empty() || text.size() > 9)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    out = value;
    return true;
}

// Runs of spaces give no empty fields. The views point into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// True when some component of a slash-separated path starts with prefix ("ata" matches
// ".../ata3/host2/...").
bool has_component(std::string_view path, std::string_view prefix) {
    // Comparison starts right after a slash, so "ata" does not match inside "sata1", and a first
    // component with no slash before it is not tested.
    size_t at = 0;
    while ((at = path.find('/', at)) != std::string_view::npos) {
        ++at;
        if (path.substr(at, prefix.size()) == prefix)
            return true;
    }
    return false;
}

}  // namespace

std::vector<mount_record> parse_mountinfo(std::string_view text) {
    // Fields: mount id, parent id, major:minor, root, mount point, options, optional
    // fields, "-", type, source, super options.
    std::vector<mount_record> mounts;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() < 5)
            continue;
        std::string_view number = fields[2];
        size_t colon = number.find(':');
        mount_record record;
        if (colon == std::string_view::npos ||
            !parse_unsigned(number.substr(0, colon), record.major) ||
            !parse_unsigned(number.substr(colon + 1), record.minor))
            continue;
        // Unescaping comes after the split: a mount point written as "/mnt/my\040disk" has to stay
        // one field.
        record.root = unescape_mount_field(fields[3]);
        record.mount_point = unescape_mount_field(fields[4]);
        // Per-mount options: "rw" or "ro" first, then the others.
        if (fields.size() > 5) {
            std::string_view options = fields[5];
            record.read_write = options == "rw" || options.substr(0, 3) == "rw,";
        }
        // Optional fields run up to a lone "-"; the type and the source follow it.
        for (size_t i = 5; i + 1 < fields.size(); ++i) {
            // In "36 25 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7, counting
            // from 0, so the type is field 8 and the source field 9.
            if (fields[i] != "-")
                continue;
            record.fs_type = unescape_mount_field(fields[i + 1]);
            if (i + 2 < fields.size())
                record.source = unescape_mount_field(fields[i + 2]);
            break;
        }
        mounts.push_back(std::move(record));
    }
    return mounts;
}

// Prefers a mount that shows the file system's own root. If a device has its folder /home bound to
// /srv and its root mounted at /mnt, the answer is /mnt even when /srv is listed first. Without a
// root mount the first one listed is taken; no mount gives an empty string.
std::string mount_point_of(const std::vector<mount_record>& mounts, unsigned major,
                           unsigned minor) {
    const mount_record* first = nullptr;
    for (const mount_record& mount : mounts) {
        if (mount.major != major || mount.minor != minor)
            continue;
        if (mount.root == "/")
            return mount.mount_point;
        if (!first)
            first = &mount;
    }
    return first ? first->mount_point : std::string();
}

// Bind mounts of a subfolder count here too. Points keep their order in the list, and one mounted
// over twice appears once.
std::vector<std::string> mount_points_of(const std::vector<mount_record>& mounts, unsigned major,
                                         unsigned minor) {
    std::vector<std::string> points;
    for (const mount_record& mount : mounts)
        if (mount.major == major && mount.minor == minor &&
            std::find(points.begin(), points.end(), mount.mount_point) == points.end())
            points.push_back(mount.mount_point);
    return points;
}

std::string protocol_from_sysfs_path(std::string_view path, std::string_view kernel_name) {
    // Loop devices stand for the image files behind them and are listed like disks; other
    // devices that the kernel makes up (device mapper, md arrays, nbd) are no media.
    if (kernel_name.rfind("loop", 0) == 0)
        return "Disk Image";
    if (path.find("/devices/virtual/") != std::string_view::npos)
        return "Virtual Interface";
    // The order of the tests decides. USB and ATA disks also have "host" and "target" components,
    // so SCSI must come after them; a virtio SCSI disk is reported as SCSI because Virtio is
    // tested last.
    if (has_component(path, "usb"))
        return "USB";
    if (has_component(path, "nvme"))
        return "NVMe";
    if (has_component(path, "mmc"))
        return "Secure Digital";
    if (has_component(path, "ata"))
        return "ATA";
    if (has_component(path, "host") && has_component(path, "target"))
        return "SCSI";
    if (has_component(path, "virtio"))
        return "Virtio";
    return std::string();
}

std::string scheme_content_from_table_type(std::string_view table_type) {
    if (table_type == "gpt")
        return media_scheme::gpt;
    if (table_type == "dos")
        return media_scheme::mbr;
    if (table_type == "mac")
        return media_scheme::apm;
    return std::string();
}

// Matches the exact spelling, and an unknown protocol gives an empty string.
// protocol_from_sysfs_path does not produce "SATA"; the Linux registry derives it from "ATA".
std::string bus_word_from_protocol(std::string_view protocol) {
    static constexpr std::pair<std::string_view, const char*> words[] = {
        {"USB", "usb"},   {"SATA", "sata"},          {"ATA", "ata"},
        {"SCSI", "scsi"}, {"NVMe", "nvme"},          {"Secure Digital", "mmc"},
        {"Virtio", "virtio"}, {"Disk Image", "loop"}, {"Virtual Interface", "virtual"}};
    for (const auto& [text, word] : words)
        if (protocol == text)
            return word;
    return std::string();
}

// Byte 3 holds the length of the serial that starts at byte 4. With length 6 and the text "  AB12"
// the result is "AB12". A page shorter than it announces gives an empty string rather than part of
// a serial.
std::string serial_from_vpd_page80(std::string_view page) {
    if (page.size() < 4)
        return std::string();
    // Without the step through unsigned char, a length above 127 could turn negative and become a
    // huge size_t.
    size_t length = static_cast<unsigned char>(page[3]);
    std::string_view text = page.substr(4);
    if (text.size() < length)
        return std::string();
    text = text.substr(0, length);
    std::string serial;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte == 0)
            break;
        serial += byte < 0x20 || byte == 0x7F ? ' ' : c;
    }
    size_t first = serial.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    return serial.substr(first, serial.find_last_not_of(' ') - first + 1);
}

// False also covers an empty source list and a folder whose device cannot be determined, so it
// does not prove that the folder lies elsewhere. how may be null and is written just before a true
// result.
bool destination_on_sources(i_media_registry& registry, const std::string& folder,
                            const std::vector<storage_identity>& sources, std::string* how) {
    if (sources.empty())
        return false;
    dev_t device = 0;
    std::string nearest;
    if (!device_of_nearest_folder(folder, device, &nearest))
        return false;
    storage_snapshot snapshot = registry.snapshot_storage();
    source_footprint footprint = footprint_of(snapshot, sources);
    if (!footprint.file_systems.count(device))
        return false;
    if (how) {
        *how = nearest;
        // The first mount of the device completes the text, for example "/mnt/out is on ext4
        // /dev/sda1 mounted at /mnt"; without a match, how holds the folder alone.
        for (const storage_mount& mount : snapshot.mounts)
            if (mount.fs_device == device) {
                *how += " is on " + mount.type + " " + mount.source + " mounted at " +
                        mount.mount_point;
                break;
            }
    }
    return true;
}
