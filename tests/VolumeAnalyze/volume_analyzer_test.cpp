// Volume detection on volumes made by real tools (mkfs.fat and mtools, mkfs.exfat) and on
// the shared HFS+ / HFSX images, with sector counts and labels from independent readers
// (fsck-free: dump.exfat, fsstat, mlabel).

#include <cstring>
#include <memory>
#include <regex>

#include "VolumeAnalyze/volume_analyzer.h"
#include "tests/fixtures/disk_image_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

// A number printed by an oracle after a label, e.g. "Volume Length(sectors): 32768".
long long oracle_number(const std::string& output, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(pattern + "[^0-9]*([0-9]+)")))
        return -1;
    return std::stoll(match[1]);
}

struct volume_sample {
    std::string name;
    std::string node;  // image file or loop device
    int sector_size = 512;
    unsigned long long start = 0;
    enumFILE_SYSTEM_TYPE kind = FS_UNKNOWN;  // FS_UNKNOWN: no detector may match
    long long total = 0;                     // from the oracle
    std::string label;
};

class volume_detection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vt::scratch_dir("volumes");
        samples_ = new std::vector<volume_sample>();
        loops_ = new std::vector<std::unique_ptr<vt::loop_device>>();
    }
    static void TearDownTestSuite() {
        delete loops_;
        delete samples_;
        delete dir_;
    }

    static std::string path(const std::string& name) { return (*dir_ / name).string(); }
    static std::string q(const std::string& word) { return vt::shell_quote(word); }
    static std::string data(const std::string& name) {
        return (vt::shared_testdata() / name).string();
    }

    // Every sample, made on first use; a failing tool fails the test that asked.
    static const std::vector<volume_sample>& samples() {
        if (samples_->empty())
            make_samples();
        return *samples_;
    }

    static void make_samples() {
        std::vector<volume_sample>& out = *samples_;
        auto run_ok = [](const std::string& command) {
            vt::command_result result = vt::run(command);
            EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
            return result.output;
        };

        // FAT volumes from mkfs.fat; sector counts from minfo, labels from mlabel -s.
        const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
        auto fat_total = [&](const std::string& image) {
            std::string info = run_ok(mtools + "minfo -i " + q(image));
            long long small = oracle_number(info, "small size:");
            return small > 0 ? small : oracle_number(info, "big size:");
        };
        auto fat_label = [&](const std::string& image) {
            std::string said = run_ok(mtools + "mlabel -s -i " + q(image));
            std::smatch match;
            if (!std::regex_search(said, match, std::regex("Volume label is (.*[^ \\n])")))
                return std::string();
            return match[1].str();
        };
        struct fat_volume {
            const char* name;
            const char* file;
            const char* mkfs;  // options and block count (KiB)
            int sector_size;
            enumFILE_SYSTEM_TYPE kind;
        };
        const fat_volume fat_volumes[] = {
            {"FAT16 with a label", "fat16.img", "-F 16 -n FAT16LBL -C $IMG 32768", 512, FS_FAT16},
            {"FAT16 without a label", "fat16-blank.img", "-F 16 -C $IMG 32768", 512, FS_FAT16},
            {"FAT32 with a label", "fat32.img", "-F 32 -s 1 -n FAT32LBL -C $IMG 40960", 512,
             FS_FAT32},
            {"FAT32 without a label", "fat32-blank.img", "-F 32 -s 1 -C $IMG 40960", 512, FS_FAT32},
            {"FAT16 on 4096-byte sectors", "fat16-4k.img",
             "-F 16 -S 4096 -s 1 -n BIGSECT -C $IMG 32768", 4096, FS_FAT16},
            {"FAT12 floppy", "fat12.img", "-F 12 -n FLOPPY -C $IMG 1440", 512, FS_UNKNOWN},
        };
        for (const fat_volume& v : fat_volumes) {
            std::string image = path(v.file);
            run_ok("IMG=" + q(image) + "; mkfs.fat " + v.mkfs);
            out.push_back({v.name, image, v.sector_size, 0, v.kind,
                           v.kind == FS_UNKNOWN ? 0 : fat_total(image), fat_label(image)});
        }
        // A deleted label entry before the live one: mkfs.fat writes OLDLABEL into the
        // first root entry; it is copied to the second as NEWLABEL and then deleted the way
        // DOS deletes, by its first byte.
        std::string relabelled = path("fat32-relabelled.img");
        run_ok("mkfs.fat -F 32 -s 1 -n OLDLABEL -C " + q(relabelled) + " 40960");
        run_ok("python3 - " + q(relabelled) +
               " <<'PY'\n"
               "import struct, sys\n"
               "f = open(sys.argv[1], 'r+b'); b = f.read(512)\n"
               "bps, = struct.unpack_from('<H', b, 11); rsv, = struct.unpack_from('<H', b, 14)\n"
               "fat, = struct.unpack_from('<I', b, 36); root = (rsv + b[16] * fat) * bps\n"
               "f.seek(root); e = bytearray(f.read(32)); assert e[11] == 8\n"
               "f.seek(root + 32); f.write(b'NEWLABEL   ' + e[11:])\n"
               "f.seek(root); f.write(b'\\xe5')\n"
               "PY\n");
        out.push_back({"FAT32 with a deleted label before the live one", relabelled, 512, 0,
                       FS_FAT32, fat_total(relabelled), fat_label(relabelled)});
        EXPECT_EQ(out.back().label, "NEWLABEL");
        // A FAT16 volume 2048 sectors into a disk, found through the start sector.
        std::string disk = path("disk-fat.img");
        run_ok("truncate -s 64M " + q(disk) + " && mkfs.fat -F 16 --offset 2048 -n PART " +
               q(disk) + " 30720");
        out.push_back({"FAT16 at sector 2048 of a disk", disk, 512, 2048, FS_FAT16,
                       fat_total(disk + "@@1M"), fat_label(disk + "@@1M")});

        // exFAT from mkfs.exfat, on 512- and 4096-byte sectors; the label is the root
        // directory's Volume Label entry.
        run_ok("truncate -s 16M " + q(path("exfat.img")) + " && mkfs.exfat -L EXLABEL " +
               q(path("exfat.img")));
        out.push_back({"exFAT", path("exfat.img"), 512, 0, FS_EXFAT,
                       oracle_number(run_ok("dump.exfat " + q(path("exfat.img"))),
                                     "Volume Length\\(sectors\\):"),
                       "EXLABEL"});
        run_ok("truncate -s 32M " + q(path("exfat4k.img")));
        auto loop = std::make_unique<vt::loop_device>(path("exfat4k.img"), 4096);
        EXPECT_FALSE(loop->path().empty()) << loop->error();
        if (!loop->path().empty()) {
            run_ok("mkfs.exfat " + q(loop->path()));
            out.push_back({"exFAT on 4096-byte sectors", loop->path(), 4096, 0, FS_EXFAT,
                           oracle_number(run_ok("dump.exfat " + q(loop->path())),
                                         "Volume Length\\(sectors\\):"),
                           ""});
            loops_->push_back(std::move(loop));
        }

        // HFS+ and HFSX volumes; sector counts from fsstat's block range and block size.
        auto hfs_total = [&](const std::string& image, int sector_size) {
            std::string stat = run_ok("fsstat " + q(image));
            long long last = oracle_number(stat, "Block Range: 0 - ");
            long long block = oracle_number(stat, "Allocation Block Size:");
            return (last + 1) * block / sector_size;
        };
        // fsstat's "Volume Name:" line, the root folder's name in the catalog.
        auto hfs_name = [&](const std::string& image) {
            std::string stat = run_ok("fsstat " + q(image));
            const std::string field = "Volume Name: ";
            size_t at = stat.find(field);
            if (at == std::string::npos)
                return std::string("(fsstat gave no volume name)");
            at += field.size();
            return stat.substr(at, stat.find('\n', at) - at);
        };
        std::string hfs = data("hfsplus/dfvfs-hfsplus.raw");
        out.push_back({"HFS+", hfs, 512, 0, FS_HFSPLUS, hfs_total(hfs, 512), hfs_name(hfs)});
        out.push_back({"HFS+ on 4096-byte sectors", hfs, 4096, 0, FS_HFSPLUS, hfs_total(hfs, 4096),
                       hfs_name(hfs)});
        run_ok("xz -dc " + q(data("hfsplus/linux-hfsx-casesensitive.img.xz")) + " > " +
               q(path("hfsx.img")));
        out.push_back({"HFSX", path("hfsx.img"), 512, 0, FS_HFSPLUS, hfs_total(path("hfsx.img"), 512),
                       hfs_name(path("hfsx.img"))});
        // The same HFS+ volume 2048 sectors into a disk, found through the start sector.
        run_ok("truncate -s 8M " + q(path("disk-hfs.img")) + " && dd status=none conv=notrunc " +
               "bs=512 seek=2048 if=" + q(hfs) + " of=" + q(path("disk-hfs.img")));
        out.push_back({"HFS+ at sector 2048 of a disk", path("disk-hfs.img"), 512, 2048, FS_HFSPLUS,
                       hfs_total(hfs, 512), hfs_name(hfs)});

        // HFS+ header written 1024 bytes into an exFAT volume (inside its extended boot
        // sectors): both tests pass, and HFS+ comes first.
        run_ok("cp " + q(path("exfat.img")) + " " + q(path("exfat-hfs.img")) +
               " && dd status=none conv=notrunc bs=1 skip=1024 seek=1024 count=512 if=" + q(hfs) +
               " of=" + q(path("exfat-hfs.img")));
        out.push_back({"exFAT with an HFS+ header", path("exfat-hfs.img"), 512, 0, FS_HFSPLUS,
                       hfs_total(hfs, 512), ""});

        // An HFS+ header written into the free reserved sector 2 of a FAT32 volume: both
        // tests pass, and FAT comes first.
        run_ok("cp " + q(path("fat32.img")) + " " + q(path("fat32-hfs.img")) +
               " && dd status=none conv=notrunc bs=1 skip=1024 seek=1024 count=512 if=" + q(hfs) +
               " of=" + q(path("fat32-hfs.img")));
        out.push_back({"FAT32 with an HFS+ header", path("fat32-hfs.img"), 512, 0, FS_FAT32,
                       fat_total(path("fat32.img")), "FAT32LBL"});

        // A blank volume.
        run_ok("truncate -s 4M " + q(path("blank.img")));
        out.push_back({"blank", path("blank.img"), 512, 0, FS_UNKNOWN, 0, ""});
    }

    static std::unique_ptr<i_storage_device_object> open(const volume_sample& sample) {
        return vt::open_volume_image(sample.node, sample.sector_size);
    }

    static vt::scratch_dir* dir_;
    static std::vector<volume_sample>* samples_;
    static std::vector<std::unique_ptr<vt::loop_device>>* loops_;
};

