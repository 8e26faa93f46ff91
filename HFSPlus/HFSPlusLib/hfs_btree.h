#pragma once
// HFS Plus B-trees (TN1150, "B-Trees"): node objects, the per-tree key and record readers
// of the catalog, extents overflow and attributes files, and search and walk.
//
// Keys and records are handed out as host-order copies owned by the receiver. Nothing
// here holds a lock: one thread uses a volume and its trees at a time.

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "HFSPlus/HFSPlusLib/hfs_format.h"

class hfsfs_vol_wapper;
class hfsfs_raw_file;
class hfsfs_progress_wapper;
class i_dir_tree_builder;

// An inline attribute's head and data, or an attribute fork or extents record.
struct HFSPlusAttrRecord {
    uint32_t recordType = 0;
    HFSPlusAttrData data;
    std::vector<uint8_t> attrData;  // the attrSize bytes of an inline attribute
    HFSPlusAttrForkData fork;
    HFSPlusAttrExtents extents;
};

// One leaf record of any of the three trees; tree (3, 4 or 8) says which member is meant.
struct hfs_btree_record {
    int tree = 0;
    HFSPlusCatalogRecord catalog;
    HFSPlusExtentRecord extents;
    HFSPlusAttrRecord attr;
};

using hfs_key_ptr = std::unique_ptr<BTKey>;
using hfs_record_ptr = std::unique_ptr<hfs_btree_record>;

struct HFSPlusSearchResult {
    uint32_t node = 0;
    uint16_t index = 0;
    uint8_t found = 0;  // 1 only for an exact key match
};

// The deepest B-tree the walks follow. TN1150 trees stay far below it (the kernel's own
// limit is 16 levels); a deeper path is damage or a loop.
constexpr unsigned kMaxBTreeDepth = 32;

class hfsfs_btree_node {
public:
    // Takes the bytes; the node is validated at once.
    hfsfs_btree_node(std::vector<uint8_t> buffer);
    // Reads buffer without copying it; buffer must outlive the node.
    hfsfs_btree_node(const uint8_t* buffer, uint16_t nodeSize);

    // TN1150 node checks: size, kind and height, the offset of record 0 and the order of
    // the record offsets.
    static bool is_node_valid(const uint8_t* buffer, uint16_t nodeSize);

    j8_result get_last_err() const { return last_err_; }
    bool valid() const { return has_descriptor_; }
    const BTNodeDescriptor* descriptor() const { return has_descriptor_ ? &descriptor_ : nullptr; }
    uint16_t node_size() const { return node_size_; }
    uint16_t get_record_count();
    // The record at index (key first) and its length in bytes, or null.
    const uint8_t* get_record(uint16_t index, uint16_t* length = nullptr);
    // The tree a loose leaf most likely belongs to: 0, 3, 4 or 8.
    uint32_t test_node_belonged_file();

private:
    void validate();

    j8_result last_err_ = 0;
    std::vector<uint8_t> owned_;
    const uint8_t* buffer_ = nullptr;
    uint16_t node_size_ = 0;
    bool has_descriptor_ = false;
    BTNodeDescriptor descriptor_;
};

// True for a folder or file thread record of dataLength bytes.
bool IsValidCatalogThread(const uint8_t* data, int16_t length);

// keyLength + 2 of the key at record (record holds at least two bytes).
uint16_t GetRealKeyLength(const uint8_t* record);

// -1, 0 or 1. Catalog names compare by TN1150's FastUnicodeCompare for keyCompareType
// 0xCF and as binary units otherwise; ':' is read as '/' so that the order is the disk's.
int fast_compare_utf16(const uint16_t* a, uint16_t a_length, const uint16_t* b, uint16_t b_length);
int catalog_cs_compare(const HFSPlusCatalogKey& a, const HFSPlusCatalogKey& b);
int catalog_compare(const HFSPlusCatalogKey& a, const HFSPlusCatalogKey& b);

