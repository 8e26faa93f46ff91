// Data runs and the directory walk's edge cases: FAT chains laid out in memory as the
// Microsoft FAT specification describes them, and volumes made by mkfs.fat and mtools
// and then changed where a case needs damage.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "FATLib/fatfs_dbr.h"
#include "FATSearch/fatfs_data_run_builder.h"
#include "FATSearch/fatfs_datarecovery_wapper.h"
#include "FATSearch/fatfs_deleted_recovery_searcher.h"
#include "include/j8_ptr.h"
#include "tests/FATSearch/fat_search_support.h"

namespace {

using fat_test::recording_builder;
using fat_test::test_progress;

// A FAT32 table of 256 sectors held in memory, not validated (so that it can hold loops).
struct memory_fat {
    // Entries not listed stay 0, which marks a free cluster. The table has 256 * 512 / 4 = 32768
    // entries, so a chain may point at cluster 5000, outside a 1000-cluster partition, and still
    // be looked up.
    explicit memory_fat(const std::map<uint32_t, uint32_t>& entries) {
        std::vector<uint8_t> bytes(256 * 512, 0);
        for (auto [index, value] : entries)
            for (int i = 0; i < 4; ++i)
                bytes[index * 4 + i] = static_cast<uint8_t>(value >> (8 * i));
        // load_from_memory fills the table, so it needs no device to read from. The wrapper then
        // takes ownership of it.
        auto table = std::make_unique<fat32fs_fat_table>(nullptr, 0, 256);
        table->load_from_memory(bytes.data(), bytes.size());
        wrapper = std::make_unique<fatfs_fat_table_wapper>(std::move(table), nullptr);
    }
    std::unique_ptr<fatfs_fat_table_wapper> wrapper;
};

// Takes over the list and releases it on return, so it must not be given a list that a node still
// owns. A null list and an empty one both come back as an empty vector.
std::vector<std::pair<long long, long long>> runs_of(i_data_run_container* list) {
    std::vector<std::pair<long long, long long>> out;
    j8_ptr<i_data_run_container> owned(list);
    if (!list)
        return out;
    // The container keeps the position between get_first and get_next, so one list cannot be
    // walked by two loops at once.
    for (DataRun* run = list->get_first(); run; run = list->get_next())
        out.push_back({run->start, run->count});
    return out;
}

// Clusters are numbered from 2 and runs from 0, so cluster 100 starts a run at 98. A size of 10000
// bytes needs three 4096-byte clusters, giving {98, 3}. With 8000 sectors the partition has 1000
// clusters, numbered 2 to 1001, so a deleted file starting at 995 is cut to the 7 clusters 995 to
// 1001: {993, 7}.
TEST(fatfs_data_runs, cases) {
    // FAT32 entry values: the end of a chain, and the mark of a bad cluster.
    constexpr uint32_t eoc = 0x0FFFFFFF, bad = 0x0FFFFFF7;
    using runs = std::vector<std::pair<long long, long long>>;
    struct run_case {
        const char* what;
        // Only the entries that matter to the case. A bad cluster is passed over without counting
        // towards the size: with 101 bad, a three-cluster deleted file takes 100, 102 and 103,
        // hence {98, 1} and {100, 2}.
        std::map<uint32_t, uint32_t> fat;
        uint64_t first, size;
        // Deleting a file frees its chain, so a deleted file is laid out contiguously from its
        // first cluster even where the FAT now gives those clusters to others. A live file follows
        // its chain.
        bool deleted;
        uint64_t total_sectors;
        // Empty when no usable list is expected. A live chain that loops or leaves the partition
        // yields nothing at all, not the part before the damage, whereas a chain that merely ends
        // early is continued contiguously up to the size.
        runs expected;
    };
    // 4096-byte clusters: 512-byte sectors, 8 per cluster.
    const run_case cases[] = {
        {"deleted, contiguous", {}, 100, 10000, true, 8000, {{98, 3}}},
        {"deleted, passing over a bad cluster",
         {{101, bad}},
         100,
         10000,
         true,
         8000,
         {{98, 1}, {100, 2}}},
        {"deleted, over clusters the FAT gives to others",
         {{101, 102}, {102, eoc}},
         100,
         10000,
         true,
         8000,
         {{98, 3}}},
        {"deleted, cut at the partition's end", {}, 995, 100000, true, 8000, {{993, 7}}},
        {"deleted, first cluster beyond the partition", {}, 2000, 100, true, 8000, {}},
        {"deleted, around two bad clusters",
         {{101, bad}, {103, bad}},
         100,
         16384,
         true,
         8000,
         {{98, 1}, {100, 1}, {102, 2}}},
        {"deleted 4 GiB, cut at the partition's end",
         {{500, bad}},
         100,
         0xFFFFFFFF,
         true,
         8000,
         {{98, 400}, {499, 501}}},
        {"live, chain as long as the size",
         {{100, 101}, {101, 102}, {102, eoc}},
         100,
         10000,
         false,
         8000,
         {{98, 3}}},
        {"live, chain ending early is lengthened",
         {{100, 101}, {101, eoc}},
         100,
         10000,
         false,
         8000,
         {{98, 3}}},
        {"live, chain longer than the size is cut",
         {{100, 101}, {101, 102}, {102, 103}, {103, eoc}},
         100,
         5000,
         false,
         8000,
         {{98, 2}}},
        {"live, fragmented",
         {{100, 101}, {101, 200}, {200, 201}, {201, eoc}},
         100,
         16384,
         false,
         8000,
         {{98, 2}, {198, 2}}},
        {"live, fragments beyond the size are not followed",
         {{100, 300}, {300, 500}, {500, eoc}},
         100,
         6000,
         false,
         8000,
         {{98, 1}, {298, 1}}},
        {"live, chain jumping beyond the partition",
         {{100, 101}, {101, 5000}, {5000, eoc}},
         100,
         12000,
         false,
         8000,
         {}},
        {"live, a looping chain ends", {{100, 101}, {101, 100}}, 100, 1 << 30, false, 8000, {}},
        {"live, no sectors", {{100, eoc}}, 100, 100, false, 0, {}},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.what);
        memory_fat fat(c.fat);
        // The FAT wrapper is passed as a plain pointer, so the table must stay alive as long as
        // this builder is used.
        fatfs_data_run_builder builder(fat.wrapper.get(), 512, 8, c.total_sectors);
        EXPECT_EQ(runs_of(builder.build_data_run_list(c.first, c.size, c.deleted)), c.expected);
        // The same runs when the bad clusters are known in advance (the walk's way).
        std::vector<uint32_t> bad = fatfs_data_run_builder::collect_bad_clusters(
            fat.wrapper.get(), c.total_sectors / 8 + 3);
        // The vector is passed by address and has to outlive the build call that follows.
        builder.set_bad_clusters(&bad);
        EXPECT_EQ(runs_of(builder.build_data_run_list(c.first, c.size, c.deleted)), c.expected);
    }
    fatfs_data_run_builder no_fat(nullptr, 512, 8, 8000);
    // Checked directly and not through runs_of, which would hide the difference between null and
    // an empty list.
    EXPECT_EQ(no_fat.build_data_run_list(100, 100, false), nullptr);
}

