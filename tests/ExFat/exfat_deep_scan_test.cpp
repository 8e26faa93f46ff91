// The deep scan's directory-run recogniser and partition builder on sectors built entry by
// entry (tests/fixtures/exfat_image_writer, after the exFAT file system specification).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "ExFat/exfat_complete_searcher.h"
#include "ExFat/exfatfs_dbr_wapper.h"
#include "ExFat/exfatfs_fdt_complete_analyzer.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/j8_ptr.h"
#include "tests/fixtures/exfat_image_writer.h"
#include "tests/fixtures/recording_sink.h"
#include "tests/fixtures/test_devices.h"

namespace {

constexpr size_t sector_bytes = 512;

// A sector with the 1024 bytes that follow it in the scan's buffer.
struct sector_buffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(3 * sector_bytes, 0);
    void put(size_t slot, const std::vector<uint8_t>& entries) {
        std::memcpy(bytes.data() + slot * 32, entries.data(), entries.size());
    }
    const uint8_t* data() const { return bytes.data(); }
};

vt::exfat_file_spec file(const std::string& name, uint32_t cluster, uint64_t size,
                         bool contiguous = true, uint16_t attributes = 0x20) {
    vt::exfat_file_spec spec;
    spec.name = name;
    spec.first_cluster = cluster;
    spec.size = size;
    spec.no_fat_chain = contiguous;
    spec.attributes = attributes;
    return spec;
}

std::vector<uint8_t> label_bitmap_upcase(uint32_t bitmap, uint64_t bitmap_bytes, uint32_t upcase) {
    std::vector<uint8_t> e(96, 0);
    e[0] = 0x83;
    e[32] = 0x81;
    std::memcpy(&e[32 + 20], &bitmap, 4);
    std::memcpy(&e[32 + 24], &bitmap_bytes, 8);
    e[64] = 0x82;
    const uint64_t upcase_bytes = 5836;
    std::memcpy(&e[64 + 20], &upcase, 4);
    std::memcpy(&e[64 + 24], &upcase_bytes, 8);
    return e;
}

// The entries of set from entry number first on.
std::vector<uint8_t> tail_of(const std::vector<uint8_t>& set, size_t first) {
    return std::vector<uint8_t>(set.begin() + static_cast<long>(first * 32), set.end());
}

std::unique_ptr<exfatfs_fdt_complete_analyzer> recogniser(int64_t total = 1 << 20) {
    auto r = std::make_unique<exfatfs_fdt_complete_analyzer>();
    r->prepare_fdt_analyze(9, 25, total);
    return r;
}

}  // namespace

TEST(exfat_deep_recogniser, runs_give_their_evidence) {
    struct run_case {
        const char* what;
        std::vector<std::vector<uint8_t>> entries;  // put one after the other from slot 0
        uint32_t flags;
        uint32_t lowest, highest;
        uint32_t min_sectors, max_sectors;
        size_t files;
    };
    const std::vector<run_case> cases = {
        {"a root: label, bitmap and up-case table, then the end", {label_bitmap_upcase(2, 1984, 3)},
         0x07, 0xFFFFFFF6u, 0, 1, 65536, 0},
        {"two contiguous files at 10 and 12: a cluster holds at least ceil(100 000 / 2) bytes",
         {vt::exfat_entry_set(file("a.bin", 10, 100000)), vt::exfat_entry_set(file("b.bin", 12, 10))},
         0, 10, 12, 128, 65536, 2},
        {"a folder of 98 304 bytes: clusters of at most 32 KiB",
         {vt::exfat_entry_set(file("dir", 20, 98304, false, 0x10))}, 0, 20, 20, 1, 64, 1},
        {"an empty file: the lowest first cluster is 0",
         {vt::exfat_entry_set(file("empty", 0, 0)), vt::exfat_entry_set(file("x", 30, 600))},
         0, 0, 30, 1, 65536, 2},
        {"a stream extension first, with no file record yet: abridged",
         {tail_of(vt::exfat_entry_set(file("tail", 40, 70)), 1),
          vt::exfat_entry_set(file("next", 41, 80))},
         0x08, 41, 41, 1, 65536, 1},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = recogniser();
        sector_buffer s;
        size_t slot = 0;
        for (const auto& e : c.entries) {
            s.put(slot, e);
            slot += e.size() / 32;
        }
        EXPECT_TRUE(r->analyze_fdt(100, s.data()));  // the end-of-directory entry ends the run
        auto set = r->get_file_set();
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->get_flags(), c.flags);
        EXPECT_EQ(set->get_first_sector(), 100);
        EXPECT_EQ(set->get_sector_count(), 1u);
        EXPECT_EQ(set->get_min_cluster(), c.lowest);
        EXPECT_EQ(set->get_max_cluster(), c.highest);
        EXPECT_EQ(set->get_min_cluster_size(), c.min_sectors);
        EXPECT_EQ(set->get_max_cluster_size(), c.max_sectors);
        EXPECT_EQ(set->inuse_files().size(), c.files);
    }
}

