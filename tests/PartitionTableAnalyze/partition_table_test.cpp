// Partition tables made by real tools (sfdisk, sgdisk, parted) or taken from real disks,
// each checked against The Sleuth Kit's mmls; then the edge cases no tool writes.

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>

#include "PartitionTableAnalyze/partition_table_analyzer.h"
#include "PartitionTableAnalyze/partition_tables.h"
#include "tests/fixtures/apm_writer.h"
#include "tests/fixtures/disk_image_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

// Reduces partition listings to a number, a start and a count in sectors, so that results from
// different sources can be compared directly. For the table cases, a shell command builds a disk,
// mmls lists it, that listing is adjusted to the disk's end and the analyzer must agree. Other
// tests build sectors or maps in memory, usually write them to a scratch file, and compare with
// values worked out by hand. Most checks go through analyze(); a few call one scheme's analyzer
// directly to reach behaviour that scheme detection would hide.
struct found_partition {
    int32_t number;
    uint64_t start;
    uint64_t count;
    bool operator==(const found_partition&) const = default;
};

// Lets a failed comparison print a partition as, for example, #5 160+20 instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const found_partition& p) {
    return out << "#" << p.number << " " << p.start << "+" << p.count;
}

// Sorting removes the analyzer's list order from the comparison. It suits lists with distinct
// numbers only, since std::sort gives entries with equal numbers no fixed order.
std::vector<found_partition> by_number(const std::list<PartitionEntry>& entries) {
    std::vector<found_partition> found;
    for (const PartitionEntry& entry : entries)
        found.push_back({entry.number, entry.start_sector, entry.sector_count});
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.number < b.number; });
    return found;
}

// The partitions in mmls's listing, numbered as the analyzer numbers them: DOS primary
// slot T:I=0:i is i+1 and the logical partitions of tables 1, 2, ... are 5, 6, ... in
// chain order; a GPT or APM slot n is entry n+1.
std::vector<found_partition> mmls_partitions(const std::string& output) {
    std::vector<found_partition> found;
    // Logical partitions wait here under their (table, index) key, because their numbers depend on
    // the whole chain and can be given only after sorting.
    std::vector<std::pair<std::pair<int, int>, found_partition>> logical;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string row, slot;
        uint64_t start = 0, end = 0, length = 0;
        // Titles and column headings drop out here, because their third to fifth words do not
        // parse as numbers. A row such as "002: 000:000 0000002048 0000010239 0000008192" passes.
        if (!(words >> row >> slot >> start >> end >> length))
            continue;
        // Meta rows describe the tables themselves and dashed rows unallocated space, so neither
        // counts as a partition.
        if (row.empty() || row.back() != ':' || slot == "Meta" || slot[0] == '-')
            continue;
        size_t colon = slot.find(':');
        // GPT and APM slots have no colon: slot 000 becomes number 1.
        if (colon == std::string::npos) {
            found.push_back({std::stoi(slot) + 1, start, length});
            continue;
        }
        int table = std::stoi(slot.substr(0, colon)), index = std::stoi(slot.substr(colon + 1));
        if (table == 0)
            found.push_back({index + 1, start, length});
        else
            logical.push_back({{table, index}, {0, start, length}});
    }
    // Pairs compare by table first and index second, so 001:000 comes before 002:000 whatever
    // order the rows had.
    std::sort(logical.begin(), logical.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Numbers 1 to 4 belong to the four MBR slots even when some are empty, so logical partitions
    // start at 5.
    int32_t number = 5;
    for (auto& [key, partition] : logical) {
        partition.number = number++;
        found.push_back(partition);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.number < b.number; });
    return found;
}

// Each call uses a new analyzer, so no analyzer state passes between checks. The list is the
// caller's and may still hold entries from an earlier call; the tests rely on it being replaced.
j8_result analyze(i_storage_device_object* device, std::list<PartitionEntry>& out) {
    std::unique_ptr<i_partition_table_analyzer> analyzer(CreatePartitionTableAnalyze());
    return analyzer->analyze_pt_table(device, out);
}

std::string hex(j8_result code) {
    std::ostringstream out;
    out << std::hex << code;
    return out.str();
}

