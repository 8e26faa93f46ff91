// The HFS+ library on volumes from the TN1150 fixture writer: the writer's volumes are
// first checked against The Sleuth Kit, then used for what the real images lack.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "include/j8_ptr.h"
#include "tests/HFSPlus/hfs_fixture_volume.h"

namespace {

using hfs_test::fixture_volume;
using hfs_test::pattern;
using vt::hfs::file_spec;
using vt::hfs::image_writer;
using vt::hfs::volume_options;

// Builds a search key for a name in a folder. The name must fit the 255 UTF-16 units an HFS+ name
// can have, as the copy loop doesn't check it.
BTKey catalog_key(uint32_t parent, const std::u16string& name) {
    BTKey key;
    key.catalog = HFSPlusCatalogKey{};
    key.catalog.parentID = parent;
    key.catalog.nodeName.length = static_cast<uint16_t>(name.size());
    for (size_t i = 0; i < name.size(); ++i) key.catalog.nodeName.unicode[i] = name[i];
    // The key length leaves out its own two bytes: 4 for the parent id, 2 for the name length and
    // 2 per character. For hello.txt that is 6 + 18 = 24.
    key.catalog.keyLength = static_cast<uint16_t>(6 + 2 * name.size());
    return key;
}

// A volume with nested folders, a 12-extent data fork and a 12-extent resource fork, and
// catalog nodes of at most three records (so index nodes above several leaves).
struct mixed_volume {
    mixed_volume() {
        volume_options o;
        // Three records per node push even this small catalog to several leaves with index nodes
        // above them.
        o.max_records_per_node = 3;
        image_writer w(o);
        // 2 is the id of the root folder.
        docs = w.add_folder(2, u"Docs");
        const uint32_t deep = w.add_folder(docs, u"Deep");
        file_spec f;
        f.name = u"hello.txt";
        f.data.bytes = pattern(5000, 1);
        hello = w.add_file(f);
        // The spec is reused from hello.txt, so each field that must differ for frag.bin is set
        // again from here on.
        f.parent = docs;
        f.name = u"frag.bin";
        // 49052 bytes: the last 4096-byte stretch is not full, so reading must stop at the file
        // size and not at the end of the extents.
        f.data.bytes = pattern(12 * 4096 - 100, 2);
        f.data.fragments = 12;
        // 49159 bytes: with 4096 bytes to a block, the last seven spill into a thirteenth one, so
        // the twelve fragments can't all have the same length.
        f.rsrc.bytes = pattern(12 * 4096 + 7, 3);
        f.rsrc.fragments = 12;
        frag = w.add_file(f);
        // Starts from a blank spec, so the empty file has neither fork.
        f = file_spec{};
        f.parent = deep;
        f.name = u"empty";
        w.add_file(f);
        image = w.build();
        writer_extents = w.extents_layout();
        // at() throws if the extents tree has no leaf, so a volume without overflow records can't
        // go unnoticed.
        extents_offset = w.node_offset(writer_extents, writer_extents.leaves.at(0));
        catalog = w.catalog_layout();
        // The writer is captured by copy because w ends with this constructor while the tests call
        // the function later.
        node_offset_of = [w](uint32_t node) { return w.node_offset(w.catalog_layout(), node); };
    }
    // The finished volume in memory. Tests that need a damaged volume change bytes here before a
    // fixture_volume is made from it.
    std::vector<uint8_t> image;
    uint32_t docs = 0, hello = 0, frag = 0;
    vt::hfs::tree_layout writer_extents, catalog;
    // Byte offset in the image of the first leaf of the extents overflow tree.
    uint64_t extents_offset = 0;
    std::function<uint64_t(uint32_t)> node_offset_of;
};

TEST(hfs_fixture, writer_volume_matches_the_sleuth_kit_and_the_walk) {
    VT_REQUIRE_TOOL("fls");
    VT_REQUIRE_TOOL("icat");
    vt::scratch_dir dir("hfs_fixture_tsk");
    mixed_volume m;
    // Without at least two levels the walk would not pass through an index node, and the
    // comparison would prove less than it seems to.
    ASSERT_GE(m.catalog.depth, 2);
    fixture_volume v(dir, "mixed.img", m.image);
    ASSERT_EQ(v.volume().get_last_err(), 0u);
    hfs_test::collecting_builder builder;
    ASSERT_EQ(v.volume().traverse(4, &builder, nullptr), 0u);
    // -r descends into folders and -p prints full paths, which matches the form of the builder's
    // paths.
    vt::command_result fls = vt::run("fls -r -p " + vt::shell_quote(v.path));
    ASSERT_EQ(fls.status, 0) << fls.output;
    for (const char* path :
         {"Docs", "Docs/Deep", "Docs/Deep/empty", "Docs/frag.bin", "hello.txt"}) {
        // The tab before and the newline after the path make the match exact; otherwise Docs would
        // also be found inside Docs/Deep.
        EXPECT_NE(fls.output.find(std::string("\t") + path + "\n"), std::string::npos) << path;
        EXPECT_NE(builder.find(path), nullptr) << path;
    }
    for (const char* path : {"hello.txt", "Docs/frag.bin"}) {
        hfsfs_file_node* node = builder.find(path);
        ASSERT_NE(node, nullptr);
        const auto ours = hfs_test::read_content(v.volume(), *node);
        // The catalog id of the node serves as the inode number for icat, so this also checks the
        // id found by the walk.
        const auto icat = vt::run("icat " + vt::shell_quote(v.path) + " " +
                                  std::to_string(node->get_current_node_id()));
        EXPECT_EQ(vt::sha256_bytes(ours.data(), ours.size()),
                  vt::sha256_bytes(icat.output.data(), icat.output.size()));
    }
}

TEST(hfs_fixture, twelve_extents_map_through_overflow_records_of_both_forks) {
    vt::scratch_dir dir("hfs_fixture_overflow");
    mixed_volume m;
    fixture_volume v(dir, "mixed.img", m.image);
    // The record is looked up by key here, not through a walk, so the node below is built straight
    // from a search result.
    BTKey key = catalog_key(m.docs, u"frag.bin");
    HFSPlusSearchResult result;
    hfs_record_ptr record;
    ASSERT_EQ(v.volume().search_btree(4, &key, result, &record), 0u);
    ASSERT_EQ(result.found, 1);
    ASSERT_TRUE(record);
    hfsfs_file_node node(&v.volume(), &key, &record->catalog, 0);
    i_data_run_container* runs = node.get_data_run_list();
    ASSERT_NE(runs, nullptr);
    int count = 0;
    for (DataRun* run = runs->get_first(); run; run = runs->get_next()) ++count;
    // Eight extents come from the catalog record and four from the overflow tree, one run for each
    // fragment.
    EXPECT_EQ(count, 12);
    // Comparing the content as well shows that the runs are in file order, which the count alone
    // would not.
    EXPECT_EQ(hfs_test::read_content(v.volume(), node), pattern(12 * 4096 - 100, 2));

    // The resource fork: its overflow record has fork type 0xFF.
    hfsfs_file_node probe(&v.volume(), &key, &record->catalog, 0);
    // The returned list belongs to the caller, so it is held in a j8_ptr.
    j8_ptr<i_data_run_container> rsrc(probe.build_data_run_list_for_file(
        &v.volume(), record->catalog.file.resourceFork, kHFSResourceForkType, 1));
    ASSERT_TRUE(rsrc);
    uint64_t blocks = 0;
    count = 0;
    for (DataRun* run = rsrc->get_first(); run; run = rsrc->get_next(), ++count)
        blocks += run->count;
    EXPECT_EQ(count, 12);
    // The runs must cover the whole fork; a lost overflow extent would make the sum too small.
    EXPECT_EQ(blocks, record->catalog.file.resourceFork.totalBlocks);
    // Asked as a data fork, the same extents find no overflow record: strict gives none.
    EXPECT_EQ(probe.build_data_run_list_for_file(&v.volume(), record->catalog.file.resourceFork,
                                                 kHFSDataForkType, 1),
              nullptr);
}

TEST(hfs_fixture, a_missing_overflow_record_leaves_the_file_without_runs) {
    vt::scratch_dir dir("hfs_fixture_no_overflow");
    mixed_volume m;
    // Move every overflow record to another file id.
    const uint64_t leaf = m.extents_offset;
    // The number of records is a big-endian 16-bit value at byte 10 of the node.
    const uint16_t records = static_cast<uint16_t>((m.image[leaf + 10] << 8) | m.image[leaf + 11]);
    for (uint16_t i = 0; i < records; ++i) {
        // Offsets of records are stored backwards from the end of the 4096-byte node: record 0 at
        // byte 4094, record 1 at 4092, and so on.
        const size_t slot = leaf + 4096 - 2 * (i + 1);
        const size_t at = leaf + ((m.image[slot] << 8) | m.image[slot + 1]);
        // Within a record the key length takes two bytes, fork type and padding one each, and the
        // file id bytes 4 to 7. Flipping bit 6 of byte 7 moves the id by 64, for example from 20
        // to 84, so the lookup for the real file finds nothing.
        m.image[at + 7] ^= 0x40;
    }
    fixture_volume v(dir, "broken.img", m.image);
    hfs_test::collecting_builder builder;
    v.volume().traverse(4, &builder, nullptr);
    hfsfs_file_node* frag = builder.find("Docs/frag.bin");
    // The file itself is still listed, as the catalog was not touched.
    ASSERT_NE(frag, nullptr);
    // No list is given, although eight extents are still known from the catalog: a shortened file
    // would pass for a whole one.
    EXPECT_EQ(frag->get_data_run_list(), nullptr);
    ASSERT_NE(builder.find("hello.txt"), nullptr);
    // A file whose extents all fit in its catalog record needs no overflow lookup and is
    // unaffected.
    EXPECT_NE(builder.find("hello.txt")->get_data_run_list(), nullptr);
}

TEST(hfs_fixture, extents_keys_sort_by_file_then_fork_type) {
    vt::scratch_dir dir("hfs_fixture_extents_order");
    image_writer w;
    // The arguments are file id, fork type, first file block, first disk block and block count.
    // The records go in out of key order, so the positions checked below depend on sorting.
    w.add_extent_record(21, kHFSDataForkType, 8, 500, 1);
    w.add_extent_record(20, kHFSResourceForkType, 8, 400, 1);
    w.add_extent_record(20, kHFSDataForkType, 8, 300, 1);
    fixture_volume v(dir, "extents.img", w.build());
    // File id, fork type, expected disk block and expected position in the leaf. The file id
    // decides first; within file 20 the data fork (0) comes before the resource fork (0xFF).
    const std::tuple<uint32_t, uint8_t, uint32_t, uint16_t> cases[] = {
        {20, kHFSDataForkType, 300, 0},
        {20, kHFSResourceForkType, 400, 1},
        {21, kHFSDataForkType, 500, 2}};
    for (const auto& [file, fork, first_block, index] : cases) {
        BTKey key;
        // Key length 10, fork type, padding, file id and the file block where the extents start,
        // the same block 8 the records were added with.
        key.extent = HFSPlusExtentKey{10, fork, 0, file, 8};
        HFSPlusSearchResult result;
        hfs_record_ptr record;
        // 3 is the file id of the extents overflow tree.
        ASSERT_EQ(v.volume().search_btree(3, &key, result, &record), 0u);
        EXPECT_EQ(result.found, 1);
        EXPECT_EQ(result.index, index);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->extents.extents[0].startBlock, first_block);
    }
}

