#include "cli/scan_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "EnumDevice/enum_device.h"
#include "StorageDevice/rescued_image_device.h"
#include "cli/device_listing.h"
#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/image_device_enum.h"
#include "include/searcher_table.h"
#include "include/storage_device.h"

namespace {

// "N" or "N:M", each a run of 1 to max_digits decimal digits (no limit for 0): an index
// of the machine's device list. With digits, the numbers go to disk and volume (-1
// without ":M"). A small hand-made match: a compiled regular expression cost more than
// a quick scan of a small image spends on its own work.
bool device_index_form(const std::string& text, size_t max_digits, int* disk = nullptr,
                       int* volume = nullptr) {
    auto digits = [&](size_t from, size_t to) {
        if (to == from || (max_digits && to - from > max_digits))
            return false;
        for (size_t i = from; i < to; ++i)
            if (text[i] < '0' || text[i] > '9')
                return false;
        return true;
    };
    const size_t colon = text.find(':');
    const size_t first_end = colon == std::string::npos ? text.size() : colon;
    if (!digits(0, first_end) || (colon != std::string::npos && !digits(colon + 1, text.size())))
        return false;
    if (disk)
        *disk = std::stoi(text.substr(0, first_end));
    if (volume)
        *volume = colon == std::string::npos ? -1 : std::stoi(text.substr(colon + 1));
    return true;
}

bool has_factory(searcher_role role, _tagSearcherType type) {
    searcher_table_entry* entry = find_searcher_entry(role, type);
    if (!entry)
        return false;
    return role == searcher_role_deleted ? entry->create_deleted != nullptr
                                         : entry->create_complete != nullptr;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? path : name;
}

// Chooses what a scan of the manager's disk reads: a quick scan the disk (which stands for
// its supported volumes); the complete scans the disk itself, or its volumes when the disk
// cannot be read as a whole (an image's placeholder).
void choose_disk(CJ8DeviceController& controller, CJ8UIDeviceManager& manager, int disk,
                 bool volumes_only) {
    if (!volumes_only) {
        controller.AddDevice(disk, -1);
        return;
    }
    std::list<i_storage_device_object*> volumes;
    manager.GetVolumeObjectFromDisk(manager.GetDiskObjectViaIndex(disk), volumes);
    for (int index = 0; index < static_cast<int>(volumes.size()); ++index)
        controller.AddDevice(disk, index);
}

// The device of the machine's list whose device number is rdev: a disk as (disk, -1), a
// volume as (disk, volume). False when the list does not hold it.
bool find_machine_device(CJ8UIDeviceManager& manager, dev_t rdev, int& disk_index,
                         int& volume_index) {
    int32_t wanted = static_cast<int32_t>(static_cast<uint32_t>(rdev));
    for (int disk = 0;; ++disk) {
        i_storage_device_object* device = manager.GetDiskObjectViaIndex(disk);
        if (!device)
            return false;
        _tagDiskInfomation* record = device_disk_info(device);
        if (record && record->device_id == wanted) {
            disk_index = disk;
            volume_index = -1;
            return true;
        }
        std::list<i_storage_device_object*> volumes;
        manager.GetVolumeObjectFromDisk(device, volumes);
        int index = 0;
        for (i_storage_device_object* volume : volumes) {
            _tagVOLUME_INFORMATION* info = device_volume_info(volume);
            if (info && info->device_id == wanted) {
                disk_index = disk;
                volume_index = index;
                return true;
            }
            ++index;
        }
    }
}

}  // namespace

_tagSearcherType quick_searcher_for(uint32_t fs_type) {
    switch (fs_type) {
        case FS_FAT12:
        case FS_FAT16:
        case FS_FAT32:
            return SEARCHER_FAT;
        case FS_EXFAT:
            return SEARCHER_EXFAT;
        case FS_HFSPLUS:
            return SEARCHER_HFSPLUS;
        default:
            return SEARCHER_NONE;
    }
}

// The rescue map read with an image file: the one map_path names, else IMG.map beside the
// image when there is one. A map is outside input: its text is checked as a whole, and
// bytes it does not describe count as not copied. False with failure filled.
static bool read_rescue_map(const std::string& source, const struct stat& info,
                     const std::string& map_path, image_byte_ranges& missing,
                     source_failure& failure,
                     const std::function<void(const std::string&)>& tell) {
    missing.clear();
    std::string path = map_path;
    if (path.empty()) {
        if (!S_ISREG(info.st_mode))
            return true;
        path = default_map_path(source);
        struct stat map_info {};
        if (::stat(path.c_str(), &map_info) != 0 || !S_ISREG(map_info.st_mode))
            return true;
    } else if (!S_ISREG(info.st_mode)) {
        failure = {1, "--map is for image files; " + source + " is a device"};
        return false;
    }
    constexpr std::streamsize largest_map = 64 << 20;  // far above any real mapfile
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        text.resize(static_cast<size_t>(largest_map) + 1);
        in.read(text.data(), largest_map + 1);
        text.resize(static_cast<size_t>(in.gcount()));
    }
    if (!in && !in.eof()) {
        failure = {2, "cannot read the map " + path};
        return false;
    }
    if (text.size() > static_cast<size_t>(largest_map)) {
        failure = {2, "the map " + path + " is too large to be a rescue map"};
        return false;
    }
    std::string error;
    if (!rescue_map_missing_ranges(text, static_cast<unsigned long long>(info.st_size), missing,
                                   error)) {
        failure = {2, "the map " + path + " cannot be read: " + error};
        return false;
    }
    unsigned long long bytes = 0;
    for (const auto& range : missing) bytes += range.second;
    tell("reading " + source + " with its map " + path + ": " +
         (bytes ? std::to_string(bytes) + " bytes were not copied from the disk"
                : "every byte was copied"));
    return true;
}

