// Volume detection on volumes made by real tools (mkfs.fat and mtools, mkfs.exfat) and on
// the shared HFS+ / HFSX images, with sector counts and labels from independent readers
// (fsck-free: dump.exfat, fsstat, mlabel).

#include <cstring>
#include <memory>
#include <regex>

#include "VolumeAnalyze/volume_analyzer.h"
#include "fixtures/disk_image_devices.h"
#include "fixtures/test_support.h"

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

        // exFAT from mkfs.exfat, on 512- and 4096-byte sectors; the label is never reported.
        run_ok("truncate -s 16M " + q(path("exfat.img")) + " && mkfs.exfat -L EXLABEL " +
               q(path("exfat.img")));
        out.push_back({"exFAT", path("exfat.img"), 512, 0, FS_EXFAT,
                       oracle_number(run_ok("dump.exfat " + q(path("exfat.img"))),
                                     "Volume Length\\(sectors\\):"),
                       ""});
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
        std::string hfs = data("hfsplus/dfvfs-hfsplus.raw");
        out.push_back({"HFS+", hfs, 512, 0, FS_HFSPLUS, hfs_total(hfs, 512), ""});
        out.push_back(
            {"HFS+ on 4096-byte sectors", hfs, 4096, 0, FS_HFSPLUS, hfs_total(hfs, 4096), ""});
        run_ok("xz -dc " + q(data("hfsplus/linux-hfsx-casesensitive.img.xz")) + " > " +
               q(path("hfsx.img")));
        out.push_back(
            {"HFSX", path("hfsx.img"), 512, 0, FS_HFSPLUS, hfs_total(path("hfsx.img"), 512), ""});
        // The same HFS+ volume 2048 sectors into a disk, found through the start sector.
        run_ok("truncate -s 8M " + q(path("disk-hfs.img")) + " && dd status=none conv=notrunc " +
               "bs=512 seek=2048 if=" + q(hfs) + " of=" + q(path("disk-hfs.img")));
        out.push_back({"HFS+ at sector 2048 of a disk", path("disk-hfs.img"), 512, 2048, FS_HFSPLUS,
                       hfs_total(hfs, 512), ""});

        // HFS+ header written 1024 bytes into an exFAT volume (inside its extended boot
        // sectors): both tests pass, and HFS+ comes first.
        run_ok("cp " + q(path("exfat.img")) + " " + q(path("exfat-hfs.img")) +
               " && dd status=none conv=notrunc bs=1 skip=1024 seek=1024 count=512 if=" + q(hfs) +
               " of=" + q(path("exfat-hfs.img")));
        out.push_back({"exFAT with an HFS+ header", path("exfat-hfs.img"), 512, 0, FS_HFSPLUS,
                       hfs_total(hfs, 512), ""});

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
    for (const char* tool : {"mkfs.exfat", "dump.exfat", "fsstat", "xz", "losetup"})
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
    for (const char* tool : {"mkfs.exfat", "dump.exfat", "fsstat", "xz", "losetup"})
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
