// The HFS+ quick scan on journaled fixture volumes: the writer puts older copies of
// catalog, extents and attributes leaf nodes into the journal (TN1150 transactions), and
// the scan must turn what the live trees lost into deleted nodes next to the live ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "HFSPlus/HFSPlusSearch/hfs_journal.h"
#include "HFSPlus/HFSPlusSearch/hfsfs_deleted_recovery_searcher.h"
#include "include/data_recovery.h"
#include "include/j8_ptr.h"
#include "tests/HFSPlus/hfs_fixture_volume.h"
#include "tests/fixtures/test_devices.h"

namespace {

using hfs_test::pattern;
using vt::hfs::file_spec;
using vt::hfs::image_writer;
using vt::hfs::journal_options;

class recording_progress : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        last = *info;
        ++reports;
        return 0;
    }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}
    _PROGRESS_INFO last;
    unsigned reports = 0;
};

// A finished scan: the searcher (which keeps the volume) outlives the builder's nodes.
struct scan_result {
    std::unique_ptr<hfsfs_deleted_recovery_searcher> searcher =
        std::make_unique<hfsfs_deleted_recovery_searcher>();
    hfs_test::collecting_builder builder;
    recording_progress progress;
    j8_result code = 0;

    hfsfs_vol_wapper* volume() const {
        return searcher->volume_holder() ? searcher->volume_holder()->volume() : nullptr;
    }
    // Path → node of the live or the deleted entries.
    std::map<std::string, hfsfs_file_node*> listing(bool deleted) const {
        std::map<std::string, hfsfs_file_node*> out;
        for (auto* node : builder.nodes)
            if ((node->is_deleted() != 0) == deleted && node->get_current_node_id() != 2)
                out[builder.path_of(node)] = node;
        return out;
    }
    std::set<std::string> paths(bool deleted) const {
        std::set<std::string> out;
        for (const auto& [path, node] : listing(deleted)) out.insert(path);
        return out;
    }
};

void scan(i_storage_device_object* device, scan_result& out) {
    out.searcher->add_dir_tree_builder(&out.builder);
    out.code = out.searcher->search_deleted_files(device, &out.progress);
}

struct scanned_image {
    scanned_image(const std::string& name, const std::vector<uint8_t>& image)
        : dir("hfs_journal_" + name), volume(dir, name + ".img", image) {
        EXPECT_TRUE(volume.opened.device);
        if (volume.opened.device)
            scan(volume.opened.device.get(), result);
    }
    vt::scratch_dir dir;
    hfs_test::fixture_volume volume;
    scan_result result;
};

file_spec file(uint32_t parent, const std::u16string& name, size_t size, uint32_t seed) {
    file_spec f;
    f.parent = parent;
    f.name = name;
    f.data.bytes = pattern(size, seed);
    f.create_date = 0xC1000000 + seed;
    f.content_mod_date = 0xC1000100 + seed;
    f.access_date = 0xC1000200 + seed;
    return f;
}

// A volume with a folder, a live file and a live file with an attribute (so that the
// attributes tree exists), and the records the tests add to its journal.
struct journaled_volume {
    image_writer w;
    uint32_t docs = 0;
    uint32_t keep = 0;
    journaled_volume() {
        docs = w.add_folder(2, u"Docs");
        keep = w.add_file(file(2, u"keep.txt", 3000, 1));
        file_spec tagged = file(docs, u"tagged.txt", 100, 2);
        tagged.inline_attributes.push_back({"com.example.tag", {1, 2, 3, 4}});
        w.add_file(tagged);
    }
};

const std::set<std::string> kLive = {"Docs", "Docs/tagged.txt", "keep.txt"};

std::vector<DataRun> runs_of(hfsfs_file_node* node) {
    std::vector<DataRun> out;
    i_data_run_container* runs = node->get_data_run_list();
    for (DataRun* run = runs ? runs->get_first() : nullptr; run; run = runs->get_next())
        out.push_back(*run);
    return out;
}

