#pragma once
// File allocation tables, loaded whole into memory and trusted only when structurally
// sound. Entry layouts follow the Microsoft FAT specification: 16-bit entries on FAT16,
// 28 significant bits of 32 on FAT32. FAT16 answers are mapped onto the FAT32 value space
// (bad cluster 0x0FFFFFF7, end of chain 0x0FFFFFF8) so that callers compare against one
// set of thresholds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "include/device_info.h"
#include "include/storage_device.h"

constexpr uint32_t fat32_bad_cluster = 0x0FFFFFF7;
constexpr uint32_t fat32_last_cluster_min = 0x0FFFFFF8;
constexpr uint32_t fat16_bad_cluster = 0xFFF7;

// All FAT walking goes through this interface.
class IFATTable {
public:
    virtual ~IFATTable() = default;
    // The FAT entry of cluster in the FAT32 value space; 0 for clusters it does not hold.
    virtual unsigned int get_next_cluster(unsigned int cluster) = 0;
};

// One FAT copy read whole from a device. Not copyable; the buffer is owned.
class fatfs_fat_table_device {
public:
    fatfs_fat_table_device(i_storage_device_object* device, long long start_sector,
                           uint32_t fat_sectors, uint32_t entry_width);
    virtual ~fatfs_fat_table_device() = default;
    fatfs_fat_table_device(const fatfs_fat_table_device&) = delete;
    fatfs_fat_table_device& operator=(const fatfs_fat_table_device&) = delete;

    virtual unsigned int get_next_cluster(unsigned int cluster) = 0;
    virtual bool is_fat_table_vaid() = 0;

    // Reads the whole FAT, FAT-size sectors from start + first, in one request. Refuses
    // (leaving no buffer) a size outside the accepted bounds or beyond the device.
    bool read_sector(long long first);
    // Uses bytes as the table instead of reading a device (tests and fuzzing); bytes
    // shorter than the FAT are padded with zeros.
    void load_from_memory(const uint8_t* bytes, size_t size);

    bool has_buffer() const { return !entries_.empty(); }
    uint32_t get_entry_count() const { return entry_count_; }
    uint32_t get_fat_sectors() const { return fat_sectors_; }
    long long get_start_sector() const { return start_sector_; }
    // The raw entry (no value mapping); 0 past the end or without a buffer.
    uint32_t raw_entry(uint32_t index) const {
        return index < entries_.size() ? entries_[index] : 0;
    }

protected:
    // The inclusive FAT-size bounds in sectors of this table kind; both 0 when the sector
    // size leaves no valid size (below 512 bytes).
    virtual void size_bounds(uint32_t& low, uint32_t& high) const = 0;
    // The header test on the first 8 bytes.
    virtual bool is_header_valid() const = 0;
    // Body test and chain test shared by both kinds; bad is the kind's bad-cluster value.
    bool is_body_valid(uint32_t bad) const;
    bool is_fat_index_valid(uint32_t last_cluster_number) const;

    i_storage_device_object* device_;
    long long start_sector_;
    uint32_t fat_sectors_;
    uint32_t entry_width_;
    uint32_t entry_count_ = 0;
    uint32_t sector_size_ = 512;
    // The whole FAT, decoded entry by entry when it is loaded; empty when not loaded.
    std::vector<uint32_t> entries_;

private:
    void decode(const uint8_t* bytes, size_t size);
};

class fat16fs_fat_table final : public fatfs_fat_table_device {
public:
    fat16fs_fat_table(i_storage_device_object* device, long long start_sector, uint32_t fat_sectors)
        : fatfs_fat_table_device(device, start_sector, fat_sectors, 2) {}
    unsigned int get_next_cluster(unsigned int cluster) override;
    bool is_fat_table_vaid() override;

protected:
    void size_bounds(uint32_t& low, uint32_t& high) const override;
    bool is_header_valid() const override;
};

class fat32fs_fat_table final : public fatfs_fat_table_device {
public:
    fat32fs_fat_table(i_storage_device_object* device, long long start_sector, uint32_t fat_sectors)
        : fatfs_fat_table_device(device, start_sector, fat_sectors, 4) {}
    unsigned int get_next_cluster(unsigned int cluster) override;
    bool is_fat_table_vaid() override;

protected:
    void size_bounds(uint32_t& low, uint32_t& high) const override;
    bool is_header_valid() const override;
};

// Up to two loaded copies: FAT #1 answers when present, else FAT #2, else 0.
class fatfs_fat_table_wapper final : public IFATTable {
public:
    fatfs_fat_table_wapper(std::unique_ptr<fatfs_fat_table_device> first,
                           std::unique_ptr<fatfs_fat_table_device> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    unsigned int get_next_cluster(unsigned int cluster) override;
    fatfs_fat_table_device* first_table() const { return first_.get(); }
    fatfs_fat_table_device* second_table() const { return second_.get(); }

private:
    std::unique_ptr<fatfs_fat_table_device> first_;
    std::unique_ptr<fatfs_fat_table_device> second_;
};

class fatfs_fat_table_creator {
public:
    // Always a new wrapper. FAT #1 at start when use_first; FAT #2 at start + FAT size when
    // use_second and FAT #1 was not obtained.
    static std::unique_ptr<IFATTable> create_fat_table_object(i_storage_device_object* device,
                                                              long long fat1_start,
                                                              enumFILE_SYSTEM_TYPE kind,
                                                              uint32_t fat_sectors, bool use_first,
                                                              bool use_second);
    // A loaded and validated table of the kind (1 FAT16, 2 FAT32), or null.
    static std::unique_ptr<fatfs_fat_table_device> inner_create_fat_table(
        i_storage_device_object* device, enumFILE_SYSTEM_TYPE kind, long long start,
        uint32_t fat_sectors);
};

class fatfs_fat_table_analyzer {
public:
    // 2 <= cluster <= 0x0FFFFFEF.
    static bool is_cluster_used(uint64_t cluster);
    // The FAT32 or the FAT16 header test passes on the buffer's first bytes.
    static bool is_valid_for_first_fattable(const void* buffer, size_t length);
};