// One disk for check_against_mmls: how to make it, how to read it and which scheme to expect. The
// expected partitions are not stored here, because mmls supplies them at run time.
struct table_case {
    const char* name;
    std::vector<const char*> tools;
    // Shell commands that make the disk: $IMG is the image (or the loop device over it),
    // $DATA the shared test data folder.
    const char* make;
    uint64_t image_bytes;  // a sparse image of this size is made first; 0: make creates it
    int sector_size;
    bool loop;              // make and read through a loop device of that sector size
    const char* mmls_type;  // dos, gpt, mac
    enumDiskPartitionScheme scheme;
    // Counted from 1, so it can be compared with a partition number directly; 0 leaves the disk as
    // made.
    int zero_count_slot;  // an MBR slot whose count is zeroed after mmls has read it
};

// The extended partition takes slot 2 and covers sectors 10240 to 75775. The primary at 81920 is
// therefore number 3, and the starts 12288, 18432 and 24576 fall inside the extended one as
// logical partitions 5, 6 and 7.
const char* const sfdisk_chain =
    "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=65536, type=5\\n"
    "start=81920, size=16384, type=83\\nstart=12288, size=4096, type=c\\n"
    "start=18432, size=4096, type=83\\nstart=24576, size=8192, type=7\\n' | sfdisk -q $IMG";

// Starts and sizes given to sfdisk count sectors of the case's own size: start=256 with 4096-byte
// sectors is byte 1048576, the same place as start=2048 with 512-byte sectors.
const table_case table_cases[] = {
    {"sfdisk primaries and three logical partitions",
     {"sfdisk"},
     sfdisk_chain,
     64 << 20,
     512,
     false,
     "dos",
     PT_SCHEME_MBR,
     0},
    {"sfdisk count running past the disk end",
     {"sfdisk"},
     "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=120000, type=7\\n' "
     "| sfdisk -q $IMG && truncate -s 40M $IMG",
     64 << 20,
     512,
     false,
     "dos",
     PT_SCHEME_MBR,
     0},
    {"sfdisk count of 0",
     {"sfdisk"},
     "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=20000, type=7\\n' "
     "| sfdisk -q $IMG",
     32 << 20,
     512,
     false,
     "dos",
     PT_SCHEME_MBR,
     2},
    {"sfdisk chain on 4096-byte sectors",
     {"sfdisk", "losetup"},
     "printf 'label: dos\\nstart=256, size=1024, type=83\\nstart=2048, size=4096, type=5\\n"
     "start=2304, size=512, type=83\\nstart=3072, size=512, type=c\\n' "
     "| sfdisk -q $IMG",
     64 << 20,
     4096,
     true,
     "dos",
     PT_SCHEME_MBR,
     0},
    {"DFTT #1: first EBR holds three entries",
     {"unzip"},
     "unzip -p $DATA/partitions/dftt-01-extend-part.zip 1-extend-part/ext-part-test-2.dd "
     "| cp --sparse=always /dev/stdin $IMG",
     0,
     512,
     false,
     "dos",
     PT_SCHEME_MBR,
     0},
    {"dfvfs MBR with one EBR",
     {},
     "cp $DATA/partitions/dfvfs-tsk_volume_system.raw $IMG",
     0,
     512,
     false,
     "dos",
     PT_SCHEME_MBR,
     0},
    {"sgdisk entries in slots 1 and 3",
     {"sgdisk"},
     "sgdisk -n 1:2048:+4M -n 3:0:+8M -t 3:0700 $IMG >/dev/null",
     32 << 20,
     512,
     false,
     "gpt",
     PT_SCHEME_GPT,
     0},
    {"sgdisk on a 4096-byte-sector loop device",
     {"sgdisk", "losetup"},
     "sgdisk -n 1:0:+1M -n 3:0:+2M -n 4:0:+1M $IMG >/dev/null",
     16 << 20,
     4096,
     true,
     "gpt",
     PT_SCHEME_GPT,
     0},
    {"Boot Camp hybrid MBR with its GPT",
     {"truncate"},
     "truncate -s $((236978176 * 512)) $IMG && "
     "dd status=none conv=notrunc if=$DATA/partitions/node-mbr-bootcamp-hybrid.bin of=$IMG && "
     "dd status=none conv=notrunc bs=512 seek=1 "
     "if=$DATA/partitions/node-gpt-bootcamp-primary-lba1.bin of=$IMG",
     0,
     512,
     false,
     "gpt",
     PT_SCHEME_GPT,
     0},
    {"parted mac label",
     {"parted"},
     "parted -s $IMG mklabel mac mkpart one hfs+ 1MiB 10MiB mkpart two fat32 10MiB 20MiB "
     "2>/dev/null",
     32 << 20,
     512,
     false,
     "mac",
     PT_SCHEME_APM,
     0},
    {"Disk Utility APM with HFS and HFSX",
     {},
     "cp $DATA/partitions/node-apm-mac-os-disk-utility.bin $IMG",
     0,
     512,
     false,
     "mac",
     PT_SCHEME_APM,
     0},
};

