// The FAT quick scan over volumes made by mkfs.fat and mtools, checked against mdir (live
// entries) and The Sleuth Kit's fls (deleted entries).

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "FATSearch/fatfs_datarecovery_wapper.h"
#include "FATSearch/fatfs_deleted_recovery_searcher.h"
#include "FATSearch/fatfs_searched_pt.h"
#include "tests/FATSearch/fat_search_support.h"

namespace {

using fat_test::recording_builder;
using fat_test::test_progress;

// The fields follow the argument order of make_fat_sample.sh: FAT width, bytes per sector, sectors
// per cluster, volume size in KiB.
struct volume_shape {
    int bits;
    uint32_t sector_size;
    uint32_t per_cluster;
    uint64_t size_kib;
};

std::string shape_name(const volume_shape& s) {
    return "FAT" + std::to_string(s.bits) + " " + std::to_string(s.sector_size) +
           "-byte sectors, " + std::to_string(s.per_cluster) + " per cluster";
}

class fatfs_search_test : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool :
             {"mkfs.fat", "mcopy", "mdir", "mdel", "mdeltree", "mattrib", "fls", "icat", "python3"})
            VT_REQUIRE_TOOL(tool);
    }
    // The script is found relative to this source file: two parents up is tests/, then fixtures/.
    // A failed script is reported with EXPECT, because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    vt::fs::path make_sample(const volume_shape& s, const std::string& name = "sample.img") {
        vt::fs::path image = dir / name;
        std::string script =
            (vt::fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "make_fat_sample.sh")
                .string();
        vt::command_result made =
            vt::run("bash " + vt::shell_quote(script) + " " + vt::shell_quote(image.string()) +
                    " " + std::to_string(s.bits) + " " + std::to_string(s.sector_size) + " " +
                    std::to_string(s.per_cluster) + " " + std::to_string(s.size_kib));
        EXPECT_EQ(made.status, 0) << made.output;
        return image;
    }
    // Scans the image; the searcher's result.
    j8_result scan(const vt::fs::path& image, const volume_shape& s, recording_builder& builder,
                   test_progress& progress, fatfs_deleted_recovery_searcher& searcher) {
        // The device is kept in the fixture and not in a local, so that a test can still read file
        // contents through it after the scan has returned.
        device = vt::open_volume_image(image, s.bits == 16 ? FS_FAT16 : FS_FAT32, s.sector_size);
        // The non-void return type rules out ASSERT here as well. The all-ones value returned
        // without a device is nonzero, so a caller's check for result 0 stops the test.
        EXPECT_TRUE(device);
        if (!device)
            return ~0ull;
        // The caller owns the builder and the searcher. Both must outlive this call, because the
        // tests ask them afterwards for nodes and for the partition record.
        searcher.add_dir_tree_builder(&builder);
        return searcher.search_deleted_files(device.get(), &progress);
    }
    vt::scratch_dir dir{"fatfs_search"};
    // Declared after dir, so it is destroyed first and the image is no longer in use when the
    // scratch directory goes.
    vt::device_ptr device;
};

// The cluster count decides the FAT type, so each size suits its width. 16384 KiB in 2048-byte
// clusters gives about 8192 clusters, within FAT16's range of 4085 to 65524; 300000 KiB in
// 4096-byte clusters gives about 75000, enough for FAT32.
const volume_shape shapes[] = {
    {16, 512, 4, 16384},  {16, 4096, 1, 65536},  {32, 512, 1, 65536},
    {32, 512, 8, 300000}, {32, 4096, 1, 300000},
};