class fatfs_walk_test : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdeltree", "mdir"})
            VT_REQUIRE_TOOL(tool);
    }
    // One 512-byte sector per cluster makes cluster and sector arithmetic the same, and a
    // directory cluster holds exactly 16 entries. The tests below rely on both.
    vt::fs::path fresh_fat32(const std::string& name = "v.img") {
        vt::fs::path image = dir / name;
        EXPECT_EQ(vt::make_fat_image(image, {32, 65536, 512, 1, ""}).status, 0);
        return image;
    }
    // Each call overwrites the same payload file before copying it in. The ASSERT leaves only this
    // helper, so a failed copy is recorded but the calling test runs on.
    void put(const vt::fs::path& image, const std::string& target, size_t bytes, char fill = 'x') {
        std::string data(bytes, fill);
        vt::write_file(dir / "payload", data.data(), data.size());
        vt::command_result copied = vt::mtools(
            "mcopy", image,
            vt::shell_quote((dir / "payload").string()) + " " + vt::shell_quote("::" + target));
        ASSERT_EQ(copied.status, 0) << copied.output;
    }
    // Sets FAT32's FSInfo next-free hint to "unknown" so that mtools refills freed clusters.
    void reset_hint(const vt::fs::path& image) {
        // FSInfo is in sector 1 and its next-free field at offset 492, so the byte position is 512
        // + 492 = 1004. This holds only for 512-byte sectors.
        VT_RUN_OK("printf '\\377\\377\\377\\377' | dd of=" + image.string() +
                  " bs=1 seek=1004 conv=notrunc status=none");
    }
    // A new searcher for each call lets one test scan the same volume repeatedly with no state
    // left over. The builder's nodes are used after this searcher is gone.
    j8_result scan(vt::memory_volume& volume, recording_builder& builder, test_progress& progress) {
        fatfs_deleted_recovery_searcher searcher;
        searcher.add_dir_tree_builder(&builder);
        return searcher.search_deleted_files(&volume, &progress);
    }
    // Reads the whole image into memory, so a test can change bytes of the volume without touching
    // the file.
    std::unique_ptr<vt::memory_volume> load(const vt::fs::path& image, uint32_t kind = FS_FAT32) {
        return std::make_unique<vt::memory_volume>(vt::read_file(image), 512, kind);
    }
    vt::scratch_dir dir{"fatfs_walk"};
};

