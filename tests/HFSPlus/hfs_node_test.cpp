// B-tree node validation, record access and the tree guess for loose nodes, on nodes
// laid out by hand after TN1150's node structure.

#include <gtest/gtest.h>

#include <vector>

#include "HFSPlus/HFSPlusLib/hfs_btree.h"
#include "tests/fixtures/hfs_image_writer.h"

namespace {

using vt::hfs::put_be16;
using vt::hfs::put_be32;

// A node of the given kind and height holding the records in order.
std::vector<uint8_t> make_node(int8_t kind, uint8_t height,
                               const std::vector<std::vector<uint8_t>>& records,
                               uint16_t size = 4096) {
    // The records follow the 14-byte node descriptor, and a table of 16-bit offsets grows
    // backwards from the node's end. The caller must choose records that fit, as nothing here
    // keeps the two from meeting.
    std::vector<uint8_t> node(size, 0);
    // Kind -1, a leaf, is stored as 0xFF.
    node[8] = static_cast<uint8_t>(kind);
    node[9] = height;
    put_be16(node, 10, static_cast<uint16_t>(records.size()));
    size_t offset = 14;
    for (size_t i = 0; i < records.size(); ++i) {
        // Record 0 has its slot in the last two bytes, record 1 in the two before. The first
        // offset is therefore 14, the 0x000E at the end that validation looks for.
        put_be16(node, size - 2 * (i + 1), static_cast<uint16_t>(offset));
        std::copy(records[i].begin(), records[i].end(), node.begin() + static_cast<long>(offset));
        offset += records[i].size();
    }
    // One slot more than there are records marks where free space begins, and gives the last
    // record its end. Two 70-byte records in a 4096-byte node put 14, 84 and 154 at 4094, 4092 and
    // 4090.
    put_be16(node, size - 2 * (records.size() + 1), static_cast<uint16_t>(offset));
    return node;
}

// A leaf record: a 6-byte key (keyLength 4) and data of the given size whose first bytes
// are the record type.
std::vector<uint8_t> record_of(size_t data_size, uint32_t type, bool type32) {
    // Bytes past the type stay 0, key fields included. The type sits at offset 6, right after the
    // key length and its 4 bytes.
    std::vector<uint8_t> r(6 + data_size, 0);
    put_be16(r, 0, 4);
    if (type32)
        put_be32(r, 6, type);
    else
        put_be16(r, 6, static_cast<uint16_t>(type));
    return r;
}

// Runs every case through both the static check and the constructor, which must agree. The first
// rows vary kind, height and size; the later ones damage the offset table or record count of a
// copy of a valid leaf.
TEST(hfs_node, validation_cases) {
    const auto leaf = make_node(-1, 1, {record_of(64, 0, false), record_of(64, 0, false)});
    struct node_case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t size;
        bool valid;
    };
    std::vector<node_case> cases = {
        {"leaf of height 1", leaf, 4096, true},
        {"index node", make_node(0, 2, {record_of(4, 0, false)}), 4096, true},
        {"header of height 0", make_node(1, 0, {}), 4096, true},
        {"map node of height 7", make_node(2, 7, {}), 4096, true},
        {"512-byte node", make_node(-1, 1, {record_of(10, 0, false)}, 512), 512, true},
        {"leaf of height 2", make_node(-1, 2, {}), 4096, false},
        {"header of height 1", make_node(1, 1, {}), 4096, false},
        {"kind 3", make_node(3, 0, {}), 4096, false},
        {"size not a multiple of 512", std::vector<uint8_t>(1000, 0), 1000, false},
        {"size below 512", std::vector<uint8_t>(256, 0), 256, false},
    };
    auto no_0x0E = leaf;
    put_be16(no_0x0E, 4094, 0x0010);
    cases.push_back({"4096 bytes without 0x000E at the end", no_0x0E, 4096, false});
    auto descending = leaf;
    put_be16(descending, 4096 - 4, 14);  // record 1 starts where record 0 does
    cases.push_back({"offsets not rising", descending, 4096, false});
    auto beyond = leaf;
    // With two records the free-space slot is at 4090, so an offset of 4095 points beyond the
    // start of the table.
    put_be16(beyond, 4096 - 6, 4095);  // free-space offset past its own slot
    cases.push_back({"offset beyond its slot", beyond, 4096, false});
    auto too_many = leaf;
    // 3000 records would need 3001 slots, 6002 bytes in a node of 4096.
    put_be16(too_many, 10, 3000);
    cases.push_back({"more records than slots fit", too_many, 4096, false});
    for (const auto& c : cases) {
        EXPECT_EQ(hfsfs_btree_node::is_node_valid(c.bytes.data(), c.size), c.valid) << c.name;
        hfsfs_btree_node node(c.bytes);
        EXPECT_EQ(node.valid(), c.valid) << c.name;
        // The error kind is checked for rejected nodes only.
        if (c.valid)
            continue;
        EXPECT_EQ(result_kind(node.get_last_err()), hfs_kind_invalid) << c.name;
    }
    EXPECT_FALSE(hfsfs_btree_node::is_node_valid(nullptr, 4096));
}