TEST(hfs_fixture, name_search_follows_the_key_compare_type) {
    vt::scratch_dir dir("hfs_fixture_case");
    for (const uint8_t type : {kHFSCaseFolding, kHFSBinaryCompare}) {
        volume_options o;
        // Binary comparison exists only on HFSX volumes, so the volume kind has to change along
        // with the compare type.
        o.hfsx = type == kHFSBinaryCompare;
        o.compare_type = type;
        // Two records per node make the searches pass through index nodes, where a wrong
        // comparison would already choose the wrong branch.
        o.max_records_per_node = 2;
        image_writer w(o);
        // The order of these names depends on the compare type. Folded it is alpha, Beta, Omega,
        // ReadMe.txt, zeta; in binary the capitals come first: Beta, Omega, ReadMe.txt, alpha,
        // zeta.
        for (const char16_t* name : {u"alpha", u"Beta", u"ReadMe.txt", u"zeta", u"Omega"}) {
            file_spec f;
            f.name = name;
            f.data.bytes = pattern(10, 5);
            w.add_file(f);
        }
        // Both passes use the same image name. The volume of the first pass is gone by the time
        // the second one is written.
        fixture_volume v(dir, "case.img", w.build());
        ASSERT_EQ(v.volume().get_last_err(), 0u);
        EXPECT_EQ(v.volume().key_compare_type(), type);
        for (const char16_t* name :
             {u"ReadMe.txt", u"README.TXT", u"readme.txt", u"beta", u"omega"}) {
            BTKey key = catalog_key(2, name);
            HFSPlusSearchResult result;
            hfs_record_ptr record;
            v.volume().search_btree(4, &key, result, &record);
            // Among the names searched, this is the only one spelled as stored. The other four
            // differ in case, so they are found with case folding and missed with binary
            // comparison.
            const bool exact = std::u16string(name) == u"ReadMe.txt";
            EXPECT_EQ(result.found, (type == kHFSCaseFolding || exact) ? 1 : 0) << int(type);
        }
    }
}