bool quick_searcher_available(uint32_t fs_type) {
    _tagSearcherType type = quick_searcher_for(fs_type);
    return type != SEARCHER_NONE && has_factory(searcher_role_deleted, type);
}

bool deep_searchers_available() {
    return has_factory(searcher_role_complete, SEARCHER_HFSPLUS) ||
           has_factory(searcher_role_complete, SEARCHER_EXFAT) ||
           has_factory(searcher_role_complete, SEARCHER_FAT);
}

bool raw_searcher_available() {
    return has_factory(searcher_role_complete, SEARCHER_RAW);
}

cli_scan_source::~cli_scan_source() {
    controller_.reset();
    image_manager_.reset();
}

std::vector<i_storage_device_object*> cli_scan_source::prepare_scan_list(bool deep_scan) {
    deep_scan = deep_scan || complete_mode_;
    if (deep_scan && whole_image_)
        return {whole_image_.get()};
    controller_->SetDeepScan(deep_scan ? 1 : 0);
    controller_->PrepareforScan();
    return controller_->GetScanDevices();
}

void cli_scan_source::set_current_device(i_storage_device_object* device) {
    controller_->SetCurrentDevice(device);
}

bool cli_scan_source::is_whole_disk(i_storage_device_object* device) {
    return device && (device == whole_image_.get() || manager_->is_disk_device(device));
}

std::vector<i_storage_device_object*> cli_scan_source::scanned_machine_volumes(bool deep_scan) {
    std::vector<i_storage_device_object*> volumes;
    if (!machine_devices_)
        return volumes;
    for (i_storage_device_object* device : prepare_scan_list(deep_scan)) {
        if (manager_->is_disk_device(device)) {
            std::list<i_storage_device_object*> below;
            manager_->GetVolumeObjectFromDisk(device, below);
            volumes.insert(volumes.end(), below.begin(), below.end());
        } else {
            volumes.push_back(device);
        }
    }
    return volumes;
}

std::vector<i_storage_device_object*> cli_scan_source::scanned_machine_devices(bool deep_scan) {
    if (!machine_devices_)
        return {};
    return prepare_scan_list(deep_scan);
}

