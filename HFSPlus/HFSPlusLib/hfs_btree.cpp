// B-tree nodes, key and record readers, search and walk of the HFS Plus special files
// (TN1150, "B-Trees", "Catalog File", "Extents Overflow File", "Attributes File").

#include "HFSPlus/HFSPlusLib/hfs_btree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "HFSPlus/HFSPlusLib/hfs_file_node.h"
#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "Utility/byte_cursor.h"
#include "include/dir_tree.h"
#include "include/j8_log.h"

namespace {

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Makes a name printable for the log. Each UTF-16 unit outside printable ASCII becomes one '?', so
// a surrogate pair shows as two. The count may come straight from disk, so it is capped at
// kHFSMaxNameUnits to keep the loop off units past the longest legal name.
std::string name_text(const uint16_t* units, unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count && i < kHFSMaxNameUnits; ++i)
        text += (units[i] >= 0x20 && units[i] < 0x7F) ? static_cast<char>(units[i]) : '?';
    return text;
}

// The key and data of record index of node: its bytes and where the data starts.
struct record_view {
    // Points into the node's buffer, so a view must not outlive its node.
    const uint8_t* bytes = nullptr;
    uint16_t length = 0;
    uint16_t key_bytes = 0;  // keyLength + 2
};

// Common first step of the key and data readers. After a 0 return the record holds its whole key,
// so length - key_bytes cannot go below zero and bytes + key_bytes is at most the record's end.
// The caller passes its own line and function name, so a failure is logged against the reader that
// asked and not against this helper.
j8_result view_record(hfsfs_btree_node* node, uint16_t index, record_view& view, unsigned line,
                      const char* function) {
    if (!node)
        return format_error(make_result(j8_module_hfs, line, hfs_kind_bad_argument), __FILE__, line,
                            function);
    view.bytes = node->get_record(index, &view.length);
    if (!view.bytes)
        return format_error(node->get_last_err(), __FILE__, line, function);
    // The two bytes of keyLength must exist before GetRealKeyLength reads them.
    if (view.length < 2)
        return format_error(make_result(j8_module_hfs, line, hfs_kind_invalid), __FILE__, line,
                            function);
    view.key_bytes = GetRealKeyLength(view.bytes);
    // A key that claims to be longer than its record is refused: a 20-byte record whose keyLength
    // is 30 gives key_bytes 32, and the data would start in the next record.
    if (view.key_bytes > view.length)
        return format_error(make_result(j8_module_hfs, line, hfs_kind_invalid), __FILE__, line,
                            function);
    return 0;
}

// A null node or one without a descriptor counts as not being a leaf, so callers need no check of
// their own before they ask.
bool is_leaf(hfsfs_btree_node* node) {
    return node && node->descriptor() && node->descriptor()->kind == kBTLeafNode;
}

}  // namespace

namespace {
const char* hfs_kind_text(unsigned kind) {
    switch (kind) {
    case hfs_kind_absent: return "a structure is absent or not set up";
    case hfs_kind_bad_tree: return "a B-tree id other than extents, catalog or attributes";
    case hfs_kind_no_memory: return "out of memory";
    case hfs_kind_bad_argument: return "an argument or index is out of range";
    case hfs_kind_invalid: return "an invalid on-disk structure";
    case hfs_kind_cancelled: return "the scan was stopped";
    case hfs_kind_short_read: return "a node or the volume header was read short";
    case hfs_kind_read_failed: return "a read of the device failed";
    default: return "an error";
    }
}
}  // namespace

// Hands the code back unchanged, so a failing check can log and return in one expression. The line
// is compared by its low 16 bits, which is the part of it a result code is matched on here.
j8_result format_error(j8_result code, const char* sourceFile, long long line,
                       const char* function) {
    // The cause is recorded where the code is made (a code carries its check's line); a
    // code passed up through further levels keeps that first text.
    if (result_module(code) == j8_module_hfs && result_line(code) == (line & 0xFFFF))
        result_with_text(code, std::string(hfs_kind_text(result_kind(code))) + " (" +
                                   (function ? function : "") + ")");
    j8::log("Return Error:0x%llx\tFile:%s\tLine:%lld\tFuction:%s\n", code,
            base_name(sourceFile ? sourceFile : ""), line, function ? function : "");
    return code;
}

// The keyLength on disk does not count its own two bytes: a stored 6 means the data begins 8 bytes
// into the record. The caller makes sure that two bytes can be read; a null record gives 0.
uint16_t GetRealKeyLength(const uint8_t* record) {
    return record ? static_cast<uint16_t>(be16(record) + 2) : 0;
}

// A thread record is a 10-byte head (type, reserved, parent id, name length) followed by the name
// in 2-byte units. The length must match exactly: a name of 5 units needs 10 + 2 * 5 = 20 bytes,
// and 19 or 22 are refused. This strictness is what lets test_node_belonged_file take a single
// match as proof of a catalog node.
bool IsValidCatalogThread(const uint8_t* data, int16_t length) {
    if (!data || length < 10)
        return false;
    const uint16_t type = be16(data);
    if (type != kHFSPlusFolderThreadRecord && type != kHFSPlusFileThreadRecord)
        return false;
    return length == 10 + 2 * be16(data + 8);
}

// ---- nodes ----

hfsfs_btree_node::hfsfs_btree_node(std::vector<uint8_t> buffer)
    : owned_(std::move(buffer)),
      buffer_(owned_.data()),
      node_size_(static_cast<uint16_t>(std::min<size_t>(owned_.size(), 0xFFFF))) {
    // buffer_ points into owned_, so the bytes live as long as the node. A buffer above 65535
    // bytes has its size cut to 0xFFFF, which is no multiple of 512, so validation refuses it
    // instead of working with a truncated size.
    validate();
}

// Borrows the bytes instead of copying them: the buffer must stay in place and unchanged for as
// long as the node is used. The tree walk relies on this for leaves that it reads in groups.
hfsfs_btree_node::hfsfs_btree_node(const uint8_t* buffer, uint16_t nodeSize)
    : buffer_(buffer), node_size_(nodeSize) {
    validate();
}