TEST_F(fatfs_search_test, lists_live_entries_as_mdir_and_deleted_entries_as_fls) {
    for (const volume_shape& s : shapes) {
        SCOPED_TRACE(shape_name(s));
        vt::fs::path image = make_sample(s);
        recording_builder builder;
        test_progress progress;
        fatfs_deleted_recovery_searcher searcher;
        ASSERT_EQ(scan(image, s, builder, progress, searcher), 0u);

        // Live entries: exactly mdir's, with its names, sizes and modification minutes.
        std::map<std::string, fat_test::listed_file> expected = fat_test::mdir_listing(image);
        ASSERT_FALSE(expected.empty());
        std::map<std::string, i_file_object*> live = builder.by_path(false);
        // Comparing whole path sets reports missing and surplus entries together, where a lookup
        // of each expected path would notice only the missing ones.
        std::set<std::string> live_paths, expected_paths;
        for (auto& [path, node] : live) live_paths.insert(path);
        for (auto& [path, file] : expected) expected_paths.insert(path);
        EXPECT_EQ(live_paths, expected_paths);
        for (auto& [path, file] : expected) {
            // A path that is absent has already failed the set comparison, so it is passed over
            // here and the remaining files are still checked.
            auto it = live.find(path);
            if (it == live.end())
                continue;
            SCOPED_TRACE(path);
            EXPECT_EQ(it->second->is_dir() != 0, file.dir);
            EXPECT_EQ(it->second->get_file_size(), file.size);
            // Both times are cut to the minute because mdir prints no seconds.
            EXPECT_EQ(fat_test::minute_of(it->second->get_modified_time()), file.modified);
        }

        // Deleted entries: the set fls lists, each under the name it was written with.
        std::set<std::string> deleted;
        for (auto& [path, node] : builder.by_path(true)) deleted.insert(fat_test::fls_form(path));
        EXPECT_EQ(deleted, fat_test::fls_deleted(image));
        EXPECT_TRUE(builder.by_path(true).count("Trash/delete me.doc"));
        EXPECT_TRUE(builder.by_path(true).count("Trash/Old/old notes.txt"));
        // Deleting a file overwrites the first byte of its short name. Without a long name to
        // restore it from, the searcher puts "#" in place of the lost character.
        EXPECT_TRUE(builder.by_path(true).count("#ELSHORT.TXT"));

        // Content through the data runs: live files (the fragmented one included) and
        // deleted files whose clusters were not reused read back as written.
        searched_pt_info* records[1] = {};
        ASSERT_EQ(searcher.get_searched_pt(records, 1), 1);
        // The searcher hands the record over to the caller, which has to delete it.
        std::unique_ptr<searched_pt_info> partition(records[0]);
        // The type is asserted before the static_cast below, which does no checking of its own.
        ASSERT_EQ(partition->get_type(), 1);
        auto* fat_partition = static_cast<fatfs_searched_pt*>(partition.get());
        // The two values share 0x3C0 and differ in the low four bits: 0x3 for FAT16, 0xC for
        // FAT32.
        EXPECT_EQ(fat_partition->evidence_flags, s.bits == 16 ? 0x3C3u : 0x3CCu);
        EXPECT_EQ(partition->sectors_per_cluster, s.per_cluster);
        int compared = 0;
        for (const fat_test::manifest_row& row : fat_test::sample_manifest(image)) {
            if (row.state == "overwritten")
                continue;
            SCOPED_TRACE(row.path);
            // The deletion state is compared along with the path, since a live and a deleted entry
            // may carry the same path. If several nodes match, the last one is used.
            i_file_object* node = nullptr;
            for (i_file_object* n : builder.nodes)
                if ((n->is_deleted() != 0) == (row.state == "deleted") &&
                    fat_test::same_path(builder.path_of(n), row.path))
                    node = n;
            ASSERT_NE(node, nullptr);
            std::vector<uint8_t> written = vt::read_file(row.file);
            // Runs count clusters from the start of the data area, so turning them into sectors
            // takes both the first data sector and the cluster size.
            EXPECT_EQ(fat_test::read_through_runs(device.get(), node, partition->first_data_sector,
                                                  partition->sectors_per_cluster),
                      std::string(written.begin(), written.end()));
            ++compared;
        }
        // Guards against a loop that passes because it compared nothing, for example after an
        // empty manifest or with too many rows marked overwritten.
        EXPECT_EQ(compared, 18);
        EXPECT_EQ(live.at("Photos/empty.dat")->get_data_run_list(), nullptr);
        // An empty file owns no cluster that could serve as its id. Its number starts at 2^32,
        // above any 32-bit cluster number, so it cannot collide with the id of a file that has
        // data.
        EXPECT_GE(live.at("Photos/empty.dat")->get_current_node_id(), 0x100000000ll);
        EXPECT_EQ(live.at("Documents")->get_data_run_list(), nullptr);

        // Progress ends with a finished record; the builder heard of one FAT tree.
        ASSERT_FALSE(progress.records.empty());
        EXPECT_EQ(progress.records.back().state, PROGRESS_FINISHED);
        EXPECT_EQ(progress.records.back().current, 100u);
        ASSERT_EQ(builder.searcher_infos.size(), 1u);
        EXPECT_EQ(builder.searcher_infos[0].first, SEARCHER_FAT);
        EXPECT_EQ(builder.flushes, std::vector<_tagSearcherType>{SEARCHER_FAT});
        // The device is released before its image is deleted. The next shape then creates its
        // image under the same name.
        device.reset();
        vt::fs::remove(image);
    }
}