TEST(hfs_journal_scan, deleted_file_from_an_old_catalog_leaf) {
    journaled_volume v;
    const file_spec gone = file(v.docs, u"gone.bin", 9000, 7);
    const uint32_t gone_id = v.w.add_journal_file(gone);
    const std::vector<uint8_t> image = v.w.build_journaled();
    scanned_image s("deleted", image);
    ASSERT_EQ(s.result.code, 0u);
    ASSERT_NE(s.result.volume()->journal()->header(), nullptr);
    EXPECT_EQ(s.result.paths(false), kLive);
    ASSERT_EQ(s.result.paths(true), std::set<std::string>{"Docs/gone.bin"});

    hfsfs_file_node* node = s.result.listing(true).at("Docs/gone.bin");
    EXPECT_EQ(node->get_current_node_id(), gone_id);
    EXPECT_EQ(node->get_parent_node_id(), v.docs);
    EXPECT_EQ(node->get_file_size(), 9000);
    EXPECT_FALSE(node->is_dir());
    EXPECT_EQ(j8::filetime_value(node->get_created_time()),
              j8::filetime_value(j8::filetime_from_hfs(gone.create_date)));
    EXPECT_EQ(j8::filetime_value(node->get_modified_time()),
              j8::filetime_value(j8::filetime_from_hfs(gone.content_mod_date)));
    EXPECT_EQ(j8::filetime_value(node->get_last_access_time()),
              j8::filetime_value(j8::filetime_from_hfs(gone.access_date)));
    const std::vector<DataRun> runs = runs_of(node);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].count, 3);  // 9000 bytes in 4 KiB blocks
    EXPECT_EQ(hfs_test::read_content(*s.result.volume(), *node), gone.data.bytes);
}

TEST(hfs_journal_scan, renamed_and_reused_names_and_records_that_still_exist) {
    journaled_volume v;
    // Renamed: the live record has the new name, the journal the old one, same CNID.
    const uint32_t renamed = v.w.add_file(file(2, u"new name.txt", 500, 3));
    v.w.add_journal_file(file(2, u"old name.txt", 500, 3), renamed);
    // A name reused by a new file: the journal keeps the old file under another CNID.
    const uint32_t old_reused = v.w.add_journal_file(file(v.docs, u"reused.txt", 700, 4));
    const uint32_t new_reused = v.w.add_file(file(v.docs, u"reused.txt", 800, 5));
    // A live file whose record the journal also holds (same key and CNID): not deleted.
    v.w.add_journal_file(file(2, u"keep.txt", 3000, 1), v.keep);
    scanned_image s("renamed", v.w.build_journaled());
    ASSERT_EQ(s.result.code, 0u);
    std::set<std::string> live = kLive;
    live.insert({"new name.txt", "Docs/reused.txt"});
    EXPECT_EQ(s.result.paths(false), live);
    EXPECT_EQ(s.result.paths(true), (std::set<std::string>{"old name.txt", "Docs/reused.txt"}));
    EXPECT_EQ(s.result.listing(true).at("old name.txt")->get_current_node_id(), renamed);
    EXPECT_EQ(s.result.listing(false).at("new name.txt")->get_current_node_id(), renamed);
    EXPECT_EQ(s.result.listing(true).at("Docs/reused.txt")->get_current_node_id(), old_reused);
    EXPECT_EQ(s.result.listing(false).at("Docs/reused.txt")->get_current_node_id(), new_reused);
    EXPECT_EQ(s.result.listing(true).at("Docs/reused.txt")->get_file_size(), 700);
}