// A constructor has no result to return, so a bad node is known by last_err_ being set and the
// descriptor being absent. Whoever builds a node checks get_last_err() before using it.
void hfsfs_btree_node::validate() {
    if (!is_node_valid(buffer_, node_size_)) {
        last_err_ = make_result(j8_module_hfs, __LINE__, hfs_kind_invalid);
        return;
    }
    flip_node_descriptor(buffer_, node_size_, &descriptor_);
    has_descriptor_ = true;
}

// Checks the descriptor and the whole table of record offsets once, so that get_record can later
// trust the offsets without testing them again. It says nothing about what the records contain.
bool hfsfs_btree_node::is_node_valid(const uint8_t* buffer, uint16_t nodeSize) {
    if (!buffer || nodeSize < 512 || nodeSize % 512 != 0)
        return false;
    BTNodeDescriptor d;
    if (flip_node_descriptor(buffer, nodeSize, &d) != 0)
        return false;
    // The kind is signed on disk, where a leaf is -1; as an unsigned byte that is 0xFF. A header
    // node (1) must have height 0 and a leaf height 1. Index (0) and map (2) nodes pass with
    // whatever height they carry.
    const uint8_t kind = static_cast<uint8_t>(d.kind);
    if (kind == 1) {
        if (d.height != 0)
            return false;
    } else if (kind == 0xFF) {
        if (d.height != 1)
            return false;
    } else if (kind != 0 && kind != 2) {
        return false;
    }
    // The offset table grows backwards from the node's end, and its first slot is the last two
    // bytes. Whatever is stored first begins right behind the descriptor. In an empty node the
    // same slot holds the free-space offset, which then has the same value.
    if (be16(buffer + nodeSize - 2) != kNodeDescriptorSize)
        return false;
    if (d.numRecords == 0)
        return true;
    // numRecords offsets after record 0's, the last one being the free-space offset.
    const size_t slots = static_cast<size_t>(d.numRecords) + 1;
    // Keeps the table from reaching back into the descriptor. With a 14-byte descriptor a 512-byte
    // node has room for (512 - 14) / 2 = 249 slots, so 248 records at most.
    if (slots * 2 > nodeSize - kNodeDescriptorSize)
        return false;
    uint16_t previous = kNodeDescriptorSize;
    for (size_t i = 1; i < slots; ++i) {
        // In a 4096-byte node slot 0 lies at 4094, slot 1 at 4092, and so on downwards.
        const size_t slot = nodeSize - 2 * (i + 1);
        const uint16_t offset = be16(buffer + slot);
        // Offsets must rise strictly, which gives each record at least one byte. The last one, the
        // free-space offset, may not pass its own slot, which is the lowest of the table, so no
        // record overlaps the table.
        if (offset <= previous || offset > slot)
            return false;
        previous = offset;
    }
    return true;
}

// 0 stands both for an empty node and for one that failed validation; last_err_ tells them apart.
uint16_t hfsfs_btree_node::get_record_count() {
    if (!has_descriptor_) {
        last_err_ = HFS_ERROR(hfs_kind_absent);
        return 0;
    }
    return descriptor_.numRecords;
}

// Returns a pointer into the node's buffer, not a copy. length may be null when the caller does
// not need it.
const uint8_t* hfsfs_btree_node::get_record(uint16_t index, uint16_t* length) {
    if (!has_descriptor_) {
        last_err_ = HFS_ERROR(hfs_kind_absent);
        return nullptr;
    }
    if (index >= descriptor_.numRecords) {
        last_err_ = HFS_ERROR(hfs_kind_bad_argument);
        return nullptr;
    }
    // Validation made every offset lie inside the node and rise from slot to slot.
    const uint16_t start = be16(buffer_ + node_size_ - 2 * (index + 1));
    // A record ends where the next one starts, and the slot after the last record's is the
    // free-space offset, so the last record needs no special case. With 14 and 120 in the first
    // two slots, record 0 is 106 bytes long.
    const uint16_t end = be16(buffer_ + node_size_ - 2 * (index + 2));
    if (length)
        *length = static_cast<uint16_t>(end - start);
    return buffer_ + start;
}

// Guesses from the shape of the records alone which special file a node came from, without a key
// or a volume. A catalog match combines type and exact length and ends the search at once. The
// other matches only set the verdict, and a later record may still change it. 0 means that nothing
// matched.
uint32_t hfsfs_btree_node::test_node_belonged_file() {
    if (!has_descriptor_) {
        last_err_ = HFS_ERROR(hfs_kind_absent);
        return 0;
    }
    uint32_t verdict = 0;
    for (uint16_t i = 0; i < descriptor_.numRecords; ++i) {
        uint16_t length = 0;
        const uint8_t* record = get_record(i, &length);
        if (!record || length < 2)
            continue;
        // A record whose key does not fit is passed over, so one damaged record does not hide what
        // its neighbours show.
        const uint16_t key_bytes = GetRealKeyLength(record);
        if (key_bytes > length)
            continue;
        const int data_length = length - key_bytes;
        const uint8_t* data = record + key_bytes;
        if (IsValidCatalogThread(data, static_cast<int16_t>(data_length)))
            return kHFSCatalogFileID;
        const uint16_t type16 = data_length >= 2 ? be16(data) : 0;
        if ((data_length == static_cast<int>(kCatalogFolderSize) &&
             type16 == kHFSPlusFolderRecord) ||
            (data_length == static_cast<int>(kCatalogFileSize) && type16 == kHFSPlusFileRecord))
            return kHFSCatalogFileID;
        // Attribute records begin with a 32-bit type, catalog records with a 16-bit one. The half
        // already read becomes the upper part: the bytes 00 00 00 20 give type16 0 and type32
        // 0x20.
        const uint32_t type32 =
            data_length >= 4 ? (static_cast<uint32_t>(type16) << 16) | be16(data + 2) : 0;
        if ((data_length == static_cast<int>(kAttrForkDataSize) &&
             type32 == kHFSPlusAttrForkData) ||
            (data_length == static_cast<int>(kAttrExtentsSize) && type32 == kHFSPlusAttrExtents))
            verdict = kHFSAttributesFileID;
        else if (data_length == static_cast<int>(kExtentRecordSize))
            verdict = kHFSExtentsFileID;
    }
    return verdict;
}

// ---- tree options shared by the three trees ----

