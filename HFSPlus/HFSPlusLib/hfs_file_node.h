#pragma once
// Found-file nodes made from HFS Plus catalog records, their data runs (with overflow
// extents), the reader of decmpfs-compressed files and the holder that keeps a volume
// alive inside a scan result.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "HFSPlus/HFSPlusLib/hfs_btree.h"
#include "HFSPlus/HFSPlusLib/hfs_decmpfs.h"
#include "Utility/name_arena.h"
#include "Utility/file_node.h"
#include "include/IFileReader.h"

class hfsfs_extents_container;
class hfsfs_vol_wapper;

constexpr uint8_t kHFSNodeDeleted = 0x01;
constexpr uint8_t kHFSNodeDirectory = 0x02;
constexpr uint8_t kHFSNodeCompressed = 0x04;
// The stored name differs from the shown one and follows it in the node's name text.
constexpr uint8_t kHFSNodeStoredName = 0x08;

// BSD owner flag of a file whose data is in its "com.apple.decmpfs" attribute.
constexpr uint8_t UF_COMPRESSED = 0x20;
// Finder type and creator of a hard link (TN1150, "Hard Links").
constexpr uint32_t kHardLinkFileType = 0x686C6E6B;  // 'hlnk'
constexpr uint32_t kHFSPlusCreator = 0x6866732B;    // 'hfs+'

class hfsfs_file_node : public j8_file_node_wapper {
public:
    // For live and journal records. Key and record stay the caller's.
    hfsfs_file_node(hfsfs_extents_container* container, const BTKey* key,
                    const HFSPlusCatalogRecord* record, signed char deleted);
    // For records of loose catalog leaves: no container, never deleted.
    hfsfs_file_node(long long metadataSector, uint16_t partitionIndex, const BTKey* key,
                    const HFSPlusCatalogRecord* record);

    const char* get_file_name() override { return name_.c_str(); }
    long long get_file_size() override { return static_cast<long long>(size_); }
    unsigned int get_file_attr() override { return 0; }
    _FILETIME get_created_time() override { return j8::filetime_from_hfs(create_date_); }
    _FILETIME get_modified_time() override { return j8::filetime_from_hfs(content_mod_date_); }
    _FILETIME get_last_access_time() override { return j8::filetime_from_hfs(access_date_); }
    signed char is_dir() override { return (flags_ & kHFSNodeDirectory) ? 1 : 0; }
    signed char is_deleted() override { return (flags_ & kHFSNodeDeleted) ? 1 : 0; }
    _tagSearcherType get_searcher_type() const override { return SEARCHER_HFSPLUS; }
    // The node itself, not a copy.
    i_file_object* clone() override { return this; }
    void mark_as_deleted() override { flags_ |= kHFSNodeDeleted; }
    // A new reader of the decompressed content (the argument is not used), or null.
    IFileReader* create_compressed_file_reader(void* volume) override;
    signed char is_compressed() const override { return (flags_ & kHFSNodeCompressed) ? 1 : 0; }
    void get_file_name_before_dot() override;
    void update_file_size(long long size) override {
        size_ = size < 0 ? 0 : static_cast<uint64_t>(size);
    }
    // Compressed nodes on a live volume take the uncompressed size from their decmpfs header.
    void update_node_info() override;
    // Runs of the fork in allocation blocks; fork_type (0x00 data, 0xFF resource) keys the
    // overflow records. Strict: null unless every block is mapped.
    virtual i_data_run_container* build_data_run_list_for_file(hfsfs_extents_container* container,
                                                               const HFSPlusForkData& fork,
                                                               uint8_t fork_type,
                                                               signed char strict);

    hfsfs_extents_container* container() const { return container_; }
    uint8_t flags() const { return flags_; }
    // The catalog id whose attributes and forks hold the content: the file's own, or for
    // a hard link that of its iNode file.
    uint32_t content_id() const { return content_id_; }
    // Logical size of the resource fork (the compressed stream of a type-4 file).
    uint64_t resource_fork_size() const { return resource_size_; }
    // The name as the catalog stores it (decomposed), where it differs from the shown
    // composed name; empty otherwise.
    std::string stored_name() const;

protected:
    hfsfs_file_node() = default;
    void create_hfsfs_file_node(hfsfs_extents_container* container, long long metadataSector,
                                uint16_t partitionIndex, const BTKey* key,
                                const HFSPlusCatalogRecord* record, signed char deleted);