std::unique_ptr<cli_scan_source> open_scan_source(
    const std::string& source, const scan_mode& mode, source_failure& failure,
    const std::function<void(const std::string&)>& stage, const std::string& map_path) {
    auto tell = [&stage](const std::string& text) {
        if (stage)
            stage(text);
    };
    const std::string machine_stage = "reading the machine's disks and their partition tables …";
    bool complete = mode.deep || mode.raw;
    auto opened = std::make_unique<cli_scan_source>();
    opened->complete_mode_ = complete;
    if (!map_path.empty() && (source.rfind("serial:", 0) == 0 ||
                              device_index_form(source, 0))) {
        failure = {1, "--map is for image files; " + source + " is a device"};
        return nullptr;
    }

    // serial:XYZ: the disk of the machine's list with that serial number.
    static const std::string serial_prefix = "serial:";
    if (source.rfind(serial_prefix, 0) == 0) {
        std::string serial = source.substr(serial_prefix.size());
        if (serial.empty()) {
            failure = {1, "serial: needs the serial number of a disk"};
            return nullptr;
        }
        opened->manager_ = CJ8UIDeviceManager::instance();
        tell(machine_stage);
        opened->manager_->Initalize();
        opened->machine_devices_ = true;
        opened->registry_ = create_linux_media_registry();
        opened->controller_ = std::make_unique<CJ8DeviceController>(opened->manager_);
        std::string error;
        int disk = find_disk_by_serial(*opened->manager_, *opened->registry_, serial, error);
        if (disk < 0) {
            failure = {2, error};
            return nullptr;
        }
        if (_tagDiskInfomation* record =
                device_disk_info(opened->manager_->GetDiskObjectViaIndex(disk))) {
            struct stat node {};
            std::string path = opened->registry_->device_path(record->bsd_name);
            if (::stat(path.c_str(), &node) == 0 && S_ISBLK(node.st_mode)) {
                opened->block_device_ = true;
                opened->rdev_ = node.st_rdev;
            }
        }
        opened->controller_->AddDevice(disk, -1);
        return opened;
    }

    // N or N:M: the machine's device list.
    if (int disk = -1, volume = -1; device_index_form(source, 6, &disk, &volume)) {
        opened->manager_ = CJ8UIDeviceManager::instance();
        tell(machine_stage);
        opened->manager_->Initalize();
        opened->machine_devices_ = true;
        opened->registry_ = create_linux_media_registry();
        opened->controller_ = std::make_unique<CJ8DeviceController>(opened->manager_);
        if (!opened->controller_->AddDevice(disk, volume)) {
            failure = {2, "no device " + source + " (see 'vorlune-cli devices')"};
            return nullptr;
        }
        return opened;
    }

    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        failure = {2, "cannot open " + source + ": " + std::strerror(errno)};
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        failure = {2, source + " is a directory, not a disk image or device"};
        return nullptr;
    }
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
        failure = {2, source + " is neither a disk image nor a block device"};
        return nullptr;
    }
    // Read-only, as every source; this open only proves that the source can be read.
    int probe = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
        failure = {2, "cannot open " + source + ": " + std::strerror(errno)};
        return nullptr;
    }
    ::close(probe);
    if (S_ISREG(info.st_mode) && info.st_size == 0) {
        failure = {3, source + " is empty: nothing to scan"};
        return nullptr;
    }
    image_byte_ranges missing;
    if (!read_rescue_map(source, info, map_path, missing, failure, tell))
        return nullptr;
    opened->uncopied_areas_ = !missing.empty();

    if (S_ISBLK(info.st_mode)) {
        opened->block_device_ = true;
        opened->rdev_ = info.st_rdev;
        // The machine's list as far as it holds the named node: its whole disk with that
        // disk's partitions and volumes, read as the full list reads them (records,
        // mounts, read-only state), without reading every other disk of the machine.
        std::string whole_disk = whole_disk_of_device(info.st_rdev);
        CJ8UIDeviceManager* machine = nullptr;
        if (std::unique_ptr<i_media_registry> one = create_linux_disk_registry(whole_disk)) {
            opened->disk_enumerator_ = std::make_unique<device_enumerator2>(std::move(one));
            opened->image_manager_ =
                std::make_unique<CJ8UIDeviceManager>(opened->disk_enumerator_.get());
            machine = opened->image_manager_.get();
        } else {
            machine = CJ8UIDeviceManager::instance();
        }
        tell("reading " + (whole_disk.empty() ? std::string("the machine's disks")
                                               : "/dev/" + whole_disk) +
             " and its partition table …");
        machine->Initalize();
        int disk = -1, volume = -1;
        if (find_machine_device(*machine, info.st_rdev, disk, volume)) {
            opened->manager_ = machine;
            opened->machine_devices_ = true;
            opened->registry_ = whole_disk.empty() ? create_linux_media_registry()
                                                   : create_linux_disk_registry(whole_disk);
            opened->controller_ = std::make_unique<CJ8DeviceController>(machine);
            opened->controller_->AddDevice(disk, volume);
            return opened;
        }
        opened->image_manager_.reset();
        opened->disk_enumerator_.reset();
        // Not in the machine's list (an unlisted node): read it as an image.
    }

    // An image file: the device manager lists it through the image enumerator, as the
    // desktop program does; it owns the enumerator and the disk placeholder it hands out.
    tell("reading the partition table of " + source + " …");
    opened->image_manager_ = std::make_unique<CJ8UIDeviceManager>(nullptr);
    std::string message;
    if (!opened->image_manager_->InitFromImageDisk(source.c_str(), &message, missing)) {
        failure = {2, "cannot read " + source + (message.empty() ? "" : ": " + message)};
        return nullptr;
    }
    opened->manager_ = opened->image_manager_.get();
    opened->controller_ = std::make_unique<CJ8DeviceController>(opened->manager_);

    auto* image = dynamic_cast<CDMGDeviceEnum*>(opened->image_manager_->GetEnumerator());
    bool compressed_image = image && dynamic_cast<DMGDisk*>(image->disk());
    if (complete && !compressed_image) {
        // A raw image is read front to back as the whole disk it copies.
        std::unique_ptr<i_storage_device_object> whole(create_disk_device_object(source.c_str()));
        if (whole && S_ISREG(info.st_mode)) {
            // A block device reports its own geometry; a file gets it from its record.
            auto* record = new _tagDiskInfomation{};
            std::string name = base_name(source);
            copy_record_text(record->media_name, name.c_str());
            copy_record_text(record->bsd_name, name.c_str());
            record->bytes_per_sector = 512;
            record->total_sectors = static_cast<int64_t>(info.st_size) / 512;
            whole->set_user_data(CreateDiskDeviceData(record));
        }
        if (whole && !missing.empty())
            whole.reset(create_rescued_image_device(std::move(whole), missing).release());
        if (whole && whole->j8_open())
            opened->whole_image_ = std::move(whole);
    }
    choose_disk(*opened->controller_, *opened->manager_, 0, complete);
    return opened;
}