TEST(hfs_journal_scan, ten_extents_take_the_last_two_from_a_journal_extents_node) {
    journaled_volume v;
    file_spec split = file(2, u"split.bin", 10 * 4096 - 10, 8);
    split.data.fragments = 10;
    // A deleted decmpfs file: its size comes from the attribute the journal keeps.
    std::vector<uint8_t> decmpfs = {'f', 'p', 'm', 'c', 3, 0, 0, 0, 0x39, 0x30, 0, 0, 0, 0, 0, 0};
    file_spec packed = file(2, u"packed", 0, 9);
    packed.owner_flags = UF_COMPRESSED;
    packed.inline_attributes.push_back({"com.apple.decmpfs", decmpfs});
    v.w.add_journal_file(split);
    v.w.add_journal_file(packed);
    scanned_image s("extents", v.w.build_journaled());
    ASSERT_EQ(s.result.code, 0u);
    ASSERT_EQ(s.result.volume()->deleted_extents().size(), 1u);
    hfsfs_file_node* node = s.result.listing(true).at("split.bin");
    const std::vector<DataRun> runs = runs_of(node);
    ASSERT_EQ(runs.size(), 10u);
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GT(runs[i].start, runs[i - 1].start);
    EXPECT_EQ(hfs_test::read_content(*s.result.volume(), *node), split.data.bytes);

    hfsfs_file_node* compressed = s.result.listing(true).at("packed");
    ASSERT_TRUE(compressed->is_compressed());
    compressed->update_node_info();
    EXPECT_EQ(compressed->get_file_size(), 12345);
}

// Two transactions keep two versions of one deleted file; the newer is written across the
// end of the buffer and goes on just after the journal header.
TEST(hfs_journal_scan, wrapped_journal_is_read_in_order) {
    journaled_volume v;
    const uint32_t id = v.w.add_journal_file(file(2, u"versions.bin", 1000, 10));
    v.w.end_journal_transaction();
    const file_spec newer = file(2, u"versions.bin", 6000, 11);
    v.w.add_journal_file(newer, id);
    journal_options o;
    o.journal_blocks = 8;  // 32 KiB: the first transaction (8 KiB) ends 2 KiB before the end
    o.first_transaction = 8 * 4096 - 10 * 1024;
    scanned_image s("wrap", v.w.build_journaled(o));
    ASSERT_EQ(s.result.code, 0u);
    const auto& layout = v.w.journal();
    ASSERT_EQ(layout.transaction_offsets.size(), 2u);
    ASSERT_GT(layout.transaction_offsets[1] + 4096 + 4096, layout.size);  // the node wraps
    EXPECT_EQ(s.result.paths(false), kLive);
    ASSERT_EQ(s.result.paths(true), std::set<std::string>{"versions.bin"});
    hfsfs_file_node* node = s.result.listing(true).at("versions.bin");
    EXPECT_EQ(node->get_file_size(), 6000);
    EXPECT_EQ(hfs_test::read_content(*s.result.volume(), *node), newer.data.bytes);

    // read_data continues past the buffer's end just after the header.
    hfsfs_journal_wapper* journal = s.result.volume()->journal();
    std::vector<uint8_t> across(1024);
    ASSERT_EQ(journal->read_data(layout.size - 512, across.data(), across.size()), 1024u);
    std::vector<uint8_t> tail(512), head(512);
    ASSERT_EQ(journal->read_data(layout.size - 512, tail.data(), 512), 512u);
    ASSERT_EQ(journal->read_data(512, head.data(), 512), 512u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), across.begin()));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), across.begin() + 512));
}

// Journals that must not be used leave exactly the live files.
TEST(hfs_journal_scan, unusable_journals_give_exactly_the_live_files) {
    struct unusable {
        const char* name;
        journal_options options;
    };
    journal_options other_order, not_journaled, zeros;
    other_order.other_byte_order = true;
    not_journaled.journaled_bit = false;
    zeros.zero_header = true;
    for (const unusable& c :
         {unusable{"other_byte_order", other_order}, unusable{"not_journaled", not_journaled},
          unusable{"zero_header", zeros}}) {
        journaled_volume v;
        v.w.add_journal_file(file(2, u"gone.bin", 9000, 7));
        scanned_image s(c.name, v.w.build_journaled(c.options));
        EXPECT_EQ(s.result.code, 0u) << c.name;
        ASSERT_NE(s.result.volume(), nullptr) << c.name;
        EXPECT_EQ(s.result.volume()->journal()->header(), nullptr) << c.name;
        EXPECT_EQ(s.result.paths(false), kLive) << c.name;
        EXPECT_TRUE(s.result.paths(true).empty()) << c.name;
    }
}