TEST(hfs_fixture, slash_reads_as_colon_and_long_names_convert_whole) {
    vt::scratch_dir dir("hfs_fixture_names");
    image_writer w;
    file_spec f;
    f.name = u"a/b";
    f.data.bytes = pattern(3, 6);
    const uint32_t slash = w.add_file(f);
    // 255 UTF-16 units is the longest name HFS+ allows.
    f.name = std::u16string(255, u'x');
    f.name[254] = u'\u00e9';  // one two-byte UTF-8 character at the end
    w.add_file(f);
    fixture_volume v(dir, "names.img", w.build());
    hfs_test::collecting_builder builder;
    ASSERT_EQ(v.volume().traverse(4, &builder, nullptr), 0u);
    hfsfs_file_node* node = builder.find("a:b");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->get_current_node_id(), slash);
    // A key holding the name as read (with ':') finds the record stored with '/'.
    BTKey key = catalog_key(2, u"a:b");
    HFSPlusSearchResult result;
    // No record is asked for here: a null pointer is accepted when just the position or the found
    // flag matters.
    v.volume().search_btree(4, &key, result, nullptr);
    EXPECT_EQ(result.found, 1);
    // 254 one-byte characters and one of two bytes make 256 bytes of UTF-8, more than the 255
    // units of the stored name, so a buffer sized by the unit count would cut the last character.
    const std::string long_name = std::string(254, 'x') + "\xc3\xa9";
    EXPECT_NE(builder.find(long_name), nullptr);
}

