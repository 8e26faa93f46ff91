/*
 * Turns a raw image with an MBR into a list of byte windows on the image. The reader is first
 * wrapped as a device of 512-byte sectors, because the volume detectors and the partition-table
 * analyser read through that interface. Sector 0 must pass the signature check, then be turned
 * down by the volume detectors, and only then is the table analysed. The entries found are
 * converted from sectors to bytes, cut to the image length and kept with the shared reader, from
 * which a window is made on request.
 */
#include "dmgReaderLib/image_probe.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "PartitionTableAnalyze/partition_table_analyzer.h"
#include "VolumeAnalyze/volume_analyzer.h"
#include "dmgReaderLib/image_device_enum.h"
#include "dmgReaderLib/partition_map_disks.h"

namespace {

// The whole image as a disk of 512-byte sectors, for the partition-table analysis.
class image_disk_device final : public i_storage_device_object {
public:
    explicit image_disk_device(std::shared_ptr<Reader> file) : file_(std::move(file)) {
        _tagDiskInfomation* info = record_.get_disk_info();
        info->bytes_per_sector = 512;
        // Only whole sectors count: an image of 1300 bytes has 2 sectors, and its last 276 bytes
        // lie outside the total.
        info->total_sectors = static_cast<int64_t>(file_->length() / 512);
    }
    signed char j8_open() override { return 1; }
    signed char j8_close() override { return 1; }
    signed char read_sector(void* buf, long long first_sector, long long count) override {
        // The limits keep both products in range: count * 512 must fit an int, and first_sector *
        // 512 a signed 64-bit offset.
        if (!buf || first_sector < 0 || count <= 0 || count > INT_MAX / 512 ||
            first_sector > LLONG_MAX / 512)
            return fail(j8_kind_bad_argument);
        const int wanted = static_cast<int>(count * 512);
        try {
            // All or nothing: a read that ends past the image fails instead of being zero-filled,
            // though buf may already hold the part that was read. Exceptions become the same
            // failure, since callers of this interface look at the return value and
            // get_last_err().
            if (read_fully(*file_, buf, wanted,
                           static_cast<unsigned long long>(first_sector) * 512) != wanted)
                return fail(storage_kind_io);
        } catch (const std::exception&) {
            return fail(storage_kind_io);
        }
        last_error_ = 0;
        return 1;
    }
    int get_sector_size() override { return 512; }
    long long get_total_sectors() override { return record_.get_disk_info()->total_sectors; }
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return &record_; }
    void set_user_data(i_basic_info_wapper* record) override {
        // A record handed in is owned from here on and freed at once. The device's own record is a
        // member, so deleting it would be an error when a caller passes back what get_user_data()
        // gave.
        if (record != &record_)
            delete record;
    }
    int get_type() override { return DEVICE_DISK; }
    j8_result get_last_err() override { return last_error_; }

private:
    signed char fail(unsigned kind) {
        last_error_ = make_result(j8_module_storage, __LINE__, kind);
        return 0;
    }
    std::shared_ptr<Reader> file_;
    CDiskDeviceData record_;
    j8_result last_error_ = 0;
};

// The partitions that the MBR analysis found, as windows on the image.
class mbr_image_disk final : public PartitionedDisk {
public:
    mbr_image_disk(std::shared_ptr<Reader> file, std::vector<Partition> partitions)
        : file_(std::move(file)), partitions_(std::move(partitions)) {}
    const std::vector<Partition>& partitions() override { return partitions_; }
    std::shared_ptr<Reader> readerForPartition(int index) override {
        if (index < 0 || static_cast<size_t>(index) >= partitions_.size())
            throw std::out_of_range("partition index out of range");
        const Partition& partition = partitions_[static_cast<size_t>(index)];
        return std::make_shared<SubReader>(file_, partition.offset, partition.size);
    }

private:
    std::shared_ptr<Reader> file_;
    std::vector<Partition> partitions_;
};

// True when the volume detectors recognise a volume at sector 0 of the image.
bool sector0_holds_volume(i_storage_device_object* disk) {
    // Only the yes or no matters here, so the details the detectors fill in are dropped.
    _tagVOLUME_INFORMATION info;
    return detect_image_volume(disk, info);
}

}  // namespace

bool detect_image_volume(i_storage_device_object* volume, _tagVOLUME_INFORMATION& info) {
    std::unique_ptr<i_volume_analyzer_controller> controller(create_vol_analyzer_wapper(volume, 0));
    i_volume_analyzer* analyzer = controller ? controller->get_vol_analyzer() : nullptr;
    // No analyser means no detector matched; info is then left as the caller passed it.
    if (!analyzer)
        return false;
    info.fs_type = analyzer->get_fs_type();
    char label[100] = {};
    analyzer->get_vol_label(label, sizeof label);
    // The length is bounded by the array, so a label that fills all 100 bytes without a NUL is
    // still read correctly. An empty label leaves fs_label untouched.
    const std::string text(label, strnlen(label, sizeof label));
    if (!text.empty())
        copy_record_text(info.fs_label, text.c_str());
    return true;
}

std::unique_ptr<PartitionedDisk> open_mbr_image(std::shared_ptr<Reader> file) {
    uint8_t sector[512];
    if (read_fully(*file, sector, 512, 0) != 512 || sector[510] != 0x55 || sector[511] != 0xAA)
        return nullptr;
    image_disk_device disk(file);
    // This test has to come before the table analysis: in a boot sector the bytes at the table's
    // place belong to the volume, and could be taken for partitions.
    if (sector0_holds_volume(&disk))
        return nullptr;

    // Declared after disk, so it is destroyed before the device it was given.
    std::unique_ptr<i_partition_table_analyzer> analyzer(CreatePartitionTableAnalyze());
    std::list<PartitionEntry> entries;
    if (!analyzer || analyzer->analyze_pt_table(&disk, entries) != 0 || entries.empty())
        return nullptr;
    std::vector<PartitionedDisk::Partition> partitions;
    for (const PartitionEntry& entry : entries) {
        PartitionedDisk::Partition partition;
        partition.name = "Partition " + std::to_string(entry.number);
        partition.table_name = entry.name;
        partition.number = entry.number;
        partition.type = "Unkown";
        // The limit is the largest sector number whose byte offset fits 64 bits. For example,
        // start 2048 and count 8 give offset 1048576 and size 4096. An entry beyond the limit
        // stays in the list with the default offset and size.
        if (entry.start_sector <= (UINT64_MAX >> 9) && entry.sector_count <= (UINT64_MAX >> 9)) {
            partition.offset = entry.start_sector * 512;
            partition.size = entry.sector_count * 512;
        }
        partitions.push_back(std::move(partition));
    }
    // The length must be taken before file is moved into the result on the next line.
    clamp_partitions(partitions, file->length());
    return std::make_unique<mbr_image_disk>(std::move(file), std::move(partitions));
}
