// The exFAT quick scan over volumes written by the fixture writer: chains, damage and the
// edge cases of the directory walk.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ExFat/exfatfs_deleted_recovery_searcher.h"
#include "tests/ExFat/scan_recorder.h"
#include "tests/fixtures/exfat_image_writer.h"
#include "tests/fixtures/test_devices.h"

namespace {

using vt::exfat_file_spec;
using vt::exfat_image_writer;

// With the defaults this is an empty file in use: no first cluster and no bytes. A caller that
// gives a cluster still has to write its FAT chain itself, since nothing here touches the FAT.
exfat_file_spec file(const std::string& name, uint32_t cluster = 0, uint64_t size = 0,
                     bool in_use = true) {
    exfat_file_spec spec;
    spec.name = name;
    spec.first_cluster = cluster;
    spec.size = size;
    spec.in_use = in_use;
    return spec;
}

// A folder is a file spec with the directory attribute 0x10 added. Mind the order of the two
// flags: no_fat_chain comes before in_use, so a deleted folder on a FAT chain is written as
// (false, false).
exfat_file_spec folder(const std::string& name, uint32_t cluster, uint64_t size,
                       bool no_fat_chain = false, bool in_use = true) {
    exfat_file_spec spec = file(name, cluster, size, in_use);
    spec.attributes = 0x10;
    spec.no_fat_chain = no_fat_chain;
    return spec;
}

// The slot counts 32-byte directory entries from the start of the cluster. A name of up to 15
// characters makes a set of three entries (file, stream, one name entry), which is why callers
// step through slots 2, 5, 8. In the root they begin at 2 and leave the first two slots alone.
void put(exfat_image_writer& image, uint32_t cluster, size_t slot, const exfat_file_spec& spec) {
    image.put_entries(cluster, slot, vt::exfat_entry_set(spec));
}

// Fills a directory cluster from slot on with deleted entry sets named "~N" (three or four
// entries each), as a driver leaves a full cluster before it extends the directory. The
// scans below leave these names out of their listings.
void fill(exfat_image_writer& image, uint32_t cluster, size_t slot) {
    // Directory entries are 32 bytes, so a 512-byte cluster has 16 slots.
    size_t slots = image.cluster_bytes() / 32;
    for (int n = 0; slot < slots; ++n) {
        size_t left = slots - slot;
        // Sets of three and four entries cannot add up to 1, 2 or 5 slots. A failed assertion
        // leaves only this helper; the calling test carries on.
        ASSERT_TRUE(left >= 3 && left != 5) << "cannot fill " << left << " slots";
        // The size is picked so that the rest can still be filled exactly. From slot 5 of 16, 11
        // slots are left and go as 3, 4, 4; from slot 3, 13 are left and go as 4, 3, 3, 3. Taking
        // 3 when 8 are left would strand 5.
        size_t size = (left == 4 || left == 8 || left % 3 == 1) ? 4 : 3;
        std::string name = "~" + std::to_string(n);
        // Fifteen more characters push the name past the 15 that one name entry holds, so a second
        // name entry is needed and the set grows to four.
        if (size == 4)
            name += std::string(15, 'x');
        put(image, cluster, slot, file(name, 0, 0, false));
        slot += size;
    }
}

// What one scan leaves behind. The recorders sit on the heap, so their addresses stay the same
// when the result is moved, and tests can inspect them after the searcher is gone.
struct scan_result {
    j8_result code = 0;
    std::map<std::string, bool> deleted_by_path;
    std::unique_ptr<vt::recording_builder> builder;
    std::unique_ptr<vt::recording_progress> progress;
};

// A scan expected to succeed unless refused (then its code is the caller's to check).
scan_result scan(vt::memory_device& device, int continues = 1 << 30, bool refused = false) {
    scan_result result;
    result.builder = std::make_unique<vt::recording_builder>();
    result.progress = std::make_unique<vt::recording_progress>(continues);
    std::unique_ptr<i_fs_deleted_recovery_searcher> searcher(
        create_exfatfs_deleted_recovery_searcher());
    // The builder has to be attached before the search; a search without one fails, as the last
    // block of the refusal test checks.
    searcher->add_dir_tree_builder(result.builder.get());
    result.code = searcher->search_deleted_files(&device, result.progress.get());
    if (!refused) {
        EXPECT_EQ(result.code, 0u) << result_text(result.code);
    }
    // Only the node's own name is tested for the filler mark, not its whole path. The filler nodes
    // remain in the recorder and are missing only from this map.
    for (const auto& [path, node] : result.builder->by_path())
        if (node->get_file_name()[0] != '~')
            result.deleted_by_path[path] = node->is_deleted() != 0;
    return result;
}

// One volume layout and the listing expected from it. The build function writes the image and may
// name clusters whose reads should fail; the loop below applies those to the device, because the
// image itself cannot express a read error.
struct walk_case {
    const char* name;
    std::function<void(exfat_image_writer&, std::set<uint32_t>& failing_clusters)> build;
    std::map<std::string, bool> expected;  // path → deleted
};

TEST(exfat_quick_scan, directory_walk) {
    const uint32_t root = exfat_image_writer::root_cluster;
    const walk_case cases[] = {
        {"root over three chained clusters",
         [&](exfat_image_writer& im, std::set<uint32_t>&) {
             // The chain runs 9 then 7, so neither reading on contiguously nor going in ascending
             // order would find all three files.
             im.chain({root, 9, 7});
             put(im, root, 2, file("a.txt"));
             // An unused entry of type 0 would end the directory here, before the walk reached the
             // next cluster, so the remaining slots must be filled.
             fill(im, root, 5);
             put(im, 9, 0, file("b.txt"));
             fill(im, 9, 3);
             put(im, 7, 0, file("c.txt"));
         },
         {{"a.txt", false}, {"b.txt", false}, {"c.txt", false}}},
        {"looping root chain stops at the repeated cluster",
         [&](exfat_image_writer& im, std::set<uint32_t>&) {
             // The FAT links root to 5 and 5 back to root. Both clusters are full, so no end
             // marker stops the walk and only noticing the repeated cluster can.
             im.set_fat(root, 5);
             im.set_fat(5, root);
             put(im, root, 2, file("a.txt"));
             fill(im, root, 5);
             put(im, 5, 0, file("b.txt"));
             fill(im, 5, 3);
         },
         {{"a.txt", false}, {"b.txt", false}}},
        {"NoFatChain folder followed by contiguity",
         [&](exfat_image_writer& im, std::set<uint32_t>&) {
             // 1024 bytes are two 512-byte clusters, and no FAT link is written for cluster 10.
             // Cluster 11 can be reached only from the size and the contiguity flag.
             put(im, root, 2, folder("dir", 10, 1024, true));
             put(im, 10, 0, file("x.txt"));
             fill(im, 10, 3);
             put(im, 11, 0, file("y.txt"));
         },
         {{"dir", false}, {"dir/x.txt", false}, {"dir/y.txt", false}}},
        {"FAT-chained folder",
         [&](exfat_image_writer& im, std::set<uint32_t>&) {
             // Same size as the contiguous case, but the FAT leads from 10 to 20. The file placed
             // in cluster 11 shows up only if the walk wrongly reads on contiguously.
             put(im, root, 2, folder("dir", 10, 1024));
             im.chain({10, 20});
             put(im, 10, 0, file("x.txt"));
             fill(im, 10, 3);
             put(im, 20, 0, file("y.txt"));
             put(im, 11, 0, file("not-mine.txt"));
         },
         {{"dir", false}, {"dir/x.txt", false}, {"dir/y.txt", false}}},
        {"children of a deleted folder are deleted",
         [&](exfat_image_writer& im, std::set<uint32_t>&) {
             // Only this folder's own entry set is marked deleted. Its contents are written as in
             // use, so their expected deleted state must be inherited, through two levels down to
             // deep.txt, without spreading to alive.txt, which follows it in the root.
             put(im, root, 2, folder("old", 10, 512, false, false));
             im.chain({10});
             put(im, 10, 0, file("kept.txt", 30, 100));
             put(im, 10, 3, folder("sub", 12, 512));
             im.chain({12});
             put(im, 12, 0, file("deep.txt"));
             put(im, root, 5, file("alive.txt"));
         },
         {{"old", true},
          {"old/kept.txt", true},
          {"old/sub", true},
          {"old/sub/deep.txt", true},
          {"alive.txt", false}}},
        {"deleted entry sets in the root",
         [&](exfat_image_writer& im, std::set<uint32_t>&) {
             put(im, root, 2, file("gone.txt", 20, 700, false));
             put(im, root, 5, file("here.txt", 22, 10));
         },
         {{"gone.txt", true}, {"here.txt", false}}},
        {"bad timestamp ends the folder there",
         [&](exfat_image_writer& im, std::set<uint32_t>&) {
             // The root goes on in cluster 5, so the case shows that the damaged set ends the
             // whole directory: neither lost.txt after it nor c.txt in the next cluster is listed.
             im.chain({root, 5});
             put(im, root, 2, file("a.txt"));
             auto bad = vt::exfat_entry_set(file("bad.txt"));
             bad[10] = 0x00;  // Create day 0
             im.put_entries(root, 5, bad);
             put(im, root, 8, file("lost.txt"));
             put(im, 5, 0, file("c.txt"));
         },
         {{"a.txt", false}}},
        {"unreadable folder cluster skips that folder only",
         [&](exfat_image_writer& im, std::set<uint32_t>& failing) {
             // The folder that fails comes first, so d2 is reached only if the scan goes on after
             // the read error. The entry of d1 lies in the readable root and is still listed.
             put(im, root, 2, folder("d1", 10, 512));
             put(im, root, 5, folder("d2", 12, 512));
             im.chain({10});
             im.chain({12});
             put(im, 10, 0, file("in-d1.txt"));
             failing.insert(10);
             put(im, 12, 0, file("in-d2.txt"));
         },
         {{"d1", false}, {"d2", false}, {"d2/in-d2.txt", false}}},
        {"folder pointing outside the volume or at the root",
         [&](exfat_image_writer& im, std::set<uint32_t>&) {
             // Cluster 60000 is far beyond this 64-cluster volume: the folder is listed but has no
             // children. A folder that starts at the root's own cluster is not listed at all, and
             // z.txt behind both must still be found.
             put(im, root, 2, folder("far", 60000, 512));
             put(im, root, 5, folder("loop", root, 512));
             put(im, root, 8, file("z.txt"));
         },
         {{"far", false}, {"z.txt", false}}},
    };
    for (const walk_case& c : cases) {
        // Each case gets a new image with one 512-byte sector per cluster, so failing a cluster's
        // first sector makes the whole cluster unreadable.
        exfat_image_writer image(9, 0, 64);
        std::set<uint32_t> failing;
        c.build(image, failing);
        vt::memory_device device(image.bytes());
        for (uint32_t cluster : failing) device.fail_sector(image.cluster_sector(cluster));
        scan_result result = scan(device);
        EXPECT_EQ(result.deleted_by_path, c.expected) << c.name;
        ASSERT_EQ(result.builder->infos.size(), 1u) << c.name;
        EXPECT_EQ(result.builder->infos[0].first, SEARCHER_EXFAT);
        // The volume is filed once, identified by the first sector of its root directory.
        EXPECT_EQ(result.builder->infos[0].second, image.cluster_sector(root));
        EXPECT_EQ(result.builder->flushes, std::vector<_tagSearcherType>{SEARCHER_EXFAT});
        for (_tagSearcherType type : result.builder->types) EXPECT_EQ(type, SEARCHER_EXFAT);
        ASSERT_FALSE(result.progress->reports.empty());
        const _PROGRESS_INFO& last = result.progress->reports.back();
        // State 3 marks the end of the scan, and the final report reads 1 of 1 whatever the volume
        // held.
        EXPECT_EQ(last.state, 3) << c.name;
        EXPECT_EQ(last.total, 1u);
        EXPECT_EQ(last.current, 1u);
    }
}

TEST(exfat_quick_scan, ids_sizes_and_runs) {
    exfat_image_writer image(9, 3, 64);  // 4 KiB clusters
    const uint32_t root = exfat_image_writer::root_cluster;
    put(image, root, 2, file("empty1"));
    put(image, root, 5, file("empty2"));
    put(image, root, 8, folder("dir", 10, 4096));
    image.chain({10});
    put(image, 10, 0, file("empty3"));
    put(image, 10, 3, file("data.bin", 20, 9000));
    // 9000 bytes need three 4096-byte clusters. The break between 21 and 40 forces two runs.
    image.chain({20, 21, 40});
    vt::memory_device device(image.bytes());
    scan_result result = scan(device);
    // The searcher inside scan() is already destroyed here, so the nodes must not depend on it.
    // They are read while result, and with it the builder, is alive.
    auto nodes = result.builder->by_path();
    ASSERT_EQ(nodes.size(), 5u);

    std::set<long long> ids;
    for (const auto& [path, node] : nodes) ids.insert(node->get_current_node_id());
    EXPECT_EQ(ids.size(), 5u) << "every node has its own id";
    for (const char* empty : {"empty1", "empty2", "dir/empty3"}) {
        i_file_object* node = nodes.at(empty);
        // Empty files have no first cluster to take an id from. Their ids lie above the sector
        // count, where they cannot collide with ids that are sector numbers.
        EXPECT_GT(node->get_current_node_id(), device.get_total_sectors()) << empty;
        EXPECT_EQ(node->get_file_size(), 0);
        EXPECT_EQ(node->get_data_run_list()->get_first(), nullptr) << empty;
    }
    i_file_object* dir = nodes.at("dir");
    // A node with data has the first sector of its first cluster as its id, and children refer to
    // their folder by that same number.
    EXPECT_EQ(dir->get_current_node_id(), image.cluster_sector(10));
    EXPECT_EQ(dir->get_parent_node_id(), image.cluster_sector(root));
    i_file_object* data = nodes.at("dir/data.bin");
    EXPECT_EQ(data->get_current_node_id(), image.cluster_sector(20));
    EXPECT_EQ(data->get_parent_node_id(), image.cluster_sector(10));
    EXPECT_EQ(data->get_file_size(), 9000);
    i_data_run_container* runs = data->get_data_run_list();
    DataRun* first = runs->get_first();
    ASSERT_NE(first, nullptr);
    // Runs count clusters from the start of the cluster heap, whose first cluster is number 2: 20
    // becomes 18 for two clusters, and 40 becomes 38 for one.
    EXPECT_EQ(first->start, 18);
    EXPECT_EQ(first->count, 2);
    DataRun* second = runs->get_next();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->start, 38);
    EXPECT_EQ(second->count, 1);

