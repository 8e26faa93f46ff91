/*
 * Presents a disk image file as a storage device enumerator. A factory builds the enumerator over
 * a file reader, init() tries the container formats in turn and keeps one disk object, and the
 * first listing of disks or volumes turns its partitions into volume devices. Each volume device
 * reads through its own partition reader but shares the disk object. init() has to succeed before
 * the listings: without a disk, the disk list returns an error and the volume list is empty. The
 * enumerator owns the volume devices, while a disk device is handed out with new and not kept.
 */
#include "dmgReaderLib/image_device_enum.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/image_probe.h"
#include "dmgReaderLib/partition_map_disks.h"
#include "include/j8_log.h"
#include "include/read_failures.h"

namespace {
constexpr unsigned long long min_volume_bytes = 0x100000;  // 1 MiB
// Smaller partitions (empty GPT slots, boot blocks) hold no volume worth a detector's reads.
constexpr unsigned long long min_probed_bytes = 0x8000;  // 32 KiB
// Partition reads go in pieces of this many bytes, whatever the sector count asked for.
constexpr long long read_piece_bytes = 1 << 20;
}  // namespace

// The match is exact and case sensitive. Text that matches nothing gives FS_UNKNOWN, which makes
// make_volumes take the type from the volume detectors instead.
uint32_t image_partition_fs_type(const std::string& type) {
    if (type == "Apple_HFS" || type == "Apple_HFSX")
        return FS_HFSPLUS;
    if (type == "DOS_FAT_16")
        return FS_FAT16;
    if (type == "DOS_FAT_32")
        return FS_FAT32;
    return FS_UNKNOWN;
}

// ---- CDMGDiskStorageDevice ----

CDMGDiskStorageDevice::CDMGDiskStorageDevice(const std::string& name, long long total_sectors)
    : total_sectors_(total_sectors) {
    _tagDiskInfomation* info = record_.get_disk_info();
    copy_record_text(info->media_name, name.c_str());
    copy_record_text(info->bsd_name, name.c_str());
    info->bytes_per_sector = 512;
    info->total_sectors = total_sectors;
}

// The device keeps its built-in record and adopts no other, so a record passed in is deleted at
// once and the caller must not use it again. The comparison protects record_, a member that must
// not be deleted.
void CDMGDiskStorageDevice::set_user_data(i_basic_info_wapper* record) {
    if (record != &record_)
        delete record;
}

// ---- CDMGPartitionDevice ----

CDMGPartitionDevice::CDMGPartitionDevice(int index, std::shared_ptr<PartitionedDisk> disk,
                                         std::shared_ptr<Reader> file)
    : index_(index), disk_(std::move(disk)), file_(std::move(file)) {}

CDMGPartitionDevice::~CDMGPartitionDevice() = default;

// Takes ownership of the record and frees the previous one. Without the comparison, resetting to
// the pointer already held would delete it and leave it dangling.
void CDMGPartitionDevice::set_user_data(i_basic_info_wapper* record) {
    if (record != user_data_.get())
        user_data_.reset(record);
}

// A null message stores the bare code and logs nothing. Only the last logged text is remembered,
// so reasons A, A, B, A give three lines.
void CDMGPartitionDevice::fail(j8_result code, const char* message) {
    last_error_ = message ? result_with_text(code, std::string("DMG: ") + message) : code;
    // One line per distinct reason: a scan reading a broken run sector by sector would
    // otherwise repeat it thousands of times.
    if (message && last_error_text_ != message) {
        last_error_text_ = message;
        j8::log("image read failed: %s\n", message);
    }
}

// Has to succeed before read_sector or io_ctrl, which both refuse to work without reader_. A bad
// index returns 0 without setting last_error_; an exception from the disk is recorded through
// fail().
signed char CDMGPartitionDevice::j8_open() {
    if (!disk_ || index_ < 0 || static_cast<size_t>(index_) >= disk_->partitions().size())
        return 0;
    try {
        reader_ = disk_->readerForPartition(index_);
    } catch (const std::exception& error) {
        fail(J8_RESULT(j8_module_storage, storage_kind_io), error.what());
        return 0;
    }
    return reader_ ? 1 : 0;
}

