// HFS Plus found-file nodes, their data runs, and decmpfs-compressed file content.

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "Utility/byte_cursor.h"
#include "Utility/unicode_text.h"
#include "j8_log.h"

namespace {

constexpr char kDecmpfsName[] = "com.apple.decmpfs";
constexpr uint32_t kDecmpfsZlibAttr = 3;
constexpr uint32_t kDecmpfsZlibRsrc = 4;
// deflate cannot expand a stream by more than 1032 to 1: an uncompressed size beyond that
// of the compressed bytes cannot be real, and is not allocated.
constexpr uint64_t kDeflateMaxRatio = 1032;
// A zlib payload or block whose first byte is 0xFF holds the data stored, not compressed.
constexpr uint8_t kStoredMarker = 0xFF;

std::string utf8_name(const HFSPlusCatalogKey& key) {
    const unsigned count = std::min<unsigned>(key.nodeName.length, kHFSMaxNameUnits);
    unsigned first = 0;
    while (first < count && key.nodeName.unicode[first] == 0) ++first;
    return j8::utf16_to_utf8(std::span<const uint16_t>(key.nodeName.unicode + first, count - first));
}

// One zlib stream (or stored bytes) into out[0, room); the bytes produced, or -1.
long long inflate_into(std::span<const uint8_t> in, uint8_t* out, uint64_t room) {
    if (in.empty())
        return -1;
    if (in[0] == kStoredMarker) {
        const uint64_t n = std::min<uint64_t>(in.size() - 1, room);
        if (n)
            std::memcpy(out, in.data() + 1, n);
        return static_cast<long long>(n);
    }
    uLongf produced = static_cast<uLongf>(room);
    const int status = uncompress(out, &produced, in.data(), static_cast<uLong>(in.size()));
    // A full buffer (Z_BUF_ERROR) means the stream holds more than the header says.
    if (status != Z_OK && !(status == Z_BUF_ERROR && produced == room))
        return -1;
    return static_cast<long long>(produced);
}

}  // namespace

// ---- nodes ----

hfsfs_file_node::hfsfs_file_node(hfsfs_extents_container* container, const BTKey* key,
                                 const HFSPlusCatalogRecord* record, signed char deleted) {
    create_hfsfs_file_node(container, 0, 0, key, record, deleted);
}

hfsfs_file_node::hfsfs_file_node(long long metadataSector, uint16_t partitionIndex,
                                 const BTKey* key, const HFSPlusCatalogRecord* record) {
    create_hfsfs_file_node(nullptr, metadataSector, partitionIndex, key, record, 0);
}

