// The HFS+ quick scan through the deleted-files controller, as the coordinator runs it:
// the searcher comes from the searcher table, the tree builder files the deleted entry
// from the journal under its live folder, and the controller's extractor recovers it.

#include <gtest/gtest.h>

#include "include/data_recovery.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/j8_ptr.h"
#include "include/recovery_controller.h"
#include "tests/HFSPlus/hfs_fixture_volume.h"
#include "tests/fixtures/fat_fixtures.h"
#include "tests/fixtures/recording_sink.h"

namespace {

using vt::recording_sink;

// Runs one scan from image to recovered bytes, with a deleted file that survives only in the
// journal. The image is written to a scratch folder, opened as an HFS+ volume and passed to the
// controller, which reports to quiet_progress and hands its nodes to the sink. Nodes looked up in
// the sink then go to an extractor obtained from the same controller, so the controller must stay
// alive until the extractor is gone. The progress object's constant answers let the scan run to
// its end.
class quiet_progress : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        state = info->state;
        return 0;
    }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 0; }
    void finishOperation(signed char) override {}
    // The last state reported; it is still -1 if no update arrived.
    int state = -1;
};

TEST(hfs_quick_scan_controller, deleted_file_from_the_journal_is_shown_and_recovered) {
    vt::hfs::image_writer w;
    const uint32_t docs = w.add_folder(2, u"Docs");
    vt::hfs::file_spec keep;
    keep.name = u"keep.txt";
    keep.data.bytes = hfs_test::pattern(3000, 1);
    w.add_file(keep);
    vt::hfs::file_spec gone;
    gone.parent = docs;
    gone.name = u"gone.bin";
    gone.data.bytes = hfs_test::pattern(20000, 2);
    // 20000 bytes fill five 4 KiB blocks with 480 bytes left over, so recovery must join two
    // fragments and cut the last block at the file size.
    gone.data.fragments = 2;
    w.add_journal_file(gone);
    vt::scratch_dir dir("hfs_quick_controller");
    const auto image = dir / "journaled.img";
    const std::vector<uint8_t> bytes = w.build_journaled();
    vt::write_file(image.string(), bytes.data(), bytes.size());
    vt::device_ptr device = vt::open_volume_image(image, FS_HFSPLUS);
    ASSERT_TRUE(device);

    j8_ptr<i_file_filter_object> filter(create_filter_object());
    j8_ptr<i_data_recovery_controller> controller(create_recovery_controller(RECOVERY_CONTROLLER_DELETED));
    // Success is 1 here, but 0 for start_data_recovery and recover_file_to below.
    ASSERT_EQ(controller->intialize(filter.get()), 1);
    recording_sink sink;
    quiet_progress progress;
    ASSERT_EQ(controller->start_data_recovery(device.get(), &progress, &sink), 0u);
    EXPECT_EQ(progress.state, PROGRESS_FINISHED);
    // A single root means the deleted entry joined the live tree instead of getting a root of its
    // own.
    EXPECT_EQ(sink.roots.size(), 1u);

    i_file_object* keep_node = sink.find("keep.txt");
    i_file_object* docs_node = sink.find("Docs");
    i_file_object* gone_node = sink.find("gone.bin");
    ASSERT_TRUE(keep_node && docs_node && gone_node);
    EXPECT_FALSE(keep_node->is_deleted());
    EXPECT_TRUE(gone_node->is_deleted());
    EXPECT_EQ(gone_node->get_parent_node_id(), docs_node->get_current_node_id());

    j8_ptr<i_data_recovery_wapper> extractor(controller->get_data_recovery_interface(SEARCHER_HFSPLUS));
    ASSERT_TRUE(extractor);
    j8_ptr<IFileReader> reader(extractor->set_file_node(gone_node));
    ASSERT_TRUE(reader);
    const auto target = dir / "recovered.bin";
    ASSERT_EQ(extractor->recover_file_to(target.c_str(), nullptr), 0u);
    EXPECT_EQ(vt::read_file(target), gone.data.bytes);
    extractor.reset();  // before the controller that owns the scan's volume
}

}  // namespace