class IHFSPlusBTreeOption {
public:
    virtual ~IHFSPlusBTreeOption() = default;
    virtual int compare(const BTKey* a, const BTKey* b) = 0;
    virtual hfs_key_ptr read_key(hfsfs_btree_node* node, uint16_t index) = 0;
    virtual void inner_print_key(const BTKey* key) = 0;
    virtual hfs_record_ptr inner_read_data(hfsfs_btree_node* node, uint16_t index) = 0;
    virtual void inner_print_data(const hfs_btree_record* record) = 0;
    virtual uint32_t get_child(hfsfs_btree_node* node, uint16_t index) = 0;
    virtual uint32_t get_root() = 0;
    virtual std::unique_ptr<hfsfs_btree_node> create_node(uint32_t nodeNumber) = 0;
    // The count nodes from first on, read in one go into out (count x node_bytes()): a
    // walk reads the leaves below an index node so. False when they cannot be read so;
    // the walk then reads them one by one through create_node. By default: false.
    virtual bool read_nodes(uint32_t first, uint32_t count, uint8_t* out) {
        (void)first;
        (void)count;
        (void)out;
        return false;
    }
    virtual uint32_t node_bytes() { return 0; }
    virtual j8_result get_last_err() = 0;
    virtual const BTHeaderRec* get_header_record() = 0;

    // A leaf record's key and data read into key and record, which the caller keeps from
    // record to record (a walk allocates nothing per record): 1 when both were read;
    // 0 with get_last_err() set when the key failed; -1 when the data failed (with
    // get_last_err() set, or 0 for a kind the tree does not list). The default reads both
    // through read_key and inner_read_data.
    // True for a leaf record a walk into a builder drops whole (one that would read in
    // full and name no node), so that it need not be decoded. The default keeps every one.
    virtual bool skips_leaf_record(hfsfs_btree_node*, uint16_t) { return false; }

    virtual int read_leaf_record(hfsfs_btree_node* node, uint16_t index, BTKey& key,
                                 hfs_btree_record& record) {
        hfs_key_ptr read = read_key(node, index);
        if (!read)
            return 0;
        hfs_record_ptr data = inner_read_data(node, index);
        if (!data)
            return -1;
        key = *read;
        record = std::move(*data);
        return 1;
    }
};

class hfsfs_btree_wapper;

class hfsfs_btree_option_wapper : public IHFSPlusBTreeOption {
public:
    hfsfs_btree_option_wapper(hfsfs_vol_wapper* volume, hfsfs_raw_file* file);
    ~hfsfs_btree_option_wapper() override;

    uint32_t get_child(hfsfs_btree_node* node, uint16_t index) override;
    uint32_t get_root() override;
    std::unique_ptr<hfsfs_btree_node> create_node(uint32_t nodeNumber) override;
    bool read_nodes(uint32_t first, uint32_t count, uint8_t* out) override;
    uint32_t node_bytes() override { return static_cast<uint32_t>(node_size_); }
    j8_result get_last_err() override { return last_err_; }
    const BTHeaderRec* get_header_record() override { return header_record_.get(); }

    uint64_t pre_get_node_size(hfsfs_raw_file* file);
    j8_result search_btree(const BTKey* key, HFSPlusSearchResult& result, hfs_record_ptr* record);
    j8_result traverse(i_dir_tree_builder* builder, hfsfs_progress_wapper* progress);
    hfsfs_vol_wapper* volume() const { return volume_; }
    hfsfs_raw_file* file() const { return file_; }

protected:
    void create_walker();

    hfsfs_vol_wapper* volume_;
    hfsfs_raw_file* file_;
    j8_result last_err_ = 0;
    uint64_t node_size_ = 0;
    std::unique_ptr<hfsfs_btree_node> header_node_;
    std::unique_ptr<BTHeaderRec> header_record_;
    std::unique_ptr<hfsfs_btree_wapper> walker_;
};

// Search and walk over one tree, everything tree-specific asked of the option object.
class hfsfs_btree_wapper {
public:
    hfsfs_btree_wapper(hfsfs_vol_wapper* volume, IHFSPlusBTreeOption* option)
        : volume_(volume), option_(option) {}
    j8_result search_btree(const BTKey* key, HFSPlusSearchResult& result, hfs_record_ptr* record);
    // Depth first in record order. Each node is visited once and no deeper than
    // kMaxBTreeDepth; a node met again or too deep ends that branch with kind 6. A bad
    // branch is skipped and the walk goes on with the next one; the first failure is
    // returned. Cancellation ends the walk at once with kind 0xD.
    //
    // The children of an index node of height 2 (leaves) that follow each other in the
    // file are read together, up to walk_read_bytes at a time, into one buffer the walk
    // reuses; everything else is read node by node.
    j8_result traverse(i_dir_tree_builder* builder, hfsfs_progress_wapper* progress);
    j8_result get_last_err() const { return last_err_; }
    static constexpr uint32_t walk_read_bytes = 0x80000;

private:
    struct walk_state;
    j8_result traverse_node(uint32_t node_number, unsigned depth, walk_state& walk,
                            const uint8_t* bytes);

