#pragma once
// An image file as the source of a scan: the image enumerator lists it as one disk whose
// volumes are the image's partitions (a DMG image, a raw image with a GPT, an Apple map or
// an MBR, or any other file as one raw volume).
//
// No reader exception leaves these objects: opening failures leave the enumerator without
// devices and with a message that names the reason; read failures are failed read_sector
// calls.

#include <memory>
#include <string>
#include <vector>

#include "device_enumerator.h"
#include "dmgReaderLib/reader.h"
#include "storage_device.h"

// Record holders that embed their own copy of the record.
class CDiskDeviceData : public i_disk_info_object {
public:
    _tagDiskInfomation* get_disk_info() override { return &info_; }
    void set_disk_info(_tagDiskInfomation* info) override {
        if (info)
            info_ = *info;
    }

private:
    _tagDiskInfomation info_;
};

class CVolumeDeviceData : public i_volume_info_wapper {
public:
    _tagVOLUME_INFORMATION* get_vol_info() override { return &info_; }
    void set_vol_info(_tagVOLUME_INFORMATION* info) override {
        if (info)
            info_ = *info;
    }

private:
    _tagVOLUME_INFORMATION info_;
};

// The image as a whole: a placeholder that cannot be opened or read, so that a scan of the
// image scans its volumes.
class CDMGDiskStorageDevice : public i_storage_device_object {
public:
    CDMGDiskStorageDevice(const std::string& name, long long total_sectors);
    signed char j8_open() override { return 0; }
    signed char j8_close() override { return 0; }
    signed char read_sector(void*, long long, long long) override { return 0; }
    int get_sector_size() override { return 512; }
    long long get_total_sectors() override { return total_sectors_; }
    signed char io_ctrl(unsigned long long, void*) override { return 0; }
    i_basic_info_wapper* get_user_data() override { return &record_; }
    // The placeholder keeps its own record; one handed in is freed, as ownership passes.
    void set_user_data(i_basic_info_wapper* record) override;
    int get_type() override { return DEVICE_DISK; }
    j8_result get_last_err() override { return 0; }

private:
    long long total_sectors_;
    CDiskDeviceData record_;
};

// One partition of the image as a volume of 512-byte sectors. Owns its record.
class CDMGPartitionDevice : public i_storage_device_object {
public:
    CDMGPartitionDevice(int index, std::shared_ptr<PartitionedDisk> disk,
                        std::shared_ptr<Reader> file);
    ~CDMGPartitionDevice() override;
    signed char j8_open() override;
    signed char j8_close() override { return 1; }
    // Reads whole sectors; a read that ends past the partition is cut and the rest of buf
    // zero-filled. Fails (with a logged message) when nothing could be read.
    signed char read_sector(void* buf, long long first_sector, long long count) override;
    int get_sector_size() override { return 512; }
    long long get_total_sectors() override;
    // Answers storage_ctl_unread_sectors from its reader.
    signed char io_ctrl(unsigned long long code, void* arg) override;
    i_basic_info_wapper* get_user_data() override { return user_data_.get(); }
    void set_user_data(i_basic_info_wapper* record) override;
    int get_type() override { return DEVICE_VOLUME; }
    j8_result get_last_err() override { return last_error_; }
    // The message of the last failed read, empty when there was none.
    const std::string& last_error_text() const { return last_error_text_; }

private:
    void fail(j8_result code, const char* message);

    int index_;
    std::unique_ptr<i_basic_info_wapper> user_data_;
    std::shared_ptr<Reader> reader_;
    std::shared_ptr<PartitionedDisk> disk_;
    std::shared_ptr<Reader> file_;
    j8_result last_error_ = 0;
    std::string last_error_text_;
};

class CDMGDeviceEnum : public i_device_enumerator2 {
public:
    // Raises file_not_found_error (message: the path) when the file cannot be opened.
    // missing: byte ranges never copied into the image (from its rescue map); reads that
    // touch them fail.
    explicit CDMGDeviceEnum(const char* path, image_byte_ranges missing = {});
    ~CDMGDeviceEnum() override;
    // Chooses the kind of image. An image that is recognised but cannot be read gives a
    // failure (kind 1) and error_message(); the enumerator then lists nothing.
    j8_result init() override;
    // Destroys the enumerator and the volumes it made.
    j8_result uninit() override;
    // Writes a new disk placeholder (owned by the caller) to out[0].
    j8_result init_disk_list(i_storage_device_object** out, int& count) override;
    j8_result init_pt_device_list(const i_storage_device_object* disk,
                                  i_storage_device_object** out, int& count) override;
    // The volumes, which the enumerator keeps; an array shorter than the list gets kind 9.
    j8_result enum_vol_device_list(const i_storage_device_object* disk,
                                   i_storage_device_object** out, int& count) override;

    const std::string& error_message() const { return error_message_; }
    PartitionedDisk* disk() { return disk_.get(); }

private:
    void make_volumes();

    std::string name_;
    std::shared_ptr<Reader> reader_;
    std::shared_ptr<PartitionedDisk> disk_;
    std::vector<std::unique_ptr<CDMGPartitionDevice>> volumes_;
    bool volumes_made_ = false;
    long long disk_sectors_ = 0;
    std::string error_message_;
};

// The image enumerator of path; null for a null path or a file that cannot be opened (the
// reason is logged and, in the second form, returned in error_message).
i_device_enumerator2* create_imagedisk_device_enumerator(const char* path);
i_device_enumerator2* create_imagedisk_device_enumerator(const char* path,
                                                         std::string& error_message,
                                                         image_byte_ranges missing = {});

// The file-system kind that a partition's type text names: 8 for "Apple_HFS" and
// "Apple_HFSX", 1 for "DOS_FAT_16", 2 for "DOS_FAT_32", else 9.
uint32_t image_partition_fs_type(const std::string& type);
