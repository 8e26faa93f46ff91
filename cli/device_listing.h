#pragma once
// The `devices` listing: the device manager's disks and volumes, numbered by position,
// with what the media registry knows about each (node, model, serial, bus, mounts, ...).

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

class CJ8UIDeviceManager;
class i_media_registry;
class i_storage_device_object;

// The short file-system names of listings: "FAT16", "FAT32", "exFAT", "HFS+", "Unknown".
const char* file_system_short_name(uint32_t fs_type);

// {"vorlune": "1", "devices": [...]}: per disk its position ("source": "N"), node, name,
// model, vendor, serial, bus, backing_file, removable, read_only, size (and "capacity",
// the same bytes), logical and physical sector sizes, partition scheme and its volumes;
// per volume "source": "N:M", node, name, label, file_system, size, capacity,
// mount_points. The registry may be null (then only the manager's records are used).
nlohmann::json make_devices_document(CJ8UIDeviceManager& manager, i_media_registry* registry);

// The document as the text listing, a note on numbering at the end.
void print_devices(std::ostream& out, const nlohmann::json& document);

// The position of the one listed disk whose serial number is serial (compared without case);
// -1 with the reason in error when none or several have it.
int find_disk_by_serial(CJ8UIDeviceManager& manager, i_media_registry& registry,
                        const std::string& serial, std::string& error);

// "/dev/sdb  SanDisk Cruzer  30.75 GB" for a device of the manager (node, name, size), for
// the line a scan prints before it starts.
std::string device_summary(i_storage_device_object* device, i_media_registry* registry);