// Builds the disk, lets mmls read it, applies any zeroed count and only then opens it for the
// analyzer. A failed ASSERT returns from this function alone, so the caller's loop still goes on
// to the next case.
void check_against_mmls(const table_case& c) {
    {
        for (const char* tool : c.tools) VT_REQUIRE_TOOL(tool);
        vt::scratch_dir dir("pt");
        vt::fs::path image = dir / "disk.img";
        if (c.image_bytes) {
            // resize_file needs an existing file, so an empty one is written first.
            vt::write_file(image, "", 0);
            vt::fs::resize_file(image, c.image_bytes);
        }
        // Declared outside the branch so that the loop device lasts until the analyzer has read
        // through it.
        std::unique_ptr<vt::loop_device> loop;
        std::string node = image.string();
        if (c.loop) {
            loop = std::make_unique<vt::loop_device>(image, c.sector_size);
            ASSERT_FALSE(loop->path().empty()) << loop->error();
            node = loop->path();
        }
        // The semicolon makes these separate shell assignments. Written as a prefix to the
        // command, they would come too late for the shell to expand $IMG and $DATA in that
        // command's own arguments.
        std::string env = "IMG=" + vt::shell_quote(node) +
                          " DATA=" + vt::shell_quote(vt::shared_testdata().string()) + " ; ";
        VT_RUN_OK(env + c.make);

        // Naming the type settles which table is listed on a disk that carries two, such as the
        // Boot Camp hybrid with both MBR and GPT entries.
        std::string mmls = "mmls -t " + std::string(c.mmls_type) + " -b " +
                           std::to_string(c.sector_size) + " " + vt::shell_quote(node);
        vt::command_result oracle = vt::run(mmls);
        ASSERT_EQ(oracle.status, 0) << mmls << "\n" << oracle.output;
        std::vector<found_partition> expected = mmls_partitions(oracle.output);
        // If no row were recognised, an analyzer that also found nothing would pass the comparison
        // below.
        ASSERT_FALSE(expected.empty()) << oracle.output;

        if (c.zero_count_slot) {
            // Zero the slot's sector count on disk: the partition then runs to the disk's end.
            {
                FILE* file = std::fopen(image.c_str(), "r+b");
                ASSERT_NE(file, nullptr);
                // The count is bytes 12 to 15 of a 16-byte entry, so slot 2 gives 446 + 16 + 12 =
                // 474.
                size_t at = 446 + 16 * (c.zero_count_slot - 1) + 12;
                std::fseek(file, static_cast<long>(at), SEEK_SET);
                std::fwrite("\0\0\0\0", 1, 4, file);
                // The file must be closed before the disk is opened below, so that the buffered
                // zeros have reached it.
                std::fclose(file);
            }
        }

        std::unique_ptr<i_storage_device_object> disk = vt::open_disk_image(node, c.sector_size);
        ASSERT_NE(disk, nullptr);
        uint64_t disk_sectors = static_cast<uint64_t>(disk->get_total_sectors());
        for (found_partition& p : expected) {
            // For the image cut to 40 MiB, 81920 sectors less the start 10240 leave 71680 of the
            // 120000 written. For the zeroed slot 2 on 32 MiB, 65536 - 10240 gives 55296. APM
            // lengths are left alone because the analyzer does not cut them.
            bool zeroed = p.number == c.zero_count_slot;
            // mmls lists table lengths as written; the analyzer ends them at the disk's end.
            if (c.scheme != PT_SCHEME_APM && (zeroed || p.start + p.count > disk_sectors))
                p.count = disk_sectors > p.start ? disk_sectors - p.start : 0;
        }

        // The scheme is asked for separately, since analyze() returns only entries and a code.
        partition_analyzer analyzer;
        enumDiskPartitionScheme scheme = PT_SCHEME_NONE;
        ASSERT_EQ(analyzer.get_disk_type(disk.get(), scheme), 0u);
        EXPECT_EQ(scheme, c.scheme);
        std::list<PartitionEntry> found;
        j8_result code = analyze(disk.get(), found);
        EXPECT_EQ(code, 0u) << hex(code);
        EXPECT_EQ(by_number(found), expected) << oracle.output;
    }
}