vt::scratch_dir* volume_detection::dir_ = nullptr;
std::vector<volume_sample>* volume_detection::samples_ = nullptr;
std::vector<std::unique_ptr<vt::loop_device>>* volume_detection::loops_ = nullptr;

TEST_F(volume_detection, controller_reports_kind_length_and_label) {
    for (const char* tool : {"mkfs.fat", "minfo", "mlabel", "python3", "mkfs.exfat", "dump.exfat",
                             "fsstat", "xz", "losetup"})
        VT_REQUIRE_TOOL(tool);
    for (const volume_sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        std::unique_ptr<i_storage_device_object> device = open(sample);
        ASSERT_NE(device, nullptr);
        std::unique_ptr<i_volume_analyzer_controller> controller(
            create_vol_analyzer_wapper(device.get(), sample.start));
        ASSERT_NE(controller, nullptr);
        i_volume_analyzer* analyzer = controller->get_vol_analyzer();
        if (sample.kind == FS_UNKNOWN) {
            EXPECT_EQ(analyzer, nullptr);
            continue;
        }
        ASSERT_NE(analyzer, nullptr);
        EXPECT_EQ(analyzer->get_fs_type(), sample.kind);
        EXPECT_GT(sample.total, 0);
        EXPECT_EQ(analyzer->get_total_sector(), sample.total);
        char label[100];
        std::memset(label, 'x', sizeof label);
        analyzer->get_vol_label(label, sizeof label);
        EXPECT_EQ(std::string(label, strnlen(label, sizeof label)), sample.label);
    }
}