    hfsfs_vol_wapper* volume_;
    IHFSPlusBTreeOption* option_;
    j8_result last_err_ = 0;
};

class hfsfs_catalog_wapper : public hfsfs_btree_option_wapper {
public:
    hfsfs_catalog_wapper(hfsfs_vol_wapper* volume, hfsfs_raw_file* file);
    int compare(const BTKey* a, const BTKey* b) override;
    hfs_key_ptr read_key(hfsfs_btree_node* node, uint16_t index) override;
    void inner_print_key(const BTKey* key) override;
    hfs_record_ptr inner_read_data(hfsfs_btree_node* node, uint16_t index) override;
    void inner_print_data(const hfs_btree_record* record) override;
    int read_leaf_record(hfsfs_btree_node* node, uint16_t index, BTKey& key,
                         hfs_btree_record& record) override;
    // Thread records (TN1150 "Catalog Thread Records") whose key and data would decode.
    bool skips_leaf_record(hfsfs_btree_node* node, uint16_t index) override;

    // Usable on any node, also a loose one.
    static j8_result inner_read_key(hfsfs_btree_node* node, uint16_t index, hfs_key_ptr& key);
    static j8_result read_data(hfsfs_btree_node* node, uint16_t index, hfs_record_ptr& record);
    // The same into storage of the caller's (overwritten in full; left as it was on failure
    // only as far as the caller does not look at it).
    static j8_result inner_read_key_into(hfsfs_btree_node* node, uint16_t index, BTKey& key);
    static j8_result read_data_into(hfsfs_btree_node* node, uint16_t index,
                                    hfs_btree_record& record);
    static int compare_key(const BTKey* a, const BTKey* b, uint8_t keyCompareType);
    static hfs_record_ptr clone_record(const hfs_btree_record* record);

private:
    // read_data_into; clear false leaves the members other than the one read as they were.
    static j8_result decode_data(hfsfs_btree_node* node, uint16_t index, hfs_btree_record& out,
                                 bool clear);
};

class hfsfs_extents_wapper : public hfsfs_btree_option_wapper {
public:
    hfsfs_extents_wapper(hfsfs_vol_wapper* volume, hfsfs_raw_file* file);
    int compare(const BTKey* a, const BTKey* b) override { return compare_key(a, b); }
    hfs_key_ptr read_key(hfsfs_btree_node* node, uint16_t index) override;
    void inner_print_key(const BTKey* key) override;
    hfs_record_ptr inner_read_data(hfsfs_btree_node* node, uint16_t index) override;
    void inner_print_data(const hfs_btree_record* record) override;

    static j8_result inner_read_key(hfsfs_btree_node* node, uint16_t index, hfs_key_ptr& key);
    static j8_result read_data(hfsfs_btree_node* node, uint16_t index, hfs_record_ptr& record);
    static int compare_key(const BTKey* a, const BTKey* b);
    static hfs_record_ptr clone_record(const hfs_btree_record* record);
};

class hfsfs_attr_wapper : public hfsfs_btree_option_wapper {
public:
    hfsfs_attr_wapper(hfsfs_vol_wapper* volume, hfsfs_raw_file* file);
    int compare(const BTKey* a, const BTKey* b) override { return compare_key(a, b); }
    hfs_key_ptr read_key(hfsfs_btree_node* node, uint16_t index) override;
    void inner_print_key(const BTKey* key) override;
    hfs_record_ptr inner_read_data(hfsfs_btree_node* node, uint16_t index) override;
    void inner_print_data(const hfs_btree_record* record) override;

    static j8_result inner_read_key(hfsfs_btree_node* node, uint16_t index, hfs_key_ptr& key);
    static j8_result read_data(hfsfs_btree_node* node, uint16_t index, hfs_record_ptr& record);
    static int compare_key(const BTKey* a, const BTKey* b);
    static hfs_record_ptr clone_record(const hfs_btree_record* record);
};

// Logs one failing check ("Return Error:0x… File:… Line:… Fuction:…") and returns code.
j8_result format_error(j8_result code, const char* sourceFile, long long line,
                       const char* function);

// A module-5 code of kind, logged at the failing line.
#define HFS_ERROR(kind) \
    format_error(make_result(j8_module_hfs, __LINE__, (kind)), __FILE__, __LINE__, __func__)
// Logs a code passed up from below again at this level.
#define HFS_PASS(code) format_error((code), __FILE__, __LINE__, __func__)