TEST(hfs_fixture, leaf_and_index_search_edges) {
    vt::scratch_dir dir("hfs_fixture_search");
    // One file gives a catalog whose root is also its only leaf, so the searches below don't meet
    // an index node.
    image_writer single;
    file_spec f;
    f.name = u"m";
    single.add_file(f);
    fixture_volume one(dir, "one.img", single.build());
    HFSPlusSearchResult result;
    // Filled beforehand on purpose: it must be empty after the search, which shows that a miss
    // clears what the caller passed in.
    hfs_record_ptr record = std::make_unique<hfs_btree_record>();
    // Smaller than every key of the (only) leaf: record 0, not found, no record.
    BTKey smallest = catalog_key(1, u"");
    ASSERT_EQ(one.volume().search_btree(4, &smallest, result, &record), 0u);
    EXPECT_EQ(result.found, 0);
    EXPECT_EQ(result.index, 0);
    // The leaf is reported even on a miss, which sets this case apart from the key beyond the end,
    // where node stays 0.
    EXPECT_NE(result.node, 0u);
    EXPECT_FALSE(record);
    // Larger than every key: the result stays cleared.
    BTKey largest = catalog_key(0xFFFFFF00u, u"");
    ASSERT_EQ(one.volume().search_btree(4, &largest, result, nullptr), 0u);
    // The same result object held a nonzero node from the search before, so 0 here shows that each
    // search resets it.
    EXPECT_EQ(result.node, 0u);
    EXPECT_EQ(result.found, 0);

    // An index root whose first key is already greater than the key: the search fails.
    mixed_volume m;
    fixture_volume deep(dir, "deep.img", m.image);
    // With an index node at the root there is no child to descend to for a key below its first
    // one, so this is an error, unlike the plain miss in a single leaf.
    EXPECT_NE(deep.volume().search_btree(4, &smallest, result, nullptr), 0u);
    EXPECT_EQ(result.found, 0);
    // 5 is the id of the bad block file, which is not a B-tree, so the search turns it down by
    // kind.
    EXPECT_EQ(result_kind(deep.volume().search_btree(5, &smallest, result, nullptr)),
              hfs_kind_bad_tree);
}