    // The shown name and the stored one in one text (a scan holds a node per file): the
    // shown name alone, or with kHFSNodeStoredName the shown name, a NUL, the stored name
    // and the shown name's length in two bytes (little-endian).
    void set_names(std::string_view shown, std::string_view stored);
    std::string_view shown_name() const;

    hfsfs_extents_container* container_ = nullptr;
    j8::arena_name name_;
    uint64_t size_ = 0;
    uint64_t resource_size_ = 0;
    uint32_t create_date_ = 0;
    uint32_t content_mod_date_ = 0;
    uint32_t access_date_ = 0;
    uint32_t content_id_ = 0;
    uint8_t flags_ = 0;
};

// A node whose runs may be completed later, when its container knows more overflow
// extents (the lost-volume search).
class extended_hfsfs_file_node : public hfsfs_file_node {
public:
    extended_hfsfs_file_node(hfsfs_extents_container* container, const BTKey* key,
                             const HFSPlusCatalogRecord* record, signed char deleted);
    extended_hfsfs_file_node(hfsfs_extents_container* container, long long metadataSector,
                             uint16_t partitionIndex, const BTKey* key,
                             const HFSPlusCatalogRecord* record);
    i_data_run_container* get_data_run_list() override;
    i_data_run_container* build_data_run_list_for_file(hfsfs_extents_container* container,
                                                       const HFSPlusForkData& fork,
                                                       uint8_t fork_type,
                                                       signed char strict) override;

private:
    bool has_fork_ = false;
    HFSPlusForkData fork_;
    uint8_t fork_type_ = kHFSDataForkType;
};

// decmpfs (the "com.apple.decmpfs" attribute): a 16-byte little-endian header, magic,
// compression type and uncompressed size; the types and their layouts are in hfs_decmpfs.h.
struct HFSPlusDecmpfs {
    uint32_t magic = 0;
    uint32_t compression_type = 0;
    uint64_t uncompressed_size = 0;
};
struct HFSPlusCmpfRsrcHead {
    uint32_t dataOffset = 0;
    uint32_t mapOffset = 0;
    uint32_t dataLength = 0;
    uint32_t mapLength = 0;
};
bool flip_hfsfs_decmpfs(std::span<const uint8_t> attribute, HFSPlusDecmpfs& out);
bool flip_rsrc_head(std::span<const uint8_t> fork, HFSPlusCmpfRsrcHead& out);

// The decoded content of a decmpfs file: attribute is the whole attribute value,
// resource_fork the bytes of the resource fork (types 4, 8, 12). False (out empty) for
// damaged data and for types hfs_decmpfs.h does not list, with a line on standard error.
bool decmpfs_decode(std::span<const uint8_t> attribute, std::span<const uint8_t> resource_fork,
                    std::vector<uint8_t>& out);

// Reads a decmpfs file's content for extraction. The attribute and the chunk table are
// read on the first call; each call then decodes only the chunks its range covers, and the
// last decoded chunk is kept, so reading a file front to back decodes every chunk once.
class hfsfs_compressed_file_reader : public IFileReader {
public:
    // Neither is owned; the reader must not outlive them.
    hfsfs_compressed_file_reader(hfsfs_vol_wapper* volume, hfsfs_file_node* node);
    ~hfsfs_compressed_file_reader() override;
    unsigned int read_data(long long position, char* out, unsigned int length) override;
    IFileReader* clone() override;
    long long get_data_length() const override;
    void j8_release() override { delete this; }

private:
    struct fork_piece {
        uint64_t fork_offset;
        uint64_t volume_offset;
        uint64_t length;
    };
    bool open();

    hfsfs_vol_wapper* volume_;
    hfsfs_file_node* node_;
    bool opened_ = false;
    bool usable_ = false;
    bool reported_ = false;
    std::vector<fork_piece> fork_pieces_;
    decmpfs_content content_;
};

// The private data of a scan result.
class i_data_wapper {
public:
    virtual ~i_data_wapper() = default;
    virtual void j8_release() = 0;
};

// Keeps an opened volume for later file extraction. j8_release destroys the volume and
// the holder; the destructor alone leaves the volume alone.
class hfsfs_private_data_wapper : public i_data_wapper {
public:
    explicit hfsfs_private_data_wapper(hfsfs_vol_wapper* volume) : volume_(volume) {}
    void j8_release() override;
    hfsfs_vol_wapper* volume() const { return volume_; }

private:
    hfsfs_vol_wapper* volume_;
};