TEST_F(fatfs_walk_test, a_deleted_directory_whose_cluster_was_reused_has_no_children) {
    vt::fs::path image = fresh_fat32();
    VT_RUN_OK("MTOOLS_SKIP_CHECK=1 mmd -i " + image.string() + " ::/Gone ::/Kept");
    put(image, "/Gone/one.txt", 100);
    put(image, "/Gone/two.txt", 100);
    put(image, "/Kept/three.txt", 100);
    VT_RUN_OK("MTOOLS_SKIP_CHECK=1 mdeltree -i " + image.string() + " ::/Gone");
    // Has to come after the deletion and before the filler. With the old hint mtools would go on
    // allocating behind the last used cluster and leave Gone's clusters alone.
    reset_hint(image);
    put(image, "/Kept/filler.bin", 20 * 512, 'f');  // takes Gone's clusters
    auto volume = load(image);
    recording_builder builder;
    test_progress progress;
    ASSERT_EQ(scan(*volume, builder, progress), 0u);
    std::map<std::string, i_file_object*> deleted = builder.by_path(true);
    ASSERT_TRUE(deleted.count("Gone"));
    EXPECT_TRUE(deleted.at("Gone")->is_dir());
    // rfind with position 0 matches only at the start of the path, so this asks whether the path
    // begins with "Gone/".
    for (auto& [path, node] : deleted) EXPECT_EQ(path.rfind("Gone/", 0), std::string::npos) << path;
    // The filler indeed holds Gone's first cluster now.
    long long gone = deleted.at("Gone")->get_current_node_id() - 2;
    bool covered = false;
    // This list still belongs to the node, so it is walked in place and not released. The
    // temporary map holds only pointers, and the node itself lives on in the builder.
    i_data_run_container* runs = builder.by_path(false).at("Kept/filler.bin")->get_data_run_list();
    ASSERT_NE(runs, nullptr);
    // A run covers start up to but not including start + count. Without this check the test would
    // also pass if the filler had landed elsewhere and the directory were missing its children for
    // another reason.
    for (DataRun* run = runs->get_first(); run; run = runs->get_next())
        covered |= run->start <= gone && gone < run->start + run->count;
    EXPECT_TRUE(covered);
    EXPECT_TRUE(builder.by_path(false).count("Kept/three.txt"));
}

TEST_F(fatfs_walk_test, a_long_name_across_two_separate_directory_clusters_is_joined) {
    vt::fs::path image = fresh_fat32();
    VT_RUN_OK("MTOOLS_SKIP_CHECK=1 mmd -i " + image.string() + " ::/S");
    // ".", ".." and 13 short names fill 15 of the 16 slots of S's first cluster; each file
    // takes a cluster, so S's second cluster lies apart from its first.
    for (int i = 0; i < 13; ++i) put(image, "/S/F" + std::to_string(i) + ".TXT", 1);
    // The name has 31 characters at 13 per entry, so with the short entry it needs four slots. The
    // first takes slot 16 of the first cluster and the other three go into the second, which
    // splits the name at the cluster border.
    const std::string long_name = "A long name across clusters.txt";  // 3 long-name entries
    put(image, "/S/" + long_name, 1000);
    auto volume = load(image);
    recording_builder builder;
    test_progress progress;
    ASSERT_EQ(scan(*volume, builder, progress), 0u);
    std::map<std::string, i_file_object*> live = builder.by_path(false);
    ASSERT_TRUE(live.count("S/" + long_name));
    EXPECT_EQ(live.at("S/" + long_name)->get_file_size(), 1000);
    // S itself, its 13 small files and the file with the long name.
    EXPECT_EQ(live.size(), 15u);
    // The directory's two clusters are indeed apart.
    fatfs_dbr dbr(volume->bytes().data(), 512);
    uint32_t s_cluster = static_cast<uint32_t>(live.at("S")->get_current_node_id());
    // The first FAT begins right after the reserved sectors, and each FAT32 entry takes 4 bytes.
    size_t fat = dbr.get_resvd_sector_count() * 512ull;
    uint32_t next = 0;
    std::memcpy(&next, &volume->bytes()[fat + s_cluster * 4], 4);
    // An entry equal to s_cluster + 1 would mean adjacent clusters, which a plain contiguous read
    // could join without following the FAT.
    EXPECT_NE(next, s_cluster + 1);
    // Excludes the bad-cluster mark and the end-of-chain values above it, so a second cluster
    // really exists.
    EXPECT_LT(next, 0x0FFFFFF7u);
}