TEST(partition_table, matches_mmls) {
    VT_REQUIRE_TOOL("mmls");
    for (const table_case& c : table_cases) {
        // Failures inside the helper all point at the same shared lines, so the case name is what
        // tells them apart.
        SCOPED_TRACE(c.name);
        check_against_mmls(c);
    }
}

// Covers the fields that found_partition leaves out. GPT entries must carry GUIDs and an empty
// type name; APM entries must have a type name and a zero type GUID.
TEST(partition_table, gpt_and_apm_details) {
    // GUIDs of the Boot Camp disk in their on-disk byte order, and APM type names as stored.
    vt::scratch_dir dir("pt-details");
    vt::fs::path image = dir / "bootcamp.img";
    std::string data = vt::shared_testdata().string();
    // The sparse file has the real disk's full length, about 121 GB, so that entries are not cut
    // at the end of a short image. Only the sectors from LBA 1 on are copied into it.
    VT_RUN_OK("truncate -s $((236978176 * 512)) " + vt::shell_quote(image.string()) +
              " && dd status=none conv=notrunc bs=512 seek=1 if=" +
              vt::shell_quote(data + "/partitions/node-gpt-bootcamp-primary-lba1.bin") +
              " of=" + vt::shell_quote(image.string()));
    std::unique_ptr<i_storage_device_object> disk = vt::open_disk_image(image, 512);
    ASSERT_NE(disk, nullptr);
    std::list<PartitionEntry> found;
    // Sector 0 is still all zeros, which scheme detection takes as a disk without a table, so the
    // GPT analyzer is called directly.
    ASSERT_EQ(gpt_disk_analyzer().analyze_gpt_disk(disk.get(), found), 0u);
    ASSERT_EQ(found.size(), 4u);
    // EFI System C12A7328-F81F-11D2-BA4B-00A0C93EC93B, first three groups little-endian.
    const uint8_t efi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    EXPECT_EQ(std::memcmp(found.front().type_guid.bytes, efi, 16), 0);
    for (const PartitionEntry& entry : found) {
        EXPECT_FALSE(entry.unique_guid.is_zero());
        EXPECT_EQ(entry.type_name[0], 0);
    }

    std::unique_ptr<i_storage_device_object> apm =
        vt::open_disk_image(data + "/partitions/node-apm-mac-os-disk-utility.bin", 512);
    ASSERT_NE(apm, nullptr);
    // The list still holds the four GPT entries; the exact list of types below matches only if
    // they are dropped first.
    ASSERT_EQ(analyze(apm.get(), found), 0u);
    std::vector<std::string> types;
    for (const PartitionEntry& entry : found) {
        // strnlen stops at the end of the field in case a name fills it without a closing zero.
        types.emplace_back(entry.type_name, strnlen(entry.type_name, sizeof entry.type_name));
        EXPECT_TRUE(entry.type_guid.is_zero());
    }
    EXPECT_EQ(types, (std::vector<std::string>{"Apple_partition_map", "Apple_Free", "Apple_HFS",
                                               "Apple_HFSX", "DOS_FAT_32", "Windows_NTFS"}));
}

// ---- hand-made sectors -------------------------------------------------------------------