// Journal headers whose fields would make the walk endless or huge, or point outside the
// journal, are not used; the scan still lists the live files.
TEST(hfs_journal_scan, damaged_journal_headers_are_not_used) {
    struct damage {
        const char* name;
        size_t field;  // byte offset in the journal header (host byte order)
        uint64_t value;
        unsigned width;
    };
    const damage cases[] = {
        {"jhdr_size_zero", 40, 0, 4},
        {"jhdr_size_whole_journal", 40, 16 * 4096, 4},
        {"blhdr_size_zero", 32, 0, 4},
        {"blhdr_size_huge", 32, 0xFFFFFFF0u, 4},
        {"end_past_the_buffer", 16, 16 * 4096, 8},
        {"end_inside_the_header", 16, 100, 8},
        {"size_not_the_info_blocks", 24, 8 * 4096, 8},
    };
    for (const damage& c : cases) {
        journaled_volume v;
        v.w.add_journal_file(file(2, u"gone.bin", 9000, 7));
        std::vector<uint8_t> image = v.w.build_journaled();
        const size_t at = static_cast<size_t>(v.w.journal().offset) + c.field;
        std::memcpy(image.data() + at, &c.value, c.width);  // this machine's byte order
        scanned_image s(c.name, image);
        EXPECT_EQ(s.result.code, 0u) << c.name;
        ASSERT_NE(s.result.volume(), nullptr) << c.name;
        EXPECT_EQ(s.result.volume()->journal()->header(), nullptr) << c.name;
        EXPECT_EQ(s.result.paths(false), kLive) << c.name;
        EXPECT_TRUE(s.result.paths(true).empty()) << c.name;
    }
}

// A block list header whose max_blocks does not fit blhdr_size is not one: the walk goes
// on sector by sector and finds the next transaction.
TEST(hfs_journal_scan, unrecognised_block_list_header_is_skipped) {
    journaled_volume v;
    v.w.add_journal_file(file(2, u"first.bin", 100, 12));
    v.w.end_journal_transaction();
    v.w.add_journal_file(file(2, u"second.bin", 100, 13));
    std::vector<uint8_t> image = v.w.build_journaled();
    const size_t first =
        static_cast<size_t>(v.w.journal().offset + v.w.journal().transaction_offsets.at(0));
    const uint16_t wrong = 4096 / 16 - 2;
    std::memcpy(image.data() + first, &wrong, sizeof wrong);
    scanned_image s("unrecognised", image);
    ASSERT_EQ(s.result.code, 0u);
    EXPECT_EQ(s.result.paths(false), kLive);
    EXPECT_EQ(s.result.paths(true), std::set<std::string>{"second.bin"});
}

// The header's end lies inside the last transaction: the chain of block lists steps over
// it, and only the distance travelled (one lap of the buffer) ends the visit.
TEST(hfs_journal_scan, block_lists_stepping_over_the_end_stop_after_one_lap) {
    journaled_volume v;
    v.w.add_journal_file(file(2, u"first.bin", 100, 12));
    v.w.end_journal_transaction();
    v.w.add_journal_file(file(2, u"last.bin", 100, 13));
    journal_options o;
    o.end_shift = -(4096 + 4096) + 512;  // 512 bytes into the last transaction
    scanned_image s("overrun", v.w.build_journaled(o));
    ASSERT_EQ(s.result.code, 0u);
    EXPECT_EQ(s.result.paths(false), kLive);
    // The last transaction starts just before the header's end: it is the newest data and
    // lies beyond one lap from the end; the first is collected.
    EXPECT_EQ(s.result.paths(true), std::set<std::string>{"first.bin"});
}