void hfsfs_file_node::create_hfsfs_file_node(hfsfs_extents_container* container,
                                             long long metadataSector, uint16_t partitionIndex,
                                             const BTKey* key, const HFSPlusCatalogRecord* record,
                                             signed char deleted) {
    container_ = container;
    if (!key || !record)
        return;
    if (deleted)
        flags_ |= kHFSNodeDeleted;
    // HFS+ stores names decomposed (TN1150, "Unicode Subtleties"); they are shown in the
    // composed form that keyboards and Linux programs produce, the stored form kept.
    stored_name_ = utf8_name(key->catalog);
    name_ = j8::nfc(stored_name_);
    if (name_ == stored_name_)
        stored_name_.clear();
    set_parent_node_id(key->catalog.parentID);
    if (record->recordType == kHFSPlusFileRecord) {
        HFSPlusCatalogFile file = record->file;
        content_id_ = file.fileID;
        // A hard link's own record has an empty data fork; the content, its size and its
        // dates are those of the iNode file it names.
        auto* volume = dynamic_cast<hfsfs_vol_wapper*>(container);
        if (volume && file.userInfo.fileType == kHardLinkFileType &&
            file.userInfo.fileCreator == kHFSPlusCreator) {
            HFSPlusCatalogFile target;
            if (volume->find_hard_link_target(file.permissions.special, target)) {
                content_id_ = target.fileID;
                file.permissions.ownerFlags = target.permissions.ownerFlags;
                file.dataFork = target.dataFork;
                file.resourceFork = target.resourceFork;
                file.createDate = target.createDate;
                file.contentModDate = target.contentModDate;
                file.accessDate = target.accessDate;
            }
        }
        set_current_node_id(file.fileID);
        resource_size_ = file.resourceFork.logicalSize;
        i_data_run_container* runs = nullptr;
        if (file.permissions.ownerFlags & UF_COMPRESSED) {
            flags_ |= kHFSNodeCompressed;
            if (file.resourceFork.logicalSize != 0) {
                size_ = file.resourceFork.logicalSize;
                runs = build_data_run_list_for_file(container, file.resourceFork,
                                                    kHFSResourceForkType, 1);
            }
        } else {
            size_ = file.dataFork.logicalSize;
            runs = build_data_run_list_for_file(container, file.dataFork, kHFSDataForkType, 1);
        }
        set_data_run_list(runs);
        create_date_ = file.createDate;
        content_mod_date_ = file.contentModDate;
        access_date_ = file.accessDate;
    } else if (record->recordType == kHFSPlusFolderRecord) {
        flags_ |= kHFSNodeDirectory;
        if (record->folder.folderID == kHFSRootParentID)
            return;
        set_current_node_id(record->folder.folderID);
        size_ = 0;
        create_date_ = record->folder.createDate;
        content_mod_date_ = record->folder.contentModDate;
        access_date_ = record->folder.accessDate;
    } else {
        return;
    }
    set_metadata_sector_number(metadataSector);
    set_partition_index(partitionIndex);
}

i_data_run_container* hfsfs_file_node::build_data_run_list_for_file(
    hfsfs_extents_container* container, const HFSPlusForkData& fork, uint8_t fork_type,
    signed char strict) {
    i_data_run_container* list = CreateDataRunList();
    if (!list)
        return nullptr;
    std::vector<HFSPlusExtentDescriptor> extents;
    const uint32_t id =
        get_current_node_id() > 0 ? static_cast<uint32_t>(get_current_node_id()) : 0;
    // Overflow records of a hard link's content are keyed by its iNode file's id.
    const bool complete = collect_fork_extents(container, content_id_ ? content_id_ : id, fork_type,
                                               fork, extents, true);
    for (const auto& extent : extents) {
        DataRun run;
        run.start = extent.startBlock;
        run.count = extent.blockCount;
        list->add_data_run(&run);
    }
    if (!strict)
        j8::log("hfsfs_file_node::build_data_run_list_for_file, total block = %d\n",
                fork.totalBlocks);
    if (!complete && strict) {
        list->j8_release();
        return nullptr;
    }
    return list;
}

void hfsfs_file_node::get_file_name_before_dot() {
    name_ = j8_file_node_wapper::get_file_name_before_dot(name_);
}

void hfsfs_file_node::update_node_info() {
    auto* volume = dynamic_cast<hfsfs_vol_wapper*>(container_);
    if (!volume || !is_compressed())
        return;
    std::vector<uint8_t> attribute;
    HFSPlusDecmpfs header;
    if (volume->get_attr(content_id_, kDecmpfsName, &attribute) == 0 ||
        !flip_hfsfs_decmpfs(attribute, header)) {
        j8::log("Warn:Can't find file 0x%llx Attribute\n",
                static_cast<unsigned long long>(get_current_node_id()));
        return;
    }
    size_ = header.uncompressed_size;
}

IFileReader* hfsfs_file_node::create_compressed_file_reader(void*) {
    return new (std::nothrow)
        hfsfs_compressed_file_reader(dynamic_cast<hfsfs_vol_wapper*>(container_), this);
}

extended_hfsfs_file_node::extended_hfsfs_file_node(hfsfs_extents_container* container,
                                                   const BTKey* key,
                                                   const HFSPlusCatalogRecord* record,
                                                   signed char deleted) {
    container_ = container;
    create_hfsfs_file_node(container, 0, 0, key, record, deleted);
}