// A disk image built sector by sector (Microsoft MBR layout: four 16-byte entries at 446,
// 0x55 0xAA at 510).
struct sector_image {
    explicit sector_image(size_t sectors, size_t sector_size = 512)
        : size(sector_size), bytes(sectors * sector_size, 0) {}
    // There is no bounds check, so the sector must be below the count given to the constructor.
    uint8_t* at(size_t sector) { return bytes.data() + sector * size; }
    // The signature stays at bytes 510 and 511 for larger sectors too, so the sector size must be
    // at least 512 for it to land in the intended sector.
    void signature(size_t sector) {
        at(sector)[510] = 0x55;
        at(sector)[511] = 0xAA;
    }
    // Slots count from 0 here but from 1 in the results. The value of lead is written unchanged:
    // in sector 0 it is an absolute start, in an EBR a relative one. The sector is signed as well,
    // so a single call makes it a valid table.
    void entry(size_t sector, int slot, uint8_t type, uint32_t lead, uint32_t count,
               uint8_t boot = 0) {
        uint8_t* e = at(sector) + 446 + 16 * slot;
        e[0] = boot;
        e[4] = type;
        for (int i = 0; i < 4; ++i) {
            // Start and count are stored byte by byte in little-endian order, whatever the host's
            // order.
            e[8 + i] = static_cast<uint8_t>(lead >> (8 * i));
            e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
        }
        signature(sector);
    }
    // Each open of one sector_image gets a new file name, but every sector_image counts from 0. A
    // second one opened in the same folder writes image0 again, so a device from the first must no
    // longer be needed. A sector_size other than 0 presents the same bytes with different sector
    // bounds.
    std::unique_ptr<i_storage_device_object> open(const vt::scratch_dir& dir, int sector_size = 0) {
        vt::fs::path file = dir / ("image" + std::to_string(serial++));
        vt::write_file(file, bytes.data(), bytes.size());
        return vt::open_disk_image(file, sector_size ? sector_size : static_cast<int>(size));
    }
    size_t size;
    std::vector<uint8_t> bytes;
    int serial = 0;
};

// Two bases apply in these chains: a link counts from the start of the extended partition, a
// partition from the EBR that lists it. With the extended partition at 100, a link of 50 leads to
// EBR 150, and a start of 10 there means sector 160.
TEST(partition_table, ebr_chains) {
    vt::scratch_dir dir("pt-ebr");
    struct chain_case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*build)(sector_image&);
        unsigned kind;  // 0 success
        std::vector<found_partition> expected;
    };
    const chain_case cases[] = {
        {"links come back to the first EBR, which lists no partition",
         [](sector_image& img) {
             img.entry(0, 0, 0x05, 100, 900);
             img.entry(100, 1, 0x05, 50, 100);  // EBR 100 only links on, to EBR 150
             img.entry(150, 0, 0x83, 10, 20);
             img.entry(150, 1, 0x05, 0, 100);  // ... which links back to EBR 100
         },
         0,
         {{5, 160, 20}}},
        {"an EBR that links to itself",
         [](sector_image& img) {
             img.entry(0, 0, 0x83, 1, 50);
             // Type 0x0F must open a chain just as 0x05 does.
             img.entry(0, 1, 0x0F, 100, 900);
             img.entry(100, 0, 0x83, 10, 20);
             // A link of 0 means the start of the extended partition, sector 100, which is this
             // EBR itself. The partition at 110 must still be listed just once.
             img.entry(100, 1, 0x05, 0, 900);
         },
         0,
         {{1, 1, 50}, {5, 110, 20}}},
        {"start-sector guard stops a revisited EBR's slots",
         [](sector_image& img) {
             img.entry(0, 0, 0x05, 100, 900);
             img.entry(100, 0, 0x83, 10, 20);
             // Links are relative to 100, so this reaches EBR 200, whose partition lies at 200 +
             // 10 = 210.
             img.entry(100, 1, 0x05, 100, 100);  // EBR 200
             img.entry(200, 0, 0x83, 10, 20);
             img.entry(200, 1, 0x05, 0, 100);  // back to EBR 100: its partition at 110 is listed
         },
         0,
         {{5, 110, 20}, {6, 210, 20}}},
        {"two links in one EBR",
         [](sector_image& img) {
             img.entry(0, 0, 0x83, 1, 50);
             img.entry(0, 1, 0x05, 100, 900);
             img.entry(100, 0, 0x83, 10, 20);
             img.entry(100, 1, 0x05, 100, 100);
             // The second link makes the table malformed, but partitions 1 and 5, found before it,
             // stay in the list beside the error code.
             img.entry(100, 2, 0x05, 200, 100);
         },
         pt_kind_malformed_table,
         {{1, 1, 50}, {5, 110, 20}}},
        {"EBR without boot signature",
         [](sector_image& img) {
             img.entry(0, 0, 0x83, 1, 50);
             // Nothing is written to sector 100, so the chain starts at a sector without 0x55
             // 0xAA; the primary stays listed.
             img.entry(0, 1, 0x05, 100, 900);
         },
         pt_kind_malformed_table,
         {{1, 1, 50}}},
        {"boot indicator other than 0x00 and 0x80",
         [](sector_image& img) { img.entry(0, 0, 0x83, 1, 50, 0x01); },
         pt_kind_malformed_table,
         {}},
        {"a second extended primary numbers its logicals from 5 again",
         [](sector_image& img) {
             img.entry(0, 0, 0x05, 100, 100);
             img.entry(0, 1, 0x05, 300, 100);
             img.entry(100, 0, 0x83, 10, 20);
             img.entry(300, 0, 0x83, 10, 20);
         },
         0,
         {{5, 110, 20}, {5, 310, 20}}},
        {"partition starting past the disk end keeps no sectors",
         [](sector_image& img) { img.entry(0, 2, 0x83, 5000, 10); },
         0,
         {{3, 5000, 0}}},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh zeroed disk of 1000 sectors, so only the start at 5000 lies past
        // its end.
        sector_image img(1000);
        c.build(img);
        std::unique_ptr<i_storage_device_object> disk = img.open(dir);
        ASSERT_NE(disk, nullptr);
        std::list<PartitionEntry> found;
        j8_result code = analyze(disk.get(), found);
        if (c.kind) {
            EXPECT_EQ(result_module(code), j8_module_partition) << hex(code);
            EXPECT_EQ(result_kind(code), c.kind) << hex(code);
        } else {
            EXPECT_EQ(code, 0u) << hex(code);
        }
        // Compared in the analyzer's own order, because one case expects number 5 twice and
        // by_number would leave those two in no fixed order.
        std::vector<found_partition> got;
        for (const PartitionEntry& e : found)
            got.push_back({e.number, e.start_sector, e.sector_count});
        EXPECT_EQ(got, c.expected);
    }
}

