/*
 * Holds the disks a device enumerator lists and the volumes of each, and translates between device
 * pointers and the (disk, volume) positions the interface works with. Initalize lets the
 * enumerator list, then reads the disks and after them the volumes, which are asked for disk by
 * disk. InitFromImageDisk first replaces the enumerator with one over an image file. The row
 * methods turn the records into display rows and leave out virtual disks and unsupported volumes,
 * but positions still count these, so a row's indexes can be passed back for lookup.
 */
#include "UI/ui_device_manager.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dmgReaderLib/image_device_enum.h"

namespace {

// GPT partition types that hold no user files, as 16 bytes in GPT's on-disk order: the EFI
// System Partition C12A7328-F81F-11D2-BA4B-00A0C93EC93B (UEFI specification, 5.3.3) and
// Apple's boot partition 426F6F74-0000-11AA-AA11-00306543ECAC ("Boot" in its first bytes).
constexpr uint8_t efi_system_type[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                         0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr uint8_t apple_boot_type[16] = {0x74, 0x6F, 0x6F, 0x42, 0x00, 0x00, 0xAA, 0x11,
                                         0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

// A field using all 32 bytes has no terminating NUL, hence strnlen. Comparing the lengths first
// keeps a longer type that merely begins with the text from matching.
bool fixed_text_equals(const char (&field)[32], const char* text) {
    return std::strlen(text) == strnlen(field, sizeof field) &&
           std::memcmp(field, text, std::strlen(text)) == 0;
}

// The enumerator's list for one array operation: a count call, then the array.
template <class Call>
bool read_device_array(Call call, std::vector<i_storage_device_object*>& out) {
    out.clear();
    int count = 0;
    if (result_failed(call(nullptr, count)) || count <= 0)
        return false;
    out.resize(static_cast<size_t>(count));
    if (result_failed(call(out.data(), count))) {
        out.clear();
        return false;
    }
    // The second call may change count: 4 announced and 3 filled leaves 3, while a count of 6 is
    // held to the 4 slots that exist.
    out.resize(static_cast<size_t>(std::clamp(count, 0, static_cast<int>(out.size()))));
    // Nulls go before the caller numbers the devices, so disk indexes have no gaps.
    out.erase(std::remove(out.begin(), out.end(), nullptr), out.end());
    return true;
}

}  // namespace

CJ8UIDeviceManager* CJ8UIDeviceManager::instance() {
    static CJ8UIDeviceManager manager(create_device_enumerator2());
    return &manager;
}

CJ8UIDeviceManager::CJ8UIDeviceManager(i_device_enumerator2* enumerator)
    : enumerator_(enumerator) {}

CJ8UIDeviceManager::~CJ8UIDeviceManager() {
    ReleaseVolumeObjContainer();
    ReleaseDiskObjContainer();
    release_image_disks();
    // An enumerator passed to the constructor is not shut down here; one created for an image is,
    // after the image's disks are released.
    if (image_enumerator_ && enumerator_)
        enumerator_->uninit();
}

void CJ8UIDeviceManager::release_image_disks() {
    image_disks_.clear();
}

bool CJ8UIDeviceManager::InitFromImageDisk(const char* path, std::string* error_message,
                                           image_byte_ranges missing) {
    // Cleared before the path test, so a null path returns false with an empty text and no message
    // from an earlier call remains.
    if (error_message)
        error_message->clear();
    if (!path)
        return false;
    // The containers are emptied while the old enumerator still exists, as its devices may not
    // outlast it.
    ReleaseVolumeObjContainer();
    ReleaseDiskObjContainer();
    release_image_disks();
    // For the image enumerator uninit() also destroys it.
    if (enumerator_)
        enumerator_->uninit();
    // When creating the image enumerator fails, the manager stays without one and with empty
    // lists, and lookups by index give null.
    enumerator_ = nullptr;
    image_enumerator_ = false;
    std::string reason;
    enumerator_ = create_imagedisk_device_enumerator(path, reason, std::move(missing));
    if (!enumerator_) {
        if (error_message)
            *error_message = reason;
        return false;
    }
    // Must be set before Initalize: reading the disk list checks it to decide whether the disks
    // also go into image_disks_.
    image_enumerator_ = true;
    Initalize();
    // The state alone is not enough, because Initalize reports initialised even when the disk list
    // came back empty.
    if (init_state_ != initialised || disks_.empty()) {
        if (error_message) {
            auto* image = dynamic_cast<CDMGDeviceEnum*>(enumerator_);
            *error_message = image && !image->error_message().empty() ? image->error_message()
                                                                      : "the image lists no disk";
        }
        // The image enumerator stays in place after this failure; the next InitFromImageDisk or
        // the destructor shuts it down.
        return false;
    }
    return true;
}

// On a missing enumerator or a failed init() the state stays at initialising, which is how a
// caller can tell that the listing did not complete.
void CJ8UIDeviceManager::Initalize() {
    init_state_ = initialising;
    if (!enumerator_)
        return;
    // The enumerator releases its old devices when it lists again, so the containers are
    // emptied first and never point at released devices.
    ReleaseVolumeObjContainer();
    ReleaseDiskObjContainer();
    if (result_failed(enumerator_->init()))
        return;
    // Disks come first, since the volume pass walks disks_. With force set, both read the
    // enumerator again whatever the containers hold.
    GetDiskDeviceContainer(true);
    GetVolumeDeviceContainer(true);
    init_state_ = initialised;
}

void CJ8UIDeviceManager::GetDiskDeviceContainer(bool force) {
    if (!force && !disks_.empty())
        return;
    if (!enumerator_)
        return;
    ReleaseDiskObjContainer();
    std::vector<i_storage_device_object*> disks;
    if (!read_device_array([&](i_storage_device_object** out,
                               int& count) { return enumerator_->init_disk_list(out, count); },
                           disks))
        return;
    // For an image the disks are also kept in image_disks_, because disks_ holds plain pointers
    // and clearing it releases nothing. The previous image disks are dropped before the new ones
    // are stored.
    if (image_enumerator_) {
        release_image_disks();
        for (i_storage_device_object* disk : disks) image_disks_.emplace_back(disk);
    }
    uint32_t index = 0;
    // The key is the position in the enumerator's list from 0, the same number that rows carry as
    // diskIndex.
    for (i_storage_device_object* disk : disks) disks_[index++] = disk;
}

void CJ8UIDeviceManager::GetVolumeDeviceContainer(bool force) {
    if (!force && !volumes_.empty())
        return;
    if (!enumerator_)
        return;
    ReleaseVolumeObjContainer();
    for (const auto& [index, disk] : disks_) {
        int count = 0;
        if (result_failed(enumerator_->enum_vol_device_list(disk, nullptr, count)))
            continue;
        // The entry is created before the count is looked at, because is_disk_device recognises a
        // disk by its key in volumes_. A disk with no volumes must have one too.
        std::list<i_storage_device_object*>& list = volumes_[disk];
        if (count <= 0)
            continue;
        std::vector<i_storage_device_object*> volumes(static_cast<size_t>(count));
        if (result_failed(enumerator_->enum_vol_device_list(disk, volumes.data(), count)))
            continue;
        // The order of the enumerator is kept, as the position in this list is the volume index.
        list.assign(volumes.begin(),
                    volumes.begin() + std::clamp(count, 0, static_cast<int>(volumes.size())));
    }
}

void CJ8UIDeviceManager::ReleaseDiskObjContainer() {
    disks_.clear();
}
void CJ8UIDeviceManager::ReleaseVolumeObjContainer() {
    volumes_.clear();
}

// Appends to out without clearing it. A disk that yields no row takes its volumes with it, since
// these appear just as its children.
void CJ8UIDeviceManager::GetAllDeviceInfo(std::list<_UI_DEVICE_INFO>& out) {
    if (disks_.empty() || !enumerator_)
        return;
    for (const auto& [index, disk] : disks_) {
        _UI_DEVICE_INFO row;
        if (!GetDiskDeviceInfoViaObject(disk, row))
            continue;
        GetVolumesFromDisk(disk, row.children);
        out.push_back(std::move(row));
    }
}

bool CJ8UIDeviceManager::GetDiskDeviceInfoViaObject(i_storage_device_object* disk,
                                                    _UI_DEVICE_INFO& row) {
    _tagDiskInfomation* info = device_disk_info(disk);
    if (!info)
        return false;
    row.diskIndex = GetDiskIndexViaObject(disk);
    return GetDiskInfoViaUIInfo(info, row);
}

bool CJ8UIDeviceManager::GetDiskInfoViaUIInfo(_tagDiskInfomation* info, _UI_DEVICE_INFO& row) {
    if (!info || info->info_kind != 0 || info->bus_type == BUS_VIRTUAL)
        return false;
    row.name = info->media_name;
    // Both factors are widened before multiplying: 512 bytes times 8388608 sectors is 4294967296,
    // which would wrap to 0 in 32 bits.
    row.capacity =
        static_cast<uint64_t>(info->bytes_per_sector) * static_cast<uint64_t>(info->total_sectors);
    // Used space is not worked out here, so 0 says nothing about how full the disk is.
    row.used = 0;
    return true;
}

void CJ8UIDeviceManager::GetVolumesFromDisk(i_storage_device_object* disk,
                                            std::list<_UI_DEVICE_INFO>& out) {
    auto found = volumes_.find(disk);
    if (found == volumes_.end())
        return;
    for (i_storage_device_object* volume : found->second) {
        _UI_DEVICE_INFO row;
        if (GetVolumeDeviceViaObject(volume, row))
            out.push_back(std::move(row));
    }
}

// The record decides whether there is a row at all; a volume that has a record but is in no disk's
// list still gets its row, with both indexes -1.
bool CJ8UIDeviceManager::GetVolumeDeviceViaObject(i_storage_device_object* volume,
                                                  _UI_DEVICE_INFO& row) {
    _tagVOLUME_INFORMATION* info = device_volume_info(volume);
    if (!info || !GetVolumeInfoViaUIInfo(info, row))
        return false;
    i_storage_device_object* disk = GetDiskDevice(volume);
    row.diskIndex = disk ? GetDiskIndexViaObject(disk) : -1;
    // Counts hidden volumes as well: with an EFI partition at 0 and a data volume at 1, the data
    // volume's row carries 1, which is what GetDeviceObjViaIndex expects.
    row.volumeIndex = disk ? GetVolumeIndexViaObject(disk, volume) : -1;
    return true;
}

bool CJ8UIDeviceManager::GetVolumeInfoViaUIInfo(_tagVOLUME_INFORMATION* info,
                                                _UI_DEVICE_INFO& row) {
    if (!info || info->info_kind != 0 || !IsVolumeSupported(info))
        return false;
    row.name = info->vol_name;
    row.capacity =
        static_cast<uint64_t>(info->bytes_per_sector) * static_cast<uint64_t>(info->total_sectors);
    row.used = 0;
    row.fileSystem = static_cast<int32_t>(info->fs_type);
    row.bRootDevice = info->is_root;
    row.bCoreDevice = info->is_filevault;
    return true;
}

// A volume of -1 asks for the disk itself: (2, -1) is the third disk and (2, 0) its first volume.
// Other negative values give null through the range checks of the two lookups.
i_storage_device_object* CJ8UIDeviceManager::GetDeviceObjViaIndex(int disk, int volume) {
    if (disk == -1)
        return nullptr;
    i_storage_device_object* device = GetDiskObjectViaIndex(disk);
    if (!device)
        return nullptr;
    if (volume == -1)
        return device;
    return GetVolumeObjectViaIndex(device, volume);
}

i_storage_device_object* CJ8UIDeviceManager::GetDiskObjectViaIndex(int disk) {
    if (disk < 0)
        return nullptr;
    auto found = disks_.find(static_cast<uint32_t>(disk));
    return found == disks_.end() ? nullptr : found->second;
}

i_storage_device_object* CJ8UIDeviceManager::GetVolumeObjectViaIndex(i_storage_device_object* disk,
                                                                     int volume) {
    if (!disk || volume < 0)
        return nullptr;
    auto found = volumes_.find(disk);
    // The size test must precede std::next, which would otherwise walk past the end of the list.
    if (found == volumes_.end() || static_cast<size_t>(volume) >= found->second.size())
        return nullptr;
    return *std::next(found->second.begin(), volume);
}

// The reverse of GetDeviceObjViaIndex. Both results start at -1, so an unknown device leaves no
// old values behind, and a disk keeps volume at -1, the mark of a whole disk.
bool CJ8UIDeviceManager::GetDeviceIndexViaObject(i_storage_device_object* device, int& disk,
                                                 int& volume) {
    disk = -1;
    volume = -1;
    if (!device)
        return false;
    if (is_disk_device(device)) {
        disk = GetDiskIndexViaObject(device);
        return disk >= 0;
    }
    i_storage_device_object* parent = GetDiskDevice(device);
    if (!parent)
        return false;
    disk = GetDiskIndexViaObject(parent);
    volume = GetVolumeIndexViaObject(parent, device);
    return true;
}

int CJ8UIDeviceManager::GetDiskIndexViaObject(i_storage_device_object* device) {
    for (const auto& [index, disk] : disks_)
        if (disk == device && device)
            return static_cast<int>(index);
    return -1;
}

int CJ8UIDeviceManager::GetVolumeIndexViaObject(i_storage_device_object* disk,
                                                i_storage_device_object* volume) {
    auto found = volumes_.find(disk);
    if (found == volumes_.end())
        return -1;
    int index = 0;
    for (i_storage_device_object* candidate : found->second) {
        if (candidate == volume)
            return index;
        ++index;
    }
    return -1;
}

// Searches the stored lists and does not read the volume's record, so the result is the very
// pointer used as key in volumes_.
i_storage_device_object* CJ8UIDeviceManager::GetDiskDevice(i_storage_device_object* volume) {
    if (!volume)
        return nullptr;
    for (const auto& [disk, list] : volumes_)
        if (std::find(list.begin(), list.end(), volume) != list.end())
            return disk;
    return nullptr;
}

bool CJ8UIDeviceManager::is_disk_device(i_storage_device_object* device) {
    return device && volumes_.count(device) != 0;
}

// Replaces the contents of out for a known disk and leaves them untouched for an unknown one.
void CJ8UIDeviceManager::GetVolumeObjectFromDisk(i_storage_device_object* disk,
                                                 std::list<i_storage_device_object*>& out) {
    auto found = volumes_.find(disk);
    if (found != volumes_.end())
        out = found->second;
}

_tagVOLUME_INFORMATION* CJ8UIDeviceManager::get_vol_info(i_storage_device_object* device) {
    // A listed disk yields null here, which makes IsDeviceSupported answer false for it; callers
    // wanting whole disks must not ask.
    if (!device || is_disk_device(device))
        return nullptr;
    return device_volume_info(device);
}

// Judges a volume by its partition type, so one without a parent disk, without a disk record or
// under another partition scheme counts as supported. A null record does not.
bool CJ8UIDeviceManager::IsVolumeSupported(_tagVOLUME_INFORMATION* info) {
    if (!info)
        return false;
    if (!info->parent_disk)
        return true;
    _tagDiskInfomation* disk = device_disk_info(info->parent_disk);
    if (!disk)
        return true;
    // Leaves out the partition map's own entry and free space, which an Apple partition map lists
    // as partitions.
    if (disk->pt_scheme == PT_SCHEME_APM)
        return !fixed_text_equals(info->apm_type, "Apple_partition_map") &&
               !fixed_text_equals(info->apm_type, "Apple_Free");
    // The raw 16 bytes are compared in on-disk order, so type_guid must not be byte-swapped before
    // it gets here.
    if (disk->pt_scheme == PT_SCHEME_GPT)
        return std::memcmp(info->type_guid.bytes, efi_system_type, 16) != 0 &&
               std::memcmp(info->type_guid.bytes, apple_boot_type, 16) != 0;
    return true;
}

bool CJ8UIDeviceManager::IsDeviceSupported(i_storage_device_object* device) {
    return IsVolumeSupported(get_vol_info(device));
}