extended_hfsfs_file_node::extended_hfsfs_file_node(hfsfs_extents_container* container,
                                                   long long metadataSector,
                                                   uint16_t partitionIndex, const BTKey* key,
                                                   const HFSPlusCatalogRecord* record) {
    container_ = container;
    create_hfsfs_file_node(container, metadataSector, partitionIndex, key, record, 0);
}

i_data_run_container* extended_hfsfs_file_node::build_data_run_list_for_file(
    hfsfs_extents_container* container, const HFSPlusForkData& fork, uint8_t fork_type,
    signed char strict) {
    j8::log("extended_hfsfs_file_node::build_data_run_list_for_file entry\n");
    i_data_run_container* list =
        hfsfs_file_node::build_data_run_list_for_file(container, fork, fork_type, strict);
    if (!list) {
        j8::log("extended_hfsfs_file_node null result\n");
        fork_ = fork;
        fork_type_ = fork_type;
        has_fork_ = true;
    }
    return list;
}

i_data_run_container* extended_hfsfs_file_node::get_data_run_list() {
    if (i_data_run_container* list = hfsfs_file_node::get_data_run_list())
        return list;
    if (!has_fork_)
        return nullptr;
    j8::log("extended_hfsfs_file_node::get_data_run_list entry, vol = %lld\n",
            static_cast<long long>(reinterpret_cast<intptr_t>(container_)));
    i_data_run_container* list =
        hfsfs_file_node::build_data_run_list_for_file(container_, fork_, fork_type_, 0);
    j8::log("build data from extened hfs plus file node. data = %lld\n",
            static_cast<long long>(reinterpret_cast<intptr_t>(list)));
    set_data_run_list(list);
    return list;
}

// ---- decmpfs ----

bool flip_hfsfs_decmpfs(std::span<const uint8_t> attribute, HFSPlusDecmpfs& out) {
    byte_cursor c(attribute);
    HFSPlusDecmpfs header;
    header.magic = c.u32le();
    header.compression_type = c.u32le();
    header.uncompressed_size = c.u64le();
    if (c.failed())
        return false;
    out = header;
    return true;
}

bool flip_rsrc_head(std::span<const uint8_t> fork, HFSPlusCmpfRsrcHead& out) {
    byte_cursor c(fork);
    HFSPlusCmpfRsrcHead head;
    head.dataOffset = c.u32be();
    head.mapOffset = c.u32be();
    head.dataLength = c.u32be();
    head.mapLength = c.u32be();
    if (c.failed())
        return false;
    out = head;
    return true;
}