// Walks the detector table: each detector recognises the samples of its own kind and no
// other, and the table asks FAT before HFS+ before exFAT.
TEST_F(volume_detection, each_detector_of_the_table) {
    for (const char* tool : {"mkfs.fat", "minfo", "mlabel", "python3", "mkfs.exfat", "dump.exfat",
                             "fsstat", "xz", "losetup"})
        VT_REQUIRE_TOOL(tool);
    std::span<const volume_detector> table = volume_detectors();
    ASSERT_FALSE(table.empty());
    std::vector<enumFILE_SYSTEM_TYPE> order;
    for (const volume_detector& detector : table) order.push_back(detector.kind);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](auto a, auto b) {
        auto rank = [](enumFILE_SYSTEM_TYPE k) {
            return k == FS_HFSPLUS ? 1 : k == FS_EXFAT ? 2 : 0;
        };
        return rank(a) < rank(b);
    }));

    for (const volume_detector& detector : table) {
        SCOPED_TRACE(detector.name);
        bool recognised_one = false;
        for (const volume_sample& sample : samples()) {
            SCOPED_TRACE(sample.name);
            // The hybrid volume passes more than one test; the controller test covers it.
            if (sample.name.find(" with ") != std::string::npos)
                continue;
            std::unique_ptr<i_storage_device_object> device = open(sample);
            ASSERT_NE(device, nullptr);
            std::unique_ptr<i_volume_analyzer> analyzer(
                detector.create(device.get(), sample.start));
            enumFILE_SYSTEM_TYPE kind = analyzer ? analyzer->get_fs_type() : FS_UNKNOWN;
            bool own = sample.kind != FS_UNKNOWN &&
                       (sample.kind == detector.kind ||
                        (detector.kind == FS_FAT16 && sample.kind == FS_FAT32));
            EXPECT_EQ(kind, own ? sample.kind : FS_UNKNOWN);
            recognised_one |= own;
        }
        EXPECT_TRUE(recognised_one) << "no sample for this detector";
        // A null device never matches.
        std::unique_ptr<i_volume_analyzer> none(detector.create(nullptr, 0));
        EXPECT_TRUE(!none || none->get_fs_type() == FS_UNKNOWN);
    }
}

}  // namespace