TEST(hfs_fixture, index_nodes_pointing_in_a_circle_end_walk_and_search) {
    vt::scratch_dir dir("hfs_fixture_loop");
    mixed_volume m;
    // There must be an index node besides the root, so that the catalog has enough branches for
    // the loop to spoil only part of it.
    ASSERT_GE(m.catalog.index_nodes.size(), 2u);
    // Point the last record of the root back at the root.
    const uint64_t root = m.node_offset_of(m.catalog.root);
    const uint16_t count = static_cast<uint16_t>((m.image[root + 10] << 8) | m.image[root + 11]);
    // The offset of the last record, number count - 1, is stored 2 * count bytes before the node's
    // end. With three records that is byte 4090.
    const size_t slot = root + 4096 - 2 * count;
    const size_t record = root + ((m.image[slot] << 8) | m.image[slot + 1]);
    // The length field doesn't count itself, hence the 2. The child node number follows directly
    // after the key.
    const size_t key_bytes = ((m.image[record] << 8) | m.image[record + 1]) + 2;
    vt::hfs::put_be32(m.image, record + key_bytes, m.catalog.root);
    fixture_volume v(dir, "loop.img", m.image);
    // Opening the volume still works; the loop shows only when the tree is followed.
    ASSERT_EQ(v.volume().get_last_err(), 0u);
    hfs_test::collecting_builder builder;
    // The walk has to come to an end and report the fault, while keeping what it handed to the
    // builder.
    const j8_result walked = v.volume().traverse(4, &builder, nullptr);
    EXPECT_EQ(result_kind(walked), hfs_kind_invalid);
    // What the other branches hold is still found.
    EXPECT_NE(builder.find("Docs"), nullptr);
    // This key sorts after every record, so the search takes the last record of the root, which
    // now leads back to the root. It would circle without a limit.
    BTKey beyond = catalog_key(0xFFFFFF00u, u"");
    HFSPlusSearchResult result;
    EXPECT_EQ(result_kind(v.volume().search_btree(4, &beyond, result, nullptr)), hfs_kind_invalid);
}

