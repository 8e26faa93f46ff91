// One HFS+ B-tree node from the input: validation, record access, the tree guess and the
// key and record readers of the three trees. The first byte picks the node size.
#include <cstdint>
#include <vector>

#include "HFSPlus/HFSPlusLib/hfs_btree.h"
#include "include/j8_log.h"

// Cuts or pads the input to one node and offers each record index to the catalog, extents and
// attribute readers in turn, whichever tree the node seems to belong to. The results of the
// validity check and of the tree guess are ignored, so the readers also meet nodes that were
// rejected.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    j8::set_log_stream(nullptr);
    // A first byte of 10 gives 10 % 7 = 3 and so 512 << 3 = 4096; the largest shift, 6, still fits
    // in 16 bits.
    const uint16_t node_size = static_cast<uint16_t>(512u << (data[0] % 7));  // 512 … 32768
    std::vector<uint8_t> bytes(data + 1, data + size);
    // Keeps the buffer exactly as long as the node size passed on below, with zeros after short
    // input.
    bytes.resize(node_size, 0);
    hfsfs_btree_node::is_node_valid(bytes.data(), node_size);
    hfsfs_btree_node node(bytes.data(), node_size);
    node.test_node_belonged_file();
    const uint16_t count = node.get_record_count();
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t length = 0;
        const uint8_t* record = node.get_record(i, &length);
        // The length is tested before the key length is taken from the record, and the last test
        // keeps the subtraction below from going negative.
        if (record && length >= 2 && GetRealKeyLength(record) <= length)
            IsValidCatalogThread(record + GetRealKeyLength(record),
                                 static_cast<int16_t>(length - GetRealKeyLength(record)));
        hfs_key_ptr a, b;
        hfs_record_ptr r;
        // A reader returns zero on success, so the comparison runs only with both keys filled; at
        // record 0 the key is compared with an equal one.
        if (!hfsfs_catalog_wapper::inner_read_key(&node, i, a) &&
            !hfsfs_catalog_wapper::inner_read_key(&node, 0, b)) {
            hfsfs_catalog_wapper::compare_key(a.get(), b.get(), kHFSCaseFolding);
            hfsfs_catalog_wapper::compare_key(a.get(), b.get(), kHFSBinaryCompare);
        }
        if (!hfsfs_catalog_wapper::read_data(&node, i, r))
            hfsfs_catalog_wapper::clone_record(r.get());
        if (!hfsfs_extents_wapper::inner_read_key(&node, i, a) &&
            !hfsfs_extents_wapper::inner_read_key(&node, 0, b))
            hfsfs_extents_wapper::compare_key(a.get(), b.get());
        hfsfs_extents_wapper::read_data(&node, i, r);
        if (!hfsfs_attr_wapper::inner_read_key(&node, i, a) &&
            !hfsfs_attr_wapper::inner_read_key(&node, 0, b))
            hfsfs_attr_wapper::compare_key(a.get(), b.get());
        if (!hfsfs_attr_wapper::read_data(&node, i, r))
            hfsfs_attr_wapper::clone_record(r.get());
    }
    return 0;
}