// Rounds down, so a trailing partial sector is not counted: 1300 bytes give 2 sectors. It uses the
// partition list and works before j8_open().
long long CDMGPartitionDevice::get_total_sectors() {
    if (!disk_ || index_ < 0 || static_cast<size_t>(index_) >= disk_->partitions().size())
        return 0;
    return static_cast<long long>(disk_->partitions()[static_cast<size_t>(index_)].size / 512);
}

signed char CDMGPartitionDevice::io_ctrl(unsigned long long code, void* arg) {
    auto* query = static_cast<storage_unread_query*>(arg);
    // The last test keeps first_sector + count within LLONG_MAX / 512. It is written as a
    // subtraction because the sum itself could overflow.
    if (code != storage_ctl_unread_sectors || !query || !reader_ || query->first_sector < 0 ||
        query->count <= 0 || query->first_sector > LLONG_MAX / 512 ||
        query->count > LLONG_MAX / 512 - query->first_sector)
        return 0;
    // Ranges are collected here first, so a refusal or an exception leaves the caller's query
    // untouched.
    image_byte_ranges bytes;
    try {
        if (!reader_->unreadRanges(static_cast<unsigned long long>(query->first_sector) * 512,
                                   static_cast<unsigned long long>(query->count) * 512, bytes))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    for (const auto& [offset, length] : bytes) query->add_bytes(offset, length, 512);
    return 1;
}

// Succeeds when at least one byte could be read and fills the rest with zeros. For 4 sectors with
// 1000 bytes left in the source, it reads 1000, gets 0 on the next read, clears the other 1048 and
// returns 1.
signed char CDMGPartitionDevice::read_sector(void* buf, long long first_sector, long long count) {
    if (!reader_) {
        fail(J8_RESULT(j8_module_storage, j8_kind_missing_object), nullptr);
        return 0;
    }
    // Bounding both values by LLONG_MAX / 512 keeps each product below 2^63, so the unsigned sum
    // of start and done cannot wrap either.
    if (!buf || first_sector < 0 || count <= 0 || first_sector > LLONG_MAX / 512 ||
        count > LLONG_MAX / 512) {
        fail(J8_RESULT(j8_module_storage, j8_kind_bad_argument), nullptr);
        return 0;
    }
    const long long wanted = count * 512;
    const unsigned long long start = static_cast<unsigned long long>(first_sector) * 512;
    long long done = 0;
    try {
        while (done < wanted) {
            // The piece limit also makes the cast to int valid, since wanted may be far larger
            // than an int.
            const int piece = static_cast<int>(std::min(wanted - done, read_piece_bytes));
            int got = reader_->read(static_cast<char*>(buf) + done, piece,
                                    start + static_cast<unsigned long long>(done));
            if (got < 0) {
                fail(J8_RESULT(j8_module_storage, storage_kind_io), "read error");
                // The failure is noted from the sector holding the first byte not read. With
                // first_sector 100, count 8 and 1536 bytes done, that is sector 103 and 5 sectors.
                j8::note_read_failure(this, first_sector + done / 512, count - done / 512,
                                      "read error");
                return 0;
            }
            if (got == 0)
                break;
            done += got;
        }
    } catch (const std::exception& error) {
        fail(J8_RESULT(j8_module_storage, storage_kind_io), error.what());
        j8::note_read_failure(this, first_sector + done / 512, count - done / 512, error.what());
        return 0;
    }
    if (done == 0) {
        fail(J8_RESULT(j8_module_storage, storage_kind_io), nullptr);
        j8::note_read_failure(this, first_sector, count, "past the end of the source");
        return 0;
    }
    std::memset(static_cast<char*>(buf) + done, 0, static_cast<size_t>(wanted - done));
    last_error_ = 0;
    return 1;
}

// ---- CDMGDeviceEnum ----

CDMGDeviceEnum::CDMGDeviceEnum(const char* path, image_byte_ranges missing) {
    // A path without a slash is named "No Name"; "/tmp/a.dmg" becomes "a.dmg".
    const char* slash = std::strrchr(path, '/');
    name_ = slash ? slash + 1 : "No Name";
    reader_ = std::make_shared<FileReader>(path);
    // Wrapped before init() runs, so the format checks and the disk object built there all read
    // through the missing ranges.
    if (!missing.empty())
        reader_ = std::make_shared<RescuedImageReader>(reader_, std::move(missing));
}

CDMGDeviceEnum::~CDMGDeviceEnum() = default;

j8_result CDMGDeviceEnum::init() {
    error_message_.clear();
    try {
        // Encrypted images: version 2 starts with "encrcdsa", version 1 ends with
        // "cdsaencr". Their sectors cannot be read without the key.
        char magic[8] = {};
        const uint64_t length = reader_->length();
        bool encrypted = length >= 8 && reader_->read(magic, 8, 0) == 8 &&
                         std::memcmp(magic, "encrcdsa", 8) == 0;
        // The length test comes first because length - 8 would wrap around for a shorter file.
        if (!encrypted && length >= 8 && reader_->read(magic, 8, length - 8) == 8 &&
            std::memcmp(magic, "cdsaencr", 8) == 0)
            encrypted = true;
        if (encrypted) {
            error_message_ = "encrypted disk image: not supported";
            j8::log("image open failed: %s: %s\n", name_.c_str(), error_message_.c_str());
            return J8_RESULT(j8_module_enum_device, enum_kind_no_disk);
        }
        // The first match wins, so order matters. A GPT disk normally carries a protective MBR, so
        // GPT is tested before MBR; the raw disk comes last and takes whatever is left.
        if (DMGDisk::isDMG(*reader_))
            disk_ = std::make_shared<DMGDisk>(reader_);
        else if (GPTDisk::isGPTDisk(*reader_))
            disk_ = std::make_shared<GPTDisk>(reader_);
        else if (AppleDisk::isAppleDisk(*reader_))
            disk_ = std::make_shared<AppleDisk>(reader_);
        else if (std::unique_ptr<PartitionedDisk> mbr = open_mbr_image(reader_))
            disk_ = std::move(mbr);
        else
            disk_ = std::make_shared<CRAWImageDisk>(reader_);
    } catch (const std::exception& error) {
        disk_.reset();
        error_message_ = error.what();
        j8::log("image open failed: %s: %s\n", name_.c_str(), error.what());
        return J8_RESULT(j8_module_enum_device, enum_kind_no_disk);
    }
    return 0;
}

// Also destroys the volume devices, so pointers obtained from enum_vol_device_list are invalid
// afterwards.
j8_result CDMGDeviceEnum::uninit() {
    delete this;
    return 0;
}

// Runs its work once. The flag is set only when a disk exists, so a call made before init() does
// not block a later one.
void CDMGDeviceEnum::make_volumes() {
    if (volumes_made_ || !disk_)
        return;
    volumes_made_ = true;
    unsigned long long total = 0;
    const std::vector<PartitionedDisk::Partition>& partitions = disk_->partitions();
    const bool whole_image = dynamic_cast<CRAWImageDisk*>(disk_.get()) != nullptr;
    for (size_t i = 0; i < partitions.size() && i < static_cast<size_t>(INT_MAX); ++i) {
        const PartitionedDisk::Partition& partition = partitions[i];
        // Added before any partition is skipped, so the disk size includes partitions that are not
        // listed.
        total += partition.size;
        // Partitions under 1 MiB (boot and driver partitions, gaps) are left out unless a
        // volume detector recognises a file system in them: floppy-sized volumes and the
        // small partitions of Apple maps and hybrid ISOs are scanned.
        const bool small = partition.size < min_volume_bytes;
        // A volume image is probed whatever its size: one cut short after its boot
        // sector is then reported as cut, not as holding no volume.
        if (partition.size < min_probed_bytes && !whole_image)
            continue;

        _tagVOLUME_INFORMATION info;
        copy_record_text(info.vol_name, partition.name.c_str());
        copy_record_text(info.pt_name, partition.table_name.c_str());
        if (partition.number > 0)
            info.pt_number = partition.number;
        copy_record_text(info.bsd_name, partition.name.c_str());
        info.fs_type = image_partition_fs_type(partition.type);
        info.bytes_per_sector = 512;
        info.total_sectors = static_cast<int64_t>(partition.size / 512);
        info.start_sector = static_cast<int64_t>(partition.offset / 512);
        // The index in the partition list, not in volumes_: if partition 1 of 0, 1 and 2 is
        // skipped, the ids are 0 and 2.
        info.device_id = static_cast<int32_t>(i);
        info.mounted = 1;
        info.parent_disk = nullptr;

        auto volume = std::make_unique<CDMGPartitionDevice>(static_cast<int>(i), disk_, reader_);
        // Opened before detection because the detectors are given this device to read from.
        if (!volume->j8_open())
            continue;
        // A type text that names no file system: ask the volume detectors. A known one
        // keeps its type; the detectors still supply the label.
        bool recognised = false;
        if (info.fs_type == FS_UNKNOWN) {
            recognised = detect_image_volume(volume.get(), info) && info.fs_type != FS_UNKNOWN;
        } else {
            // Detection writes to a separate record so that it cannot replace the type taken from
            // the partition map; only the label is copied over.
            _tagVOLUME_INFORMATION detected;
            recognised =
                detect_image_volume(volume.get(), detected) && detected.fs_type != FS_UNKNOWN;
            if (recognised)
                std::memcpy(info.fs_label, detected.fs_label, sizeof info.fs_label);
        }
        // An unrecognised 800 KiB partition is dropped even if its type text names a file system,
        // while an unrecognised 20 MiB one stays listed.
        if (small && !recognised)
            continue;
        auto record = std::make_unique<CVolumeDeviceData>();
        record->set_vol_info(&info);
        volume->set_user_data(record.release());
        volumes_.push_back(std::move(volume));
    }
    disk_sectors_ = static_cast<long long>(total / 512);
}

// Called with a null array or a zero count, it only reports that one entry is needed. Each filling
// call creates a new device.
j8_result CDMGDeviceEnum::init_disk_list(i_storage_device_object** out, int& count) {
    if (!disk_) {
        count = 0;
        return J8_RESULT(j8_module_enum_device, enum_kind_no_disk);
    }
    if (!out || count == 0) {
        count = 1;
        return 0;
    }
    // Needed first, as it computes disk_sectors_.
    make_volumes();
    out[0] = new CDMGDiskStorageDevice(name_, disk_sectors_);
    return 0;
}

j8_result CDMGDeviceEnum::init_pt_device_list(const i_storage_device_object*,
                                              i_storage_device_object**, int&) {
    return 1;
}

// Uses the same two-step protocol as init_disk_list. An array that is too small gets nothing
// written and count stays as passed. The pointers handed out remain owned by the enumerator.
j8_result CDMGDeviceEnum::enum_vol_device_list(const i_storage_device_object*,
                                               i_storage_device_object** out, int& count) {
    make_volumes();
    const int total = static_cast<int>(volumes_.size());
    if (!out || count == 0) {
        count = total;
        return 0;
    }
    if (count < total)
        return J8_RESULT(j8_module_enum_device, enum_kind_array_too_small);
    for (const auto& volume : volumes_) *out++ = volume.get();
    count = total;
    return 0;
}

// Only constructs the enumerator; the caller still has to run init(). A null path returns null
// with an empty message, while an exception returns null with its text.
i_device_enumerator2* create_imagedisk_device_enumerator(const char* path,
                                                         std::string& error_message,
                                                         image_byte_ranges missing) {
    error_message.clear();
    if (!path)
        return nullptr;
    try {
        return new CDMGDeviceEnum(path, std::move(missing));
    } catch (const std::exception& error) {
        error_message = std::string("cannot open image: ") + error.what();
        j8::log("%s\n", error_message.c_str());
        return nullptr;
    }
}

// Drops the error text for the caller, though a construction failure is still logged.
i_device_enumerator2* create_imagedisk_device_enumerator(const char* path) {
    std::string ignored;
    return create_imagedisk_device_enumerator(path, ignored);
}