TEST(hfs_node, records_and_their_bounds) {
    hfsfs_btree_node node(make_node(-1, 1, {record_of(64, 0, false), record_of(20, 0, false)}));
    ASSERT_TRUE(node.valid());
    EXPECT_EQ(node.get_record_count(), 2);
    uint16_t length = 0;
    ASSERT_NE(node.get_record(1, &length), nullptr);
    // A record's length spans key and data, 6 + 20 here, and is the distance between neighbouring
    // offsets. The last record is measured against the free-space offset.
    EXPECT_EQ(length, 26);
    // Index 2 has a slot in the table, but it marks free space and must not be handed out as a
    // record.
    EXPECT_EQ(node.get_record(2, &length), nullptr);
    EXPECT_EQ(result_kind(node.get_last_err()), hfs_kind_bad_argument);
    // A zeroed node fails validation because its last two bytes are not 14. Asking it for a record
    // then reports absent, not a bad argument, even though index 0 would be in range for many
    // nodes.
    hfsfs_btree_node bad(std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(bad.get_record(0), nullptr);
    EXPECT_EQ(result_kind(bad.get_last_err()), hfs_kind_absent);
    // A key longer than its record is refused by the record readers.
    auto broken = record_of(64, 0, false);
    // The record has 70 bytes while its key claims 200. The offset table is still sound, so the
    // fault lies inside the record and the readers have to notice it themselves.
    put_be16(broken, 0, 200);
    hfsfs_btree_node liar(make_node(-1, 1, {broken}));
    hfs_key_ptr key;
    EXPECT_EQ(result_kind(hfsfs_extents_wapper::inner_read_key(&liar, 0, key)), hfs_kind_invalid);
    hfs_record_ptr record;
    EXPECT_EQ(result_kind(hfsfs_catalog_wapper::read_data(&liar, 0, record)), hfs_kind_invalid);
}

TEST(hfs_node, tree_guess_of_loose_leaves) {
    std::vector<uint8_t> thread = record_of(10 + 2 * 3, 3, false);
    // Thread data holds the type, a reserved word, the parent id and then the name count at offset
    // 8. The count of 3 accounts for the 6 bytes that follow the 10 fixed ones, so the size
    // matches the name.
    put_be16(thread, 6 + 8, 3);  // name of three units
    struct guess_case {
        const char* name;
        std::vector<std::vector<uint8_t>> records;
        uint32_t tree;
    };
    // The expected values are the reserved file ids: 3 for extents, 4 for catalog, 8 for
    // attributes, and 0 when the records do not tell. Type and data size have to fit together:
    // 0x30 is accepted with 72 bytes but not with 88.
    const guess_case cases[] = {
        {"attribute fork records", {record_of(88, 0x20, true), record_of(88, 0x20, true)}, 8},
        {"attribute extents record", {record_of(72, 0x30, true)}, 8},
        {"one 64-byte record", {record_of(64, 0, false)}, 3},
        {"a catalog file record, whatever follows",
         {record_of(248, 2, false), record_of(64, 0, false)},
         4},
        {"a catalog folder record", {record_of(88, 1, false)}, 4},
        {"a folder thread", {thread}, 4},
        {"88 bytes of type 0x30 are not an attribute record", {record_of(88, 0x30, true)}, 0},
        {"no records", {}, 0},
    };
    for (const auto& c : cases) {
        hfsfs_btree_node node(make_node(-1, 1, c.records));
        ASSERT_TRUE(node.valid()) << c.name;
        EXPECT_EQ(node.test_node_belonged_file(), c.tree) << c.name;
    }
    hfsfs_btree_node invalid(std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(invalid.test_node_belonged_file(), 0u);
}

TEST(hfs_node, catalog_name_order) {
    // Builds a key from the two parts that decide the order, parent id and name. Names must fit
    // the fixed unicode array.
    auto key = [](uint32_t parent, std::u16string name) {
        HFSPlusCatalogKey k;
        k.parentID = parent;
        k.nodeName.length = static_cast<uint16_t>(name.size());
        for (size_t i = 0; i < name.size(); ++i) k.nodeName.unicode[i] = name[i];
        return k;
    };
    struct order_case {
        std::u16string a, b;
        // folded is the result expected from catalog_cs_compare, binary the one from
        // catalog_compare; the cs function is the one that ignores case.
        int folded, binary;
    };
    // In binary order "abc" follows "ABC" because 0x61 is above 0x41. The row with NUL passes its
    // length explicitly, as a string built from the bare literal would end at the first unit.
    const order_case cases[] = {
        {u"abc", u"ABC", 0, 1},
        {u"ab", u"abc", -1, -1},
        {u"a:b", u"a/b", 0, 0},                      // ':' in memory is '/' on disk
        {u"a\u200Cb", u"ab", 0, 1},                  // ignorable in folded order
        {std::u16string(u"\0x", 2), u"zzz", 1, -1},  // NUL folds after everything
        {u"\u00C6", u"\u00E6", 0, -1},               // AE ligature folds
        {u"\u00C9", u"\u00E9", -1, -1},              // precomposed letters do not
        {u"\u0391", u"\u03B1", 0, -1},               // Greek
        {u"\u0410", u"\u0430", 0, -1},               // Cyrillic
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalog_cs_compare(key(5, c.a), key(5, c.b)), c.folded);
        EXPECT_EQ(catalog_compare(key(5, c.a), key(5, c.b)), c.binary);
    }
    // The parent id decides before the name is looked at: "z" under 4 sorts ahead of "a" under 5.
    EXPECT_EQ(catalog_compare(key(4, u"z"), key(5, u"a")), -1);
    EXPECT_EQ(catalog_cs_compare(key(6, u"a"), key(5, u"z")), 1);
}

}  // namespace