TEST(exfat_deep_recogniser, sectors_that_are_not_directories_give_no_set) {
    auto r = recogniser();
    sector_buffer s;
    for (size_t i = 0; i < sector_bytes; ++i) s.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_TRUE(r->analyze_fdt(5, s.data()));
    EXPECT_EQ(r->get_file_set(), nullptr);
    // A file entry whose stream says it is longer than the device.
    sector_buffer big;
    big.put(0, vt::exfat_entry_set(file("huge", 10, uint64_t{1} << 40)));
    EXPECT_TRUE(r->analyze_fdt(6, big.data()));
    EXPECT_EQ(r->get_file_set(), nullptr);
}

TEST(exfat_deep_recogniser, the_checksum_of_a_deleted_set_is_taken_over_the_in_use_types) {
    std::vector<uint8_t> set = vt::exfat_entry_set(file("gone.jpg", 50, 4000));
    uint16_t stored;
    std::memcpy(&stored, &set[2], 2);
    EXPECT_TRUE(CheckDirEntry(set.data(), set.size(), stored));
    for (size_t at = 0; at < set.size(); at += 32) set[at] &= 0x7F;  // 0x05, 0x40, 0x41
    EXPECT_TRUE(CheckDirEntry(set.data(), set.size(), stored));
    set[40] ^= 1;
    EXPECT_FALSE(CheckDirEntry(set.data(), set.size(), stored));
    EXPECT_TRUE(CheckDirEntry(set.data(), 0, 0));
    EXPECT_FALSE(CheckDirEntry(set.data(), 0, 1));

    // The recogniser takes the deleted set as a deleted file.
    auto r = recogniser();
    sector_buffer s;
    std::vector<uint8_t> deleted = vt::exfat_entry_set(file("gone.jpg", 50, 4000));
    for (size_t at = 0; at < deleted.size(); at += 32) deleted[at] &= 0x7F;
    s.put(0, deleted);
    r->analyze_fdt(7, s.data());
    auto out = r->get_file_set();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->deleted_files().size(), 1u);
    EXPECT_STREQ(out->deleted_files()[0].name, "gone.jpg");
}