TEST_F(fatfs_walk_test, empty_files_take_consecutive_numbers_from_2_to_the_32) {
    vt::fs::path image = fresh_fat32();
    put(image, "/a.dat", 0);
    put(image, "/b.dat", 0);
    put(image, "/c.dat", 10);
    auto volume = load(image);
    for (int round = 0; round < 2; ++round) {  // the counter starts again with every scan
        recording_builder builder;
        test_progress progress;
        ASSERT_EQ(scan(*volume, builder, progress), 0u);
        std::map<std::string, i_file_object*> live = builder.by_path(false);
        // Numbers are given out in directory order: a.dat gets 2^32, b.dat one more. c.dat has
        // data and keeps its first cluster as its id, so it uses up no number.
        EXPECT_EQ(live.at("a.dat")->get_current_node_id(), 0x100000000ll);
        EXPECT_EQ(live.at("b.dat")->get_current_node_id(), 0x100000001ll);
        EXPECT_LT(live.at("c.dat")->get_current_node_id(), 0x100000000ll);
        EXPECT_EQ(live.at("a.dat")->get_data_run_list(), nullptr);
    }
}

TEST_F(fatfs_walk_test, a_directory_entry_pointing_at_an_ancestor_is_read_once) {
    vt::fs::path image = fresh_fat32();
    VT_RUN_OK("MTOOLS_SKIP_CHECK=1 mmd -i " + image.string() + " ::/A ::/A/B");
    put(image, "/A/B/leaf.txt", 10);
    auto volume = load(image);
    // The scan of the undamaged tree supplies the cluster numbers of A and B and the node count
    // that the looped scan is measured against.
    recording_builder plain;
    test_progress progress;
    ASSERT_EQ(scan(*volume, plain, progress), 0u);
    long long a_cluster = plain.by_path(false).at("A")->get_current_node_id();
    long long b_cluster = plain.by_path(false).at("A/B")->get_current_node_id();
    // Copy B's "." entry into a free slot of B as a directory "LOOP" whose cluster is A's.
    fatfs_dbr dbr(volume->bytes().data(), 512);
    // The data area follows the reserved sectors and both FAT copies. Cluster 2 is its first
    // cluster, hence the subtraction in the next step.
    size_t data = (dbr.get_resvd_sector_count() + 2ull * dbr.get_fat_sector_count()) * 512;
    uint8_t* b_dir = &volume->bytes()[data + (b_cluster - 2) * 512];
    uint8_t* slot = b_dir + 32 * 5;
    // Makes sure the slot is unused, so that the planted entry does not overwrite one belonging to
    // leaf.txt.
    ASSERT_EQ(slot[0], 0);
    // Copying "." brings the directory attribute along, so only the name and the first cluster
    // have to be replaced.
    std::memcpy(slot, b_dir, 32);
    std::memcpy(slot, "LOOP       ", 11);
    // The cluster number is stored in two halves, the low word at offset 26 and the high word at
    // 20. Both are written, or the entry would keep part of B's own number.
    slot[26] = static_cast<uint8_t>(a_cluster);
    slot[27] = static_cast<uint8_t>(a_cluster >> 8);
    slot[20] = static_cast<uint8_t>(a_cluster >> 16);
    slot[21] = static_cast<uint8_t>(a_cluster >> 24);
    recording_builder looped;
    ASSERT_EQ(scan(*volume, looped, progress), 0u);
    std::map<std::string, i_file_object*> live = looped.by_path(false);
    EXPECT_TRUE(live.count("A/B/LOOP"));
    // Exactly one more node: LOOP is listed, but A's contents are not read again beneath it.
    // Without that rule the walk would go round through B and LOOP without end.
    EXPECT_EQ(looped.nodes.size(), plain.nodes.size() + 1);
}