TEST(hfs_fixture, hard_link_takes_size_dates_and_content_of_its_inode) {
    VT_REQUIRE_TOOL("icat");
    vt::scratch_dir dir("hfs_fixture_hardlink");
    image_writer w;
    // The folder that holds hard-linked files has a name starting with four NUL characters, so it
    // sorts ahead of ordinary names.
    const uint32_t hidden = w.add_folder(2, std::u16string(4, u'\0') + u"HFS+ Private Data");
    // As on real volumes, the iNode file is named after its own catalog id.
    const uint32_t inode_id = w.next_id();
    file_spec inode;
    inode.parent = hidden;
    inode.name = u"iNode";
    // The digits are ASCII, so widening them one by one gives the right UTF-16 name, such as
    // iNode18 for id 18.
    for (char c : std::to_string(inode_id)) inode.name += static_cast<char16_t>(c);
    inode.data.bytes = pattern(9000, 7);
    inode.create_date = 0xC1000000;
    inode.content_mod_date = 0xC1000010;
    w.add_file(inode);
    file_spec link;
    link.name = u"linked.bin";
    // File type and creator together mark the entry as a hard link, and special holds the number
    // in the iNode file's name.
    link.file_type = kHardLinkFileType;
    link.creator = kHFSPlusCreator;
    link.special = inode_id;
    w.add_file(link);
    fixture_volume v(dir, "links.img", w.build());
    hfs_test::collecting_builder builder;
    ASSERT_EQ(v.volume().traverse(4, &builder, nullptr), 0u);
    hfsfs_file_node* node = builder.find("linked.bin");
    ASSERT_NE(node, nullptr);
    // The link was written without data of its own, so 9000 can only come from the iNode file.
    EXPECT_EQ(node->get_file_size(), 9000);
    // The link was given no dates, so this value too is taken from the iNode file. The HFS time is
    // converted before comparing, as nodes hold file times in another form.
    EXPECT_EQ(j8::filetime_value(node->get_modified_time()),
              j8::filetime_value(j8::filetime_from_hfs(0xC1000010)));
    const auto ours = hfs_test::read_content(v.volume(), *node);
    EXPECT_EQ(ours, pattern(9000, 7));
    // icat is asked for the iNode file by its own id, so the reference doesn't depend on how it
    // resolves links.
    const auto icat = vt::run("icat " + vt::shell_quote(v.path) + " " + std::to_string(inode_id));
    EXPECT_EQ(vt::sha256_bytes(ours.data(), ours.size()),
              vt::sha256_bytes(icat.output.data(), icat.output.size()));
    // The private folder itself reads without its leading NULs.
    EXPECT_NE(builder.find("HFS+ Private Data"), nullptr);
}

// Just the 16-byte header: magic, type and uncompressed size, numbers lowest byte first. Callers
// with inline data append it.
std::vector<uint8_t> decmpfs_header(uint32_t type, uint64_t size) {
    std::vector<uint8_t> h(16, 0);
    std::memcpy(h.data(), "fpmc", 4);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(type >> (8 * i));
    for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    return h;
}

std::vector<uint8_t> zlib(const std::vector<uint8_t>& in) {
    // compressBound() is the worst case for this input. compress() replaces size with the real
    // length, and the buffer is cut to it.
    uLongf size = compressBound(in.size());
    std::vector<uint8_t> out(size);
    compress(out.data(), &size, in.data(), in.size());
    out.resize(size);
    return out;
}

