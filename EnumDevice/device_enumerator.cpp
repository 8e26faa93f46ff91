/*
 * Turns the media reported by a registry into opened device objects with information records
 * attached, and lists a machine's disks, the volumes of a disk and the partitions in its table.
 * Disks come first, because both other listings start from the record attached to the disk.
 * device_enumerator builds new objects on each call and leaves them to the caller;
 * device_enumerator2 builds its listings once in init(), keeps them, and lends out pointers that
 * die with uninit(). Its volume listing also gains virtual volumes, made on request for partitions
 * that match no registry volume.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "EnumDevice/enum_device.h"
#include "EnumDevice/table_analysis.h"

namespace {

#define ENUM_RESULT(kind) J8_RESULT(j8_module_enum_device, (kind))

using device_ptr = std::unique_ptr<i_storage_device_object>;

// Sector size, byte size and device number of a medium; false when one is missing or out
// of range (a zero block size would divide by zero).
struct medium_geometry {
    // Bytes per sector; after a successful read_geometry it lies between 1 and INT_MAX, so it can
    // be used as a divisor.
    long long block_size = 0;
    long long size = 0;
    int32_t device_id = 0;
};

// All four numbers are required. They are read into locals first, so a failure leaves out as it
// was.
bool read_geometry(const media_properties& properties, medium_geometry& out) {
    long long block = 0, size = 0, major = 0, minor = 0;
    if (!properties.get_number(media_key::preferred_block_size, block) ||
        !properties.get_number(media_key::size, size) ||
        !properties.get_number(media_key::bsd_major, major) ||
        !properties.get_number(media_key::bsd_minor, minor))
        return false;
    // The upper bounds keep the casts of major and minor below from losing bits. A size of 0 is
    // accepted and gives a medium with no sectors.
    if (block <= 0 || block > INT_MAX || size < 0 || major < 0 || major > UINT_MAX || minor < 0 ||
        minor > UINT_MAX)
        return false;
    out.block_size = block;
    out.size = size;
    out.device_id =
        device_id_from_numbers(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return true;
}

// Copies a text of at most N bytes into a fixed field that need not end in NUL.
template <size_t N>
void copy_fixed_text(char (&field)[N], const std::string& text) {
    // Clearing first pads a shorter text with NULs: "AB" in a field of 4 becomes A, B, 0, 0. A
    // text of N bytes or more fills the field and leaves no terminator, so readers must go by the
    // field size.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// The first sector of a volume against the Core Storage header test. The buffer holds at
// least one whole sector, whatever the sector size.
uint8_t read_filevault_flag(i_storage_device_object* volume) {
    // The answer is 0 for an unknown sector size or a failed read too, so 0 means "not recognised"
    // rather than proof that the header is absent.
    int sector = volume->get_sector_size();
    if (sector <= 0)
        return 0;
    std::vector<uint8_t> buffer(std::max<size_t>(4096, static_cast<size_t>(sector)));
    if (!volume->read_sector(buffer.data(), 0, 1))
        return 0;
    // Only the bytes of the sector itself are passed on, not the padding of the buffer. A 512-byte
    // sector is just long enough for the header test.
    filevault_header_wapper header(buffer.data(), static_cast<size_t>(sector));
    return header.is_valid() ? 1 : 0;
}

// Copies device pointers under a two-call protocol. With a null out, count receives the number of
// devices. Otherwise count is the capacity on entry and the number written on return: for 3
// devices, a capacity of 5 writes 3 and sets count to 3, while a capacity of 2 fails and changes
// neither the array nor count.
j8_result fill_array(const std::list<i_storage_device_object*>& list, i_storage_device_object** out,
                     int& count) {
    int size = static_cast<int>(list.size());
    if (!out) {
        count = size;
        return 0;
    }
    // A real array with capacity 0 succeeds without writing, even if there are devices; count
    // stays 0 and does not tell the caller how many exist.
    if (count == 0)
        return 0;
    if (count < size)
        return ENUM_RESULT(enum_kind_array_too_small);
    int i = 0;
    for (i_storage_device_object* device : list) out[i++] = device;
    count = size;
    return 0;
}

}  // namespace

// The list must own its devices. It is left empty, so releasing it again does nothing.
void release_devices(std::list<i_storage_device_object*>& devices) {
    for (i_storage_device_object* device : devices) delete device;
    devices.clear();
}

// ---- disks -------------------------------------------------------------------------------

i_storage_device_object* device_enumerator::make_disk(media_entry entry,
                                                      const media_properties& properties) {
    std::string name;
    if (!properties.get_text(media_key::bsd_name, name))
        return nullptr;
    // device_ptr owns the disk until the release() at the end, so each early return below also
    // destroys the object.
    device_ptr disk(create_disk_device_object(registry_.device_path(name).c_str()));
    if (!disk || !disk->j8_open())
        return nullptr;
    medium_geometry geometry;
    if (!read_geometry(properties, geometry))
        return nullptr;

    auto info = std::make_unique<_tagDiskInfomation>();
    info->info_kind = 0;
    // The description is optional: a disk without one is still listed, with the bus type
    // BUS_UNKNOWN.
    media_properties description;
    std::string protocol;
    if (registry_.copy_description(name, description))
        description.get_text(media_key::device_protocol, protocol);
    info->bus_type = bus_type_from_protocol(protocol.c_str());
    // A medium whose content names no known scheme gets PT_SCHEME_NONE, and is_volume_of then
    // treats the disk itself as its one volume.
    std::string content;
    properties.get_text(media_key::content, content);
    info->pt_scheme = pt_scheme_from_content(content.c_str());
    // A missing property leaves this false, so the disk is recorded as not writable.
    bool writable = false;
    properties.get_bool(media_key::writable, writable);
    info->writable = writable ? 1 : 0;
    info->bytes_per_sector = geometry.block_size;
    // The division drops an incomplete last sector: 1,000,000 bytes in sectors of 512 give 1953
    // sectors, and the last 64 bytes are not counted.
    info->total_sectors = geometry.size / geometry.block_size;
    // 16065 is 255 * 63, the two geometry values set below, so the three fields must change
    // together. A partial cylinder is dropped: 1,000,000 sectors give 62 cylinders.
    info->cylinders = info->total_sectors / 16065;
    info->tracks_per_cylinder = 255;
    info->sectors_per_track = 63;
    copy_record_text(info->media_name, registry_.entry_name(entry).c_str());
    copy_record_text(info->bsd_name, name.c_str());
    info->device_id = geometry.device_id;
    // The wrapper takes over the record, which is complete by now; release() gives up the local
    // claim so that it is not deleted twice.
    disk->set_user_data(CreateDiskDeviceData(info.release()));
    return disk.release();
}

// The list is emptied without deleting what it held, so a caller that reuses a list must call
// release_devices on it first.
void device_enumerator::init_disk_list(std::list<i_storage_device_object*>& disks) {
    disks.clear();
    for (media_entry entry : registry_.match_media()) {
        media_properties properties;
        bool whole = false;
        if (!registry_.copy_properties(entry, properties))
            continue;
        // A medium without the flag counts as not whole and is skipped; partitions drop out here
        // as well.
        if (!properties.get_bool(media_key::whole, whole) || !whole)
            continue;
        if (registry_.conforms_to(entry, media_class::cd) ||
            registry_.conforms_to(entry, media_class::dvd))
            continue;
        // A disk that cannot be opened or described is left out without an error, so an empty list
        // can also mean that no disk was accessible.
        if (i_storage_device_object* disk = make_disk(entry, properties))
            disks.push_back(disk);
    }
    // Names compare byte by byte, not by length: "sdaa" comes before "sdb".
    disks.sort(device_sort_algorithm());
}

void device_enumerator::init_pt_device_list(const i_storage_device_object* disk,
                                            std::list<i_storage_device_object*>& partitions) {
    partitions.clear();
    // The result code has no way out through this interface; after a failure the list holds the
    // partitions made up to then. Their records point back to the disk as parent_disk, so it must
    // outlive them.
    partition_enumerator().init_pt_list(const_cast<i_storage_device_object*>(disk), partitions);
}

void device_enumerator::enum_vol_device_list(const i_storage_device_object* disk,
                                             std::list<i_storage_device_object*>& volumes) {
    volumes.clear();
    if (!disk)
        return;
    volume_enumerator(registry_).init_pt_list(const_cast<i_storage_device_object*>(disk), volumes);
}

// ---- volumes -----------------------------------------------------------------------------

bool volume_enumerator::is_volume_of(media_entry entry, const media_properties& properties,
                                     const _tagDiskInfomation& disk) {
    std::string name;
    // An unpartitioned disk has no child media to look for, so the medium bearing the disk's own
    // name is taken as the volume.
    if (disk.pt_scheme == PT_SCHEME_NONE)
        return properties.get_text(media_key::bsd_name, name) && name == disk.bsd_name;
    // Starting from true rejects a medium that lacks the flag, the opposite default to the one
    // used when disks are listed.
    bool whole = true;
    properties.get_bool(media_key::whole, whole);
    if (whole)
        return false;
    // Looks for the disk by name among the whole media above the entry: "sda1" belongs to "sda"
    // when "sda" is one of its ancestors. Any whole ancestor will do, not just the nearest, so a
    // stacked medium can be listed under more than one disk.
    for (media_entry ancestor : registry_.ancestors(entry)) {
        media_properties above;
        bool ancestor_whole = false;
        std::string ancestor_name;
        if (registry_.conforms_to(ancestor, media_class::media) &&
            registry_.copy_properties(ancestor, above) &&
            above.get_bool(media_key::whole, ancestor_whole) && ancestor_whole &&
            above.get_text(media_key::bsd_name, ancestor_name) && ancestor_name == disk.bsd_name)
            return true;
    }
    return false;
}

i_storage_device_object* volume_enumerator::make_volume(media_entry,
                                                        const media_properties& properties,
                                                        i_storage_device_object* disk,
                                                        const _tagDiskInfomation& disk_info) {
    std::string name;
    if (!properties.get_text(media_key::bsd_name, name))
        return nullptr;
    device_ptr volume(create_vol_device_object(registry_.device_path(name).c_str()));
    if (!volume || !volume->j8_open())
        return nullptr;
    medium_geometry geometry;
    if (!read_geometry(properties, geometry))
        return nullptr;

    auto info = std::make_unique<_tagVOLUME_INFORMATION>();
    info->bytes_per_sector = geometry.block_size;
    info->total_sectors = geometry.size / geometry.block_size;
    info->device_id = geometry.device_id;
    bool whole = false;
    properties.get_bool(media_key::whole, whole);
    // -1 marks a volume that fills a whole medium. Any other volume must have a partition number
    // that fits 32 bits, or it is not listed at all.
    info->pt_number = -1;
    if (!whole) {
        long long number = 0;
        if (!properties.get_number(media_key::partition_id, number) || number < INT32_MIN ||
            number > INT32_MAX)
            return nullptr;
        info->pt_number = static_cast<int32_t>(number);
    }

    // Label, mount point and table name are extras; a volume without a description is still listed
    // under its BSD name.
    media_properties description;
    std::string label, mount;
    if (registry_.copy_description(name, description)) {
        description.get_text(media_key::volume_name, label);
        description.get_text(media_key::volume_path, mount);
        std::string table_name;
        if (description.get_text(media_key::media_name, table_name))
            copy_record_text(info->pt_name, table_name.c_str());
    }
    // Presence is tested, not content: a label that exists but is empty is used as it is and does
    // not fall back to the mount point.
    bool has_label = description.has(media_key::volume_name);
    // Without a label the last part of the mount path serves: "/media/data" has its last slash at
    // index 6, so the name is "data". A volume that is not mounted shows its BSD name.
    std::string shown = has_label        ? label
                        : !mount.empty() ? mount.substr(mount.rfind('/') + 1)
                                         : name;
    copy_record_text(info->vol_name, shown.c_str());
    copy_record_text(info->bsd_name, name.c_str());
    info->mounted = mount.empty() ? 0 : 1;

    // On a GPT disk the content is the type GUID and the uuid the partition's own GUID. Both must
    // parse, since a volume with half an identity is dropped. On an APM disk the content is a type
    // name, and for other schemes these fields are not filled.
    if (disk_info.pt_scheme == PT_SCHEME_GPT) {
        std::string type, unique;
        if (!properties.get_text(media_key::content, type) ||
            !properties.get_text(media_key::uuid, unique) ||
            !guid_from_text(type.c_str(), info->type_guid) ||
            !guid_from_text(unique.c_str(), info->pt_guid))
            return nullptr;
    } else if (disk_info.pt_scheme == PT_SCHEME_APM) {
        std::string type;
        if (!properties.get_text(media_key::content, type))
            return nullptr;
        copy_fixed_text(info->apm_type, type);
    }

    detect_file_system(volume.get(), info->fs_type, info->fs_label);
    // This volume is opened through its own node, so its sectors count from 0. Partition records,
    // and virtual volumes converted from them, keep their offset on the disk instead.
    info->start_sector = 0;
    info->is_root = mount == "/" ? 1 : 0;
    info->parent_disk = disk;
    info->is_filevault = read_filevault_flag(volume.get());
    volume->set_user_data(create_volume_info_wapper(info.release()));
    return volume.release();
}

j8_result volume_enumerator::init_pt_list(i_storage_device_object* disk,
                                          std::list<i_storage_device_object*>& out) {
    out.clear();
    // The lookup accepts a null disk, so that case and a disk without a record both end in the
    // missing-object result.
    _tagDiskInfomation* info = device_disk_info(disk);
    if (!info)
        return ENUM_RESULT(j8_kind_missing_object);
    for (media_entry entry : registry_.match_media()) {
        media_properties properties;
        if (!registry_.copy_properties(entry, properties))
            continue;
        if (!is_volume_of(entry, properties, *info))
            continue;
        // One unusable volume does not fail the listing; it is skipped and the result is still 0.
        if (i_storage_device_object* volume = make_volume(entry, properties, disk, *info))
            out.push_back(volume);
    }
    out.sort(device_sort_algorithm());
    return 0;
}

// ---- partitions --------------------------------------------------------------------------

j8_result partition_enumerator::init_pt_list(i_storage_device_object* disk,
                                             std::list<i_storage_device_object*>& out) {
    out.clear();
    std::list<PartitionEntry> entries;
    if (j8_result failure = analyze_disk_partitions(disk, entries))
        return failure;
    // A disk without table entries is presented as one partition covering all of it, numbered -1
    // and starting at sector 0.
    if (entries.empty()) {
        PartitionEntry whole;
        whole.number = -1;
        whole.start_sector = 0;
        // A negative sector count is raised to 0 before the cast; -1 would otherwise turn into
        // 2^64 - 1 sectors.
        whole.sector_count = static_cast<uint64_t>(std::max(0LL, disk->get_total_sectors()));
        entries.push_back(whole);
    }
    for (const PartitionEntry& entry : entries) {
        device_ptr partition(create_pt_device_object(disk,
                                                     static_cast<long long>(entry.start_sector),
                                                     static_cast<long long>(entry.sector_count)));
        if (!partition)
            return ENUM_RESULT(enum_kind_create_failed);
        if (!partition->j8_open()) {
            // An error code that result_failed does not count as a failure keeps the partition in
            // the list without a record from here, so users of the list must allow for a null
            // record.
            j8_result failure = partition->get_last_err();
            if (result_failed(failure))
                return failure;
            out.push_back(partition.release());
            continue;
        }
        _tagDiskInfomation* disk_info = device_disk_info(disk);
        if (!disk_info)
            return ENUM_RESULT(j8_kind_missing_object);
        auto info = std::make_unique<_tagPARTITION_INFO>();
        info->info_kind = disk_info->info_kind;
        // The table counts in sectors of the disk, so the partition takes over the disk's sector
        // size along with its own sector count.
        info->bytes_per_sector = disk_info->bytes_per_sector;
        info->total_sectors = static_cast<int64_t>(entry.sector_count);
        info->device_id = disk_info->device_id;
        info->parent_disk = disk;
        info->pt_index = entry.number;
        if (disk_info->pt_scheme == PT_SCHEME_GPT) {
            info->type_guid = entry.type_guid;
            info->pt_guid = entry.unique_guid;
        }
        // The whole fixed field is copied rather than a C string, because a type name may fill it
        // without a terminating NUL.
        if (disk_info->pt_scheme == PT_SCHEME_APM)
            std::memcpy(info->apm_type, entry.type_name, sizeof info->apm_type);
        info->start_sector = static_cast<int64_t>(entry.start_sector);
        copy_record_text(info->pt_name, entry.name.c_str());
        detect_file_system(partition.get(), info->fs_type, info->fs_label);
        partition->set_user_data(create_partition_info_wapper(info.release()));
        out.push_back(partition.release());
    }
    out.sort(device_sort_algorithm());
    return 0;
}

// ---- merging volumes and partitions --------------------------------------------------------

bool pt_device_converter::same_device(i_storage_device_object* volume,
                                      i_storage_device_object* partition) {
    if (!volume || !partition)
        return false;
    int sector = volume->get_sector_size();
    // Comparing the sizes first avoids needless reads and ensures that one sector of either device
    // fits its buffer. A sector size of 0 is refused because two empty buffers would compare
    // equal.
    if (sector <= 0 || sector != partition->get_sector_size() ||
        volume->get_total_sectors() != partition->get_total_sectors())
        return false;
    std::vector<uint8_t> first(static_cast<size_t>(sector)), second(static_cast<size_t>(sector));
    if (!volume->read_sector(first.data(), 0, 1) || !partition->read_sector(second.data(), 0, 1))
        return false;
    // Start sectors take no part in the comparison: a registry volume records 0 where a partition
    // records its offset on the disk.
    return first == second;
}

// Tests each partition against the volumes until one matches, which can read two sectors per pair.
// The order of the partitions is kept, and the result borrows the pointers.
std::vector<i_storage_device_object*> pt_device_converter::uncovered(
    const std::vector<i_storage_device_object*>& volumes,
    const std::vector<i_storage_device_object*>& partitions) {
    std::vector<i_storage_device_object*> left;
    for (i_storage_device_object* partition : partitions) {
        bool covered = std::any_of(volumes.begin(), volumes.end(), [&](i_storage_device_object* v) {
            return same_device(v, partition);
        });
        if (!covered)
            left.push_back(partition);
    }
    return left;
}

j8_result volume_converter::convert(const std::vector<i_storage_device_object*>& partitions,
                                    std::list<i_storage_device_object*>& out) {
    for (i_storage_device_object* partition : partitions) {
        if (!partition || partition->get_type() != DEVICE_PARTITION)
            return ENUM_RESULT(j8_kind_bad_argument);
        _tagPARTITION_INFO* pt_info = device_partition_info(partition);
        // The record is needed for the conversion below, so a partition that was listed without
        // one stops the whole run.
        if (!pt_info)
            return ENUM_RESULT(j8_kind_missing_object);
        device_ptr volume(create_virtual_vol_device_object(partition));
        if (!volume)
            return ENUM_RESULT(enum_kind_create_failed);
        if (!volume->j8_open()) {
            // The same rule as for partitions: a code that is not a failure keeps the unopened
            // volume, without a record from here.
            j8_result failure = volume->get_last_err();
            if (result_failed(failure))
                return failure;
            out.push_back(volume.release());
            continue;
        }
        auto info = std::make_unique<_tagVOLUME_INFORMATION>();
        if (result_failed(convert_ptinfo_2_volinfo(pt_info, info.get())))
            return ENUM_RESULT(enum_kind_create_failed);
        volume->set_user_data(create_volume_info_wapper(info.release()));
        out.push_back(volume.release());
    }
    return 0;
}

// ---- the caching enumerator ----------------------------------------------------------------

device_enumerator2::device_enumerator2(std::unique_ptr<i_media_registry> registry)
    : registry_(std::move(registry)) {}

device_enumerator2::~device_enumerator2() {
    if (initialised_)
        uninit();
}

j8_result device_enumerator2::init() {
    // A second init() without uninit() would otherwise leak the first listing.
    if (initialised_)
        uninit();
    // The disks and each disk's volumes come from one reading of the machine.
    struct listing_hold {
        i_media_registry& registry;
        // The destructor ends the hold on every way out of init(), including the early return for
        // a machine without disks.
        explicit listing_hold(i_media_registry& r) : registry(r) { registry.hold_listing(true); }
        ~listing_hold() { registry.hold_listing(false); }
    } hold(*registry_);
    inner_ = std::make_unique<device_enumerator>(*registry_);
    inner_->init_disk_list(disks_);
    if (disks_.empty()) {
        // uninit() refuses to run while the flag is false, so it is set just long enough to clean
        // up. The object can then be initialised again.
        initialised_ = true;
        uninit();
        return ENUM_RESULT(enum_kind_no_disk);
    }
    for (i_storage_device_object* disk : disks_) {
        // The index operator creates an entry even for a disk with no volumes, so a later failed
        // lookup means that the disk is not from this listing.
        inner_->enum_vol_device_list(disk, volumes_[disk]);
        inner_->init_pt_device_list(disk, partitions_[disk]);
    }
    initialised_ = true;
    return 0;
}

// Invalidates every device pointer this object has lent out. A second call reports that nothing is
// initialised.
j8_result device_enumerator2::uninit() {
    if (!initialised_)
        return ENUM_RESULT(enum_kind_not_initialised);
    for (auto& [disk, volumes] : volumes_) release_devices(volumes);
    for (auto& [disk, partitions] : partitions_) release_devices(partitions);
    volumes_.clear();
    partitions_.clear();
    release_devices(handed_out_);
    // Disks go last because the records of volumes and partitions point to them as parent_disk.
    release_devices(disks_);
    // Only the inner enumerator goes; the registry stays, so init() can be called again.
    inner_.reset();
    initialised_ = false;
    return 0;
}

j8_result device_enumerator2::init_disk_list(i_storage_device_object** out, int& count) {
    if (!initialised_)
        return ENUM_RESULT(enum_kind_not_initialised);
    return fill_array(disks_, out, count);
}

j8_result device_enumerator2::init_pt_device_list(const i_storage_device_object* disk,
                                                  i_storage_device_object** out, int& count) {
    if (!initialised_)
        return ENUM_RESULT(enum_kind_not_initialised);
    if (!disk)
        return ENUM_RESULT(j8_kind_missing_object);
    // The search is by pointer, so a disk object from another enumerator is a bad argument even if
    // it stands for the same device.
    auto found = partitions_.find(disk);
    if (found == partitions_.end())
        return ENUM_RESULT(j8_kind_bad_argument);
    return fill_array(found->second, out, count);
}

// Builds new virtual volumes on every call, so two calls return the same registry volumes but
// different virtual ones. Those handed out add up until uninit().
j8_result device_enumerator2::enum_vol_device_list(const i_storage_device_object* disk,
                                                   i_storage_device_object** out, int& count) {
    if (!initialised_)
        return ENUM_RESULT(enum_kind_not_initialised);
    if (!disk)
        return ENUM_RESULT(j8_kind_missing_object);
    auto volumes = volumes_.find(disk);
    auto partitions = partitions_.find(disk);
    if (volumes == volumes_.end() || partitions == partitions_.end())
        return ENUM_RESULT(j8_kind_bad_argument);

    std::vector<i_storage_device_object*> v(volumes->second.begin(), volumes->second.end());
    std::vector<i_storage_device_object*> p(partitions->second.begin(), partitions->second.end());
    std::list<i_storage_device_object*> virtual_volumes;
    j8_result result =
        volume_converter().convert(pt_device_converter().uncovered(v, p), virtual_volumes);
    if (result_failed(result)) {
        // The conversion leaves the volumes made before a failure in the list, and nobody else
        // owns them yet.
        release_devices(virtual_volumes);
        return result;
    }
    // This copies pointers, not devices. Registry volumes come first in sorted order, and the
    // virtual ones follow without a new sort.
    std::list<i_storage_device_object*> merged(volumes->second);
    merged.insert(merged.end(), virtual_volumes.begin(), virtual_volumes.end());
    result = fill_array(merged, out, count);
    // Virtual volumes written to the caller's array stay valid until uninit(); those of a
    // count-only or refused call were never handed out.
    if (!result_failed(result) && out && count > 0)
        handed_out_.splice(handed_out_.end(), virtual_volumes);
    else
        release_devices(virtual_volumes);
    return result;
}

// ---- single instances ------------------------------------------------------------------------

i_device_enumerator* create_device_enumerator() {
    // Both statics are made on the first call. The registry is declared first and therefore
    // destroyed last, which the enumerator's reference to it requires. Callers must not delete the
    // returned pointer.
    static std::unique_ptr<i_media_registry> registry = create_linux_media_registry();
    static device_enumerator instance(*registry);
    return &instance;
}

// All callers share this one instance, so init() or uninit() by one of them invalidates the
// devices another still holds.
i_device_enumerator2* create_device_enumerator2() {
    static device_enumerator2 instance(create_linux_media_registry());
    return &instance;
}