// A folder cluster of 8 sectors whose last entry set begins in its last sector, two entries
// before the end, and goes on in another cluster: the two halves are joined in either order.
TEST(exfat_deep_recogniser, a_set_cut_by_the_cluster_end_is_joined_with_its_rest) {
    const std::vector<uint8_t> cut = vt::exfat_entry_set(file("joined.txt", 77, 1234));
    ASSERT_EQ(cut.size(), 96u);
    auto last_sector = [&] {
        // Entries 0-13: two sets of four entries (names of 16 characters and more), two of
        // three; the cut set's file and stream entries in 14 and 15.
        sector_buffer s;
        s.put(0, vt::exfat_entry_set(file("a_name_of_twenty_.txt", 60, 10)));
        s.put(4, vt::exfat_entry_set(file("another_long_name.txt", 61, 10)));
        s.put(8, vt::exfat_entry_set(file("short1", 62, 10)));
        s.put(11, vt::exfat_entry_set(file("short2", 63, 10)));
        s.put(14, std::vector<uint8_t>(cut.begin(), cut.begin() + 64));
        std::memset(s.bytes.data() + sector_bytes, 0xA5, 2 * sector_bytes);  // not the rest
        return s;
    };
    auto head_sector = [&] {
        sector_buffer s;
        s.put(0, tail_of(cut, 2));
        s.put(1, vt::exfat_entry_set(file("after.txt", 90, 10)));
        return s;
    };
    auto names_of = [](const exfatfs_file_set_wapper& set) {
        std::vector<std::string> names;
        for (const auto& f : set.inuse_files()) names.push_back(f.name);
        return names;
    };
    for (bool cut_first : {true, false}) {
        SCOPED_TRACE(cut_first ? "the cut half first" : "the rest first");
        auto r = recogniser();
        sector_buffer filler;
        for (size_t slot = 0; slot < 16; slot += 4)
            filler.put(slot, vt::exfat_entry_set(file("long_enough_name_" + std::to_string(slot), 100 + uint32_t(slot), 10)));
        std::unique_ptr<exfatfs_file_set_wapper> cut_set, head_set;
        auto read_cut_run = [&] {
            for (int64_t s = 800; s < 807; ++s) EXPECT_FALSE(r->analyze_fdt(s, filler.data()));
            sector_buffer last = last_sector();
            EXPECT_TRUE(r->analyze_fdt(807, last.data()));
            cut_set = r->get_file_set();
        };
        auto read_head_run = [&] {
            sector_buffer head = head_sector();
            EXPECT_TRUE(r->analyze_fdt(400, head.data()));
            head_set = r->get_file_set();
        };
        if (cut_first) {
            read_cut_run();
            read_head_run();
        } else {
            read_head_run();
            read_cut_run();
        }
        ASSERT_NE(cut_set, nullptr);
        ASSERT_NE(head_set, nullptr);
        EXPECT_TRUE(cut_set->is_not_last());
        EXPECT_TRUE(head_set->is_abridged());
        EXPECT_EQ(r->get_next(800), 400);
        EXPECT_EQ(r->get_last(400), 800);
        // The joined file goes to the run read second, with the cut run as its place.
        const auto& second = cut_first ? *head_set : *cut_set;
        std::vector<std::string> names = names_of(second);
        ASSERT_NE(std::find(names.begin(), names.end(), "joined.txt"), names.end());
        for (const auto& f : second.inuse_files())
            if (std::string(f.name) == "joined.txt") {
                EXPECT_EQ(f.first_cluster, 77u);
                EXPECT_EQ(f.size, 1234);
                EXPECT_EQ(f.metadata_sector, 800);
            }
        EXPECT_EQ(r->pending_cut_count() + r->pending_head_count(), 0u);
    }
}

// The candidates that boot sectors make.
TEST(exfat_deep_builder, boot_sectors_and_their_backups) {
    vt::exfat_image_writer image(9, 3, 4000);
    const exfatfs_dbr_wapper boot(image.bytes().data(), 512);
    ASSERT_TRUE(boot.is_valid(512));
    const int64_t heap = image.cluster_heap_offset();
    struct boot_case {
        const char* what;
        std::vector<int64_t> seen;
        // expected candidates: start, flags
        std::vector<std::pair<int64_t, uint32_t>> candidates;
    };
    const std::vector<boot_case> cases = {
        {"main at 100, backup at 112: one candidate with both", {100, 112}, {{100, 0xC0000000u}}},
        {"only a backup at 12: a main guess at 12 and the volume at 0", {12},
         {{12, 0x80000000u}, {0, 0x40000000u}}},
    };
    for (const boot_case& c : cases) {
        SCOPED_TRACE(c.what);
        CPartitionBuilder builder;
        builder.PrepareBuild(512, 1 << 20);
        for (int64_t s : c.seen) builder.Build(s, boot);
        ASSERT_EQ(builder.candidate_count(), c.candidates.size());
        for (auto [start, flags] : c.candidates) {
            const auto* v = builder.find(start + heap, 8);
            ASSERT_NE(v, nullptr) << "start " << start;
            EXPECT_EQ(v->flags, flags);
            EXPECT_EQ(v->get_start_sector(), start);
        }
    }
    // The first FAT where the boot sector puts it marks the candidate.
    CPartitionBuilder builder;
    builder.PrepareBuild(512, 1 << 20);
    builder.Build(100, boot);
    builder.RecordFAT(100 + vt::exfat_image_writer::fat_offset);
    EXPECT_EQ(builder.find(100 + heap, 8)->flags & 1u, 1u);
}

