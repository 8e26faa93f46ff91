// Volume-level pieces on fixture volumes: special files through overflow records, which
// special file holds a byte, cancellation and progress of the walk, the deferred runs of
// the extended node, and the private-data holder.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "include/j8_ptr.h"
#include "tests/fixtures/test_devices.h"
#include "tests/HFSPlus/hfs_fixture_volume.h"

namespace {

using hfs_test::fixture_volume;
using hfs_test::pattern;
using vt::hfs::file_spec;
using vt::hfs::image_writer;

// Builds small HFS+ images in memory and checks how the volume class reads, walks and refuses
// them. Most tests start from the image made here: frag.bin has twelve one-block extents, of which
// the catalog record has room for eight, so the other four sit in an overflow record of the
// extents tree. Tests either look up the record of frag.bin with file_record and build raw files
// or nodes from it, or damage bytes of the image before opening it. Further tests build nodes from
// hand-made records without a volume, and the last one counts device reads to see how leaves are
// fetched.
struct fragmented {
    fragmented() {
        image_writer w;
        file_spec f;
        f.name = u"frag.bin";
        f.data.bytes = pattern(12 * 4096, 4);
        f.data.fragments = 12;
        id = w.add_file(f);
        f = file_spec{};
        f.name = u"small";
        f.data.bytes = pattern(100, 5);
        w.add_file(f);
        image = w.build();
        extents_leaf = w.node_offset(w.extents_layout(), w.extents_layout().leaves.at(0));
        catalog_start = w.catalog_layout().start_block;
        extents_start = w.extents_layout().start_block;
    }
    std::vector<uint8_t> image;
    uint32_t id = 0;
    uint64_t extents_leaf = 0;
    uint32_t catalog_start = 0, extents_start = 0;
};

// Looks a record up by parent id and name in the catalog, tree 4. The key is filled for the caller
// as well, who needs it again to build nodes. When nothing is found the test is marked failed but
// goes on with an empty record.
HFSPlusCatalogRecord file_record(hfsfs_vol_wapper& volume, uint32_t parent,
                                 const std::u16string& name, BTKey& key) {
    key.catalog = HFSPlusCatalogKey{};
    key.catalog.parentID = parent;
    key.catalog.nodeName.length = static_cast<uint16_t>(name.size());
    for (size_t i = 0; i < name.size(); ++i) key.catalog.nodeName.unicode[i] = name[i];
    // The key length leaves out its own two bytes: 4 for the parent id, 2 for the name length and
    // 2 for each UTF-16 unit. "frag.bin" has 8 units, so 6 + 16 = 22.
    key.catalog.keyLength = static_cast<uint16_t>(6 + 2 * name.size());
    HFSPlusSearchResult result;
    hfs_record_ptr record;
    volume.search_btree(4, &key, result, &record);
    EXPECT_TRUE(record);
    return record ? record->catalog : HFSPlusCatalogRecord{};
}

TEST(hfs_volume, special_file_continues_through_its_overflow_record) {
    vt::scratch_dir dir("hfs_volume_special");
    fragmented f;
    fixture_volume v(dir, "frag.img", f.image);
    BTKey key;
    const HFSPlusCatalogRecord record = file_record(v.volume(), 2, u"frag.bin", key);
    const HFSPlusForkData& fork = record.file.dataFork;
    ASSERT_EQ(fork.totalBlocks, 12u);
    hfsfs_raw_file file(&v.volume(), f.id, fork);
    ASSERT_EQ(file.get_last_err(), 0u);
    // The fork itself lists eight blocks; 12 * 4096 bytes are mapped once the overflow record has
    // supplied the last four.
    EXPECT_EQ(file.mapped_bytes(), 12u * 4096);
    std::vector<uint8_t> bytes(12 * 4096);
    EXPECT_EQ(file.read_data(0, bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(bytes, pattern(12 * 4096, 4));
    // Reads past the mapped extents deliver what there is and fail.
    EXPECT_EQ(file.read_data(12 * 4096 - 10, bytes.data(), 100), 10u);
    EXPECT_EQ(result_kind(file.get_last_err()), hfs_kind_invalid);
    // The extents file cannot have overflow records of its own.
    hfsfs_raw_file extents(&v.volume(), kHFSExtentsFileID, fork);
    // This fork declares 12 blocks and lists 8, so the rest would have to be looked up in the very
    // file being opened.
    EXPECT_EQ(result_kind(extents.get_last_err()), hfs_kind_invalid);
    HFSPlusForkData empty;
    hfsfs_raw_file nothing(&v.volume(), 40, empty);
    EXPECT_EQ(nothing.read_data(0, bytes.data(), 10), 0u);
    // A fork without blocks gives the kind absent, which callers can tell from the invalid of a
    // damaged one.
    EXPECT_EQ(result_kind(nothing.get_last_err()), hfs_kind_absent);
}

TEST(hfs_volume, which_special_file_holds_a_byte) {
    vt::scratch_dir dir("hfs_volume_belonged");
    fragmented f;
    fixture_volume v(dir, "frag.img", f.image);
    const uint64_t block = 4096;
    // The extra 100 bytes show that an offset inside the first block counts, not just its start.
    EXPECT_EQ(v.volume().get_node_belonged_file(f.catalog_start * block + 100), kHFSCatalogFileID);
    EXPECT_EQ(v.volume().get_node_belonged_file(f.extents_start * block), kHFSExtentsFileID);
    const auto* header = v.volume().vol_header();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(v.volume().get_node_belonged_file(
                  header->allocationFile.extents.extents[0].startBlock * block),
              kHFSAllocationFileID);
    // Byte 1024 is the volume header, which belongs to no special file, and 0 says so.
    EXPECT_EQ(v.volume().get_node_belonged_file(1024), 0u);
    // Beyond 4 GiB in 64-bit arithmetic: a fork at block 2^20 of 4 KiB blocks.
    HFSPlusForkData far;
    far.totalBlocks = 2;
    far.extents.extents[0] = {1u << 20, 2};
    // Block 2^20 times 4096 is 2^32, so the fork covers 2^32 up to, but not including, 2^32 +
    // 8192. The first offset is in its second block, the next is the first byte behind it. The
    // last, 4096, is what 2^32 + 4096 becomes when cut to 32 bits, and must not match.
    EXPECT_TRUE(v.volume().is_belonged_2_file(60, far, (1ull << 32) + 4096));
    EXPECT_FALSE(v.volume().is_belonged_2_file(60, far, (1ull << 32) + 2 * 4096));
    EXPECT_FALSE(v.volume().is_belonged_2_file(60, far, 4096));
}

// A progress receiver that lets the work go on for a set number of questions and then asks it to
// stop. It also keeps the last report and counts the reports.
class scripted_progress : public i_progress_wapper {
public:
    explicit scripted_progress(int allowed) : allowed_(allowed) {}
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        // A copy, so the report can still be read after the wrapper that sent it is gone.
        last = *info;
        ++updates;
        return 0;
    }
    // The count drops with each question, also after it has passed zero: allowed 1 answers 1, then
    // 0 from there on.
    signed char continue_work() override { return allowed_-- > 0 ? 1 : 0; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}
    _PROGRESS_INFO last;
    int updates = 0;

private:
    int allowed_;
};

TEST(hfs_volume, walk_reports_progress_and_stops_when_asked) {
    vt::scratch_dir dir("hfs_volume_progress");
    fragmented f;
    fixture_volume v(dir, "frag.img", f.image);
    scripted_progress endless(1 << 20);
    {
        // The wrapper ends with this scope, and the finished state is looked at after that.
        hfsfs_progress_wapper wrapper(&endless);
        hfs_test::collecting_builder builder;
        ASSERT_EQ(v.volume().traverse(4, &builder, &wrapper), 0u);
        EXPECT_EQ(wrapper.info().current, builder.nodes.size());
        EXPECT_EQ(builder.nodes.size(), 3u);  // the root folder and two files
    }
    EXPECT_EQ(endless.last.state, PROGRESS_FINISHED);
    // With no question allowed, the first one already stops the walk, so no node may reach the
    // builder.
    scripted_progress stop_now(0);
    hfsfs_progress_wapper wrapper(&stop_now);
    hfs_test::collecting_builder builder;
    EXPECT_EQ(result_kind(v.volume().traverse(4, &builder, &wrapper)), hfs_kind_cancelled);
    EXPECT_TRUE(builder.nodes.empty());
    // The walk makes nodes from catalog records; tree 3, the extents tree, is refused.
    EXPECT_EQ(result_kind(v.volume().traverse(3, &builder, nullptr)), hfs_kind_bad_tree);
}

TEST(hfs_volume, extended_node_completes_its_runs_when_asked) {
    vt::scratch_dir dir("hfs_volume_extended");
    fragmented f;
    // Hide the overflow record from the live tree: it moves to another file id.
    const size_t record =
        f.extents_leaf + ((f.image[f.extents_leaf + 4094] << 8) | f.image[f.extents_leaf + 4095]);
    // An extent key starts with length (2 bytes), fork type (1) and padding (1), then the file id
    // (4). Byte 7 is thus the id's low byte, and flipping 0x40 moves the id by 64, so a search for
    // frag.bin finds no overflow record.
    f.image[record + 7] ^= 0x40;
    fixture_volume v(dir, "frag.img", f.image);
    BTKey key;
    const HFSPlusCatalogRecord catalog = file_record(v.volume(), 2, u"frag.bin", key);

    extended_hfsfs_file_node partial(&v.volume(), &key, &catalog, 0);
    i_data_run_container* runs = partial.get_data_run_list();
    ASSERT_NE(runs, nullptr);  // the first eight extents
    int count = 0;
    for (DataRun* run = runs->get_first(); run; run = runs->get_next()) ++count;
    // The fragments do not touch, so each extent stays a run of its own and the count shows how
    // far the list got.
    EXPECT_EQ(count, 8);

    // A record found later (here: put where the journal's records go) completes the list.
    extended_hfsfs_file_node later(&v.volume(), &key, &catalog, 1);
    EXPECT_TRUE(later.is_deleted());
    hfs_collected_record found;
    found.key = std::make_unique<BTKey>();
    // Key length 10 is fork type, padding, file id and start block (1 + 1 + 4 + 4). Start block 8
    // is the position in the file: the catalog's eight extents cover blocks 0 to 7.
    found.key->extent = HFSPlusExtentKey{10, kHFSDataForkType, 0, f.id, 8};
    found.record = std::make_unique<hfs_btree_record>();
    found.record->tree = kHFSExtentsFileID;
    for (int i = 0; i < 4; ++i) {
        const auto& e = catalog.file.dataFork.extents.extents[7];
        // The writer leaves a gap of one block between fragments. If the eighth starts at block b,
        // the missing ones start at b + 2, b + 4, b + 6 and b + 8.
        found.record->extents.extents[i] = {e.startBlock + 2 * (i + 1), 1};
    }
    // The node was built before this record existed. Its runs are first asked for below, so the
    // record has to be in the collection by then.
    v.volume().deleted_extents().push_back(std::move(found));
    runs = later.get_data_run_list();
    ASSERT_NE(runs, nullptr);
    count = 0;
    for (DataRun* run = runs->get_first(); run; run = runs->get_next()) ++count;
    EXPECT_EQ(count, 12);
    // The count alone would not notice runs in the wrong order or place; the content does.
    EXPECT_EQ(hfs_test::read_content(v.volume(), later), pattern(12 * 4096, 4));
    // A plain node asks the same collection at once.
    hfsfs_file_node plain(&v.volume(), &key, &catalog, 0);
    EXPECT_NE(plain.get_data_run_list(), nullptr);
}

TEST(hfs_volume, nodes_from_records) {
    HFSPlusCatalogRecord folder;
    folder.recordType = kHFSPlusFolderRecord;
    folder.folder.folderID = 2;
    BTKey key;
    key.catalog = HFSPlusCatalogKey{};
    key.catalog.parentID = 1;
    key.catalog.nodeName.length = 5;
    const char16_t name[] = {0, 0, u'a', u'b', u'c'};
    std::copy(name, name + 5, key.catalog.nodeName.unicode);
    // This constructor takes a metadata sector and a partition index instead of a volume, and both
    // come back unchanged below.
    hfsfs_file_node root(static_cast<long long>(77), 3, &key, &folder);
    EXPECT_EQ(root.get_current_node_id(), 2);
    EXPECT_EQ(root.get_parent_node_id(), 1);
    EXPECT_TRUE(root.is_dir());
    // The two leading zero units are dropped; taken as terminators they would leave an empty name.
    EXPECT_STREQ(root.get_file_name(), "abc");
    EXPECT_EQ(root.get_metadata_sector_number(), 77);
    EXPECT_EQ(root.get_partition_index(), 3);
    // Id 1 stands for the parent of the root folder and is no folder itself, so the node gets the
    // id -1.
    folder.folder.folderID = 1;
    hfsfs_file_node parent_of_root(nullptr, &key, &folder, 0);
    EXPECT_EQ(parent_of_root.get_current_node_id(), -1);
    HFSPlusCatalogRecord thread;
    // A thread record leads from an id to a name and describes no file, so it gives -1 too.
    thread.recordType = kHFSPlusFileThreadRecord;
    hfsfs_file_node from_thread(nullptr, &key, &thread, 0);
    EXPECT_EQ(from_thread.get_current_node_id(), -1);
    // Compressed with an empty resource fork: size 0, no runs.
    HFSPlusCatalogRecord file;
    file.recordType = kHFSPlusFileRecord;
    file.file.fileID = 30;
    file.file.permissions.ownerFlags = UF_COMPRESSED;
    // The data fork's size must not show through: for a compressed file the size does not come
    // from this field.
    file.file.dataFork.logicalSize = 999;
    hfsfs_file_node compressed(nullptr, &key, &file, 0);
    EXPECT_TRUE(compressed.is_compressed());
    EXPECT_EQ(compressed.get_file_size(), 0);
    EXPECT_EQ(compressed.get_data_run_list(), nullptr);
    // clone hands back the same object, so a caller does not get an independent copy.
    EXPECT_EQ(compressed.clone(), &compressed);
    // Without a volume behind it the reader delivers nothing.
    j8_ptr<IFileReader> reader(compressed.create_compressed_file_reader(nullptr));
    char out[8];
    EXPECT_EQ(reader->read_data(0, out, sizeof out), 0u);
}

TEST(hfs_volume, names_are_shown_composed_and_the_stored_form_is_kept_beside) {
    // Each row gives the stored UTF-16 units and the UTF-8 names expected before and after the
    // leading dots are removed. Rows with zero units pass a length, because a plain literal would
    // end at the first zero.
    struct name_case {
        std::u16string units;
        const char* shown;
        const char* stored;  // "" when the stored form is the shown one
        const char* shown_before_dot;
    } cases[] = {
        {std::u16string(u"\0\0abc", 5), "abc", "", "abc"},
        {u"..x", "..x", "", "x"},
        {u"e\u0301.txt", "\xC3\xA9.txt", "e\xCC\x81.txt", "\xC3\xA9.txt"},
        {u". A\u030A", ". \xC3\x85", ". A\xCC\x8A", "\xC3\x85"},
        {u"\u00E9", "\xC3\xA9", "", "\xC3\xA9"},
        {std::u16string(u"a\0b", 3), "a", "", "a"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.shown);
        BTKey key;
        key.catalog = HFSPlusCatalogKey{};
        key.catalog.parentID = 2;
        key.catalog.nodeName.length = static_cast<uint16_t>(c.units.size());
        std::copy(c.units.begin(), c.units.end(), key.catalog.nodeName.unicode);
        HFSPlusCatalogRecord file;
        file.recordType = kHFSPlusFileRecord;
        file.file.fileID = 40;
        hfsfs_file_node node(nullptr, &key, &file, 0);
        EXPECT_STREQ(node.get_file_name(), c.shown);
        EXPECT_EQ(node.stored_name(), c.stored);
        // Called for its effect: it changes the name that get_file_name returns. Leading dots and
        // spaces go, as in "..x" to "x", while the dot inside a name stays. The stored form is not
        // touched.
        node.get_file_name_before_dot();
        EXPECT_STREQ(node.get_file_name(), c.shown_before_dot);
        EXPECT_EQ(node.stored_name(), c.stored);
    }
}

TEST(hfs_volume, private_data_holder_releases_the_volume) {
    vt::scratch_dir dir("hfs_volume_holder");
    fragmented f;
    const std::string path = (dir / "frag.img").string();
    vt::write_file(path, f.image.data(), f.image.size());
    hfs_test::opened_volume v = hfs_test::open_volume(path);
    ASSERT_TRUE(v.volume);
    // release() gives up the volume, so the holder is its one owner. v itself lives on to the end
    // of the test.
    auto* holder = new hfsfs_private_data_wapper(v.volume.release());
    EXPECT_NE(holder->volume(), nullptr);
    holder->j8_release();  // the sanitizer build sees a leak or double free here
}

TEST(hfs_volume, opening_fails_cleanly) {
    vt::scratch_dir dir("hfs_volume_open");
    EXPECT_EQ(result_kind(hfsfs_vol_wapper(nullptr).get_last_err()), hfs_kind_bad_argument);
    // A header without a catalog.
    fragmented f;
    // Bytes 272 to 351 of the volume header are the catalog file's fork, 80 bytes long. The header
    // begins at byte 1024 of the volume.
    std::fill(f.image.begin() + 1024 + 272, f.image.begin() + 1024 + 352, 0);
    fixture_volume v(dir, "nocatalog.img", f.image);
    EXPECT_EQ(result_kind(v.volume().get_last_err()), hfs_kind_invalid);
    // Too short for a volume header.
    std::vector<uint8_t> tiny(1024, 0);
    fixture_volume t(dir, "tiny.img", tiny);
    EXPECT_EQ(result_kind(t.volume().get_last_err()), hfs_kind_short_read);
}

}  // namespace

namespace {

// The names of the file and folder records in one catalog leaf of image.
std::set<std::string> names_in_leaf(const std::vector<uint8_t>& image, uint64_t offset,
                                    uint16_t node_size) {
    // Records whose key or data cannot be read are skipped, and so are thread records. Each name
    // unit is cut to one char, which suits the ASCII names of this test.
    std::set<std::string> names;
    hfsfs_btree_node node(image.data() + offset, node_size);
    for (uint16_t i = 0; i < node.get_record_count(); ++i) {
        BTKey key;
        hfs_btree_record record;
        if (hfsfs_catalog_wapper::inner_read_key_into(&node, i, key) ||
            hfsfs_catalog_wapper::read_data_into(&node, i, record))
            continue;
        if (record.catalog.recordType == kHFSPlusFileRecord ||
            record.catalog.recordType == kHFSPlusFolderRecord) {
            std::string name;
            for (unsigned u = 0; u < key.catalog.nodeName.length; ++u)
                name += static_cast<char>(key.catalog.nodeName.unicode[u]);
            names.insert(name);
        }
    }
    return names;
}

TEST(hfs_volume, walk_reads_neighbouring_leaves_together_and_a_bad_one_alone) {
    vt::hfs::volume_options o;
    // Small nodes give many leaves from few files, and four children per index node make the
    // groups of leaves the walk can read at once.
    o.max_records_per_node = 4;  // index nodes of four children
    image_writer w(o);
    // The root folder is a node as well and carries the volume's name.
    std::set<std::string> all = {"FIXTURE"};
    for (int i = 0; i < 40; ++i) {
        file_spec f;
        char name[16];
        std::snprintf(name, sizeof name, "file%02d", i);
        f.name = std::u16string(name, name + std::strlen(name));
        f.data.bytes = pattern(100, static_cast<uint32_t>(i));
        w.add_file(f);
        all.insert(name);
    }
    const std::vector<uint8_t> image = w.build();
    const auto& leaves = w.catalog_layout().leaves;
    ASSERT_GE(leaves.size(), 16u);
    // Leaves can come in one read only if they are neighbours on disk, so the read counts below
    // depend on this.
    for (size_t i = 1; i < leaves.size(); ++i)
        ASSERT_EQ(leaves[i], leaves[i - 1] + 1) << "the writer lays leaves out in key order";
    const uint64_t node_size = o.node_size;
    // 5 / 4 = 1, so the leaf shares its group with leaves 4, 6 and 7.
    const size_t bad = 5;  // a leaf inside the second group of four
    const uint64_t bad_offset = w.node_offset(w.catalog_layout(), leaves[bad]);
    // Taken from the undamaged image, since these are the names that the damaged walks must lose.
    const std::set<std::string> in_bad = names_in_leaf(image, bad_offset, o.node_size);
    ASSERT_FALSE(in_bad.empty());

    enum damage { none, failing_read, broken_node };
    struct walk_case {
        const char* what;
        damage harm;
        unsigned result_kind;
    } cases[] = {
        {"undamaged", none, 0},
        {"a sector of one leaf cannot be read", failing_read, hfs_kind_short_read},
        {"one leaf is not a node", broken_node, hfs_kind_invalid},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = image;
        if (c.harm == broken_node)
            bytes[bad_offset + 8] = 0x55;  // the node kind
        vt::memory_device device(bytes);
        const long long failing = static_cast<long long>(bad_offset / 512 + 3);
        if (c.harm == failing_read)
            device.fail_sector(failing);
        hfsfs_vol_wapper volume(&device);
        ASSERT_EQ(volume.get_last_err(), 0u);
        // Opening the volume reads too; from here the log holds the walk's reads alone.
        device.clear_reads();
        hfs_test::collecting_builder builder;
        const j8_result walked = volume.traverse(4, &builder, nullptr);
        // The walk reports the damage but does not end there: the names of the other leaves are
        // still expected.
        EXPECT_EQ(result_kind(walked), c.result_kind);
        std::set<std::string> found;
        for (auto* node : builder.nodes) found.insert(node->get_file_name());
        std::set<std::string> expected = all;
        if (c.harm != none)
            for (const auto& name : in_bad) expected.erase(name);
        EXPECT_EQ(found, expected);

        // Which reads brought each leaf: every leaf once, in reads of whole groups,
        // except the group of a leaf that cannot be read, read one by one.
        std::vector<int> reads_of(leaves.size(), 0);
        std::vector<uint64_t> nodes_in_read(leaves.size(), 0);
        for (const auto& [first, count] : device.reads()) {
            if (c.harm == failing_read && first <= failing && failing < first + count)
                continue;  // refused
            const uint64_t from = static_cast<uint64_t>(first) * 512;
            const uint64_t to = from + static_cast<uint64_t>(count) * 512;
            for (size_t l = 0; l < leaves.size(); ++l) {
                const uint64_t at = w.node_offset(w.catalog_layout(), leaves[l]);
                // A leaf counts when the read covers it entirely. The length of that read in nodes
                // tells whether the leaf came alone or with its group.
                if (from <= at && at + node_size <= to) {
                    ++reads_of[l];
                    nodes_in_read[l] = (to - from) / node_size;
                }
            }
        }
        for (size_t l = 0; l < leaves.size(); ++l) {
            SCOPED_TRACE("leaf " + std::to_string(l));
            // Only a refused read splits a group. The broken node can be read, and is rejected
            // after its group has arrived in one piece.
            const bool alone = c.harm == failing_read && l / 4 == bad / 4;
            if (alone && l == bad) {
                EXPECT_EQ(reads_of[l], 0);  // every read of it was refused
                continue;
            }
            EXPECT_EQ(reads_of[l], 1);
            // The last group may be short: with 18 leaves, leaf 17 gives 18 - 17 / 4 * 4 = 18 - 16
            // = 2.
            const uint64_t group = std::min<uint64_t>(4, leaves.size() - l / 4 * 4);
            EXPECT_EQ(nodes_in_read[l], alone ? 1u : group);
        }
    }
}

}  // namespace
