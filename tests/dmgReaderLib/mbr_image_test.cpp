// Raw images with an MBR are listed by their partitions; a raw volume image whose boot
// sector also ends in 55 AA stays one volume.

#include <gtest/gtest.h>

#include <sstream>

#include "dmgReaderLib/image_device_enum.h"
#include "tests/fixtures/test_support.h"

namespace {

struct image_volumes {
    i_device_enumerator2* enumerator = nullptr;
    std::vector<i_storage_device_object*> volumes;
    explicit image_volumes(const std::string& path) {
        enumerator = create_imagedisk_device_enumerator(path.c_str());
        if (!enumerator || enumerator->init() != 0)
            return;
        int count = 0;
        enumerator->enum_vol_device_list(nullptr, nullptr, count);
        volumes.resize(static_cast<size_t>(count));
        if (count)
            enumerator->enum_vol_device_list(nullptr, volumes.data(), count);
    }
    ~image_volumes() {
        if (enumerator)
            enumerator->uninit();
    }
};

}  // namespace

TEST(MbrImage, SfdiskPartitionsAreListedAsVolumes) {
    VT_REQUIRE_TOOL("sfdisk");
    vt::scratch_dir dir("mbr-image");
    const std::string image = (dir / "mbr.img").string();
    VT_RUN_OK("truncate -s 32M " + vt::shell_quote(image));
    // A primary, an extended partition with two logical ones, and a small primary (skipped).
    VT_RUN_OK(
        "printf 'start=2048, size=8192, type=c\\nstart=10240, size=40960, type=5\\n"
        "start=63488, size=1024, type=83\\nstart=12288, size=4096, type=6\\n"
        "start=18432, size=20480, type=b\\n' | sfdisk -q " +
        vt::shell_quote(image));
    vt::command_result dump = vt::run("sfdisk -d " + vt::shell_quote(image));
    ASSERT_EQ(dump.status, 0) << dump.output;

    image_volumes listed(image);
    // Expected from sfdisk's own dump: every non-extended partition of 1 MiB or more.
    struct {
        long long start, size;
    } want[] = {{2048, 8192}, {12288, 4096}, {18432, 20480}};
    ASSERT_EQ(listed.volumes.size(), 3u) << dump.output;
    for (size_t i = 0; i < 3; ++i) {
        _tagVOLUME_INFORMATION* info = device_volume_info(listed.volumes[i]);
        EXPECT_EQ(info->start_sector, want[i].start) << i;
        EXPECT_EQ(info->total_sectors, want[i].size) << i;
        std::ostringstream line;
        line << "start=" << std::string(12 - std::to_string(want[i].start).size(), ' ')
             << want[i].start
             << ", size=" << std::string(12 - std::to_string(want[i].size).size(), ' ')
             << want[i].size;
        EXPECT_NE(dump.output.find(line.str()), std::string::npos) << line.str() << "\n"
                                                                   << dump.output;
    }
    EXPECT_STREQ(device_volume_info(listed.volumes[0])->vol_name, "Partition 1");
    EXPECT_STREQ(device_volume_info(listed.volumes[1])->vol_name, "Partition 5");

    // Reading a volume reads its own window of the image.
    VT_RUN_OK("printf 'MARK' | dd of=" + vt::shell_quote(image) +
              " bs=512 seek=12288 conv=notrunc status=none");
    image_volumes again(image);
    ASSERT_EQ(again.volumes.size(), 3u);
    char sector[512];
    ASSERT_EQ(again.volumes[1]->read_sector(sector, 0, 1), 1);
    EXPECT_EQ(std::string(sector, 4), "MARK");
}

// A FAT32 volume image is detected as FAT32 with its label, and stays one volume even when
// its boot sector's table area holds what reads as a partition entry.
TEST(MbrImage, FatVolumeImageIsOneFat32Volume) {
    VT_REQUIRE_TOOL("mkfs.fat");
    vt::scratch_dir dir("mbr-image");
    const std::string image = (dir / "fat32.img").string();
    VT_RUN_OK("truncate -s 64M " + vt::shell_quote(image));
    VT_RUN_OK("mkfs.fat -F 32 -n CARD " + vt::shell_quote(image) + " >/dev/null");
    for (int poked = 0; poked < 2; ++poked) {
        if (poked) {
            VT_RUN_OK(
                "printf "
                "'\\000\\000\\000\\000\\014\\000\\000\\000\\000\\010\\000\\000\\000\\020\\000\\000'"
                " | dd of=" +
                vt::shell_quote(image) + " bs=1 seek=446 conv=notrunc status=none");
            // The poked sector now reads as an MBR with one partition.
            vt::command_result dump = vt::run("sfdisk -d " + vt::shell_quote(image));
            ASSERT_NE(dump.output.find("start=        2048, size=        4096, type=c"),
                      std::string::npos)
                << dump.output;
        }
        image_volumes listed(image);
        ASSERT_EQ(listed.volumes.size(), 1u) << poked;
        _tagVOLUME_INFORMATION* info = device_volume_info(listed.volumes[0]);
        EXPECT_EQ(info->start_sector, 0);
        EXPECT_EQ(info->total_sectors, 131072);
        EXPECT_EQ(info->fs_type, FS_FAT32);
        EXPECT_STREQ(info->fs_label, "CARD");
        EXPECT_STREQ(info->vol_name, "RAW Partition");
    }
}

// A volume whose type text names no file system takes its kind from the volume detectors.
TEST(ImageDetection, RawAndGptVolumesTakeTheDetectedKind) {
    VT_REQUIRE_TOOL("mkfs.exfat");
    VT_REQUIRE_TOOL("sgdisk");
    vt::scratch_dir dir("mbr-image");
    const std::string raw = (dir / "exfat.img").string();
    VT_RUN_OK("truncate -s 16M " + vt::shell_quote(raw));
    VT_RUN_OK("mkfs.exfat -L CARD " + vt::shell_quote(raw) + " >/dev/null");
    {
        image_volumes listed(raw);
        ASSERT_EQ(listed.volumes.size(), 1u);
        EXPECT_EQ(device_volume_info(listed.volumes[0])->fs_type, FS_EXFAT);
        EXPECT_STREQ(device_volume_info(listed.volumes[0])->vol_name, "RAW Partition");
    }
    // A boot sector that also looks like an MBR with one entry stays one volume.
    VT_RUN_OK(
        "printf '\\000\\000\\000\\000\\007\\000\\000\\000\\000\\010\\000\\000\\000\\020\\000\\000' "
        "| dd of=" +
        vt::shell_quote(raw) + " bs=1 seek=446 conv=notrunc status=none");
    {
        image_volumes listed(raw);
        ASSERT_EQ(listed.volumes.size(), 1u);
        EXPECT_EQ(device_volume_info(listed.volumes[0])->start_sector, 0);
        EXPECT_EQ(device_volume_info(listed.volumes[0])->fs_type, FS_EXFAT);
    }

    const std::string gpt = (dir / "gpt.img").string();
    VT_RUN_OK("truncate -s 24M " + vt::shell_quote(gpt));
    VT_RUN_OK("sgdisk -n 1:2048:+16M -t 1:0700 " + vt::shell_quote(gpt) + " >/dev/null");
    VT_RUN_OK("dd if=" + vt::shell_quote(raw) + " of=" + vt::shell_quote(gpt) +
              " bs=512 seek=2048 conv=notrunc status=none");
    image_volumes listed(gpt);
    ASSERT_EQ(listed.volumes.size(), 1u);
    EXPECT_EQ(device_volume_info(listed.volumes[0])->fs_type, FS_EXFAT);
}
