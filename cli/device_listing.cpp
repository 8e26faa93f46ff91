/*
 * Builds the list of disks and volumes as a JSON document, prints that document as a text table,
 * looks a disk up by serial number and sums up one device in a line. The rows come from the device
 * manager; the media registry adds node, model, serial, mount points and the like, found through
 * the BSD name in each device's own record. Where that record or the registry's answer is lacking,
 * the fields fall back to null, zero or the record's values, so the row itself stays in the list.
 * print_devices takes its values from the document alone, so it has to be given one with the keys
 * make_devices_document writes.
 */
#include "cli/device_listing.h"

#include <algorithm>
#include <cstdio>
#include <list>

#include "EnumDevice/media_registry.h"
#include "UI/ui_device_manager.h"
#include "cli/text_output.h"
#include "include/device_info.h"
#include "include/storage_device.h"

namespace {

// Keeps "not known" apart from a real text in the document: an empty string becomes JSON null.
// json_text turns the null back into an empty string for the printed table.
nlohmann::json text_or_null(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Returns nullptr for a scheme outside these three; the caller writes that as JSON null.
const char* scheme_word(uint32_t scheme) {
    switch (scheme) {
        case PT_SCHEME_MBR:
            return "mbr";
        case PT_SCHEME_GPT:
            return "gpt";
        case PT_SCHEME_APM:
            return "apm";
        default:
            return nullptr;
    }
}

// Clears out first, so a null registry or a null or empty name leaves default details and not
// those of an earlier device. Callers that fill a row ignore the result and use these defaults.
bool describe(i_media_registry* registry, const char* bsd_name, medium_details& out) {
    out = medium_details();
    return registry && bsd_name && *bsd_name && registry->describe(bsd_name, out);
}

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char above 127 can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads a value that may be null: anything but a string gives an empty string, where
// get<std::string>() would throw.
std::string json_text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

const char* file_system_short_name(uint32_t fs_type) {
    switch (fs_type) {
        case FS_FAT12:
            return "FAT12";
        case FS_FAT16:
            return "FAT16";
        case FS_FAT32:
            return "FAT32";
        case FS_NTFS:
            return "NTFS";
        case FS_EXT2:
            return "Ext2";
        case FS_EXT3:
            return "Ext3";
        case FS_RAW:
            return "RAW";
        case FS_EXFAT:
            return "exFAT";
        case FS_HFSPLUS:
            return "HFS+";
        default:
            return "Unknown";
    }
}

// registry may be null; the rows then hold only what the manager and the device records know.
nlohmann::json make_devices_document(CJ8UIDeviceManager& manager, i_media_registry* registry) {
    std::list<_UI_DEVICE_INFO> rows;
    manager.GetAllDeviceInfo(rows);
    nlohmann::json list = nlohmann::json::array();
    for (const _UI_DEVICE_INFO& row : rows) {
        // A null disk leaves record null, and each later use of record tests for that.
        i_storage_device_object* disk = manager.GetDiskObjectViaIndex(row.diskIndex);
        _tagDiskInfomation* record = disk ? device_disk_info(disk) : nullptr;
        medium_details details;
        describe(registry, record ? record->bsd_name : nullptr, details);
        nlohmann::json entry;
        // The position as text: disk 1 is "1" and its volume 2 is "1:2".
        entry["source"] = std::to_string(row.diskIndex);
        entry["node"] = text_or_null(details.node);
        entry["name"] = row.name ? row.name : "";
        entry["model"] = text_or_null(details.model);
        entry["vendor"] = text_or_null(details.vendor);
        entry["serial"] = text_or_null(details.serial);
        entry["bus"] = text_or_null(details.bus);
        entry["backing_file"] = text_or_null(details.backing_file);
        entry["removable"] = details.removable;
        // With both a registry and a record, the registry's details decide. Otherwise the record's
        // writable flag does, and a disk with no record is listed as not read-only.
        entry["read_only"] = registry && record ? details.read_only : record && !record->writable;
        // Both keys carry the same number; print_devices reads size.
        entry["size"] = row.capacity;
        entry["capacity"] = row.capacity;
        // A logical size of 0 means the registry gave none, so the record's sector size is used,
        // and a missing physical size then copies the logical one. With nothing from the registry
        // and 512 in the record, both come out as 512.
        long long logical = details.logical_sector_size;
        if (!logical && record)
            logical = record->bytes_per_sector;
        entry["logical_sector_size"] = logical;
        entry["physical_sector_size"] =
            details.physical_sector_size ? details.physical_sector_size : logical;
        const char* scheme = record ? scheme_word(record->pt_scheme) : nullptr;
        entry["partition_scheme"] = scheme ? nlohmann::json(scheme) : nlohmann::json(nullptr);
        nlohmann::json volumes = nlohmann::json::array();
        for (const _UI_DEVICE_INFO& child : row.children) {
            i_storage_device_object* volume =
                manager.GetDeviceObjViaIndex(child.diskIndex, child.volumeIndex);
            _tagVOLUME_INFORMATION* info = volume ? device_volume_info(volume) : nullptr;
            medium_details part;
            describe(registry, info ? info->bsd_name : nullptr, part);
            nlohmann::json item;
            item["source"] =
                std::to_string(child.diskIndex) + ":" + std::to_string(child.volumeIndex);
            item["node"] = text_or_null(part.node);
            item["name"] = child.name ? child.name : "";
            // The registry's label wins over the one in the volume record. strnlen stops at the
            // array's end, so a label that fills fs_label with no terminating zero is not read
            // past it.
            std::string label = part.label;
            if (label.empty() && info)
                label = std::string(info->fs_label, strnlen(info->fs_label, sizeof info->fs_label));
            item["label"] = text_or_null(label);
            item["file_system"] = file_system_short_name(static_cast<uint32_t>(child.fileSystem));
            item["size"] = child.capacity;
            item["capacity"] = child.capacity;
            item["start_sector"] = info ? info->start_sector : 0;
            item["mount_points"] = part.mount_points;
            volumes.push_back(std::move(item));
        }
        entry["volumes"] = std::move(volumes);
        list.push_back(std::move(entry));
    }
    nlohmann::json document;
    document["vorlune"] = "1";
    document["devices"] = std::move(list);
    return document;
}

// The const operator[] does not add a missing key, and get<bool>() throws on null, so the keys
// read here must exist, and the flags and sizes must have their proper types.
void print_devices(std::ostream& out, const nlohmann::json& document) {
    const nlohmann::json& disks = document["devices"];
    if (disks.empty()) {
        out << "No disks found.\n";
        return;
    }
    char line[1024];
    for (const nlohmann::json& disk : disks) {
        // Collects the last column, with a comma only between parts: a removable disk on bus "usb"
        // gives "usb, removable, 512-byte sectors".
        std::string flags = json_text(disk["bus"]);
        if (disk["removable"].get<bool>())
            flags += flags.empty() ? "removable" : ", removable";
        if (disk["read_only"].get<bool>())
            flags += flags.empty() ? "read-only" : ", read-only";
        long long logical = disk["logical_sector_size"].get<long long>();
        long long physical = disk["physical_sector_size"].get<long long>();
        // The physical size is added only when it differs: 512 and 4096 print as "512/4096-byte
        // sectors", 512 and 512 as "512-byte sectors".
        std::string sectors = std::to_string(logical);
        if (physical && physical != logical)
            sectors += "/" + std::to_string(physical);
        flags += (flags.empty() ? "" : ", ") + sectors + "-byte sectors";
        std::string name = json_text(disk["name"]);
        std::string model = json_text(disk["model"]);
        std::string vendor = json_text(disk["vendor"]);
        // Model and vendor only stand in for an empty name; a name from the manager is printed
        // alone.
        if (!model.empty() && name.empty())
            name = vendor.empty() ? model : vendor + " " + model;
        std::string node = json_text(disk["node"]);
        std::snprintf(line, sizeof line, "%-6s %-16s %-30s %12s  %s\n",
                      json_text(disk["source"]).c_str(), printable_text(node).c_str(),
                      printable_text(name).c_str(),
                      capacity_text(disk["size"].get<unsigned long long>()).c_str(),
                      flags.c_str());
        out << line;
        // The seven spaces put the extra lines under the node column: six for the source and one
        // gap.
        if (!json_text(disk["serial"]).empty())
            out << "       serial " << printable_text(json_text(disk["serial"])) << "\n";
        if (!json_text(disk["backing_file"]).empty())
            out << "       file " << printable_text(json_text(disk["backing_file"])) << "\n";
        for (const nlohmann::json& volume : disk["volumes"]) {
            std::string mounts;
            for (const nlohmann::json& point : volume["mount_points"])
                mounts += (mounts.empty() ? "" : ", ") + printable_text(json_text(point));
            std::string label = json_text(volume["label"]);
            if (label.empty())
                label = json_text(volume["name"]);
            std::snprintf(line, sizeof line, "  %-6s %-16s %-22s %-7s %12s  %s\n",
                          json_text(volume["source"]).c_str(),
                          printable_text(json_text(volume["node"])).c_str(),
                          printable_text(label).c_str(), json_text(volume["file_system"]).c_str(),
                          capacity_text(volume["size"].get<unsigned long long>()).c_str(),
                          mounts.empty() ? "not mounted" : mounts.c_str());
            out << line;
        }
    }
    out << "N and N:M are positions in this list and change when disks come or go; a node "
           "(/dev/sdb) or serial:SERIAL names a disk for good.\n";
}

// Returns the manager's index of the one listed disk with this serial, ignoring case, or -1 with
// error set. The loop ends at the first index without a disk, and skipped disks still count, so
// the result can go straight to GetDiskObjectViaIndex.
int find_disk_by_serial(CJ8UIDeviceManager& manager, i_media_registry& registry,
                        const std::string& serial, std::string& error) {
    int found = -1;
    std::string wanted = lower(serial);
    for (int index = 0;; ++index) {
        i_storage_device_object* disk = manager.GetDiskObjectViaIndex(index);
        if (!disk)
            break;
        _tagDiskInfomation* record = device_disk_info(disk);
        _UI_DEVICE_INFO row;
        if (!record || !manager.GetDiskDeviceInfoViaObject(disk, row))
            continue;  // not listed
        medium_details details;
        // A disk without a serial is passed over before the comparison, so an empty wanted serial
        // matches nothing.
        if (!describe(&registry, record->bsd_name, details) || details.serial.empty() ||
            lower(details.serial) != wanted)
            continue;
        // The search goes on after a match just to reach this test: two disks with one serial give
        // an error, not the first of them.
        if (found >= 0) {
            error = "more than one disk has the serial number " + serial + "; name it by node";
            return -1;
        }
        found = index;
    }
    if (found < 0)
        error = "no disk with the serial number " + serial + " (see 'vorlune-cli devices')";
    return found;
}

// Gives node, name and size with two spaces between them, leaving out the parts that are empty. A
// null device gives an empty string.
std::string device_summary(i_storage_device_object* device, i_media_registry* registry) {
    if (!device)
        return std::string();
    std::string bsd, name;
    // Tried as a disk first, then as a volume; if neither record exists, the text is the size
    // alone.
    if (_tagDiskInfomation* disk = device_disk_info(device)) {
        bsd = disk->bsd_name;
        name = disk->media_name;
    } else if (_tagVOLUME_INFORMATION* volume = device_volume_info(device)) {
        bsd = volume->bsd_name;
        name = std::string(volume->vol_name) + ", " + file_system_short_name(volume->fs_type);
    }
    medium_details details;
    std::string text;
    if (describe(registry, bsd.c_str(), details)) {
        text = details.node;
        // Joins vendor and model, or takes whichever is present. It is added after the name unless
        // it equals it, so the same words don't appear twice.
        std::string model = details.vendor.empty() ? details.model
                            : details.model.empty() ? details.vendor
                                                    : details.vendor + " " + details.model;
        if (!model.empty() && model != name)
            name = name.empty() ? model : name + ", " + model;
    }
    if (!name.empty())
        text += (text.empty() ? "" : "  ") + name;
    // Both factors are widened before multiplying, since the product can pass 32 bits: 8388608
    // sectors of 512 bytes are already 4294967296 bytes.
    unsigned long long bytes = static_cast<unsigned long long>(device->get_total_sectors()) *
                               static_cast<unsigned long long>(device->get_sector_size());
    text += (text.empty() ? "" : "  ") + capacity_text(bytes);
    return printable_text(text);
}