// A root run with its bitmap at cluster 2, its up-case table at 3 and files from cluster 5:
// with clusters of up to 64 sectors allowed, one candidate has 64 sectors per cluster, root
// cluster 4 and its heap 128 sectors before the run.
TEST(exfat_deep_builder, a_root_run_gives_candidates_for_its_place) {
    CPartitionBuilder builder;
    builder.PrepareBuild(512, 1 << 20);
    auto r = recogniser();
    sector_buffer s;
    s.put(0, label_bitmap_upcase(2, 1984, 3));
    s.put(3, vt::exfat_entry_set(file("d", 5, 32768, true, 0x10)));
    s.put(6, vt::exfat_entry_set(file("x.bin", 6, 5000)));
    const int64_t at = 10000;
    r->analyze_fdt(at, s.data());
    auto set = r->get_file_set();
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(set->is_root());
    EXPECT_EQ(set->get_max_cluster_size(), 64u);
    builder.PushFileSet(std::move(set), -1, -1);
    builder.FinishBuildFromTree();
    const auto* v = builder.find(at - 128, 64);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->get_root_dir_cluster(), 4u);
    EXPECT_EQ(v->flags, 0x10000000u);

    // A root run that holds an empty file (first cluster 0) gives none.
    CPartitionBuilder none;
    none.PrepareBuild(512, 1 << 20);
    sector_buffer e;
    e.put(0, label_bitmap_upcase(2, 1984, 3));
    e.put(3, vt::exfat_entry_set(file("empty", 0, 0)));
    r->analyze_fdt(at, e.data());
    none.PushFileSet(r->get_file_set(), -1, -1);
    none.FinishBuildFromTree();
    EXPECT_EQ(none.candidate_count(), 0u);
}

// The searcher over a device holding a small volume at an odd offset, fed in blocks of many
// sizes: runs and boot sectors that straddle block ends are seen the same in every case.
TEST(exfat_deep_searcher, block_sizes_do_not_change_what_is_found) {
    vt::exfat_image_writer image(9, 3, 200);
    image.put_entries(vt::exfat_image_writer::root_cluster, 2,
                      vt::exfat_entry_set(file("d", 5, 4096, true, 0x10)));
    image.put_entries(vt::exfat_image_writer::root_cluster, 5,
                      vt::exfat_entry_set(file("a.bin", 6, 1000)));
    image.put_entries(5, 0, vt::exfat_entry_set(file("b.txt", 7, 300)));
    image.put_data(6, std::vector<uint8_t>(1000, 0x61));
    image.put_data(7, std::vector<uint8_t>(300, 0x62));
    const int64_t offset = 1001;
    std::vector<uint8_t> disk((offset + 64) * sector_bytes + image.bytes().size(), 0);
    std::copy(image.bytes().begin(), image.bytes().end(),
              disk.begin() + static_cast<long>(offset * sector_bytes));
    for (int block : {1, 2, 3, 7, 13, 64, 8192}) {
        SCOPED_TRACE("block of " + std::to_string(block) + " sectors");
        vt::memory_device device(disk, 512, DEVICE_DISK);
        j8_ptr<i_file_filter_object> filter(create_filter_object());
        filter->set_filter_types(127);
        vt::recording_sink sink;
        j8_ptr<i_dir_tree_builder> builder(create_dir_tree_builder());
        ASSERT_EQ(builder->intialize("Disk", &sink, filter.get()), 1);
        {
            exfat_complete_searcher searcher;
            searcher.add_storage_device(&device);
            searcher.set_block_size(block);
            searcher.add_dir_tree_builder(builder.get());
            searcher.init_searcher();
            for (int64_t first = 0; first < device.get_total_sectors(); first += block)
                ASSERT_EQ(searcher.analyze_block(first, std::min<int64_t>(block, device.get_total_sectors() - first)), 1);
            searcher.flush_searched_info();
            ASSERT_EQ(searcher.found_volumes().size(), 1u);
            const auto& v = *searcher.found_volumes()[0];
            EXPECT_EQ(v.get_start_sector(), offset);
            EXPECT_EQ(v.get_first_heap_sector(), offset + image.cluster_heap_offset());
            EXPECT_EQ(v.get_sectors_per_cluster(), 8u);
            EXPECT_EQ(v.flags & 0xC0000001u, 0xC0000001u);  // both boot sectors, the FAT
            std::vector<searched_pt_info*> pt(1);
            ASSERT_EQ(searcher.get_searched_pt(pt.data(), 1), 1);
            EXPECT_EQ(pt[0]->first_data_sector, offset + image.cluster_heap_offset());
            delete pt[0];
        }
        std::set<std::string> paths;
        for (const auto& [path, node] : sink.by_path()) paths.insert(path);
        EXPECT_EQ(paths, (std::set<std::string>{"d", "d/b.txt", "a.bin"}));
    }
}

