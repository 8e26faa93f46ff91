// The two halves together, as device enumeration uses them: the partitions of a real
// disk, each opened as a window on the disk and detected from its sector 0, checked
// against The Sleuth Kit's fsstat at each partition's offset.

#include <list>
#include <memory>
#include <regex>

#include "PartitionTableAnalyze/partition_table_analyzer.h"
#include "VolumeAnalyze/volume_analyzer.h"
#include "tests/fixtures/disk_image_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

TEST(disk_volumes, dftt_extended_partitions_are_fat16) {
    VT_REQUIRE_TOOL("unzip");
    VT_REQUIRE_TOOL("fsstat");
    vt::scratch_dir dir("disk-volumes");
    std::string image = (dir / "dftt.img").string();
    // cp reads the unpacked image from the pipe and turns runs of zeros into holes, so empty areas
    // take little space in the scratch directory.
    VT_RUN_OK(
        "unzip -p " +
        vt::shell_quote((vt::shared_testdata() / "partitions/dftt-01-extend-part.zip").string()) +
        " 1-extend-part/ext-part-test-2.dd | cp --sparse=always /dev/stdin " +
        vt::shell_quote(image));
    std::unique_ptr<i_storage_device_object> disk = vt::open_disk_image(image, 512);
    ASSERT_NE(disk, nullptr);
    std::unique_ptr<i_partition_table_analyzer> analyzer(CreatePartitionTableAnalyze());
    std::list<PartitionEntry> partitions;
    ASSERT_EQ(analyzer->analyze_pt_table(disk.get(), partitions), 0u);
    ASSERT_EQ(partitions.size(), 6u);

    for (const PartitionEntry& partition : partitions) {
        SCOPED_TRACE("partition " + std::to_string(partition.number));
        // fsstat takes its offset in sectors, so start_sector goes in unconverted. tr drops NUL
        // bytes from the report before the patterns are run over it.
        vt::command_result stat = vt::run("fsstat -o " + std::to_string(partition.start_sector) +
                                          " " + vt::shell_quote(image) + " | tr -d '\\000'");
        ASSERT_EQ(stat.status, 0) << stat.output;
        // The matches point into stat.output rather than copying it, so stat has to stay alive and
        // unchanged until the last of them is read.
        std::smatch type, range, label;
        ASSERT_TRUE(std::regex_search(stat.output, type, std::regex("File System Type: (\\S+)")));
        ASSERT_TRUE(std::regex_search(stat.output, range, std::regex("Total Range: 0 - ([0-9]+)")));
        ASSERT_TRUE(std::regex_search(stat.output, label,
                                      std::regex("Volume Label \\(Root Directory\\):([^\\n]*)")));

        // Sector 0 of the window is the partition's start_sector, which is why the analyzer below
        // is given start 0 and not the offset a second time.
        std::unique_ptr<i_storage_device_object> window(
            create_pt_device_object(disk.get(), static_cast<long long>(partition.start_sector),
                                    static_cast<long long>(partition.sector_count)));
        ASSERT_TRUE(window->j8_open());
        std::unique_ptr<i_volume_analyzer_controller> controller(
            create_vol_analyzer_wapper(window.get(), 0));
        i_volume_analyzer* volume = controller->get_vol_analyzer();
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(type[1].str(), "FAT16");
        EXPECT_EQ(volume->get_fs_type(), FS_FAT16);
        // The range ends at the last sector number, counted from 0, so a range of 0 - 999 means
        // 1000 sectors.
        EXPECT_EQ(volume->get_total_sector(), std::stoll(range[1]) + 1);
        char text[100] = {};
        volume->get_vol_label(text, sizeof text);
        // Cuts spaces at the two ends only, so a space inside a label stays, and a field of
        // nothing but spaces becomes empty, matching a volume without a label.
        std::string expected = std::regex_replace(label[1].str(), std::regex("^ +| +$"), "");
        EXPECT_EQ(std::string(text), expected);
    }
}

}  // namespace