bool decmpfs_decode(std::span<const uint8_t> attribute, std::span<const uint8_t> resource_fork,
                    std::vector<uint8_t>& out) {
    out.clear();
    HFSPlusDecmpfs header;
    if (!flip_hfsfs_decmpfs(attribute, header))
        return false;
    const uint64_t wanted = header.uncompressed_size;
    if (header.compression_type == kDecmpfsZlibAttr) {
        std::span<const uint8_t> payload = attribute.subspan(16);
        if (wanted == 0)
            return true;
        if (payload.empty() || wanted > payload.size() * kDeflateMaxRatio + 64) {
            std::fprintf(stderr, "decmpfs: bad inline data\n");
            return false;
        }
        std::vector<uint8_t> buffer(wanted);
        const long long produced = inflate_into(payload, buffer.data(), wanted);
        if (produced < 0) {
            std::fprintf(stderr, "decmpfs: bad inline data\n");
            return false;
        }
        if (static_cast<uint64_t>(produced) != wanted)
            std::fprintf(stderr, "decmpfs: size mismatch\n");
        buffer.resize(static_cast<size_t>(produced));
        out = std::move(buffer);
        return true;
    }
    if (header.compression_type == kDecmpfsZlibRsrc) {
        if (wanted == 0)
            return true;
        HFSPlusCmpfRsrcHead head;
        const uint64_t bound = resource_fork.size();
        if (!flip_rsrc_head(resource_fork, head) ||
            static_cast<uint64_t>(head.dataOffset) + 4 >= bound ||
            wanted > bound * kDeflateMaxRatio + 64) {
            std::fprintf(stderr, "decmpfs: bad resource fork\n");
            return false;
        }
        // The data head: a big-endian length, then a little-endian block count and table
        // whose offsets count from the data offset + 4.
        byte_cursor table(resource_fork.data(), resource_fork.size());
        table.seek(head.dataOffset + 4u);
        const uint32_t count = table.u32le();
        std::vector<uint8_t> buffer(wanted, 0);
        uint64_t position = 0;
        for (uint32_t i = 0; i < count && table.ok(); ++i) {
            const uint32_t offset = table.u32le();
            const uint32_t size = table.u32le();
            const uint64_t start = static_cast<uint64_t>(head.dataOffset) + 4 + offset;
            if (table.failed() || start > bound || bound - start < size) {
                std::fprintf(stderr, "decmpfs: bad resource fork\n");
                return false;
            }
            if (position >= wanted)
                break;
            const long long produced = inflate_into(resource_fork.subspan(start, size),
                                                    buffer.data() + position, wanted - position);
            if (produced < 0) {
                std::fprintf(stderr, "decmpfs: bad block %u\n", i);
                return false;
            }
            position += static_cast<uint64_t>(produced);
        }
        if (table.failed()) {
            std::fprintf(stderr, "decmpfs: bad resource fork\n");
            return false;
        }
        out = std::move(buffer);
        return true;
    }
    std::fprintf(stderr, "decmpfs: unsupported compression type %u\n", header.compression_type);
    return false;
}

unsigned int hfsfs_compressed_file_reader::read_data(long long position, char* out,
                                                     unsigned int length) {
    if (!volume_ || !node_ || !out || position < 0)
        return 0;
    std::vector<uint8_t> attribute;
    if (volume_->get_attr(node_->content_id(), kDecmpfsName, &attribute) == 0)
        return 0;
    HFSPlusDecmpfs header;
    if (!flip_hfsfs_decmpfs(attribute, header))
        return 0;
    std::vector<uint8_t> fork;
    try {
        if (header.compression_type == kDecmpfsZlibRsrc) {
            i_data_run_container* runs = node_->get_data_run_list();
            if (!runs)
                return 0;
            // The compressed stream is the resource fork, whatever size the node reports.
            const uint64_t wanted = node_->resource_fork_size();
            fork.resize(wanted);
            const uint64_t block = volume_->block_size();
            uint64_t placed = 0;
            for (DataRun* run = runs->get_first(); run && placed < wanted; run = runs->get_next()) {
                const uint64_t take =
                    std::min<uint64_t>(static_cast<uint64_t>(run->count) * block, wanted - placed);
                const uint64_t got = volume_->read_data(static_cast<uint64_t>(run->start) * block,
                                                        fork.data() + placed, take);
                placed += got;
                if (got != take)
                    break;
            }
            fork.resize(placed);
        }
        std::vector<uint8_t> content;
        if (!decmpfs_decode(attribute, fork, content))
            return 0;
        if (static_cast<uint64_t>(position) >= content.size())
            return 0;
        const size_t n =
            std::min<uint64_t>(content.size() - static_cast<uint64_t>(position), length);
        std::memcpy(out, content.data() + position, n);
        return static_cast<unsigned int>(n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

IFileReader* hfsfs_compressed_file_reader::clone() {
    return new (std::nothrow) hfsfs_compressed_file_reader(volume_, node_);
}

long long hfsfs_compressed_file_reader::get_data_length() const {
    return node_ ? node_->get_file_size() : 0;
}

void hfsfs_private_data_wapper::j8_release() {
    delete volume_;
    volume_ = nullptr;
    delete this;
}