// A FAT-chained folder of two clusters on a volume whose boot regions are gone (so its chain
// cannot be read): its entries fill its first cluster and go on in its second. When that
// second cluster follows the first, the entries there run on in one run and are the folder's;
// when it lies elsewhere they reach the user without the folder.
TEST(exfat_deep_searcher, a_chained_folder_is_followed_only_where_its_clusters_follow_each_other) {
    struct chain_case {
        const char* what;
        uint32_t second;     // the folder's second cluster
        bool second_inside;  // its files listed below the folder
    };
    const std::vector<chain_case> cases = {
        {"the second cluster right after the first", 6, true},
        {"the second cluster four clusters on", 10, false},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.what);
        vt::exfat_image_writer image(9, 3, 300);
        std::vector<uint8_t> label(32, 0);
        label[0] = 0x83;
        image.put_entries(vt::exfat_image_writer::root_cluster, 2, label);
        image.put_entries(vt::exfat_image_writer::root_cluster, 3,
                          vt::exfat_entry_set(file("d", 5, 8192, false, 0x10)));
        image.chain({5, c.second});
        // 32 sets of four entries (names of 16 to 30 characters) fill the first cluster.
        uint32_t next_data = 20;
        std::set<std::string> first_names, second_names;
        for (size_t k = 0; k < 35; ++k) {
            const std::string name = "photo_number_" + std::to_string(1000 + k) + ".jpg";
            const uint32_t cluster = next_data++;
            image.put_entries(k < 32 ? 5 : c.second, k < 32 ? k * 4 : (k - 32) * 4,
                              vt::exfat_entry_set(file(name, cluster, 700)));
            image.put_data(cluster, std::vector<uint8_t>(700, static_cast<uint8_t>(k)));
            (k < 32 ? first_names : second_names).insert(name);
        }
        std::memset(image.bytes().data(), 0, 24 * sector_bytes);  // both boot regions
        vt::memory_device device(image.bytes(), 512, DEVICE_DISK);
        j8_ptr<i_file_filter_object> filter(create_filter_object());
        filter->set_filter_types(127);
        vt::recording_sink sink;
        j8_ptr<i_dir_tree_builder> builder(create_dir_tree_builder());
        ASSERT_EQ(builder->intialize("Disk", &sink, filter.get()), 1);
        {
            exfat_complete_searcher searcher;
            searcher.add_storage_device(&device);
            searcher.set_block_size(64);
            searcher.add_dir_tree_builder(builder.get());
            searcher.init_searcher();
            for (int64_t first = 0; first < device.get_total_sectors(); first += 64)
                ASSERT_EQ(searcher.analyze_block(first, std::min<int64_t>(64, device.get_total_sectors() - first)), 1);
            searcher.flush_searched_info();
            ASSERT_EQ(searcher.found_volumes().size(), 1u);
            EXPECT_EQ(searcher.found_volumes()[0]->get_first_heap_sector(), image.cluster_heap_offset());
            EXPECT_EQ(searcher.found_volumes()[0]->get_sectors_per_cluster(), 8u);
        }
        std::map<std::string, std::string> where;  // name -> path
        for (const auto& [path, node] : sink.by_path()) where[node->get_file_name()] = path;
        for (const std::string& name : first_names) EXPECT_EQ(where[name], "d/" + name);
        for (const std::string& name : second_names) {
            ASSERT_TRUE(where.count(name)) << name << " not listed";
            if (c.second_inside)
                EXPECT_EQ(where[name], "d/" + name);
            else
                EXPECT_NE(where[name].rfind("d/", 0), 0u) << where[name];
        }
    }
}