TEST(partition_table, refusals_and_schemes) {
    VT_REQUIRE_TOOL("sfdisk");
    vt::scratch_dir dir("pt-refusals");
    // Starts with a dummy entry, so the first check also proves that a successful run clears the
    // list.
    std::list<PartitionEntry> found = {PartitionEntry{}};

    // An all-zero sector 0: no scheme, success, nothing listed.
    sector_image blank(64);
    std::unique_ptr<i_storage_device_object> disk = blank.open(dir);
    EXPECT_EQ(analyze(disk.get(), found), 0u);
    EXPECT_TRUE(found.empty());

    // A dynamic disk (type 0x42) is refused with nothing listed.
    vt::fs::path dynamic = dir / "dynamic.img";
    vt::write_file(dynamic, "", 0);
    vt::fs::resize_file(dynamic, 8 << 20);
    // sfdisk reads the type as hexadecimal, so 42 is 0x42. It sits in slot 2, and the ordinary
    // partition in slot 1 must not be listed either.
    VT_RUN_OK(
        "printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=6144, size=4096, "
        "type=42\\n' | sfdisk -q " +
        vt::shell_quote(dynamic.string()));
    disk = vt::open_disk_image(dynamic, 512);
    j8_result code = analyze(disk.get(), found);
    EXPECT_EQ(result_kind(code), pt_kind_unsupported_disk) << hex(code);
    EXPECT_TRUE(found.empty());

    // So is a GPT disk whose protective MBR carries 0x42 in another slot.
    sector_image gpt(64);
    gpt.entry(0, 0, 0xEE, 1, 63);
    // No GPT header is written in this image, so the refusal must come from sector 0.
    gpt.entry(0, 3, 0x42, 1, 63);
    disk = gpt.open(dir);
    EXPECT_EQ(result_kind(analyze(disk.get(), found)), pt_kind_unsupported_disk);

    // "ER" with a boot signature but no 0xEE is an Apple map, not an MBR.
    vt::apm_layout layout;
    layout.disk_blocks = 200;
    layout.partitions = {{"Apple_HFS", 64, 100}};
    std::vector<uint8_t> apm = vt::make_apm_image(layout);
    apm[510] = 0x55;
    apm[511] = 0xAA;
    vt::write_file(dir / "er-55aa.img", apm.data(), apm.size());
    disk = vt::open_disk_image(dir / "er-55aa.img", 512);
    partition_analyzer analyzer;
    enumDiskPartitionScheme scheme = PT_SCHEME_NONE;
    EXPECT_EQ(analyzer.get_disk_type(disk.get(), scheme), 0u);
    EXPECT_EQ(scheme, PT_SCHEME_APM);

    // Devices that are not usable whole disks.
    EXPECT_EQ(result_kind(analyze(nullptr, found)), j8_kind_bad_argument);
    std::unique_ptr<i_storage_device_object> volume =
        vt::open_volume_image(dir / "er-55aa.img", 512);
    EXPECT_EQ(result_kind(analyze(volume.get(), found)), pt_kind_unsupported_disk);
    // The same file, which holds a usable map, is opened straight from the factory without the
    // setup of open_disk_image, and is refused for a missing object.
    std::unique_ptr<i_storage_device_object> bare(
        create_disk_device_object((dir / "er-55aa.img").c_str()));
    ASSERT_TRUE(bare->j8_open());
    EXPECT_EQ(result_kind(analyze(bare.get(), found)), j8_kind_missing_object);
    // This changes the open device itself, so disk serves only for this check and is replaced
    // before the next use.
    device_disk_info(disk.get())->info_kind = 1;
    EXPECT_EQ(result_kind(analyze(disk.get(), found)), pt_kind_unsupported_disk);

    // Sectors below 512 bytes cannot hold an MBR.
    std::unique_ptr<i_storage_device_object> small = blank.open(dir, 256);
    EXPECT_EQ(result_kind(analyze(small.get(), found)), pt_kind_small_sector);

    // A read that fails passes the device's own code: a GPT disk too short for the array.
    sector_image short_gpt(10);
    short_gpt.entry(0, 0, 0xEE, 1, 9);
    // A standard array of 128 entries of 128 bytes needs 32 sectors of 512 bytes, more than this
    // whole disk.
    disk = short_gpt.open(dir);
    code = analyze(disk.get(), found);
    EXPECT_EQ(result_module(code), j8_module_storage) << hex(code);
}

