// The budgets of the on-disk link walks, each tripped by a structure that would otherwise
// be followed without end: an endless chain of index nodes (depth), and overflow records
// that never finish a fork or map nothing.

#include <gtest/gtest.h>

#include "HFSPlus/HFSPlusLib/hfs_volume.h"
#include "tests/fixtures/hfs_image_writer.h"

namespace {

using vt::hfs::put_be16;
using vt::hfs::put_be32;

// Every node n is an index node with one record pointing at node n + 1.
class endless_index : public IHFSPlusBTreeOption {
public:
    // Keys compare as extents-overflow keys, by the library's own rule, so walk and search treat
    // these made-up nodes like ones read from a volume.
    int compare(const BTKey* a, const BTKey* b) override {
        return hfsfs_extents_wapper::compare_key(a, b);
    }
    hfs_key_ptr read_key(hfsfs_btree_node* node, uint16_t index) override {
        hfs_key_ptr key;
        hfsfs_extents_wapper::inner_read_key(node, index, key);
        return key;
    }
    void inner_print_key(const BTKey*) override {}
    hfs_record_ptr inner_read_data(hfsfs_btree_node*, uint16_t) override { return nullptr; }
    void inner_print_data(const hfs_btree_record*) override {}
    uint32_t get_child(hfsfs_btree_node* node, uint16_t index) override {
        // A record is the 2-byte key length, 10 key bytes and then the child node number,
        // big-endian, which puts the number at bytes 12 to 15. A record that can't be read gives
        // child 0.
        uint16_t length = 0;
        const uint8_t* record = node->get_record(index, &length);
        return record ? (static_cast<uint32_t>(record[12]) << 24 | record[13] << 16 |
                         record[14] << 8 | record[15])
                      : 0;
    }
    uint32_t get_root() override { return 1; }
    std::unique_ptr<hfsfs_btree_node> create_node(uint32_t n) override {
        // Counts the nodes built, which is how the test below sees how deep a walk went.
        ++created;
        std::vector<uint8_t> node(512, 0);
        node[8] = 0;  // index
        // The height stays 2 however deep the walk gets, so the nodes themselves never announce a
        // leaf level.
        node[9] = 2;
        put_be16(node, 10, 1);
        put_be16(node, 14, 10);  // extents key: keyLength 10, all zero
        // The record starts at 14 and its key takes 12 bytes, so the child number lies at 26. It
        // is always a new number, so a check for nodes already seen would not end the walk.
        put_be32(node, 26, n + 1);
        // Record offsets grow backwards from the node's end: record 0 starts at 14, and free space
        // at 30 (14 + 12 + 4).
        put_be16(node, 510, 14);
        put_be16(node, 508, 30);
        return std::make_unique<hfsfs_btree_node>(std::move(node));
    }
    j8_result get_last_err() override { return 0; }
    const BTHeaderRec* get_header_record() override { return &header; }
    BTHeaderRec header;
    unsigned created = 0;
};

TEST(hfs_budget, an_endless_chain_of_index_nodes_ends_at_the_depth_budget) {
    endless_index option;
    hfsfs_btree_wapper walker(nullptr, &option);
    EXPECT_EQ(result_kind(walker.traverse(nullptr, nullptr)), hfs_kind_invalid);
    EXPECT_LE(option.created, kMaxBTreeDepth + 1);
    // Start again from zero, so that the next bound counts the nodes of the search alone.
    option.created = 0;
    BTKey key;
    // File id 1 sorts after the all-zero key in the nodes, so the search has a record to descend
    // through at each level.
    key.extent = HFSPlusExtentKey{10, 0, 0, 1, 0};
    HFSPlusSearchResult result;
    EXPECT_EQ(result_kind(walker.search_btree(&key, result, nullptr)), hfs_kind_invalid);
    EXPECT_LE(option.created, kMaxBTreeDepth + 1);
}

// Answers every overflow lookup with a record of the given extents.
class scripted_overflow : public hfsfs_extents_container {
public:
    explicit scripted_overflow(uint32_t blocks_per_record) : blocks_(blocks_per_record) {}
    j8_result search_deleted_extents(const BTKey*, HFSPlusSearchResult& result,
                                     hfs_record_ptr*) override {
        result.found = 0;
        return 0;
    }
    j8_result search_btree(int, const BTKey* key, HFSPlusSearchResult& result,
                           hfs_record_ptr* record) override {
        ++lookups;
        result.found = 1;
        *record = std::make_unique<hfs_btree_record>();
        (*record)->extents.extents[0] = {key->extent.startBlock + 1000, blocks_};
        return 0;
    }
    unsigned lookups = 0;

private:
    uint32_t blocks_;
};

TEST(hfs_budget, overflow_records_end_when_they_map_nothing_or_never_finish) {
    HFSPlusForkData fork;
    // With 8 blocks mapped inline, one-block records would need over four billion lookups to reach
    // this total.
    fork.totalBlocks = 0xFFFFFFF0u;
    for (auto& extent : fork.extents.extents) extent = {10, 1};
    std::vector<HFSPlusExtentDescriptor> extents;
    scripted_overflow empty(0);
    EXPECT_FALSE(collect_fork_extents(&empty, 30, kHFSDataForkType, fork, extents, true));
    // A record that adds no blocks can't advance the walk, so the first one ends it.
    EXPECT_EQ(empty.lookups, 1u);
    EXPECT_EQ(extents.size(), 8u);
    scripted_overflow one_block(1);
    EXPECT_FALSE(collect_fork_extents(&one_block, 30, kHFSDataForkType, fork, extents, true));
    EXPECT_EQ(one_block.lookups, 1u << 16);
    // A fork that does end is mapped whole.
    fork.totalBlocks = 8 + 3;
    scripted_overflow three(3);
    EXPECT_TRUE(collect_fork_extents(&three, 30, kHFSDataForkType, fork, extents, true));
    // Eight inline extents plus one overflow extent of three blocks make 11. The count is 9
    // although the vector was filled by earlier calls, so each call starts the list afresh.
    EXPECT_EQ(extents.size(), 9u);
    EXPECT_EQ(extents.back().startBlock, 1008u);
}

}  // namespace