    // scan() does not hand out its searcher, so a second one is run here to query the volume it
    // found.
    std::unique_ptr<i_fs_deleted_recovery_searcher> searcher(
        create_exfatfs_deleted_recovery_searcher());
    vt::recording_builder builder;
    vt::recording_progress progress;
    searcher->add_dir_tree_builder(&builder);
    searcher->search_deleted_files(&device, &progress);
    searched_pt_info* pt = nullptr;
    // With 0 as the second argument the call returns 1 and leaves the pointer null; with 1 it also
    // supplies a record, which the caller deletes.
    EXPECT_EQ(searcher->get_searched_pt(&pt, 0), 1);
    EXPECT_EQ(pt, nullptr);
    ASSERT_EQ(searcher->get_searched_pt(&pt, 1), 1);
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(pt->kind, FS_EXFAT);
    EXPECT_EQ(pt->sector_size, 512u);
    // The cluster shift of 3 gives 8 sectors per cluster.
    EXPECT_EQ(pt->sectors_per_cluster, 8u);
    EXPECT_EQ(pt->first_data_sector, image.cluster_heap_offset());
    EXPECT_EQ(pt->start_sector, 0);
    delete pt;
}

TEST(exfat_quick_scan, refusals_cancellation_and_progress) {
    exfat_image_writer image(9, 3, 64);
    const uint32_t root = exfat_image_writer::root_cluster;
    // Six sets from slot 2 end at slot 20, which fits a 4 KiB root of 128 slots but not a 512-byte
    // one of 16. Each folder holds one file, so a full scan finds 12 nodes.
    for (uint32_t d = 0; d < 6; ++d) {
        put(image, root, 2 + 3 * d, folder("d" + std::to_string(d), 10 + d, 512));
        image.chain({10 + d});
        put(image, 10 + d, 0, file("f" + std::to_string(d)));
    }

    {  // Cancelled before the first folder: the root's entries, the flush, the final report.
        vt::memory_device device(image.bytes());
        // With no continues allowed, the six folders are listed but none of their files.
        scan_result result = scan(device, 0);
        EXPECT_EQ(result.deleted_by_path.size(), 6u);
        EXPECT_EQ(result.builder->flushes.size(), 1u);
        ASSERT_EQ(result.progress->reports.size(), 1u);
        EXPECT_EQ(result.progress->reports.back().state, 3);
    }
    {  // Running: the percentage only rises, the last report is state 3.
        vt::memory_device device(image.bytes());
        scan_result result = scan(device);
        EXPECT_EQ(result.deleted_by_path.size(), 12u);
        unsigned long long last_percent = 0;
        const auto& reports = result.progress->reports;
        ASSERT_GE(reports.size(), 2u);
        // The last report is left out, as it has its own state. Since last_percent starts at 0,
        // the first running report must already stand at 1 percent or more, and no percentage may
        // be reported twice.
        for (size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_EQ(reports[i].state, 2);
            unsigned long long percent = reports[i].current * 100 / reports[i].total;
            EXPECT_GT(percent, last_percent);
            last_percent = percent;
        }
        EXPECT_EQ(reports.back().state, 3);
    }
    {  // A builder that refuses: no folder is walked, nothing leaks.
        vt::memory_device device(image.bytes());
        vt::recording_builder builder;
        builder.refuse_all = true;
        vt::recording_progress progress;
        std::unique_ptr<i_fs_deleted_recovery_searcher> searcher(
            create_exfatfs_deleted_recovery_searcher());
        searcher->add_dir_tree_builder(&builder);
        // A builder that takes no nodes is not a failure: the search still returns 0. The read
        // count shows that clusters 10 to 15 were not touched.
        EXPECT_EQ(searcher->search_deleted_files(&device, &progress), 0u);
        // boot sector, FAT window, root (for the bitmap entry), bitmap, root
        EXPECT_EQ(device.read_count(), 1u + 1u + 1u + 1u + 1u);
    }

    // Refused volumes: nothing filed, the finished state reported, and a failure of the
    // exFAT module that says why.
    struct refusal {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        int sector_size;
        int type;
        const char* cause;
    };
    // The first case wipes the boot sector. The others leave the bytes intact and change only what
    // the device says of itself: a 4096-byte sector size against the image's 512, or a type other
    // than a volume.
    const refusal refusals[] = {
        {"not exFAT", [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.begin() + 512, 0); },
         512, DEVICE_VOLUME, "exFAT: the boot sector is not valid"},
        {"shift 9 on a 4096-byte device", [](std::vector<uint8_t>&) {}, 4096, DEVICE_VOLUME,
         "exFAT: the boot sector is not valid"},
        {"a whole disk", [](std::vector<uint8_t>&) {}, 512, DEVICE_DISK,
         "exFAT: the source is not a volume"},
        {"a partition", [](std::vector<uint8_t>&) {}, 512, DEVICE_PARTITION,
         "exFAT: the source is not a volume"},
    };
    for (const refusal& r : refusals) {
        // Each refusal changes its own copy, so the wiped boot sector does not carry over into the
        // next case.
        std::vector<uint8_t> bytes = image.bytes();
        r.change(bytes);
        vt::memory_device device(bytes, r.sector_size, r.type);
        // Passing true for refused keeps scan() from expecting code 0; the text of the code is
        // compared here instead.
        scan_result result = scan(device, 1 << 30, true);
        EXPECT_EQ(result_text(result.code), r.cause) << r.name;
        EXPECT_TRUE(result.builder->nodes.empty()) << r.name;
        EXPECT_TRUE(result.builder->infos.empty()) << r.name;
        ASSERT_EQ(result.progress->reports.size(), 1u) << r.name;
        EXPECT_EQ(result.progress->reports[0].state, 3) << r.name;
    }

    {  // No builder, no device: nothing, and a failure that says so.
        // The order matters, since both calls use one searcher: the first has a device but no
        // builder yet, the second a builder but a null device. Both must give the same message.
        std::unique_ptr<i_fs_deleted_recovery_searcher> searcher(
            create_exfatfs_deleted_recovery_searcher());
        vt::recording_progress progress;
        vt::memory_device device(image.bytes());
        EXPECT_EQ(result_text(searcher->search_deleted_files(&device, &progress)),
                  "exFAT: no device or tree builder");
        vt::recording_builder builder;
        searcher->add_dir_tree_builder(&builder);
        EXPECT_EQ(result_text(searcher->search_deleted_files(nullptr, &progress)),
                  "exFAT: no device or tree builder");
        EXPECT_TRUE(builder.nodes.empty());
    }
}

}  // namespace