TEST(partition_table, gpt_entry_ranges) {
    // Entries decoded from a bare array: lengths are cut at the disk's end without wrapping.
    std::vector<uint8_t> array(128 * 128, 0);
    // Writes slot index, counted from 0, which is reported as number index + 1. The first and last
    // sectors are little-endian at bytes 32 and 40, and the last one belongs to the partition.
    auto put = [&](size_t index, uint64_t first, uint64_t last) {
        uint8_t* e = array.data() + index * 128;
        e[0] = 0xAF;  // any non-zero type GUID
        for (int i = 0; i < 8; ++i) {
            e[32 + i] = static_cast<uint8_t>(first >> (8 * i));
            e[40 + i] = static_cast<uint8_t>(last >> (8 * i));
        }
    };
    // 99 - 34 + 1 = 66 sectors, because the last sector is included.
    put(0, 34, 99);          // inside
    // Cut at the 1000-sector disk: 1000 - 100 = 900.
    put(1, 100, 5000);       // ends past the disk
    // An end before the start is treated as running to the disk's end: 1000 - 500 = 500.
    put(2, 500, 400);        // inverted
    // The entry is kept with a count of 0, so its number still appears.
    put(3, 2000, 3000);      // starts past the disk
    // Adding 1 to this end would give 0, yet the expected count is 1000 - 10 = 990.
    put(4, 10, UINT64_MAX);  // last + 1 would wrap
    // The empty slots 5 to 126 are not listed but still take numbers, so this one is 128.
    put(127, 900, 999);      // the last slot
    std::list<PartitionEntry> found;
    gpt_disk_analyzer::analyze_gpt_disk_buffer(array, 1000, found);
    EXPECT_EQ(by_number(found), (std::vector<found_partition>{{1, 34, 66},
                                                              {2, 100, 900},
                                                              {3, 500, 500},
                                                              {4, 2000, 0},
                                                              {5, 10, 990},
                                                              {128, 900, 100}}));
    // Only whole entries of a short buffer are read.
    found.clear();
    // These 192 bytes hold entry 0 and the first half of entry 1. That half already includes the
    // type and both sector fields, yet the entry must not be listed.
    gpt_disk_analyzer::analyze_gpt_disk_buffer(std::span(array).first(128 + 64), 1000, found);
    EXPECT_EQ(found.size(), 1u);
}

