#pragma once
// The enumerators of the machine's disks, partitions and volumes, and the pieces they are
// built from. They learn about media only from an i_media_registry.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "EnumDevice/media_registry.h"
#include "include/device_enumerator.h"

// ---- small pieces --------------------------------------------------------------------

// Standard 36-character GUID text ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", either case)
// to the 16 bytes in GPT's on-disk order: the first 32-bit group and the two 16-bit groups
// little-endian, the last 8 bytes as written. False, leaving out untouched, for other text.
bool guid_from_text(const char* text, _GUID& out);

// The device number the kernel gives a node (the st_dev of files on it, the st_rdev of the
// node), cut to the record's 32 bits: exact for majors below 4096 and minors below 2^20.
int32_t device_id_from_numbers(unsigned major, unsigned minor);

// The connection protocol text of a disk description to the record's bus type.
uint32_t bus_type_from_protocol(const char* protocol);
// The "Content" of a whole medium to its partition scheme.
uint32_t pt_scheme_from_content(const char* content);

// Core Storage volume header test (the first sector of a Core Storage physical volume).
// Copies up to 4096 bytes of the sector it is given.
class filevault_header_wapper {
public:
    filevault_header_wapper(const void* sector, size_t length);
    // "CS" at byte 88, 0xFFFFFFFF at byte 4, and at byte 0 the CRC-32C of bytes 8..511
    // computed from 0xFFFFFFFF without final inversion.
    bool is_valid() const;

private:
    uint8_t bytes_[4096] = {};
    size_t length_ = 0;
    uint32_t table_[256] = {};
};

// The enumerators' order. Objects compare only when both are present and of the same
// device type: disks by BSD name (byte order), partitions by partition number, volumes by
// partition number. A device without the expected record never precedes another.
struct device_sort_algorithm {
    bool operator()(i_storage_device_object* left, i_storage_device_object* right) const;
};

// A volume record for the virtual volume of a partition. The target must be fresh
// (info_kind 0, else kind 3).
j8_result convert_ptinfo_2_volinfo(const _tagPARTITION_INFO* partition,
                                   _tagVOLUME_INFORMATION* volume);

// ---- enumeration steps ---------------------------------------------------------------

// The volumes the registry presents for one disk, opened, with their records attached.
class volume_enumerator {
public:
    explicit volume_enumerator(i_media_registry& registry) : registry_(registry) {}
    j8_result init_pt_list(i_storage_device_object* disk, std::list<i_storage_device_object*>& out);

private:
    bool is_volume_of(media_entry entry, const media_properties& properties,
                      const _tagDiskInfomation& disk);
    i_storage_device_object* make_volume(media_entry entry, const media_properties& properties,
                                         i_storage_device_object* disk,
                                         const _tagDiskInfomation& disk_info);
    i_media_registry& registry_;
};

// The disk's partition-table entries as partition devices with their records attached.
// On a failure the list holds the devices made before it, unsorted.
class partition_enumerator {
public:
    j8_result init_pt_list(i_storage_device_object* disk, std::list<i_storage_device_object*>& out);
};

// Turns partitions into virtual volumes. The first failure stops and is returned; the
// volumes made before it stay in out.
class volume_converter {
public:
    j8_result convert(const std::vector<i_storage_device_object*>& partitions,
                      std::list<i_storage_device_object*>& out);
};

// Picks the partitions for which no volume is the same device: equal sector size and count
// and a byte-equal first sector (a read failure on either side counts as different).
class pt_device_converter {
public:
    std::vector<i_storage_device_object*> uncovered(
        const std::vector<i_storage_device_object*>& volumes,
        const std::vector<i_storage_device_object*>& partitions);
    static bool same_device(i_storage_device_object* volume, i_storage_device_object* partition);
};

// ---- the enumerators -------------------------------------------------------------------

class device_enumerator final : public i_device_enumerator {
public:
    explicit device_enumerator(i_media_registry& registry) : registry_(registry) {}
    void init_disk_list(std::list<i_storage_device_object*>& disks) override;
    void init_pt_device_list(const i_storage_device_object* disk,
                             std::list<i_storage_device_object*>& partitions) override;
    void enum_vol_device_list(const i_storage_device_object* disk,
                              std::list<i_storage_device_object*>& volumes) override;

private:
    i_storage_device_object* make_disk(media_entry entry, const media_properties& properties);
    i_media_registry& registry_;
};

class device_enumerator2 final : public i_device_enumerator2 {
public:
    explicit device_enumerator2(std::unique_ptr<i_media_registry> registry);
    ~device_enumerator2() override;
    j8_result init() override;
    j8_result uninit() override;
    j8_result init_disk_list(i_storage_device_object** out, int& count) override;
    j8_result init_pt_device_list(const i_storage_device_object* disk,
                                  i_storage_device_object** out, int& count) override;
    j8_result enum_vol_device_list(const i_storage_device_object* disk,
                                   i_storage_device_object** out, int& count) override;

private:
    using device_list = std::list<i_storage_device_object*>;

    std::unique_ptr<i_media_registry> registry_;
    bool initialised_ = false;
    std::unique_ptr<device_enumerator> inner_;
    device_list disks_;
    std::map<const i_storage_device_object*, device_list> volumes_;
    std::map<const i_storage_device_object*, device_list> partitions_;
    // Virtual volumes handed out by enum_vol_device_list, kept until uninit().
    device_list handed_out_;
};
