// Directory entries, names, plausibility, the folder test and FAT file nodes, over entries
// laid out as the Microsoft FAT specification describes them.

#include "FATLib/fatfs_dir_entry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "FATLib/fatfs_file_node.h"

namespace {

using entry_bytes = std::array<uint8_t, 32>;

// The tests build 32-byte directory entries in memory and pass them to the entry parser, the name
// builder, the folder analyzer and the file node. The defaults here describe a plausible file, so
// a case names just the fields it changes. make_short and make_long turn such descriptions into
// bytes, and join lines them up in disk order, with the long-name pieces before their short entry.
// Properties built from a run are freed with destory, unless they were handed to a node, in which
// case only the node is released.
struct short_entry {
    const char* name11 = "FILE    TXT";
    uint8_t attr = 0x20;
    uint16_t ctime = 0, cdate = 0, adate = 0, wtime = 0, wdate = 0;
    uint32_t cluster = 5;
    uint32_t size = 100;
};

void put16(uint8_t* b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

// The name must supply 11 bytes, since memcpy takes exactly that many: 8 for the name and 3 for
// the extension, padded with spaces and without a dot.
entry_bytes make_short(const short_entry& e) {
    entry_bytes b{};
    std::memcpy(b.data(), e.name11, 11);
    b[11] = e.attr;
    put16(&b[14], e.ctime);
    put16(&b[16], e.cdate);
    put16(&b[18], e.adate);
    // The cluster number is split in two: 0x00123456 puts 0x0012 here at offset 20 and 0x3456 at
    // offset 26.
    put16(&b[20], static_cast<uint16_t>(e.cluster >> 16));
    put16(&b[22], e.wtime);
    put16(&b[24], e.wdate);
    put16(&b[26], static_cast<uint16_t>(e.cluster));
    // The size goes in low byte first: 9000 is 0x2328, stored as 28 23 00 00.
    for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<uint8_t>(e.size >> (8 * i));
    return b;
}

// One long-name entry holding up to 13 UTF-16 units, NUL-terminated and 0xFFFF-padded.
entry_bytes make_long(uint8_t sequence, const std::u16string& units) {
    entry_bytes b{};
    b[0] = sequence;
    b[11] = 0x0F;
    // The 13 units sit in groups of 5, 6 and 2, which leave out the attribute at byte 11, bytes 12
    // and 13, and the cluster field at 26. Byte 13, the checksum of the short name, stays 0 in
    // these entries.
    static const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) {
        // For "x" this gives 'x', then one 0, then eleven times 0xFFFF. A piece of exactly 13
        // units has no terminator at all.
        uint16_t unit = i < units.size() ? units[i] : (i == units.size() ? 0 : 0xFFFF);
        put16(&b[offsets[i]], unit);
    }
    return b;
}

// Byte 12 holds the lower-case flags: 0x08 for the name and 0x10 for the extension, so 0x18 covers
// both. The entry comes in by value, so the caller's own copy is unchanged.
entry_bytes with_case_flags(entry_bytes b, uint8_t flags) {
    b[12] = flags;
    return b;
}

// Keeps the order given, so callers list long-name pieces as they lie on disk, the last piece of
// the name first.
std::vector<uint8_t> join(std::initializer_list<entry_bytes> entries) {
    std::vector<uint8_t> bytes;
    for (const entry_bytes& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
    return bytes;
}

// Runs the builder over a whole run of entries and returns the name it finds. A run that yields no
// property becomes the text "(null)", so a table can expect failure like any other name.
std::string property_name(const std::vector<uint8_t>& run) {
    fatfs_file_node_wapper* p =
        fatfs_file_proterties_builder::build_property_from_dir_entry(run.data(), run.size());
    // The name is copied into a string before destory ends the property that supplied it.
    std::string name = p ? p->get_file_name() : "(null)";
    fatfs_file_node_wapper::destory(p);
    return name;
}

TEST(fatfs_dir_entry, names) {
    struct name_case {
        const char* what;
        std::vector<uint8_t> run;
        const char* name;
    };
    // A sequence byte of 0x42 is piece 2 with the 0x40 mark of the last piece, so "ument.txt"
    // comes first in the run but last in the name. Deletion overwrites the first byte with 0xE5: a
    // short name loses its first character and shows '#', while a long-name entry loses just its
    // sequence number. Some literals are split after "\xE5" because a following letter such as E
    // would be read as part of the hex escape.
    const name_case cases[] = {
        {"deleted short name", join({make_short({"\xE5ILE    TXT"})}), "#ILE.TXT"},
        {"no extension, no dot", join({make_short({"README     "})}), "README"},
        {"high bytes through code page 437", join({make_short({"CAF\x82    TX\x90"})}),
         "CAF\xC3\xA9.TX\xC3\x89"},
        {"0x05 stands for a first byte of 0xE5 (CP437 sigma)",
         join({make_short({"\x05OMA    TXT"})}), "\xCF\x83OMA.TXT"},
        {"upper-case short name", join({make_short({"UPPER   TXT"})}), "UPPER.TXT"},
        {"lower-case flags for name and extension",
         join({with_case_flags(make_short({"LOWER   TXT"}), 0x18)}), "lower.txt"},
        {"lower-case flag for the extension only",
         join({with_case_flags(make_short({"MIXED   TXT"}), 0x10)}), "MIXED.txt"},
        {"deleted lower-case name",
         join({with_case_flags(make_short({"\xE5"
                                           "ELETED DAT"}),
                               0x18)}),
         "#eleted.dat"},
        {"two long-name entries",
         join({make_long(0x42, u"ument.txt"), make_long(0x01, u"A long doc"),
               make_short({"ALONGD~1TXT"})}),
         "A long document.txt"},
        {"deleted long name keeps every character",
         join({make_long(0xE5, u"Notes 2024.md"), make_short({"\xE5OTES2~1MD "})}),
         "Notes 2024.md"},
        {"non-ASCII long name",
         join({make_long(0x41, u"caf\u00e9 \u65e5\u672c.txt"), make_short({"CAF~1   TXT"})}),
         "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"},
        {"emoji whose surrogate pair straddles two entries",
         join({make_long(0x42, u"\xDE00.txt"), make_long(0x01, u"photo 2024 \xD83D"),
               make_short({"PHOTO2~1TXT"})}),
         "photo 2024 \xF0\x9F\x98\x80.txt"},
        {"unpaired surrogate becomes U+FFFD, the name goes on",
         join({make_long(0x41, u"a\xD800" u"b.txt"), make_short({"AB~1    TXT"})}),
         "a\xEF\xBF\xBD" "b.txt"},
        {"decomposed long name shown composed",
         join({make_long(0x41, u"cafe\u0301.txt"), make_short({"CAFE~1  TXT"})}),
         "caf\xC3\xA9.txt"},
        {"long name with ':' falls back to the short name",
         join({make_long(0x41, u"a:b.txt"), make_short({"AB~1    TXT"})}), "AB~1.TXT"},
        {"empty long-name piece reads _", join({make_long(0x41, u""), make_short({"X       TXT"})}),
         "_"},
        {"no short entry after the long name", join({make_long(0x41, u"orphan")}), "(null)"},
        {"invalid short name without long name", join({make_short({"A*B     TXT"})}), "(null)"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(property_name(c.run), c.name);
    }
}

// A run of 400 pieces that all claim sequence number 1 must still give a bounded name that ends on
// a character boundary.
TEST(fatfs_dir_entry, long_names_of_damaged_runs_are_cut_not_overflowed) {
    std::vector<uint8_t> run;
    for (int i = 0; i < 400; ++i) {  // 400 × 13 units, far beyond any real name
        entry_bytes e = make_long(
            0x01,
            u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
        run.insert(run.end(), e.begin(), e.end());
    }
    entry_bytes s = make_short({"LONG~1  TXT"});
    run.insert(run.end(), s.begin(), s.end());
    std::string name = property_name(run);
    // The full name would take 400 × 13 × 2 = 10400 bytes in UTF-8. The lower bound of 2000 shows
    // that the long name was shortened, not dropped in favour of LONG~1.TXT.
    EXPECT_LE(name.size(), fatfs_file_proterties_builder::long_name_capacity);
    EXPECT_GT(name.size(), 2000u);
    EXPECT_EQ(name.size() % 2, 0u);  // whole two-byte characters only
}

TEST(fatfs_dir_entry, plausibility) {
    // The two results stand for is_valid_fdt(false) and is_valid_fdt(true). The second also weighs
    // size against cluster, so it refuses a file that has one without the other.
    struct plausibility_case {
        const char* what;
        short_entry entry;
        bool without_check;
        bool with_check;
    };
    // Dates pack the year since 1980, the month and the day, so 44 << 9 means 2024. Times pack
    // hours, minutes and two-second units: 29 stands for 58 seconds, and 30 would be 60 and is
    // refused. In the double-byte case 0x81 is a lead byte, which makes the '?' after it the
    // second half of a character. Of the two directories with a size, the check refuses the one
    // whose cluster 0x10005 has a non-zero high word.
    const plausibility_case cases[] = {
        {"ordinary file", {}, true, true},
        {"size without cluster", {.cluster = 0, .size = 100}, true, false},
        {"cluster without size", {.cluster = 9, .size = 0}, true, false},
        {"empty file", {.cluster = 0, .size = 0}, true, true},
        {"directory with size and high cluster word",
         {.name11 = "DIR        ", .attr = 0x10, .cluster = 0x10005, .size = 4},
         true,
         false},
        {"directory with size, low cluster only",
         {.name11 = "DIR        ", .attr = 0x10, .size = 4},
         true,
         true},
        {"month 13", {.wdate = (44 << 9) | (13 << 5) | 1}, false, false},
        {"month 0", {.cdate = (44 << 9) | (0 << 5) | 1}, false, false},
        {"day 0", {.adate = (44 << 9) | (5 << 5) | 0}, false, false},
        {"date 0 is allowed", {.cdate = 0}, true, true},
        {"hour 24", {.wtime = 24 << 11}, false, false},
        {"minute 60", {.ctime = 60 << 5}, false, false},
        {"two-second units 30", {.wtime = 30}, false, false},
        {"23:59:58", {.wtime = (23 << 11) | (59 << 5) | 29}, true, true},
        {"reserved attribute bit", {.attr = 0x40}, false, false},
        {"volume label with odd name",
         {.name11 = "\x01\x02LABEL    ", .attr = 0x08, .cluster = 0, .size = 0},
         true,
         true},
        {"leading space", {.name11 = " FILE   TXT"}, false, false},
        {"control character",
         {.name11 = "FI\x10"
                    "E    TXT"},
         false,
         false},
        {"forbidden '?'", {.name11 = "FI?E    TXT"}, false, false},
        {"lower case is accepted", {.name11 = "file    txt"}, true, true},
        {"double-byte character hides a forbidden byte", {.name11 = "\x81?LE    TXT"}, true, true},
        {"never-used entry",
         {.name11 = "\0\0\0\0\0\0\0\0\0\0\0", .attr = 0, .cluster = 0, .size = 0},
         false,
         false},
    };
    for (const plausibility_case& c : cases) {
        SCOPED_TRACE(c.what);
        entry_bytes bytes = make_short(c.entry);
        fatfs_dir_entry entry(bytes.data());
        EXPECT_EQ(entry.is_valid_fdt(false), c.without_check);
        EXPECT_EQ(entry.is_valid_fdt(true), c.with_check);
        // The folder test's quick refusal never refuses an entry that passes the check.
        if (c.with_check) {
            EXPECT_TRUE(fatfs_folder_analyzer::first_entry_may_pass(bytes.data()));
        }
    }
    // With attribute 0x0F the entry holds text where a short entry has its times and dates. The
    // 0xFFFF padding at offset 16 would read as month 15, so the date rules must not be applied to
    // it.
    entry_bytes lfn = make_long(0x41, u"x");
    lfn[14] = 0xFF;  // nonsense in what would be a date field
    EXPECT_TRUE(fatfs_dir_entry(lfn.data()).is_valid_fdt(true));
    // Fewer than 32 bytes never make an entry.
    EXPECT_FALSE(fatfs_dir_entry(lfn.data(), 31).is_valid_fdt(false));
}

TEST(fatfs_dir_entry, first_cluster_and_times) {
    entry_bytes bytes = make_short({.ctime = (10 << 11) | (30 << 5) | 5,
                                    .cdate = (44 << 9) | (2 << 5) | 29,
                                    .adate = (44 << 9) | (3 << 5) | 1,
                                    .wtime = (23 << 11) | (59 << 5) | 29,
                                    .wdate = (44 << 9) | (12 << 5) | 31,
                                    .cluster = 0x00123456,
                                    .size = 4096});
    fatfs_dir_entry entry(bytes.data());
    // The value has to be put together again from the words at offsets 20 and 26; the low word
    // alone would give 0x3456.
    EXPECT_EQ(entry.get_first_cluster(), 0x00123456u);
    fatfs_file_node_wapper* p =
        fatfs_file_proterties_builder::build_property_from_dir_entry(bytes.data(), 32);
    ASSERT_NE(p, nullptr);
    // TZ=UTC: 2024-02-29 10:30:10, 2024-12-31 23:59:58, 2024-03-01 00:00:00.
    EXPECT_EQ(j8::filetime_to_unix(p->get_created_time()), 1709202610);
    // FAT stores local time without a zone, so these numbers hold only when the test runs with
    // TZ=UTC. The access field has a date but no time, hence midnight below.
    EXPECT_EQ(j8::filetime_to_unix(p->get_modified_time()), 1735689598);
    EXPECT_EQ(j8::filetime_to_unix(p->get_last_access_time()), 1709251200);
    EXPECT_EQ(p->get_file_size(), 4096);
    EXPECT_EQ(p->get_state() & 1, 0);
    fatfs_file_node_wapper::destory(p);
}

TEST(fatfs_folder_analyzer, the_quick_refusal_refuses_only_entries_the_check_refuses) {
    // Random entries, and valid ones with one of the checked bytes changed: an entry the
    // quick test refuses must fail the full check; most random ones are refused.
    uint32_t state = 2024;
    // The seed is fixed, so each run sees the same bytes and a failing round can be repeated. The
    // 32-bit product wraps around, and bits 16 to 23 are taken because the lowest bits of such a
    // generator repeat after a few steps.
    auto next = [&] { return static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16); };
    const entry_bytes valid = make_short({.ctime = (10 << 11) | (30 << 5) | 5,
                                          .cdate = (44 << 9) | (2 << 5) | 29,
                                          .wdate = (44 << 9) | (12 << 5) | 31});
    size_t refused_random = 0, passed_mutated = 0;
    const size_t rounds = 20000;
    for (size_t round = 0; round < rounds; ++round) {
        entry_bytes random;
        for (uint8_t& b : random) b = next();
        entry_bytes mutated = valid;
        // The index runs from 11 to 25, from the attribute through the times, dates and high
        // cluster word to the write date. Name, low cluster word and size stay valid.
        mutated[11 + next() % 15] = next();
        for (const entry_bytes* e : {&random, &mutated}) {
            const bool quick = fatfs_folder_analyzer::first_entry_may_pass(e->data());
            if (!quick) {
                // Only this direction is required. The quick test may pass an entry that the full
                // check refuses, but a wrong refusal here would lose a real folder.
                ASSERT_FALSE(fatfs_dir_entry(e->data()).is_valid_fdt(true)) << round;
            }
        }
        // Each bool adds 0 or 1, so these are counts over all the rounds.
        refused_random += !fatfs_folder_analyzer::first_entry_may_pass(random.data());
        passed_mutated += fatfs_folder_analyzer::first_entry_may_pass(mutated.data());
    }
    // At least 16001 of the 20000 random entries must be refused, or the quick test would filter
    // too little. The two bounds below show that it tells changed entries apart instead of giving
    // them all one answer.
    EXPECT_GT(refused_random, rounds * 8 / 10);
    EXPECT_GT(passed_mutated, 0u);
    EXPECT_LT(passed_mutated, rounds);
}

TEST(fatfs_folder_analyzer, classifies_sectors) {
    // The values follow the field order of short_entry: name, attribute, five times and dates,
    // cluster, size. So "." names cluster 7 as this folder's own, and ".." names cluster 3 as its
    // parent.
    entry_bytes dot = make_short({".          ", 0x10, 0, 0, 0, 0, 0, 7, 0});
    entry_bytes dotdot = make_short({"..         ", 0x10, 0, 0, 0, 0, 0, 3, 0});
    entry_bytes file_a = make_short({"A       TXT", 0x20, 0, 0, 0, 0, 0, 9, 10});
    entry_bytes file_b = make_short({"B       TXT", 0x20, 0, 0, 0, 0, 0, 10, 10});
    // Shares cluster 10 with file_b. Two files can't start in the same cluster, so finding them
    // side by side speaks against a real folder sector.
    entry_bytes same_cluster = make_short({"C       TXT", 0x20, 0, 0, 0, 0, 0, 10, 10});
    entry_bytes deleted = make_short({"\xE5       TXT", 0x20, 0, 0, 0, 0, 0, 12, 10});
    entry_bytes empty1 = make_short({"E1      TXT", 0x20, 0, 0, 0, 0, 0, 0, 0});
    entry_bytes empty2 = make_short({"E2      TXT", 0x20, 0, 0, 0, 0, 0, 0, 0});
    entry_bytes blank{};
    std::vector<uint8_t> noise(512);
    uint32_t state = 12345;
    for (uint8_t& b : noise) b = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
    struct folder_case {
        const char* what;
        std::vector<uint8_t> sector;
        int result;
        uint32_t dot_cluster, dotdot_cluster;
    };
    // Fills the sector up with zeros, which read as never-used entries after the last real one.
    auto sector_of = [](std::vector<uint8_t> bytes) {
        bytes.resize(512, 0);
        return bytes;
    };
    // Result 2 is a sector that begins with the "." and ".." entries, 1 is one that holds
    // plausible entries without that start, and 0 is no folder. The two clusters are reported only
    // with result 2: in the last case the dot entries come second and third, so the result is 1
    // and both stay 0.
    const folder_case cases[] = {
        {"directory start", sector_of(join({dot, dotdot, file_a})), 2, 7, 3},
        {"directory start with a clash still starts a directory",
         sector_of(join({dot, dotdot, file_b, same_cluster})), 2, 7, 3},
        {"deleted entries then zeros", sector_of(join({deleted, deleted, blank})), 1, 0, 0},
        {"files", sector_of(join({file_a, file_b})), 1, 0, 0},
        {"neighbours sharing a cluster", sector_of(join({file_b, same_cluster})), 0, 0, 0},
        {"two empty files side by side", sector_of(join({empty1, empty2})), 0, 0, 0},
        {"all zeros", sector_of({}), 0, 0, 0},
        {"random bytes", noise, 0, 0, 0},
        {"dot entries out of place", sector_of(join({file_a, dot, dotdot})), 1, 0, 0},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new analyzer for each case keeps the clusters found in one sector from showing up in
        // the next.
        fatfs_folder_analyzer analyzer(512);
        EXPECT_EQ(analyzer.analyze_buffer(c.sector.data()), c.result != 0);
        EXPECT_EQ(analyzer.get_result(), c.result);
        EXPECT_EQ(analyzer.get_curr_dir_cluster(), c.dot_cluster);
        EXPECT_EQ(analyzer.get_parent_dir_cluster(), c.dotdot_cluster);
    }
}

TEST(fatfs_file_node, clone_keeps_name_times_clusters_and_runs) {
    entry_bytes bytes = make_short({.name11 = "\xE5"
                                              "OPY    BIN",
                                    .wtime = 100,
                                    .wdate = (44 << 9) | (1 << 5) | 2,
                                    .cluster = 40,
                                    .size = 9000});
    fatfs_file_node_wapper* p =
        fatfs_file_proterties_builder::build_property_from_dir_entry(bytes.data(), 32);
    ASSERT_NE(p, nullptr);
    p->set_first_cluster(40);
    p->set_parent_1st_cluster(7);
    p->set_metadata_sector_number(1234);
    auto* node = new fatfs_file_node;
    // From here on the property belongs to the node, and so does the run list added below. The
    // test frees neither of them itself.
    node->set_proterty(p);
    node->set_partition_index(3);
    i_data_run_container* runs = CreateDataRunList();
    DataRun run{38, 3};
    runs->add_data_run(&run);
    node->add_data_run_list(runs);
    // Node ids are cluster numbers: the node's own id is its first cluster, and its parent id is
    // the first cluster of the folder.
    EXPECT_EQ(node->get_current_node_id(), 40);
    EXPECT_EQ(node->get_parent_node_id(), 7);
    EXPECT_EQ(node->get_metadata_sector_number(), 1234);
    // The deleted state comes from the 0xE5 first byte; nothing in this test sets it by hand.
    EXPECT_TRUE(node->is_deleted());
    EXPECT_FALSE(node->is_dir());
    EXPECT_EQ(node->get_searcher_type(), SEARCHER_FAT);

    auto* copy = static_cast<fatfs_file_node*>(node->clone());
    EXPECT_STREQ(copy->get_file_name(), "#OPY.BIN");
    EXPECT_EQ(copy->get_file_size(), 9000);
    EXPECT_EQ(j8::filetime_value(copy->get_modified_time()),
              j8::filetime_value(node->get_modified_time()));
    EXPECT_EQ(copy->get_current_node_id(), 40);
    EXPECT_EQ(copy->get_parent_node_id(), 7);
    EXPECT_EQ(copy->get_partition_index(), 3);
    EXPECT_EQ(copy->get_metadata_sector_number(), 1234);
    EXPECT_TRUE(copy->is_deleted());
    ASSERT_NE(copy->get_data_run_list(), nullptr);
    // The copy needs a run list of its own, because the two nodes are released separately at the
    // end.
    EXPECT_NE(copy->get_data_run_list(), node->get_data_run_list());
    DataRun* first = copy->get_data_run_list()->get_first();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->start, 38);
    EXPECT_EQ(first->count, 3);
    // The copy owns its own name.
    copy->get_fat_proterty()->set_file_name("other");
    EXPECT_STREQ(node->get_file_name(), "#OPY.BIN");
    copy->j8_release();
    node->j8_release();
}

TEST(fatfs_file_node, name_before_dot) {
    auto* node = new fatfs_file_node;
    fatfs_file_node_wapper* p = fatfs_file_node_wapper::Create();
    p->set_file_name(" ..hidden.txt");
    node->set_proterty(p);
    // Strips the leading space and dots and leaves the dot before the extension. The result is
    // written back as the node's name, which is why the return value isn't used.
    node->get_file_name_before_dot();
    EXPECT_STREQ(node->get_file_name(), "hidden.txt");
    node->mark_as_deleted();
    EXPECT_TRUE(node->is_deleted());
    node->j8_release();
}

}  // namespace
