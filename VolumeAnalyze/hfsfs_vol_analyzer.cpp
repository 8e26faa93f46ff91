// HFS+ and HFSX: the volume header lies 1024 bytes into the volume (Apple TN1150,
// "Volume Header").
#include <algorithm>
#include <cstring>
#include <new>

#include "HFSPlus/HFSPlusLib/hfs_btree.h"
#include "HFSPlus/HFSPlusLib/hfs_format.h"
#include "Utility/unicode_text.h"
#include "VolumeAnalyze/volume_analyzer.h"
#include "VolumeAnalyze/volume_reads.h"
#include "include/j8_assert.h"

namespace {

constexpr size_t volume_header_offset = 1024;
constexpr size_t volume_header_size = 512;
constexpr size_t label_size = 100;
constexpr uint32_t largest_node_size = 32768;  // TN1150: node sizes are 512 to 32768 bytes

// The volume byte offset of byte `offset` of a fork, through its eight extents; false
// past them (the catalog's first leaf sits there on every volume seen).
bool fork_byte_offset(const HFSPlusForkData& fork, uint32_t block_size, uint64_t offset,
                      uint64_t& out) {
    for (const HFSPlusExtentDescriptor& extent : fork.extents.extents) {
        const uint64_t bytes = uint64_t{extent.blockCount} * block_size;
        if (offset < bytes) {
            out = uint64_t{extent.startBlock} * block_size + offset;
            return true;
        }
        offset -= bytes;
    }
    return false;
}

// `length` bytes at volume byte `offset`, read as whole sectors.
bool read_bytes(i_storage_device_object* device, unsigned long long start_sector,
                uint64_t offset, uint32_t length, std::vector<uint8_t>& out) {
    const uint64_t sector_size = static_cast<uint64_t>(device->get_sector_size());
    const uint64_t first = offset / sector_size;
    const uint64_t skip = offset % sector_size;
    const uint64_t count = (skip + length + sector_size - 1) / sector_size;
    std::vector<uint8_t> sectors;
    if (first > ~0ULL - start_sector ||
        !volume_reads::read(device, start_sector + first, static_cast<long long>(count), sectors) ||
        sectors.size() < skip + length)
        return false;
    out.assign(sectors.begin() + static_cast<std::ptrdiff_t>(skip),
               sectors.begin() + static_cast<std::ptrdiff_t>(skip + length));
    return true;
}

// The volume's name is the name in the key of the root folder's own record, whose parent
// is kHFSRootParentID (TN1150, "Catalog File"). Catalog keys sort by parent id first, so
// that record opens the first leaf node. Empty when any step does not check out.
std::string read_volume_name(i_storage_device_object* device, unsigned long long start_sector,
                             const HFSPlusVolumeHeader& header) {
    const uint32_t block_size = header.blockSize;
    if (block_size < 512 || (block_size & (block_size - 1)) != 0)
        return std::string();
    const HFSPlusForkData& catalog = header.catalogFile;
    uint64_t header_node = 0;
    std::vector<uint8_t> bytes;
    if (!fork_byte_offset(catalog, block_size, 0, header_node) ||
        !read_bytes(device, start_sector, header_node, 512, bytes))
        return std::string();
    BTNodeDescriptor descriptor;
    BTHeaderRec tree;
    if (flip_node_descriptor(bytes.data(), bytes.size(), &descriptor) != 0 ||
        descriptor.kind != kBTHeaderNode ||
        flip_btree_header_record(bytes.data() + kNodeDescriptorSize,
                                 bytes.size() - kNodeDescriptorSize, &tree) != 0)
        return std::string();
    const uint32_t node_size = tree.nodeSize;
    if (node_size < 512 || node_size > largest_node_size || (node_size & (node_size - 1)) != 0 ||
        tree.firstLeafNode == 0 || tree.leafRecords == 0)
        return std::string();
    uint64_t leaf = 0;
    if (!fork_byte_offset(catalog, block_size, uint64_t{tree.firstLeafNode} * node_size, leaf) ||
        !read_bytes(device, start_sector, leaf, node_size, bytes))
        return std::string();
    hfsfs_btree_node node(bytes.data(), static_cast<uint16_t>(node_size));
    if (!node.valid() || node.descriptor()->kind != kBTLeafNode)
        return std::string();
    hfs_key_ptr key;
    hfs_record_ptr record;
    if (hfsfs_catalog_wapper::inner_read_key(&node, 0, key) != 0 ||
        hfsfs_catalog_wapper::read_data(&node, 0, record) != 0 ||
        key->catalog.parentID != kHFSRootParentID ||
        record->catalog.recordType != kHFSPlusFolderRecord ||
        record->catalog.folder.folderID != kHFSRootFolderID)
        return std::string();
    const unsigned units = std::min<unsigned>(key->catalog.nodeName.length, kHFSMaxNameUnits);
    return j8::nfc(
        j8::utf16_to_utf8(std::span<const uint16_t>(key->catalog.nodeName.unicode, units)));
}

class hfsfs_vol_analyzer final : public i_volume_analyzer {
public:
    hfsfs_vol_analyzer(i_storage_device_object* device, unsigned long long start_sector) {
        analyze(device, start_sector);
    }
    enumFILE_SYSTEM_TYPE get_fs_type() override { return kind_; }
    long long get_total_sector() override { return total_sectors_; }
    // The name of the root folder, in UTF-8 (NFC), cut at a character boundary to fit;
    // empty when the catalog could not tell it.
    void get_vol_label(char* buffer, int length) override {
        if (!buffer || length < 1)
            return;
        std::memset(buffer, 0, std::min<size_t>(static_cast<size_t>(length), label_size));
        size_t take = std::min(name_.size(), std::min<size_t>(length, label_size) - 1);
        while (take > 0 && take < name_.size() &&
               (static_cast<uint8_t>(name_[take]) & 0xC0) == 0x80)
            --take;
        std::memcpy(buffer, name_.data(), take);
    }

private:
    void analyze(i_storage_device_object* device, unsigned long long start_sector) {
        if (!device)
            return;
        int sector_size = device->get_sector_size();
        if (sector_size <= 0)
            return;
        unsigned long long sector = start_sector + volume_header_offset / sector_size;
        size_t offset = volume_header_offset % sector_size;
        std::vector<uint8_t> buffer;
        if (sector < start_sector || !volume_reads::read(device, sector, 1, buffer))
            return;
        // Sectors too small to hold the whole header after its offset are not read past.
        if (buffer.size() < offset || buffer.size() - offset < volume_header_size)
            return;
        const uint8_t* header_bytes = buffer.data() + offset;
        if (!is_valid_vol_header(header_bytes, volume_header_size))
            return;
        HFSPlusVolumeHeader header;
        if (flip_vol_header(header_bytes, volume_header_size, &header) != 0)
            return;
        kind_ = FS_HFSPLUS;
        name_ = read_volume_name(device, start_sector, header);
        total_sectors_ =
            static_cast<long long>(static_cast<uint64_t>(header.totalBlocks) * header.blockSize /
                                   static_cast<uint64_t>(sector_size));
    }

    enumFILE_SYSTEM_TYPE kind_ = FS_UNKNOWN;
    long long total_sectors_ = 0;
    std::string name_;
};

}  // namespace

i_volume_analyzer* create_hfsfs_vol_analyzer(i_storage_device_object* device,
                                             unsigned long long start_sector) {
    return new (std::nothrow) hfsfs_vol_analyzer(device, start_sector);
}