TEST_F(fatfs_search_test, fat32_without_sector_0_is_scanned_through_its_backup) {
    volume_shape s{32, 512, 1, 65536};
    vt::fs::path image = make_sample(s);
    // Lives outside the block below so that its nodes can be compared with those of the second
    // scan.
    recording_builder intact;
    {
        test_progress progress;
        fatfs_deleted_recovery_searcher searcher;
        ASSERT_EQ(scan(image, s, intact, progress, searcher), 0u);
        // Closes the image before dd changes it, so that the second scan opens the altered file
        // afresh.
        device.reset();
    }
    std::vector<uint8_t> zeros(512, 0);
    // conv=notrunc keeps the rest of the image; without it dd would cut the file down to the 512
    // bytes it writes.
    VT_RUN_OK("dd if=/dev/zero of=" + image.string() + " bs=512 count=1 conv=notrunc status=none");
    recording_builder wiped;
    test_progress progress;
    fatfs_deleted_recovery_searcher searcher;
    ASSERT_EQ(scan(image, s, wiped, progress, searcher), 0u);
    // Nodes are counted with deleted entries included, so the backup boot sector must lead to the
    // same deleted files as well as the same live ones.
    EXPECT_EQ(wiped.nodes.size(), intact.nodes.size());
    EXPECT_EQ(wiped.by_path(false).size(), intact.by_path(false).size());
    // FAT16 has no backup boot sector.
    volume_shape s16{16, 512, 4, 16384};
    vt::fs::path image16 = make_sample(s16, "fat16.img");
    VT_RUN_OK("dd if=/dev/zero of=" + image16.string() +
              " bs=512 count=1 conv=notrunc status=none");
    recording_builder none;
    test_progress progress16;
    fatfs_deleted_recovery_searcher searcher16;
    EXPECT_EQ(result_kind(scan(image16, s16, none, progress16, searcher16)), fat_kind_not_fat);
    EXPECT_TRUE(none.nodes.empty());
}