// Entry 1 is the map's own partition, starting at block 1, and the partitions given in the layout
// follow from 2. Results are in device sectors: with 2048-byte blocks on 512-byte sectors, block
// 20 with 80 blocks becomes sector 80 with 320.
TEST(partition_table, apm_maps) {
    vt::scratch_dir dir("pt-apm");
    struct apm_case {
        const char* name;
        vt::apm_layout layout;
        int sector_size;
        unsigned kind;
        std::vector<found_partition> expected;
    };
    const apm_case cases[] = {
        {"512-byte blocks on 512-byte sectors",
         {512, 400, {{"Apple_Free", 64, 36}, {"Apple_HFS", 100, 300}}, 63, 0},
         512,
         0,
         {{1, 1, 63}, {2, 64, 36}, {3, 100, 300}}},
        {"2048-byte blocks on 512-byte sectors read every fourth sector",
         {2048, 100, {{"Apple_HFS", 20, 80}}, 10, 0},
         512,
         0,
         {{1, 4, 40}, {2, 80, 320}}},
        {"2048-byte blocks on 2048-byte sectors",
         {2048, 100, {{"Apple_HFS", 20, 80}}, 10, 0},
         2048,
         0,
         {{1, 1, 10}, {2, 20, 80}}},
        {"31 map entries is the limit",
         {512, 64, {{"Apple_Free", 40, 4}}, 32, 31},
         512,
         0,
         {{1, 1, 32}, {2, 40, 4}}},
        {"32 map entries fail",
         {512, 64, {{"Apple_Free", 40, 4}}, 32, 32},
         512,
         pt_kind_malformed_table,
         {}},
        {"entries past the disk are not cut",
         {512, 64, {{"Apple_HFS", 50, 1000}}, 32, 0},
         512,
         0,
         {{1, 1, 32}, {2, 50, 1000}}},
        {"blocks smaller than a sector", {512, 64, {}, 32, 0}, 2048, pt_kind_malformed_table, {}},
    };
    for (const apm_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = vt::make_apm_image(c.layout);
        // All cases share one file name; each round's device is destroyed before the next round
        // rewrites the file.
        vt::fs::path file = dir / "map.img";
        vt::write_file(file, image.data(), image.size());
        std::unique_ptr<i_storage_device_object> disk = vt::open_disk_image(file, c.sector_size);
        ASSERT_NE(disk, nullptr);
        std::list<PartitionEntry> found;
        j8_result code = analyze(disk.get(), found);
        EXPECT_EQ(result_kind(code), c.kind) << hex(code);
        EXPECT_EQ(by_number(found), c.expected);
    }

    // A block in the map without "PM" is skipped; its number stays taken.
    vt::apm_layout layout{512, 64, {{"Apple_Free", 40, 4}, {"Apple_HFS", 44, 20}}, 32, 0};
    std::vector<uint8_t> image = vt::make_apm_image(layout);
    // Map entry n lies in block n, so this clears the first signature byte of entry 2, Apple_Free.
    // Apple_HFS must keep number 3 and not move up to 2.
    image[2 * 512] = 0;
    vt::write_file(dir / "hole.img", image.data(), image.size());
    std::unique_ptr<i_storage_device_object> disk = vt::open_disk_image(dir / "hole.img", 512);
    std::list<PartitionEntry> found;
    EXPECT_EQ(analyze(disk.get(), found), 0u);
    EXPECT_EQ(by_number(found), (std::vector<found_partition>{{1, 1, 32}, {3, 44, 20}}));

    // Sector sizes that are not a multiple of 512.
    std::unique_ptr<i_storage_device_object> odd = vt::open_disk_image(dir / "hole.img", 768);
    // The map analyzer is called directly, so the refusal is its own and not that of scheme
    // detection.
    EXPECT_EQ(result_kind(amp_analyzer().analyze_partitions(odd.get(), found)),
              pt_kind_unsupported_disk);
}

}  // namespace
