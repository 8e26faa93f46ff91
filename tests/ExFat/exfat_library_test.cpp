// The exFAT library: FAT windows, data runs and the entry-set recogniser.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ExFat/exfatfs_fdt_analyzer.h"
#include "ExFat/exfatfs_file_node.h"
#include "ExFat/exfatfs_volume_wapper.h"
#include "ExFat/fat_table_wapper.h"
#include "include/j8_ptr.h"
#include "tests/fixtures/exfat_image_writer.h"
#include "tests/fixtures/test_devices.h"

namespace {

using runs_t = std::vector<std::pair<long long, long long>>;

// The container keeps the position itself: get_first starts over and get_next moves on, so two
// walks over one list must not be mixed. The list must not be null; an empty one gives an empty
// vector.
runs_t runs_of(i_data_run_container* list) {
    runs_t out;
    for (DataRun* run = list->get_first(); run; run = list->get_next())
        out.emplace_back(run->start, run->count);
    return out;
}

// A FAT of entries entry[c] = c + 1 starting at sector 24 of a sparse device.
vt::memory_device fat_device(uint32_t entries, std::vector<uint8_t>* fat_copy = nullptr) {
    // Sectors 0 to 23 stay zero, 24 * 512 = 12288 bytes, so entry c lies at byte 12288 + 4 * c.
    std::vector<uint8_t> bytes(24 * 512 + uint64_t{entries} * 4, 0);
    for (uint32_t c = 0; c < entries; ++c) {
        uint32_t v = c + 1;
        std::memcpy(&bytes[24 * 512 + uint64_t{c} * 4], &v, 4);
    }
    if (fat_copy)
        *fat_copy = bytes;
    return vt::memory_device(std::move(bytes), 512, DEVICE_VOLUME, 1 << 20);
}

TEST(exfat_fat_table, windows_load_on_demand_and_stay_bounded) {
    // A window covers 2048 sectors of 512 bytes, or 262144 entries. This FAT fills ten windows,
    // 20480 sectors, and leaves seven entries for an eleventh, which need one sector more.
    const uint32_t entries = 10 * fat_table_wapper::entries_per_window + 7;
    vt::memory_device device = fat_device(entries);
    const uint32_t fat_sectors = entries * 4 / 512 + 1;
    fat_table_wapper fat;
    // Cluster numbers start at 2, so this FAT serves entries - 2 clusters and the highest valid
    // number is entries - 1. Creation itself reads the first window, which is why the count below
    // is already 1.
    ASSERT_TRUE(fat.create_fat_table(&device, 24, fat_sectors, entries - 2));
    EXPECT_TRUE(fat.is_valid());
    EXPECT_EQ(fat.loaded_window_count(), 1u);

    // Entry 262 144 is the first of the second window.
    EXPECT_EQ(fat.get_next_cluster(262143), 262144u);
    EXPECT_EQ(fat.loaded_window_count(), 1u);
    EXPECT_EQ(fat.get_next_cluster(262144), 262145u);
    EXPECT_EQ(fat.loaded_window_count(), 2u);
    EXPECT_TRUE(fat.is_window_loaded(24 + 2048));

    // Touch all ten windows: at most nine stay, the lowest went first.
    for (uint32_t w = 0; w < 10; ++w)
        EXPECT_EQ(fat.get_next_cluster(w * fat_table_wapper::entries_per_window + 5),
                  w * fat_table_wapper::entries_per_window + 6);
    // Windows 0 and 1 were loaded before the loop, so windows 2 to 9 are the new ones. The tenth
    // would exceed the limit and pushes out window 0, which starts at sector 24.
    EXPECT_EQ(fat.loaded_window_count(), fat_table_wapper::max_windows);
    EXPECT_FALSE(fat.is_window_loaded(24));
    EXPECT_EQ(fat.get_next_cluster(3), 4u);  // read again after being dropped
    EXPECT_EQ(fat.loaded_window_count(), fat_table_wapper::max_windows);

    // Past the clusters of the volume, and past the FAT: all ones.
    EXPECT_EQ(fat.get_next_cluster(entries), 0xFFFFFFFFu);
    EXPECT_EQ(fat.get_next_cluster(0xFFFFFFFFu), 0xFFFFFFFFu);
    fat.clean_fat_buffer();
    EXPECT_FALSE(fat.is_valid());
    EXPECT_EQ(fat.get_next_cluster(3), 0xFFFFFFFFu);
}

TEST(exfat_fat_table, refusals_and_read_failures) {
    vt::memory_device device = fat_device(1000);
    fat_table_wapper fat;
    EXPECT_FALSE(fat.create_fat_table(nullptr, 24, 8, 998));
    EXPECT_FALSE(fat.create_fat_table(&device, -1, 8, 998));
    EXPECT_FALSE(fat.create_fat_table(&device, 24, 0, 998));
    EXPECT_FALSE(fat.create_fat_table(&device, (1 << 20) - 4, 8, 998));  // runs off the device
    EXPECT_FALSE(fat.is_valid());

    vt::memory_device failing = fat_device(3 * fat_table_wapper::entries_per_window);
    failing.fail_sector(24 + 2048 + 10);  // inside the second window
    ASSERT_TRUE(fat.create_fat_table(&failing, 24, 3 * 2048, 3 * 262144 - 2));
    // Entry 300000 lies in FAT sector 2343, not in the failing sector 2058, but both belong to the
    // second window. One unreadable sector makes the whole window unavailable, while entry 600000
    // in the third still reads.
    EXPECT_EQ(fat.get_next_cluster(300000), 0xFFFFFFFFu);
    EXPECT_EQ(fat.get_next_cluster(600000), 600001u);

    vt::memory_device first_fails = fat_device(1000);
    // Sector 25 is in the window that creation reads, so creation fails. Entry 3 sits in the
    // readable sector 24 and still gives all ones: the table created before on the other device
    // must not answer for it.
    first_fails.fail_sector(25);
    EXPECT_FALSE(fat.create_fat_table(&first_fails, 24, 8, 998));
    EXPECT_EQ(fat.get_next_cluster(3), 0xFFFFFFFFu);
}

// Volumes with a FAT from the fixture writer: 512-byte sectors, 64 sectors per cluster.
struct run_case {
    const char* name;
    std::vector<std::vector<uint32_t>> chains;  // FAT chains to write
    _tagFileBaseInfo info;
    bool load_fat;
    // Pairs of start and count in clusters. Starts count from cluster 2, the first of the heap, so
    // first cluster 10 gives start 8.
    runs_t expected;
};

_tagFileBaseInfo file_info(uint32_t first, int64_t size, bool contiguous,
                           uint16_t attributes = 0x20) {
    _tagFileBaseInfo info;
    info.first_cluster = first;
    info.size = size;
    info.contiguous = contiguous ? 1 : 0;
    info.attributes = attributes;
    info.in_use = 1;
    return info;
}

TEST(exfat_volume, data_runs) {
    const int64_t k32 = 32768;
    // Sizes round up to whole clusters: 100000 bytes need 4 of 32768, and so does 4 * k32 - 1. A
    // chain is left as soon as the size is covered, so k32 + 1 uses clusters 10 and 20 and not 30.
    // The cases with a directory, no size or a first cluster out of range expect an empty list,
    // not a null one.
    const run_case cases[] = {
        {"NoFatChain file: one run", {}, file_info(10, 100000, true), true, {{8, 4}}},
        {"chain of five", {{10, 11, 12, 13, 14}}, file_info(10, 5 * k32, false), true, {{8, 5}}},
        {"fragmented chain",
         {{10, 11, 30, 31}},
         file_info(10, 4 * k32 - 1, false),
         true,
         {{8, 2}, {28, 2}}},
        // The third run of three clusters follows the second cluster and joins it.
        {"chain shorter than the size",
         {{10, 20}},
         file_info(10, 5 * k32, false),
         true,
         {{8, 1}, {18, 4}}},
        {"chain longer than the size",
         {{10, 20, 30}},
         file_info(10, k32 + 1, false),
         true,
         {{8, 1}, {18, 1}}},
        {"no FAT: contiguous", {{10, 20}}, file_info(10, 3 * k32, false), false, {{8, 3}}},
        {"chain into a free entry", {{10}}, file_info(10, 2 * k32, false), true, {{8, 2}}},
        {"directory", {{10}}, file_info(10, k32, false, 0x10), true, {}},
        {"empty file", {}, file_info(0, 0, false), true, {}},
        {"size but no cluster", {}, file_info(0, 100, false), true, {}},
        {"cluster 1", {}, file_info(1, 100, true), true, {}},
        {"cluster above the last value", {}, file_info(0xFFFFFFF6u, 100, true), true, {}},
        {"negative size", {}, file_info(10, -5, true), true, {}},
    };
    for (const run_case& c : cases) {
        vt::exfat_image_writer image(9, 6, 64);
        for (const auto& chain : c.chains) image.chain(chain);
        // Must come after chain(), whose value for cluster 10 it replaces by 0, the mark of a free
        // cluster. The builder then goes on with the neighbouring cluster 11, which gives {8, 2}.
        if (c.name == std::string("chain into a free entry"))
            image.set_fat(10, 0);
        vt::memory_device device(image.bytes());
        exfatfs_volume_wapper volume;
        volume.set_geometry(512, 64, 64, 4, image.cluster_heap_offset(), 0,
                            device.get_total_sectors());
        if (c.load_fat) {
            ASSERT_TRUE(volume.create_fat_table(&device, vt::exfat_image_writer::fat_offset,
                                                image.fat_length(), 64));
        }
        j8_ptr<i_data_run_container> list(volume.build_data_run_list_for_file(c.info));
        ASSERT_TRUE(list) << c.name;
        EXPECT_EQ(runs_of(list.get()), c.expected) << c.name;
    }
}

TEST(exfat_volume, looping_chain_stays_within_budget) {
    // One sector per cluster, and clusters 10 and 11 point at each other. The size 1 << 30 asks
    // for 2097152 clusters on a volume of 64, so following the chain to the end of the size would
    // take two million steps.
    vt::exfat_image_writer image(9, 0, 64);
    image.set_fat(10, 11);
    image.set_fat(11, 10);
    vt::memory_device device(image.bytes());
    exfatfs_volume_wapper volume;
    volume.set_geometry(512, 1, 64, 4, image.cluster_heap_offset(), 0, device.get_total_sectors());
    ASSERT_TRUE(volume.create_fat_table(&device, 24, image.fat_length(), 64));
    j8_ptr<i_data_run_container> list(
        volume.build_data_run_list_for_file(file_info(10, 1 << 30, false)));
    long long clusters = 0, runs = 0;
    for (DataRun* run = list->get_first(); run; run = list->get_next()) {
        clusters += run->count;
        ++runs;
    }
    EXPECT_LE(runs, 66);  // the budget: one step per cluster of the volume, plus the rest
    // The part that is not followed still counts: the runs add up to the full size, although the
    // volume is far smaller.
    EXPECT_EQ(clusters, (1 << 30) / 512);
}

TEST(exfat_volume, cluster_arithmetic_and_nodes) {
    exfatfs_volume_wapper volume;
    // Eight sectors per cluster and the heap at sector 2048: cluster 10 starts at 2048 + (10 - 2)
    // * 8 = 2112. Going back, 65 sectors are 8.1 clusters, rounded up to 9, and adding 2 gives 11.
    volume.set_geometry(512, 8, 1000, 4, 2048, 0, 10000);
    EXPECT_EQ(volume.convert_cluster_to_sector(2), 2048);
    EXPECT_EQ(volume.convert_cluster_to_sector(10), 2048 + 64);
    EXPECT_EQ(volume.convert_sector_to_cluster(2048 + 64), 10);
    EXPECT_EQ(volume.convert_sector_to_cluster(2048 + 65), 11);  // rounds up
    EXPECT_EQ(volume.get_next_cluster(5), 0xFFFFFFFFu);          // no FAT loaded

    _tagFileBaseInfo info = file_info(10, 4096 * 3, true);
    std::strcpy(info.name, "..  report.txt");
    info.in_use = 0;
    // Packed DOS time first, then the date. Seconds are stored in twos, so 2 means 4 seconds, and
    // years count from 1980, so 44 means 2024.
    info.modification = {static_cast<uint16_t>((10 << 11) | (30 << 5) | 2),
                         static_cast<uint16_t>((44 << 9) | (5 << 5) | 1)};
    info.metadata_sector = 4242;
    exfatfs_file_node* node = volume.BuildFile(info);
    EXPECT_STREQ(node->get_file_name(), "..  report.txt");
    EXPECT_EQ(node->get_file_size(), 4096 * 3);
    EXPECT_TRUE(node->is_deleted());
    EXPECT_FALSE(node->is_dir());
    EXPECT_EQ(node->get_file_attr(), 0x20u);
    EXPECT_EQ(node->get_metadata_sector_number(), 4242);
    // 2024-05-01 10:30:04 UTC (the tests run with TZ=UTC).
    EXPECT_EQ(j8::filetime_to_unix(node->get_modified_time()), 1714559404);
    EXPECT_FALSE(j8::filetime_known(node->get_created_time()));
    EXPECT_EQ(runs_of(node->get_data_run_list()), (runs_t{{8, 3}}));

    node->set_id(77);
    // The clone carries name, deleted mark, first cluster and runs, while the id 77 stays with the
    // original. It is an object of its own and needs its own j8_release.
    auto* copy = static_cast<exfatfs_file_node*>(node->clone());
    EXPECT_STREQ(copy->get_file_name(), "..  report.txt");
    EXPECT_TRUE(copy->is_deleted());
    EXPECT_EQ(copy->get_first_cluster(), 10u);
    EXPECT_EQ(copy->get_current_node_id(), -1);  // ids are not copied
    EXPECT_EQ(runs_of(copy->get_data_run_list()), (runs_t{{8, 3}}));
    // Despite its name the call edits the stored name in place: leading dots and spaces go, and
    // the dot before the extension stays.
    copy->get_file_name_before_dot();
    EXPECT_STREQ(copy->get_file_name(), "report.txt");
    copy->j8_release();
    node->j8_release();
}

// Entry-set recogniser: each case is a run of entries given to analyze_fdt in one or more
// buffers.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A set has its file entry at byte 0, the stream entry at 32 and name entries from 64 on, 15
// characters each; the cases patch bytes at these offsets. With in_use false the types lose bit 7,
// so 0x85 becomes 0x05.
std::vector<uint8_t> set_of(const std::string& name, bool in_use = true, uint32_t cluster = 10,
                            uint64_t size = 5000, uint16_t attributes = 0x20) {
    vt::exfat_file_spec spec;
    spec.name = name;
    spec.in_use = in_use;
    spec.first_cluster = cluster;
    spec.size = size;
    spec.attributes = attributes;
    return vt::exfat_entry_set(spec);
}

std::vector<uint8_t> entry(uint8_t type) {
    std::vector<uint8_t> e(32, 0);
    e[0] = type;
    return e;
}

std::vector<uint8_t> with(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// The count is passed apart from the text so that a case can make them disagree. The text must be
// ASCII and at most 15 characters long to stay inside the 32-byte entry.
std::vector<uint8_t> label(const std::string& text, uint8_t count) {
    std::vector<uint8_t> e = entry(0x83);
    e[1] = count;
    for (size_t i = 0; i < text.size(); ++i) e[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    return e;
}

struct fdt_case {
    const char* name;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<bool> answers;                         // of analyze_fdt, per buffer
    std::vector<std::pair<std::string, int>> records;  // name and in-use flag
};

TEST(exfat_fdt_analyzer, entry_sets) {
    const std::string japanese = "\xe3\x81\x82\xe3\x81\x84\xe3\x81\x86.txt";  // あいう.txt
    const std::string long_name(40, 'n');
    const auto live = set_of("live.txt");
    const auto deleted = set_of("gone.txt", false);
    // Month 13 in the modification timestamp (date bits 5-8 of byte 14).
    auto bad_month = set_of("bad.txt");
    // 13 is 1101 in binary. Its low three bits go to bits 5-7 of byte 14 and its top bit to bit 0
    // of byte 15, since the date is a little-endian 16-bit value in these two bytes.
    bad_month[14] = static_cast<uint8_t>((bad_month[14] & ~0xE0) | ((13 & 7) << 5));
    bad_month[15] = static_cast<uint8_t>(bad_month[15] | 0x01);
    // A file entry that promises three secondaries (a vendor entry) but has two.
    auto vendor = with(set_of("vendor.txt"), 1, 3);
    // Deleted file entry followed by live stream and name entries.
    auto mixed = set_of("mixed.txt", false);
    mixed[32] |= 0x80;
    mixed[64] |= 0x80;
    const auto out_of_place =
        cat({std::vector<uint8_t>(live.begin(), live.begin() + 64), entry(0x81),
             std::vector<uint8_t>(live.begin() + 64, live.end())});

    // Good sets placed after a faulty entry show what the answers mean: with true the later set is
    // still found, with false it is not. In the label with the stray X, byte 10 belongs to the
    // fifth character while the count says two. The short buffer is one byte less than an entry,
    // so its 0xFF type has no effect.
    const fdt_case cases[] = {
        {"live set", {live}, {true}, {{"live.txt", 1}}},
        {"deleted set (0x05, 0x40, 0x41)", {deleted}, {true}, {{"gone.txt", 0}}},
        {"live stream after a deleted file entry", {mixed}, {true}, {}},
        {"name entry out of place", {cat({out_of_place, live})}, {true}, {{"live.txt", 1}}},
        {"month 13 ends the cluster",
         {cat({live, bad_month, set_of("after.txt")})},
         {false},
         {{"live.txt", 1}}},
        {"end of directory",
         {cat({live, entry(0x00), set_of("after.txt")})},
         {false},
         {{"live.txt", 1}}},
        {"unknown type", {cat({entry(0xA0), live})}, {false}, {}},
        {"bitmap and up-case passed over",
         {cat({entry(0x81), entry(0x82), live})},
         {true},
         {{"live.txt", 1}}},
        {"set across two buffers",
         {std::vector<uint8_t>(live.begin(), live.begin() + 64),
          std::vector<uint8_t>(live.begin() + 64, live.end())},
         {true, true},
         {{"live.txt", 1}}},
        {"three name entries", {set_of(long_name)}, {true}, {{long_name, 1}}},
        {"non-ASCII name", {set_of(japanese)}, {true}, {{japanese, 1}}},
        {"U+00FF is a name character", {set_of("\xc3\xbf.txt")}, {true}, {{"\xc3\xbf.txt", 1}}},
        // A forbidden character costs its set; the folder's other sets are still read.
        {"'*' in a name", {set_of("a*b")}, {true}, {}},
        {"a bad name between good sets", {cat({set_of("a:b"), live})}, {true}, {{"live.txt", 1}}},
        {"vendor secondary never completes", {cat({vendor, live})}, {true}, {{"live.txt", 1}}},
        {"volume label", {cat({label("CARD", 4), live})}, {true}, {{"live.txt", 1}}},
        {"label of 12 characters", {cat({label("ABCDEFGHIJK", 12), live})}, {false}, {}},
        {"label with a stray character", {cat({with(label("AB", 2), 10, 'X'), live})}, {false}, {}},
        {"stream with cluster 1", {set_of("one.txt", true, 1)}, {false}, {}},
        {"stream longer than the device", {set_of("huge.bin", true, 10, 1ull << 40)}, {false}, {}},
        {"file entry Reserved1 set", {with(live, 6, 1)}, {false}, {}},
        {"file entry with one secondary", {with(live, 1, 1)}, {false}, {}},
        {"name entry flags set", {with(live, 65, 1)}, {false}, {}},
        {"short buffer", {std::vector<uint8_t>(31, 0xFF)}, {true}, {}},
    };
    for (const fdt_case& c : cases) {
        // Each case gets a new analyzer, but its buffers share one, since a set begun in the first
        // buffer is finished in the second.
        exfatfs_fdt_analyzer analyzer;
        analyzer.prepare_fdt_analyze(9, 12, 1 << 20);
        ASSERT_EQ(c.buffers.size(), c.answers.size()) << c.name;
        for (size_t i = 0; i < c.buffers.size(); ++i)
            EXPECT_EQ(analyzer.analyze_fdt(c.buffers[i].data(), c.buffers[i].size(), 100 + i),
                      c.answers[i])
                << c.name << " buffer " << i;
        std::vector<std::pair<std::string, int>> got;
        for (const _tagFileBaseInfo& info : analyzer.get_file_list())
            got.emplace_back(info.name, info.in_use);
        EXPECT_EQ(got, c.records) << c.name;
    }
}

TEST(exfat_fdt_analyzer, record_fields_and_name_capacity) {
    exfatfs_fdt_analyzer analyzer;
    analyzer.prepare_fdt_analyze(9, 15, 1 << 20);
    vt::exfat_file_spec spec;
    spec.name = "folder";
    spec.attributes = 0x10;
    spec.first_cluster = 77;
    spec.size = 65536;
    spec.no_fat_chain = true;
    auto set = vt::exfat_entry_set(spec);
    ASSERT_TRUE(analyzer.analyze_fdt(set.data(), set.size(), 4096));
    ASSERT_EQ(analyzer.get_file_list().size(), 1u);
    const _tagFileBaseInfo& info = analyzer.get_file_list()[0];
    EXPECT_EQ(info.first_cluster, 77u);
    EXPECT_EQ(info.size, 65536);
    EXPECT_EQ(info.contiguous, 1);
    EXPECT_EQ(info.attributes, 0x10);
    EXPECT_EQ(info.metadata_sector, 4096);
    EXPECT_EQ(info.modification.date, spec.date);
    EXPECT_EQ(info.modification.time, spec.time);

    // 255 three-byte characters do not fit 259 bytes: the name is cut at a character.
    std::string wide;
    for (int i = 0; i < 255; ++i) wide += "\xe3\x81\x82";
    // The reference info above points into the list that this empties, so it must not be used from
    // here on.
    analyzer.reset();
    auto long_set = set_of(wide);
    ASSERT_TRUE(analyzer.analyze_fdt(long_set.data(), long_set.size(), 1));
    ASSERT_EQ(analyzer.get_file_list().size(), 1u);
    // 255 characters of three bytes make 765 bytes. 86 of them fill 258, and an 87th would need
    // 261, so one byte of the 259 stays unused.
    std::string name = analyzer.get_file_list()[0].name;
    EXPECT_EQ(name.size(), 258u);
    EXPECT_EQ(name, wide.substr(0, 258));
}

}  // namespace