namespace {

TEST(volume_labels, copy_lengths) {
    // The label field is copied for the length asked (up to its 100 bytes), unterminated
    // when the length is shorter than the label; HFS+ cuts its name and ends it with zeros.
    VT_REQUIRE_TOOL("mkfs.fat");
    vt::scratch_dir dir("labels");
    std::string image = (dir / "fat.img").string();
    VT_RUN_OK("mkfs.fat -F 16 -n ABCDEFGH -C " + vt::shell_quote(image) + " 32768");
    std::unique_ptr<i_storage_device_object> device = vt::open_volume_image(image, 512);
    ASSERT_NE(device, nullptr);
    std::unique_ptr<i_volume_analyzer> fat(CreateFatVolumeAnalyze(device.get(), 0));
    char label[200];
    std::memset(label, 'x', sizeof label);
    fat->get_vol_label(label, 3);
    EXPECT_EQ(std::string(label, 4), "ABCx");
    fat->get_vol_label(label, sizeof label);
    EXPECT_EQ(std::string(label), "ABCDEFGH");
    EXPECT_EQ(label[100], 'x');  // never more than the field

    std::unique_ptr<i_storage_device_object> hfs =
        vt::open_volume_image(vt::shared_testdata() / "hfsplus/dfvfs-hfsplus.raw", 512);
    ASSERT_NE(hfs, nullptr);
    std::unique_ptr<i_volume_analyzer> hfs_analyzer(create_hfsfs_vol_analyzer(hfs.get(), 0));
    ASSERT_EQ(hfs_analyzer->get_fs_type(), FS_HFSPLUS);
    std::memset(label, 'x', sizeof label);
    hfs_analyzer->get_vol_label(label, 0);
    EXPECT_EQ(label[0], 'x');
    hfs_analyzer->get_vol_label(label, 5);
    EXPECT_EQ(std::string(label, 6), std::string("hfsp\0x", 6));
}

}  // namespace