hfsfs_btree_option_wapper::hfsfs_btree_option_wapper(hfsfs_vol_wapper* volume, hfsfs_raw_file* file)
    : volume_(volume), file_(file) {
    // The steps depend on each other: the node size comes from the file's first bytes, create_node
    // needs it to read node 0, and the header record comes out of node 0. The first failure ends
    // the set-up with last_err_ set and header_record_ empty, which get_root later reports as
    // absent.
    if (!volume || !file) {
        last_err_ = HFS_ERROR(hfs_kind_bad_argument);
        return;
    }
    node_size_ = pre_get_node_size(file);
    if (last_err_)
        return;
    header_node_ = create_node(0);
    if (!header_node_) {
        last_err_ = HFS_PASS(last_err_ ? last_err_
                                       : make_result(j8_module_hfs, __LINE__, hfs_kind_invalid));
        return;
    }
    uint16_t length = 0;
    const uint8_t* record = header_node_->get_record(0, &length);
    // Decoded aside and moved into place at the end, so a non-null header_record_ means a header
    // that was decoded in full.
    auto header = std::make_unique<BTHeaderRec>();
    if (!record || flip_btree_header_record(record, length, header.get()) != 0) {
        last_err_ = HFS_ERROR(hfs_kind_invalid);
        return;
    }
    header_record_ = std::move(header);
}

hfsfs_btree_option_wapper::~hfsfs_btree_option_wapper() = default;

// Each tree's constructor calls this. Until then search_btree and traverse refuse with an error.
// The walker works through this object for reading and comparing, so it must not be used after the
// tree is gone.
void hfsfs_btree_option_wapper::create_walker() {
    walker_ = std::make_unique<hfsfs_btree_wapper>(volume_, this);
}

// Node 0 cannot be read as a node before its size is known. A node has at least 512 bytes and the
// header record follows the descriptor directly, so the first 512 bytes of the file contain the
// field. The value is returned unchecked: create_node refuses 0, and node validation refuses a
// size that is no multiple of 512.
uint64_t hfsfs_btree_option_wapper::pre_get_node_size(hfsfs_raw_file* file) {
    if (!file) {
        last_err_ = HFS_ERROR(hfs_kind_bad_argument);
        return 0;
    }
    uint8_t first[512];
    if (file->read_data(0, first, sizeof first) != sizeof first) {
        last_err_ = HFS_ERROR(hfs_kind_short_read);
        return 0;
    }
    BTHeaderRec header;
    flip_btree_header_record(first + kNodeDescriptorSize, sizeof first - kNodeDescriptorSize,
                             &header);
    return header.nodeSize;
}

// Reads count neighbouring nodes in one go, all or nothing. The bytes are raw: each node must
// still be validated by whoever uses it. out must have room for count nodes. A failure sets no
// last_err_, because the walk treats it as a reason to read the nodes one by one and not as
// damage.
bool hfsfs_btree_option_wapper::read_nodes(uint32_t first, uint32_t count, uint8_t* out) {
    if (!file_ || node_size_ == 0 || !out)
        return false;
    // Widened before multiplying: node 2000000 of 8192 bytes lies at 16384000000, which does not
    // fit in 32 bits.
    const uint64_t offset = static_cast<uint64_t>(first) * node_size_;
    const uint64_t length = static_cast<uint64_t>(count) * node_size_;
    return file_->read_data(offset, out, length) == length;
}

// Reads one node and validates it. Success leaves an earlier last_err_ standing, so callers judge
// by the pointer and look at last_err_ only after a null.
std::unique_ptr<hfsfs_btree_node> hfsfs_btree_option_wapper::create_node(uint32_t nodeNumber) {
    if (!file_ || node_size_ == 0) {
        last_err_ = HFS_ERROR(hfs_kind_absent);
        return nullptr;
    }
    std::vector<uint8_t> buffer(node_size_);
    const uint64_t offset = static_cast<uint64_t>(nodeNumber) * node_size_;
    // A partly read node is refused whole, since its offset table sits at the end, in the part
    // that would be missing.
    if (file_->read_data(offset, buffer.data(), node_size_) != node_size_) {
        last_err_ = HFS_ERROR(hfs_kind_short_read);
        return nullptr;
    }
    auto node = std::make_unique<hfsfs_btree_node>(std::move(buffer));
    if (node->get_last_err()) {
        last_err_ = HFS_PASS(node->get_last_err());
        return nullptr;
    }
    return node;
}

// Behind the key, an index record holds the child's node number as a 32-bit big-endian value. 0
// reports failure, which is unambiguous because node 0 is the header node and cannot be a child.
uint32_t hfsfs_btree_option_wapper::get_child(hfsfs_btree_node* node, uint16_t index) {
    if (!node || !node->descriptor() || node->descriptor()->kind != kBTIndexNode) {
        last_err_ = HFS_ERROR(hfs_kind_invalid);
        return 0;
    }
    uint16_t length = 0;
    const uint8_t* record = node->get_record(index, &length);
    if (!record) {
        last_err_ = HFS_PASS(node->get_last_err());
        return 0;
    }
    byte_cursor c(record, length);
    c.skip(GetRealKeyLength(record));
    const uint32_t child = c.u32be();
    // One test after both steps covers a key that runs past the record and a record with fewer
    // than four bytes left behind its key.
    if (c.failed() || child == 0) {
        last_err_ = HFS_ERROR(hfs_kind_invalid);
        return 0;
    }
    return child;
}

uint32_t hfsfs_btree_option_wapper::get_root() {
    if (!header_record_) {
        last_err_ = HFS_ERROR(hfs_kind_absent);
        return 0;
    }
    // A root of 0 is how a tree without records is stored. It is reported as absent, so a search
    // or walk of an empty tree ends with an error code and not with 0.
    if (header_record_->rootNode == 0)
        last_err_ = HFS_ERROR(hfs_kind_absent);
    return header_record_->rootNode;
}

j8_result hfsfs_btree_option_wapper::search_btree(const BTKey* key, HFSPlusSearchResult& result,
                                                  hfs_record_ptr* record) {
    if (!walker_)
        return last_err_ = HFS_ERROR(hfs_kind_absent);
    return walker_->search_btree(key, result, record);
}