TEST(hfs_fixture, decmpfs_files_read_back_on_a_volume) {
    vt::scratch_dir dir("hfs_fixture_decmpfs");
    const std::vector<uint8_t> small = pattern(3000, 8);
    // Exactly two full 64 KiB chunks, so the end of the file is also the end of a chunk.
    std::vector<uint8_t> big(2 * 65536);
    // Runs of seven equal bytes compress well, and the second term changes every 4096 bytes, so
    // data from a wrong offset is likely to show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i / 7) ^ (i >> 12));
    image_writer w;
    file_spec f;
    // Set once and kept for all three files, since the spec is reused and not cleared between
    // them.
    f.owner_flags = UF_COMPRESSED;
    f.name = u"inline.txt";
    std::vector<uint8_t> attr = decmpfs_header(3, small.size());
    const auto packed = zlib(small);
    attr.insert(attr.end(), packed.begin(), packed.end());
    f.inline_attributes = {{"com.apple.decmpfs", attr}};
    w.add_file(f);
    f.name = u"mismatch.txt";
    // The header promises 3500 bytes while the stream unpacks to 3000.
    attr = decmpfs_header(3, small.size() + 500);
    attr.insert(attr.end(), packed.begin(), packed.end());
    f.inline_attributes = {{"com.apple.decmpfs", attr}};
    w.add_file(f);
    f.name = u"blocks.bin";
    // For type 4 the attribute is the header alone and the compressed chunks are in the resource
    // fork. This file comes last, so the fork isn't carried over to the inline ones.
    f.inline_attributes = {{"com.apple.decmpfs", decmpfs_header(4, big.size())}};
    f.rsrc.bytes = vt::hfs::decmpfs_zlib_fork(big);
    f.rsrc.fragments = 2;
    w.add_file(f);
    fixture_volume v(dir, "decmpfs.img", w.build());
    hfs_test::collecting_builder builder;
    ASSERT_EQ(v.volume().traverse(4, &builder, nullptr), 0u);

    hfsfs_file_node* inline_node = builder.find("inline.txt");
    ASSERT_NE(inline_node, nullptr);
    ASSERT_TRUE(inline_node->is_compressed());
    // The content is in the attribute, so there are no blocks on disk to list for the data fork.
    EXPECT_EQ(inline_node->get_data_run_list(), nullptr);
    // The size is 0 until update_node_info() has read the header; after that it is the
    // uncompressed size.
    EXPECT_EQ(inline_node->get_file_size(), 0);
    inline_node->update_node_info();
    EXPECT_EQ(inline_node->get_file_size(), 3000);
    EXPECT_EQ(hfs_test::read_content(v.volume(), *inline_node), small);

    hfsfs_file_node* mismatch = builder.find("mismatch.txt");
    ASSERT_NE(mismatch, nullptr);
    mismatch->update_node_info();
    testing::internal::CaptureStderr();
    // The bytes that were decoded are handed out although the promised size is wrong, and the
    // difference is reported on stderr.
    EXPECT_EQ(hfs_test::read_content(v.volume(), *mismatch), small);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("decmpfs: size mismatch\n"),
              std::string::npos);

    hfsfs_file_node* blocks = builder.find("blocks.bin");
    ASSERT_NE(blocks, nullptr);
    blocks->update_node_info();
    ASSERT_EQ(blocks->get_file_size(), static_cast<long long>(big.size()));
    j8_ptr<IFileReader> reader(blocks->create_compressed_file_reader(nullptr));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->get_data_length(), static_cast<long long>(big.size()));
    std::vector<char> part(1000);
    // 70000 lies 4464 bytes into the second chunk, so the reader must pick the chunk and skip
    // within it.
    ASSERT_EQ(reader->read_data(70000, part.data(), 1000), 1000u);
    EXPECT_EQ(0, std::memcmp(part.data(), big.data() + 70000, 1000));
    // Reading at the end gives 0 bytes, and reading across it gives what is left, here 10 of 1000.
    // Neither counts as a failure.
    EXPECT_EQ(reader->read_data(static_cast<long long>(big.size()), part.data(), 1000), 0u);
    EXPECT_EQ(reader->read_data(static_cast<long long>(big.size()) - 10, part.data(), 1000), 10u);
    j8_ptr<IFileReader> copy(reader->clone());
    // The clone is read at offset 0 after the original was last used near the end, so it must work
    // from any position.
    EXPECT_EQ(copy->read_data(0, part.data(), 1000), 1000u);
    // Unlike the reader, a node returns itself from clone(), so the result is not a second object.
    EXPECT_EQ(blocks->clone(), blocks);
}