TEST_F(fatfs_walk_test, damaged_volumes_scan_to_the_end) {
    VT_REQUIRE_TOOL("python3");
    std::string script =
        (vt::fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "make_fat_sample.sh")
            .string();
    for (int bits : {16, 32}) {
        vt::fs::path image = dir / ("sample" + std::to_string(bits) + ".img");
        VT_RUN_OK("bash " + vt::shell_quote(script) + " " + image.string() + " " +
                  std::to_string(bits) + " 512 " + (bits == 16 ? "4 16384" : "1 65536"));
        const std::vector<uint8_t> pristine = vt::read_file(image);
        fatfs_dbr dbr(pristine.data(), 512);
        ASSERT_TRUE(dbr.is_dbr_valid());
        // Sector numbers for aiming the damage. They are taken from the intact boot sector, before
        // any of it is changed.
        const size_t fat1 = dbr.get_resvd_sector_count();
        const size_t fat_sectors = dbr.get_fat_sector_count();
        const size_t dirs = fat1 + 2 * fat_sectors;  // the root and the first directories
        for (unsigned seed = 1; seed <= 24; ++seed) {
            // The trace names the seed, and std::mt19937 gives the same sequence on every
            // platform, so a failing case can be repeated exactly.
            SCOPED_TRACE(testing::Message() << "FAT" << bits << " seed " << seed);
            std::mt19937 random(seed);
            // Each seed starts from the intact image, so damage does not build up from one round
            // to the next.
            std::vector<uint8_t> bytes = pristine;
            // Unstructured damage replaces all 512 bytes; structured damage replaces about one in
            // eight, some 64 per sector.
            auto scribble = [&](size_t sector, bool structured) {
                for (size_t i = 0; i < 512; ++i) {
                    uint8_t value = static_cast<uint8_t>(random());
                    // Structured damage keeps most bytes, so that entries stay plausible.
                    if (!structured || random() % 8 == 0)
                        bytes[sector * 512 + i] = value;
                }
            };
            // The 24 seeds give eight rounds of each kind. Within a kind, odd and even seeds
            // alternate, which is what the seed % 2 tests below depend on.
            switch (seed % 3) {
                case 0:  // directory sectors
                    for (int i = 0; i < 12; ++i) scribble(dirs + random() % 160, seed % 2);
                    break;
                case 1:  // FAT sectors: a few entries, or whole sectors
                    for (int i = 0; i < 6; ++i) {
                        // The limit is the smaller of the FAT's length and 40 sectors, so a short
                        // FAT is not overrun. Only the first copy is damaged.
                        size_t sector = fat1 + random() % std::min<size_t>(fat_sectors, 40);
                        if (seed % 2)
                            scribble(sector, false);
                        else
                            bytes[sector * 512 + (random() % 128) * 4] =
                                static_cast<uint8_t>(random());
                    }
                    break;
                case 2:  // boot-sector fields (and FAT32's backup)
                    for (int i = 0; i < 4; ++i) {
                        // Offsets 11 to 90 take in the fields after the OEM name, such as sector
                        // size, cluster size and FAT length.
                        size_t offset = 11 + random() % 80;
                        bytes[offset] = static_cast<uint8_t>(random());
                        if (bits == 32)
                            bytes[6 * 512 + offset] = static_cast<uint8_t>(random());
                    }
                    break;
            }
            vt::memory_volume volume(std::move(bytes), 512, bits == 16 ? FS_FAT16 : FS_FAT32);
            recording_builder builder;
            test_progress progress;
            j8_result result = scan(volume, builder, progress);
            // Damage may be survived or refused, but a refusal has to be one of these two kinds.
            if (result) {
                EXPECT_EQ(result_module(result), j8_module_fat_search);
                EXPECT_TRUE(result_kind(result) == fat_kind_not_fat ||
                            result_kind(result) == fat_kind_root_unreadable);
            }
            // Stops here if nothing was recorded, because calling back() on an empty vector is
            // undefined.
            ASSERT_FALSE(progress.records.empty());
            EXPECT_EQ(progress.records.back().state, PROGRESS_FINISHED);
        }
    }
}

}  // namespace