j8_result hfsfs_btree_option_wapper::traverse(i_dir_tree_builder* builder,
                                              hfsfs_progress_wapper* progress) {
    if (!walker_)
        return last_err_ = HFS_ERROR(hfs_kind_absent);
    return walker_->traverse(builder, progress);
}

// ---- search and walk ----

j8_result hfsfs_btree_wapper::search_btree(const BTKey* key, HFSPlusSearchResult& result,
                                           hfs_record_ptr* record) {
    // Goes down one node per level and scans each linearly. A 0 return means that the search
    // worked, not that the key exists: result.found tells that. When the key is absent but a
    // greater one follows in the leaf, node and index point at that greater key.
    if (!key)
        return last_err_ = HFS_ERROR(hfs_kind_bad_argument);
    uint32_t node_number = option_->get_root();
    if (node_number == 0)
        return last_err_ = option_->get_last_err();
    // Cleared before the descent, so a search that meets no key equal or greater in the leaf
    // leaves result in this initial state and still returns 0.
    result = HFSPlusSearchResult{};
    for (unsigned depth = 0; depth < kMaxBTreeDepth; ++depth) {
        std::unique_ptr<hfsfs_btree_node> node = option_->create_node(node_number);
        if (!node)
            return last_err_ = HFS_PASS(option_->get_last_err());
        const int8_t kind = node->descriptor()->kind;
        const uint16_t count = node->get_record_count();
        if (kind == kBTIndexNode) {
            // Starts at the last record, which is the right one when every key of the node is
            // below the wanted key. An empty index node gives -1.
            int descend = count ? count - 1 : -1;
            for (uint16_t i = 0; i < count; ++i) {
                hfs_key_ptr here = option_->read_key(node.get(), i);
                if (!here)
                    return last_err_ = HFS_PASS(option_->get_last_err());
                const int order = option_->compare(here.get(), key);
                if (order >= 0) {
                    // An index key is the first key of its child, so the wanted key lies under the
                    // last index key that is not greater. With keys 10, 20 and 30, a search for 25
                    // stops at 30 and takes the child of 20, and a search for 20 takes it
                    // directly. A search for 5 stops at 10 and gives -1.
                    descend = order == 0 ? i : i - 1;
                    break;
                }
            }
            // With no child to follow, get_child is called on a null node to record the error and
            // return 0. A key below the first one of an index node therefore ends as an error, not
            // as "not found".
            const uint32_t child =
                descend < 0 ? option_->get_child(nullptr, 0)
                            : option_->get_child(node.get(), static_cast<uint16_t>(descend));
            if (child == 0)
                return last_err_ = HFS_PASS(option_->get_last_err());
            node_number = child;
            continue;
        }
        if (kind == kBTLeafNode) {
            for (uint16_t i = 0; i < count; ++i) {
                hfs_key_ptr here = option_->read_key(node.get(), i);
                if (!here)
                    return last_err_ = HFS_PASS(option_->get_last_err());
                const int order = option_->compare(here.get(), key);
                // Smaller keys are passed over; the first key equal or greater settles the result,
                // as the keys in a leaf rise.
                if (order < 0)
                    continue;
                result.node = node_number;
                result.index = i;
                result.found = order == 0 ? 1 : 0;
                if (record) {
                    if (order == 0) {
                        *record = option_->inner_read_data(node.get(), i);
                        // A null record without an error is legitimate: the attributes tree
                        // answers so for a record type it does not know. inner_read_data sets
                        // last_err_ anew on each call, so an old error cannot be mistaken for a
                        // new one.
                        if (!*record && option_->get_last_err())
                            return last_err_ = HFS_PASS(option_->get_last_err());
                    } else {
                        record->reset();
                    }
                }
                return 0;
            }
            return 0;
        }
        return last_err_ = HFS_ERROR(hfs_kind_invalid);
    }
    // Deeper than any real tree: the index nodes point in a circle.
    return last_err_ = HFS_ERROR(hfs_kind_invalid);
}