TEST_F(fatfs_search_test, refusals) {
    vt::fs::path fat12 = dir / "fat12.img";
    ASSERT_EQ(vt::make_fat_image(fat12, {12, 1440, 512, 1, "FLOPPY"}).status, 0);
    vt::fs::path fat16 = dir / "fat16.img";
    ASSERT_EQ(vt::make_fat_image(fat16, {16, 16384, 512, 4, ""}).status, 0);
    recording_builder builder;
    test_progress progress;

    // Everything but the builder is in order here, so kind 7 can only come from the missing
    // builder.
    fatfs_deleted_recovery_searcher no_builder;
    vt::device_ptr volume = vt::open_volume_image(fat16, FS_FAT16);
    EXPECT_EQ(result_kind(no_builder.search_deleted_files(volume.get(), &progress)), 7u);

    // One way of calling the searcher wrongly, and the error kind it must return. Kind 5 covers a
    // null argument, 3 a device of the wrong type, 7 a missing volume record and 12 a file system
    // that is not handled.
    struct refusal_case {
        const char* what;
        vt::fs::path image;
        uint32_t fs_type;
        int device_type;  // -1: no device
        bool progress;
        bool record;
        unsigned kind;
    };
    // The exFAT row uses a valid FAT16 image, so the record alone causes the refusal. In the last
    // row the record is acceptable and only the boot sector gives FAT12 away.
    const refusal_case cases[] = {
        {"no device", fat16, FS_FAT16, -1, true, true, 5},
        {"no progress", fat16, FS_FAT16, DEVICE_VOLUME, false, true, 5},
        {"a whole disk", fat16, FS_FAT16, DEVICE_DISK, true, true, 3},
        {"no volume record", fat16, FS_FAT16, DEVICE_VOLUME, true, false, 7},
        {"a FAT12 record", fat12, FS_FAT12, DEVICE_VOLUME, true, true, 12},
        {"an exFAT record", fat16, FS_EXFAT, DEVICE_VOLUME, true, true, 12},
        {"a FAT12 boot sector behind a FAT16 record", fat12, FS_FAT16, DEVICE_VOLUME, true, true,
         12},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that a changed type or a cleared record does not carry over
        // into the next one.
        vt::memory_volume memory(vt::read_file(c.image), 512, c.fs_type);
        if (c.device_type >= 0)
            memory.set_type(c.device_type);
        if (!c.record)
            memory.set_user_data(nullptr);
        fatfs_deleted_recovery_searcher searcher;
        searcher.add_dir_tree_builder(&builder);
        j8_result result = searcher.search_deleted_files(c.device_type >= 0 ? &memory : nullptr,
                                                         c.progress ? &progress : nullptr);
        EXPECT_EQ(result_module(result), j8_module_fat_search);
        EXPECT_EQ(result_kind(result), c.kind);
        // A FAT12 record is refused before anything is read.
        if (c.fs_type == FS_FAT12) {
            EXPECT_EQ(memory.read_count(), 0u);
        }
        // A refused scan must leave no partition record behind, unlike a cancelled one.
        searched_pt_info* records[1] = {};
        EXPECT_EQ(searcher.get_searched_pt(records, 1), 0);
    }
    // The builder is shared by all the cases, so this single check shows that none of them handed
    // over a node.
    EXPECT_TRUE(builder.nodes.empty());
}

TEST_F(fatfs_search_test, a_cancelled_walk_keeps_what_it_handed_over) {
    volume_shape s{16, 512, 4, 16384};
    vt::fs::path image = make_sample(s);
    recording_builder builder;
    test_progress progress;
    progress.stop_after = 3;  // the third directory is not read
    fatfs_deleted_recovery_searcher searcher;
    j8_result result = scan(image, s, builder, progress, searcher);
    EXPECT_EQ(result_kind(result), fat_kind_cancelled);
    EXPECT_FALSE(builder.nodes.empty());
    // Documents comes from the root, which was read before the stop; the Photos/2024 file lies in
    // a directory that had not been reached.
    EXPECT_TRUE(builder.by_path(false).count("Documents"));
    EXPECT_FALSE(builder.by_path(false).count("Photos/2024/日本 trip.jpg"));
    // Cancelling still goes through the normal ending: a finished record, one flush and a
    // partition record, so a caller can show the partial result.
    EXPECT_EQ(progress.records.back().state, PROGRESS_FINISHED);
    EXPECT_EQ(builder.flushes.size(), 1u);
    searched_pt_info* records[1] = {};
    EXPECT_EQ(searcher.get_searched_pt(records, 1), 1);
    delete records[0];
}

TEST_F(fatfs_search_test, refused_nodes_are_freed_by_the_searcher) {
    volume_shape s{16, 512, 4, 16384};
    vt::fs::path image = make_sample(s);
    recording_builder builder;
    // The builder now turns down every node offered, which leaves ownership with the searcher.
    builder.refuse = true;
    test_progress progress;
    fatfs_deleted_recovery_searcher searcher;
    EXPECT_EQ(scan(image, s, builder, progress, searcher), 0u);  // the root is read; nothing kept
    EXPECT_TRUE(builder.nodes.empty());
}

}  // namespace