namespace {

// Entries laid out as the Microsoft FAT specification describes them.
std::array<uint8_t, 32> short_entry(const char* name11, uint32_t cluster, uint32_t size) {
    std::array<uint8_t, 32> b{};
    // Copies 11 bytes with no terminator, so the name must already be padded with spaces to 8 + 3
    // characters, without a dot.
    std::memcpy(b.data(), name11, 11);
    b[11] = 0x20;
    // Only the low 16 bits of the cluster are stored, which is enough for FAT16.
    b[26] = static_cast<uint8_t>(cluster);
    b[27] = static_cast<uint8_t>(cluster >> 8);
    for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    return b;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. For "NEW" it goes 0x4E,
// then 0x27 + 0x45 = 0x6C, then 0x36 + 0x57 = 0x8D. All 11 bytes count, padding included.
uint8_t checksum_of(const char* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(name11[i]));
    return sum;
}

std::array<uint8_t, 32> long_entry(uint8_t sequence, const std::string& ascii, uint8_t checksum) {
    std::array<uint8_t, 32> b{};
    // 0x41 means piece 1 and, through bit 0x40, also the last piece. Deletion replaces this byte
    // with 0xE5, so the piece's number is lost.
    b[0] = sequence;
    b[11] = 0x0F;
    b[13] = checksum;
    // The 13 UTF-16 units lie in three groups, because the attribute, checksum and cluster fields
    // sit where they do in a short entry.
    static const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) {
        // The name is followed by one zero unit and then 0xFFFF padding. "other.txt" fills units 0
        // to 8, unit 9 is zero and 10 to 12 are padding.
        uint16_t unit =
            i < ascii.size() ? static_cast<uint8_t>(ascii[i]) : (i == ascii.size() ? 0 : 0xFFFF);
        b[offsets[i]] = static_cast<uint8_t>(unit);
        b[offsets[i] + 1] = static_cast<uint8_t>(unit >> 8);
    }
    return b;
}

// A live long name counts only if its checksum matches the live short entry after it. A deleted
// long name goes only with a deleted short entry. In the mixed cases the short name is used, with
// "#" for a lost first character.
TEST(fatfs_walk, long_names_are_taken_only_by_their_own_short_entry) {
    const char* fresh = "NEW     TXT";
    const char* gone = "\xE5OLDLO~1TXT";
    struct ownership_case {
        const char* what;
        // In disk order: the long-name entry comes directly before the short entry it describes.
        std::vector<std::array<uint8_t, 32>> entries;
        const char* name;
    };
    const ownership_case cases[] = {
        {"live long name with the short name's checksum",
         {long_entry(0x41, "new file.txt", checksum_of(fresh)), short_entry(fresh, 5, 10)},
         "new file.txt"},
        {"live long name of another short name",
         {long_entry(0x41, "other.txt", checksum_of("OTHER   TXT")), short_entry(fresh, 5, 10)},
         "NEW.TXT"},
        {"deleted long name before a live short entry that reused the slot",
         {long_entry(0xE5, "Old long.txt", 0), short_entry(fresh, 5, 10)},
         "NEW.TXT"},
        {"deleted long name of a deleted short entry",
         {long_entry(0xE5, "Old long.txt", checksum_of("OLDLO~1 TXT")), short_entry(gone, 6, 10)},
         "Old long.txt"},
        {"live long name before a deleted short entry",
         {long_entry(0x41, "Old long.txt", 0), short_entry(gone, 6, 10)},
         "#OLDLO~1.TXT"},
    };
    for (const ownership_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer;
        for (const auto& e : c.entries) buffer.insert(buffer.end(), e.begin(), e.end());
        recording_builder builder;
        // Passed to the walker by address and created anew for each case, so nothing read in one
        // case affects the next.
        std::set<uint32_t> read;
        std::map<uint32_t, fatfs_file_node*> directories;
        fatfs_walk_geometry geometry;
        geometry.kind = FS_FAT16;
        geometry.sectors_per_cluster = 1;
        geometry.total_sectors = 1000;
        fatfs_direcotry_tree_builder walker(&builder, nullptr, nullptr, nullptr, &read,
                                            &directories, geometry, nullptr);
        fatfs_dir_queue queue;
        // The return value is the number of bytes consumed, here both 32-byte entries, so 64.
        EXPECT_EQ(walker.build_child_from_input_buffer(buffer.data(), buffer.size(), nullptr, queue,
                                                       false, true),
                  buffer.size());
        // The two entries make one node, since a long-name entry is never a file by itself. The
        // check also guards the index below.
        ASSERT_EQ(builder.nodes.size(), 1u);
        EXPECT_STREQ(builder.nodes[0]->get_file_name(), c.name);
    }
}

}  // namespace