// The real LZVN and LZFSE payloads of the shared test data placed in a fixture volume (the
// resource forks split in fragments), read back through the compressed-file reader in
// pieces that straddle the 64 KiB chunk boundaries, forwards and backwards.
TEST(hfs_fixture, lzvn_and_lzfse_files_read_back_in_pieces) {
    vt::scratch_dir dir("hfs_fixture_lzfse");
    const auto data = vt::shared_testdata() / "decmpfs";
    struct {
        const char16_t* name;
        uint32_t type;
        const char* payload;  // resource fork (types 8, 12) or inline data
        const char* expected;
    } cases[] = {
        {u"lzvn.txt", 8, "lzvn.rsrc", "lzvn.expected"},
        {u"lzfse.txt", 12, "real_lzfse_rsrc.rsrc", "zlib.expected"},
        {u"tahoe.d", 8, "tahoe_type8.rsrc", "tahoe_type8.expected"},
        {u"inline_lzfse.txt", 11, "real_lzfse_inline.payload", "real_zlib_inline.expected"},
    };
    image_writer w;
    for (const auto& c : cases) {
        file_spec f;
        f.owner_flags = UF_COMPRESSED;
        f.name = c.name;
        const auto payload = vt::read_file(data / c.payload);
        const auto expected = vt::read_file(data / c.expected);
        // An empty payload or reference would make the comparisons below pass or fail for the
        // wrong reason.
        ASSERT_FALSE(payload.empty() || expected.empty()) << c.payload;
        std::vector<uint8_t> attr = decmpfs_header(c.type, expected.size());
        // Types 8 and 12 keep their chunks in the resource fork, so their attribute stays a bare
        // header. For type 11 the data follows the header.
        if (c.type == 8 || c.type == 12) {
            f.rsrc.bytes = payload;
            // Splitting the fork means a compressed chunk can begin in one fragment and end in
            // another.
            f.rsrc.fragments = 3;
        } else {
            attr.insert(attr.end(), payload.begin(), payload.end());
        }
        f.inline_attributes = {{"com.apple.decmpfs", attr}};
        w.add_file(f);
    }
    fixture_volume v(dir, "lzfse.img", w.build());
    hfs_test::collecting_builder builder;
    ASSERT_EQ(v.volume().traverse(4, &builder, nullptr), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto expected = vt::read_file(data / c.expected);
        // The names are plain ASCII, so narrowing each UTF-16 unit to a char gives the path the
        // builder stores.
        hfsfs_file_node* node = builder.find(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        ASSERT_NE(node, nullptr);
        // Has to come before the size check and before a reader is made, as it loads the
        // uncompressed size.
        node->update_node_info();
        ASSERT_EQ(node->get_file_size(), static_cast<long long>(expected.size()));
        EXPECT_EQ(hfs_test::read_content(v.volume(), *node), expected);
        j8_ptr<IFileReader> reader(node->create_compressed_file_reader(nullptr));
        std::vector<uint8_t> pieces(expected.size());
        // The tenth piece covers 63000 to 69999 and so crosses the boundary at 65536: one read has
        // to join bytes of two chunks.
        const size_t piece = 7000;  // not a divisor of 64 KiB
        for (size_t at = 0; at < expected.size(); at += piece) {
            // The last piece is shorter: 80000 bytes make eleven pieces of 7000 and one of 3000.
            const unsigned n = static_cast<unsigned>(std::min(piece, expected.size() - at));
            ASSERT_EQ(reader->read_data(static_cast<long long>(at),
                                        reinterpret_cast<char*>(pieces.data() + at), n),
                      n)
                << at;
        }
        EXPECT_EQ(pieces, expected);
        std::vector<char> tail(100);
        // Goes back after the loop has reached the end. For 80000 bytes this is offset 26666, in
        // the first chunk, while the last read was in the second, so the reader can't rely on
        // moving forwards.
        const long long back = static_cast<long long>(expected.size()) / 3;
        ASSERT_EQ(reader->read_data(back, tail.data(), 100), 100u);
        EXPECT_EQ(0, std::memcmp(tail.data(), expected.data() + back, 100));
        // A read that starts at the end must return 0 and not repeat the last chunk.
        EXPECT_EQ(reader->read_data(static_cast<long long>(expected.size()), tail.data(), 100), 0u);
    }
}

}  // namespace