TEST(hfs_journal_scan, progress_totals_and_the_result_description) {
    journaled_volume v;
    v.w.add_journal_file(file(2, u"a.bin", 100, 14));
    v.w.add_journal_file(file(2, u"b.bin", 100, 15));
    scanned_image s("progress", v.w.build_journaled());
    ASSERT_EQ(s.result.code, 0u);
    // Files and folders of the header (2 + 1) plus one, plus the two collected records;
    // done: each collected record, each deleted node handed over, each live node.
    EXPECT_EQ(s.result.progress.last.state, PROGRESS_FINISHED);
    EXPECT_EQ(s.result.progress.last.total, 2u + 1u + 1u + 2u);
    EXPECT_EQ(s.result.progress.last.current, 2u + 2u + s.result.paths(false).size() + 1u);

    searched_pt_info* info = nullptr;
    EXPECT_EQ(s.result.searcher->get_searched_pt(&info, 0), 1);
    EXPECT_EQ(info, nullptr);
    ASSERT_EQ(s.result.searcher->get_searched_pt(&info, 1), 1);
    std::unique_ptr<searched_pt_info> owned(info);
    EXPECT_EQ(info->kind, FS_HFSPLUS);
    EXPECT_EQ(info->sector_size, 512u);
    EXPECT_EQ(info->sectors_per_cluster, 8u);
    EXPECT_EQ(info->start_sector, 0);
    EXPECT_EQ(info->first_data_sector, 0);
    EXPECT_EQ(info->total_sectors, s.volume.opened.device->get_total_sectors());
    EXPECT_EQ(info->index, 0xFFFF);
    EXPECT_EQ(info->private_data, s.result.searcher->volume_holder());
}

TEST(hfs_journal_scan, deleted_content_through_the_extractor) {
    journaled_volume v;
    file_spec gone = file(v.docs, u"gone.bin", 20000, 16);
    gone.data.fragments = 3;
    v.w.add_journal_file(gone);
    scanned_image s("extract", v.w.build_journaled());
    ASSERT_EQ(s.result.code, 0u);
    hfsfs_file_node* node = s.result.listing(true).at("Docs/gone.bin");
    j8_ptr<i_data_recovery_wapper> extractor(get_data_recovery_object());
    ASSERT_EQ(extractor->intialize(s.result.searcher.get(), s.volume.opened.device.get()), 0u);
    j8_ptr<IFileReader> reader(extractor->set_file_node(node));
    ASSERT_TRUE(reader);
    const auto target = s.dir / "gone.bin";
    ASSERT_EQ(extractor->recover_file_to(target.c_str(), nullptr), 0u);
    EXPECT_EQ(vt::read_file(target), gone.data.bytes);
}

TEST(hfs_journal_scan, missing_device_or_builder) {
    recording_progress progress;
    hfsfs_deleted_recovery_searcher no_builder;
    vt::memory_device device(std::vector<uint8_t>(4096), 512);
    EXPECT_EQ(result_kind(no_builder.search_deleted_files(&device, &progress)), hfs_kind_absent);
    hfs_test::collecting_builder builder;
    hfsfs_deleted_recovery_searcher no_device;
    no_device.add_dir_tree_builder(&builder);
    EXPECT_EQ(result_kind(no_device.search_deleted_files(nullptr, &progress)),
              hfs_kind_bad_argument);
    EXPECT_EQ(progress.last.state, PROGRESS_FINISHED);
    searched_pt_info* info = nullptr;
    EXPECT_EQ(no_device.get_searched_pt(&info, 1), 0);
    // Not an HFS+ volume: the open fails and is returned.
    EXPECT_NE(no_device.search_deleted_files(&device, &progress), 0u);
    EXPECT_TRUE(builder.nodes.empty());
}

}  // namespace