// What one traversal shares across its recursion. It lives in traverse and is passed by reference,
// so separate walks do not see each other's visited nodes or buffers.
struct hfsfs_btree_wapper::walk_state {
    i_dir_tree_builder* builder = nullptr;
    hfsfs_progress_wapper* progress = nullptr;
    // Nodes met so far: one bit each below 2^24 (at most 2 MiB, grown as met), a set above.
    std::vector<uint64_t> visited_bits;
    std::unordered_set<uint32_t> visited_above;
    bool first_visit(uint32_t node) {
        // A damaged child number can be anything up to 2^32 - 1. A bitmap reaching that far would
        // take 512 MiB, while the set costs one element.
        if (node >= (1u << 24))
            return visited_above.insert(node).second;
        // Node 130 is bit 2 of word 2, as 130 = 2 * 64 + 2.
        const size_t word = node / 64;
        if (word >= visited_bits.size())
            visited_bits.resize(std::max<size_t>(word + 1, visited_bits.size() * 2), 0);
        const uint64_t bit = uint64_t{1} << (node % 64);
        if (visited_bits[word] & bit)
            return false;
        visited_bits[word] |= bit;
        return true;
    }
    // Keeps the earliest damage met while the walk goes on past it.
    j8_result first_failure = 0;
    // Leaves read together (allocated on first use, never zero-filled); busy while the
    // nodes in it are walked. Page-aligned: the kernel copies into an unaligned buffer
    // about three times slower (measured on this file's reads).
    struct free_bytes {
        // Memory from aligned_alloc must be given back with free, not with delete.
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, free_bytes> group;
    bool busy = false;
    std::unique_ptr<BTKey> key;
    std::unique_ptr<hfs_btree_record> record;
};

// A non-zero result does not mean that nothing was delivered. Damage inside the tree is kept in
// first_failure and reported after everything reachable has been walked; only a stop requested by
// the user ends the walk early.
j8_result hfsfs_btree_wapper::traverse(i_dir_tree_builder* builder,
                                       hfsfs_progress_wapper* progress) {
    const uint32_t root = option_->get_root();
    if (root == 0)
        return last_err_ = HFS_PASS(option_->get_last_err());
    walk_state walk;
    walk.builder = builder;
    walk.progress = progress;
    const j8_result code = traverse_node(root, 0, walk, nullptr);
    last_err_ = code ? code : walk.first_failure;
    return last_err_;
}

// Returns non-zero for cancellation alone. Every kind of damage goes to note() and returns 0, so
// the caller carries on with the node's siblings. With bytes null the node is read here, otherwise
// it is built on the caller's buffer.
j8_result hfsfs_btree_wapper::traverse_node(uint32_t node_number, unsigned depth,
                                            walk_state& walk, const uint8_t* bytes) {
    i_dir_tree_builder* builder = walk.builder;
    hfsfs_progress_wapper* progress = walk.progress;
    auto note = [&](j8_result code) {
        if (!walk.first_failure)
            walk.first_failure = code;
    };
    // Asked once per node and before reading it, so a stop takes effect after at most the records
    // of the current leaf or the group read under way.
    if (progress && progress->progress() && !progress->progress()->continue_work())
        return HFS_ERROR(hfs_kind_cancelled);
    if (depth >= kMaxBTreeDepth) {
        note(HFS_ERROR(hfs_kind_invalid));
        return 0;
    }
    // The depth limit alone would not be enough: an index node whose records point back at itself
    // would be walked again for each record on each level, multiplying the work. This also keeps a
    // leaf with two parents from delivering its files twice.
    if (!walk.first_visit(node_number)) {
        note(HFS_ERROR(hfs_kind_invalid));
        return 0;
    }
    std::unique_ptr<hfsfs_btree_node> node;
    if (bytes) {
        // Read with its neighbours; checked as create_node checks a node it reads.
        node = std::make_unique<hfsfs_btree_node>(bytes, static_cast<uint16_t>(option_->node_bytes()));
        if (node->get_last_err()) {
            note(HFS_PASS(node->get_last_err()));
            return 0;
        }
    } else {
        node = option_->create_node(node_number);
        if (!node) {
            note(HFS_PASS(option_->get_last_err()));
            return 0;
        }
    }
    const int8_t kind = node->descriptor()->kind;
    const uint16_t count = node->get_record_count();
    if (kind == kBTIndexNode) {
        const uint32_t node_bytes = option_->node_bytes();
        const uint32_t most = node_bytes ? walk_read_bytes / node_bytes : 0;
        // Children of a height 2 node should be leaves, which have no children that would need the
        // buffer in turn. Damage can still put another height 2 node there; busy then stops it
        // from reading its own group over the bytes that are being walked.
        const bool group = node->descriptor()->height == 2 && !walk.busy && most > 1;
        // The nodes of the last group tried; their bytes are in walk.group when it was read
        // (one that failed is not tried again: those nodes are read one by one).
        uint32_t group_first = 0, group_count = 0;
        bool group_read = false;
        for (uint16_t i = 0; i < count; ++i) {
            // A record without a usable child is noted and its siblings are still visited.
            const uint32_t child = option_->get_child(node.get(), i);
            if (child == 0) {
                note(HFS_PASS(option_->get_last_err()));
                continue;
            }
            const uint8_t* child_bytes = nullptr;
            // Unsigned arithmetic: with group_count still 0 the second test holds for the first
            // child, so the first child starts a group.
            if (group && (child < group_first || child - group_first >= group_count)) {
                // The children from here on that follow child in the file.
                uint32_t run = 1;
                // For children 40, 41, 42 and 57 the run at 40 is 3, and 41 and 42 are then served
                // from the same read; 57 starts a run of its own. child + run > child ends the run
                // before the 32-bit number wraps. A child that cannot be read gives 0 and ends the
                // run too; its error is noted when the outer loop reaches it.
                while (run < most && i + run < count && child + run > child &&
                       option_->get_child(node.get(), static_cast<uint16_t>(i + run)) ==
                           child + run)
                    ++run;
                group_first = child;
                group_count = run;
                group_read = false;
                // A single node gains nothing from the buffer and is left to create_node.
                if (run > 1) {
                    if (!walk.group)
                        walk.group.reset(
                            static_cast<uint8_t*>(std::aligned_alloc(4096, walk_read_bytes)));
                    // When the allocation or the read fails, group_read stays false and each node
                    // of the run is read separately, so one bad sector costs its own node and not
                    // the whole group.
                    group_read = walk.group && option_->read_nodes(child, run, walk.group.get());
                }
            }
            if (group && group_read && child >= group_first && child - group_first < group_count)
                child_bytes = walk.group.get() + static_cast<size_t>(child - group_first) * node_bytes;
            // Held while the child uses the shared buffer and released right after it, also when
            // the walk is being stopped.
            if (child_bytes)
                walk.busy = true;
            const j8_result code = traverse_node(child, depth + 1, walk, child_bytes);
            if (child_bytes)
                walk.busy = false;
            // Reached on cancellation, which has to pass up through every level.
            if (code)
                return code;
        }
        return 0;
    }
    // A header or map node has no place below the root; it is noted and its records are not
    // touched.
    if (kind != kBTLeafNode) {
        note(HFS_ERROR(hfs_kind_invalid));
        return 0;
    }
    // One key and one record, reused for every record of the walk.
    if (!walk.key)
        walk.key = std::make_unique<BTKey>();
    if (!walk.record)
        walk.record = std::make_unique<hfs_btree_record>();
    BTKey* key = walk.key.get();
    hfs_btree_record* record = walk.record.get();
    for (uint16_t i = 0; i < count; ++i) {
        // Saves decoding records that would be dropped further down anyway. Without a builder the
        // walk prints the tree, and then nothing is skipped.
        if (builder && option_->skips_leaf_record(node.get(), i))
            continue;
        // 0 means that the key could not be read and a negative value that there is no usable
        // data. The latter may come without an error, in which case the record is passed over
        // without counting as damage.
        const int read = option_->read_leaf_record(node.get(), i, *key, *record);
        if (read == 0) {
            note(HFS_PASS(option_->get_last_err()));
            continue;
        }
        if (read < 0) {
            if (option_->get_last_err())
                note(option_->get_last_err());
            continue;
        }
        // Without a builder the walk is a dump: keys and records go to the log and no nodes are
        // made.
        if (!builder) {
            option_->inner_print_key(key);
            option_->inner_print_data(record);
            continue;
        }
        // Only file and folder records become nodes; a thread record (one beside every
        // file and folder, TN1150 "Catalog Thread Records") names no node of its own.
        if (record->tree == kHFSCatalogFileID &&
            record->catalog.recordType != kHFSPlusFileRecord &&
            record->catalog.recordType != kHFSPlusFolderRecord)
            continue;
        // key and record are overwritten by the next record, so the new node must not depend on
        // them beyond this iteration.
        auto* file_node = new hfsfs_file_node(volume_, key, &record->catalog, 0);
        // An id of -1 marks a node that could not be set up from the record. It was not handed to
        // anyone yet, so it is released here.
        if (file_node->get_current_node_id() == -1) {
            file_node->j8_release();
            continue;
        }
        if (progress)
            progress->update_progress();
        // Once accepted the node belongs to the builder; a refused one is still ours and must be
        // released.
        if (!builder->add_file_node(file_node, SEARCHER_HFSPLUS))
            file_node->j8_release();
    }
    return 0;
}

// ---- catalog ----

hfsfs_catalog_wapper::hfsfs_catalog_wapper(hfsfs_vol_wapper* volume, hfsfs_raw_file* file)
    : hfsfs_btree_option_wapper(volume, file) {
    create_walker();
}

// Decodes into storage the caller provides, which spares the walk an allocation per record. key is
// meaningful only after a 0 return.
j8_result hfsfs_catalog_wapper::inner_read_key_into(hfsfs_btree_node* node, uint16_t index,
                                                    BTKey& key) {
    record_view view;
    if (j8_result code = view_record(node, index, view, __LINE__, __func__))
        return code;
    // The decoder writes the whole key when it succeeds.
    const size_t bytes = std::min<size_t>(view.key_bytes, kCatalogKeyMaxSize);
    if (flip_catalog_key(view.bytes, bytes, &key.catalog) != 0)
        return HFS_ERROR(hfs_kind_invalid);
    return 0;
}

j8_result hfsfs_catalog_wapper::inner_read_key(hfsfs_btree_node* node, uint16_t index,
                                               hfs_key_ptr& key) {
    auto out = std::make_unique<BTKey>();
    // key is replaced on success alone; after a failure the caller's pointer is what it was.
    if (j8_result code = inner_read_key_into(node, index, *out))
        return code;
    key = std::move(out);
    return 0;
}

j8_result hfsfs_catalog_wapper::read_data_into(hfsfs_btree_node* node, uint16_t index,
                                               hfs_btree_record& out) {
    // Cleared first, as a record that is handed out may be looked at beyond the member its type
    // names.
    return decode_data(node, index, out, true);
}

// With clear false, out still carries whatever the previous record left, and recordType is written
// last. After a failure out may therefore mix old and new content and must not be used.
j8_result hfsfs_catalog_wapper::decode_data(hfsfs_btree_node* node, uint16_t index,
                                            hfs_btree_record& out, bool clear) {
    // In an index node the bytes behind the key are a child number, which would be misread as a
    // record type.
    if (!is_leaf(node))
        return HFS_ERROR(hfs_kind_invalid);
    record_view view;
    if (j8_result code = view_record(node, index, view, __LINE__, __func__))
        return code;
    const uint8_t* data = view.bytes + view.key_bytes;
    const size_t length = view.length - view.key_bytes;
    if (length < 2)
        return HFS_ERROR(hfs_kind_invalid);
    out.tree = kHFSCatalogFileID;
    if (clear)
        out.catalog = HFSPlusCatalogRecord{};
    const int16_t type = static_cast<int16_t>(be16(data));
    j8_result code = 0;
    switch (type) {
        case kHFSPlusFolderRecord:
            code = flip_catalog_folder(data, length, &out.catalog.folder);
            break;
        case kHFSPlusFileRecord:
            code = flip_catalog_file(data, length, &out.catalog.file);
            break;
        case kHFSPlusFolderThreadRecord:
        case kHFSPlusFileThreadRecord:
            // The thread decoder gets no more than the largest thread record, so extra bytes
            // behind the name are ignored.
            code = flip_catalog_thread(data, std::min(length, kCatalogThreadMaxSize),
                                       &out.catalog.thread);
            break;
        default:
            return make_result(j8_module_hfs, __LINE__, hfs_kind_invalid);
    }
    if (code)
        return HFS_ERROR(hfs_kind_invalid);
    out.catalog.recordType = type;
    return 0;
}

j8_result hfsfs_catalog_wapper::read_data(hfsfs_btree_node* node, uint16_t index,
                                          hfs_record_ptr& record) {
    auto out = std::make_unique<hfs_btree_record>();
    if (j8_result code = read_data_into(node, index, *out))
        return code;
    record = std::move(out);
    return 0;
}

// The results traverse_node tells apart: 1 for a full record, 0 for a bad key, -1 for bad data.
// Assigning last_err_ inside the conditions also clears it on success, so an error from an earlier
// record is not noted a second time.
int hfsfs_catalog_wapper::read_leaf_record(hfsfs_btree_node* node, uint16_t index, BTKey& key,
                                           hfs_btree_record& record) {
    if ((last_err_ = inner_read_key_into(node, index, key)))
        return 0;
    // A walk looks only at the member the record type names: the others are not cleared.
    if ((last_err_ = decode_data(node, index, record, false)))
        return -1;
    return 1;
}

bool hfsfs_catalog_wapper::skips_leaf_record(hfsfs_btree_node* node, uint16_t index) {
    // The same checks as inner_read_key_into and read_data_into make on a thread record:
    // a record they would refuse is read in full, so that its failure is noted.
    uint16_t length = 0;
    const uint8_t* bytes = node ? node->get_record(index, &length) : nullptr;
    if (!bytes || length < 2 || !is_leaf(node))
        return false;
    // The 8 bytes are the shortest catalog key: keyLength, parent id and name length. The 10 bytes
    // are the fixed head of a thread record. A false answer is harmless here, since it just sends
    // the record through the full read.
    const uint16_t key_bytes = GetRealKeyLength(bytes);
    if (key_bytes > length || std::min<size_t>(key_bytes, kCatalogKeyMaxSize) < 8 ||
        length - key_bytes < 10)
        return false;
    const int16_t type = static_cast<int16_t>(be16(bytes + key_bytes));
    return type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord;
}

// The comparison must follow the order in which the tree was written, or a search goes down the
// wrong child. catalog_cs_compare is the one taken for case folding; any other value, 0 included,
// selects catalog_compare.
int hfsfs_catalog_wapper::compare_key(const BTKey* a, const BTKey* b, uint8_t keyCompareType) {
    return keyCompareType == kHFSCaseFolding ? catalog_cs_compare(a->catalog, b->catalog)
                                             : catalog_compare(a->catalog, b->catalog);
}

hfs_record_ptr hfsfs_catalog_wapper::clone_record(const hfs_btree_record* record) {
    if (!record)
        return nullptr;
    // A record of an unknown type is not copied and gives null, the same answer as for a null
    // record.
    switch (record->catalog.recordType) {
        case kHFSPlusFolderRecord:
        case kHFSPlusFileRecord:
        case kHFSPlusFolderThreadRecord:
        case kHFSPlusFileThreadRecord:
            return std::make_unique<hfs_btree_record>(*record);
        default:
            return nullptr;
    }
}

int hfsfs_catalog_wapper::compare(const BTKey* a, const BTKey* b) {
    // A tree whose header was not read has no comparison type and falls back to 0.
    return compare_key(a, b, header_record_ ? header_record_->keyCompareType : 0);
}

hfs_key_ptr hfsfs_catalog_wapper::read_key(hfsfs_btree_node* node, uint16_t index) {
    hfs_key_ptr key;
    // Assigned on success too, so last_err_ describes this call and no earlier one. The pointer is
    // null exactly when it is set.
    last_err_ = inner_read_key(node, index, key);
    return key;
}

hfs_record_ptr hfsfs_catalog_wapper::inner_read_data(hfsfs_btree_node* node, uint16_t index) {
    hfs_record_ptr record;
    last_err_ = read_data(node, index, record);
    return record;
}

void hfsfs_catalog_wapper::inner_print_key(const BTKey* key) {
    if (!key)
        return;
    j8::log("catalog key: parent %u name \"%s\"\n", key->catalog.parentID,
            name_text(key->catalog.nodeName.unicode, key->catalog.nodeName.length).c_str());
}

void hfsfs_catalog_wapper::inner_print_data(const hfs_btree_record* record) {
    if (!record)
        return;
    const HFSPlusCatalogRecord& r = record->catalog;
    // The last branch stands for both thread types, the remaining ones that decode_data lets
    // through.
    if (r.recordType == kHFSPlusFolderRecord)
        j8::log("catalog record: folder id %u\n", r.folder.folderID);
    else if (r.recordType == kHFSPlusFileRecord)
        j8::log("catalog record: file id %u size %llu\n", r.file.fileID,
                static_cast<unsigned long long>(r.file.dataFork.logicalSize));
    else
        j8::log("catalog record: thread type %d parent %u\n", r.recordType, r.thread.parentID);
}

// ---- extents overflow ----

hfsfs_extents_wapper::hfsfs_extents_wapper(hfsfs_vol_wapper* volume, hfsfs_raw_file* file)
    : hfsfs_btree_option_wapper(volume, file) {
    create_walker();
}

j8_result hfsfs_extents_wapper::inner_read_key(hfsfs_btree_node* node, uint16_t index,
                                               hfs_key_ptr& key) {
    record_view view;
    if (j8_result code = view_record(node, index, view, __LINE__, __func__))
        return code;
    auto out = std::make_unique<BTKey>();
    out->extent = HFSPlusExtentKey{};
    if (flip_extent_ket(view.bytes, view.length, &out->extent) != 0)
        return HFS_ERROR(hfs_kind_invalid);
    key = std::move(out);
    return 0;
}

j8_result hfsfs_extents_wapper::read_data(hfsfs_btree_node* node, uint16_t index,
                                          hfs_record_ptr& record) {
    if (!is_leaf(node))
        return HFS_ERROR(hfs_kind_read_failed);
    record_view view;
    if (j8_result code = view_record(node, index, view, __LINE__, __func__))
        return code;
    auto out = std::make_unique<hfs_btree_record>();
    out->tree = kHFSExtentsFileID;
    byte_cursor c(view.bytes, view.length);
    c.skip(view.key_bytes);
    // An extent record has a fixed size of eight start and count pairs. A shorter one is refused;
    // bytes beyond that size are ignored.
    if (c.remaining() < kExtentRecordSize)
        return HFS_ERROR(hfs_kind_invalid);
    flip_extent_record(view.bytes + view.key_bytes, kExtentRecordSize, &out->extents);
    record = std::move(out);
    return 0;
}

// Orders by file, then fork, then start block, so the overflow extents of one fork lie side by
// side in file order: (5, 0, 100) comes before (5, 0, 300), and both before (5, 0xFF, 0).
int hfsfs_extents_wapper::compare_key(const BTKey* a, const BTKey* b) {
    const HFSPlusExtentKey& x = a->extent;
    const HFSPlusExtentKey& y = b->extent;
    if (x.fileID != y.fileID)
        return x.fileID < y.fileID ? -1 : 1;
    if (x.forkType != y.forkType)
        return x.forkType < y.forkType ? -1 : 1;
    if (x.startBlock != y.startBlock)
        return x.startBlock < y.startBlock ? -1 : 1;
    // The key length takes part in the result, so a search key must carry the same keyLength as
    // the keys on disk. With a different one it would not compare equal even though all other
    // fields match.
    if (x.keyLength != y.keyLength)
        return x.keyLength < y.keyLength ? -1 : 1;
    return 0;
}

// Extent records have no type field to test, so any non-null record is copied.
hfs_record_ptr hfsfs_extents_wapper::clone_record(const hfs_btree_record* record) {
    return record ? std::make_unique<hfs_btree_record>(*record) : nullptr;
}

hfs_key_ptr hfsfs_extents_wapper::read_key(hfsfs_btree_node* node, uint16_t index) {
    hfs_key_ptr key;
    last_err_ = inner_read_key(node, index, key);
    return key;
}

hfs_record_ptr hfsfs_extents_wapper::inner_read_data(hfsfs_btree_node* node, uint16_t index) {
    hfs_record_ptr record;
    last_err_ = read_data(node, index, record);
    return record;
}

void hfsfs_extents_wapper::inner_print_key(const BTKey* key) {
    if (!key)
        return;
    j8::log("extents key: file %u fork %u start %u\n", key->extent.fileID, key->extent.forkType,
            key->extent.startBlock);
}

void hfsfs_extents_wapper::inner_print_data(const hfs_btree_record* record) {
    if (!record)
        return;
    // Logs the first of the eight extents, enough to recognise the record.
    j8::log("extents record: first %u+%u\n", record->extents.extents[0].startBlock,
            record->extents.extents[0].blockCount);
}

// ---- attributes ----

hfsfs_attr_wapper::hfsfs_attr_wapper(hfsfs_vol_wapper* volume, hfsfs_raw_file* file)
    : hfsfs_btree_option_wapper(volume, file) {
    create_walker();
}

j8_result hfsfs_attr_wapper::inner_read_key(hfsfs_btree_node* node, uint16_t index,
                                            hfs_key_ptr& key) {
    record_view view;
    if (j8_result code = view_record(node, index, view, __LINE__, __func__))
        return code;
    auto out = std::make_unique<BTKey>();
    out->attr = HFSPlusAttrKey{};
    // Limits the decoder to the largest attribute key, whatever length the record claims.
    const size_t bytes = std::min<size_t>(view.key_bytes, kAttrKeyMaxSize);
    if (flip_attr_key(view.bytes, bytes, &out->attr) != 0)
        return HFS_ERROR(hfs_kind_invalid);
    key = std::move(out);
    return 0;
}

j8_result hfsfs_attr_wapper::read_data(hfsfs_btree_node* node, uint16_t index,
                                       hfs_record_ptr& record) {
    if (!is_leaf(node))
        return HFS_ERROR(hfs_kind_invalid);
    record_view view;
    if (j8_result code = view_record(node, index, view, __LINE__, __func__))
        return code;
    const uint8_t* data = view.bytes + view.key_bytes;
    const size_t length = view.length - view.key_bytes;
    byte_cursor c(data, length);
    // The type is 32 bits wide here, unlike the 16-bit type of catalog records. Data too short to
    // hold it is refused before any decoder runs.
    const uint32_t type = c.u32be();
    if (c.failed())
        return HFS_ERROR(hfs_kind_invalid);
    auto out = std::make_unique<hfs_btree_record>();
    out->tree = kHFSAttributesFileID;
    out->attr.recordType = type;
    switch (type) {
        case kHFSPlusAttrInlineData: {
            // The size computed below subtracts the fixed head from length, so it depends on this
            // call refusing data shorter than that head.
            if (flip_attr_data(data, length, &out->attr.data) != 0)
                return HFS_ERROR(hfs_kind_invalid);
            // The data is bounded by the record, whatever attrSize claims.
            const size_t size =
                std::min<size_t>(out->attr.data.attrSize, length - kAttrInlineHeadSize);
            // Written back so that attrSize and attrData agree. With a 16-byte head, a record with
            // 116 bytes of data that claims an attrSize of 500 ends up with 100 for both.
            out->attr.data.attrSize = static_cast<uint32_t>(size);
            out->attr.attrData.assign(data + kAttrInlineHeadSize,
                                      data + kAttrInlineHeadSize + size);
            break;
        }
        case kHFSPlusAttrForkData:
            if (flip_attr_fork_data(data, length, &out->attr.fork) != 0)
                return HFS_ERROR(hfs_kind_invalid);
            break;
        case kHFSPlusAttrExtents:
            if (flip_attr_extents(data, length, &out->attr.extents) != 0)
                return HFS_ERROR(hfs_kind_invalid);
            break;
        default:
            // record stays as the caller passed it, so inner_read_data returns null with last_err_
            // 0, the combination search_btree accepts as no failure.
            return 0;  // an unknown type: no record, and no failure
    }
    record = std::move(out);
    return 0;
}

// Orders by file and then by name, comparing the units as plain numbers. There is no case folding,
// so "A" and "a" are different names and "A" comes first.
int hfsfs_attr_wapper::compare_key(const BTKey* a, const BTKey* b) {
    const HFSPlusAttrKey& x = a->attr;
    const HFSPlusAttrKey& y = b->attr;
    if (x.fileID != y.fileID)
        return x.fileID < y.fileID ? -1 : 1;
    // The lengths may be damaged, so both are limited to the longest name before they serve as
    // loop bounds.
    const unsigned xl = std::min<unsigned>(x.attrNameLen, kHFSMaxNameUnits);
    const unsigned yl = std::min<unsigned>(y.attrNameLen, kHFSMaxNameUnits);
    for (unsigned i = 0; i < std::min(xl, yl); ++i)
        if (x.attrName[i] != y.attrName[i])
            return x.attrName[i] < y.attrName[i] ? -1 : 1;
    if (xl == yl)
        return 0;
    // When one name is the beginning of the other, the shorter comes first: "abc" before "abcd".
    return xl < yl ? -1 : 1;
}

hfs_record_ptr hfsfs_attr_wapper::clone_record(const hfs_btree_record* record) {
    if (!record)
        return nullptr;
    // The same three types read_data produces. The inline bytes held in attrData are copied along,
    // so the clone does not depend on the original.
    switch (record->attr.recordType) {
        case kHFSPlusAttrInlineData:
        case kHFSPlusAttrForkData:
        case kHFSPlusAttrExtents:
            return std::make_unique<hfs_btree_record>(*record);
        default:
            return nullptr;
    }
}

hfs_key_ptr hfsfs_attr_wapper::read_key(hfsfs_btree_node* node, uint16_t index) {
    hfs_key_ptr key;
    last_err_ = inner_read_key(node, index, key);
    return key;
}

hfs_record_ptr hfsfs_attr_wapper::inner_read_data(hfsfs_btree_node* node, uint16_t index) {
    hfs_record_ptr record;
    last_err_ = read_data(node, index, record);
    return record;
}

void hfsfs_attr_wapper::inner_print_key(const BTKey* key) {
    if (!key)
        return;
    j8::log("attributes key: file %u name \"%s\"\n", key->attr.fileID,
            name_text(key->attr.attrName, key->attr.attrNameLen).c_str());
}

void hfsfs_attr_wapper::inner_print_data(const hfs_btree_record* record) {
    if (!record)
        return;
    j8::log("attributes record: type 0x%x\n", record->attr.recordType);
}
