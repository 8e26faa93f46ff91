// Raw, GPT and Apple-map images as sources, through the image enumerator; GPT images are
// made with sgdisk, Apple maps with parted and checked against The Sleuth Kit's mmls.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "dmgReaderLib/image_device_enum.h"
#include "dmgReaderLib/partition_map_disks.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/udif_writer.h"

namespace {

// The enumerator's view of an image: its disk placeholder and its volumes.
struct listed_image {
    // Set by the factory when it cannot create an enumerator; errors found later, in init, are
    // read from the enumerator itself.
    std::string message;
    i_device_enumerator2* enumerator = nullptr;
    j8_result init_result = 0;
    std::unique_ptr<i_storage_device_object> disk;
    // Plain pointers that this struct never deletes, unlike the disk, which it owns.
    std::vector<i_storage_device_object*> volumes;

    // Runs the enumerator's whole start-up and keeps whatever it yields, without asserting, so
    // that tests can also look at failures. A null enumerator leaves disk and volumes empty. A
    // failed init does not stop the later calls; its code is kept in init_result.
    explicit listed_image(const std::string& path) {
        enumerator = create_imagedisk_device_enumerator(path.c_str(), message);
        if (!enumerator)
            return;
        init_result = enumerator->init();
        i_storage_device_object* placeholder = nullptr;
        int count = 1;
        // The pointer is adopted only on success, so a null disk tells a test that no disk was
        // listed.
        if (enumerator->init_disk_list(&placeholder, count) == 0)
            disk.reset(placeholder);
        int n = 0;
        // Asks for the count first; n stays 0 if the call sets nothing, and the filling call is
        // then skipped.
        enumerator->enum_vol_device_list(placeholder, nullptr, n);
        volumes.resize(static_cast<size_t>(n));
        if (n)
            enumerator->enum_vol_device_list(placeholder, volumes.data(), n);
    }
    // The body runs before the members are destroyed, so uninit comes before the disk is freed.
    ~listed_image() {
        if (enumerator)
            enumerator->uninit();
    }
    // at() throws on a bad index, so a test that expected more volumes fails instead of reading
    // past the vector.
    _tagVOLUME_INFORMATION* volume(size_t i) { return device_volume_info(volumes.at(i)); }
};

// The non-zero fill lets a test tell bytes read from the file from a buffer that was only cleared.
void make_file(const vt::fs::path& path, size_t size) {
    std::vector<uint8_t> bytes(size, 0x5A);
    vt::write_file(path, bytes.data(), bytes.size());
}

}  // namespace

TEST(ImageEnum, PlainFiles) {
    vt::scratch_dir dir("image-enum");
    // 8 MiB is 8388608 / 512 = 16384 sectors, so 16383 below is the last one that can be read.
    make_file(dir / "card.img", 8u << 20);
    listed_image big((dir / "card.img").string());
    ASSERT_EQ(big.init_result, 0u);
    ASSERT_EQ(big.volumes.size(), 1u);
    EXPECT_STREQ(big.volume(0)->vol_name, "RAW Partition");
    EXPECT_EQ(big.volume(0)->total_sectors, 16384);
    EXPECT_EQ(big.volumes[0]->get_total_sectors(), 16384);
    EXPECT_EQ(big.volume(0)->fs_type, FS_UNKNOWN);
    EXPECT_EQ(big.volume(0)->parent_disk, nullptr);
    EXPECT_STREQ(device_disk_info(big.disk.get())->media_name, "card.img");
    EXPECT_EQ(big.disk->get_total_sectors(), 16384);
    uint8_t sector[512];
    EXPECT_EQ(big.disk->read_sector(sector, 0, 1), 0);  // the placeholder is never read
    EXPECT_EQ(big.volumes[0]->read_sector(sector, 16383, 1), 1);
    EXPECT_EQ(sector[0], 0x5A);

    // 1000 KiB is 2000 sectors, too small to be listed as a volume, yet the disk still reports its
    // full size. The 1 MiB partition in the sgdisk test, 2048 sectors, is listed.
    make_file(dir / "small.img", 1000 * 1024);
    listed_image small((dir / "small.img").string());
    EXPECT_TRUE(small.volumes.empty());
    EXPECT_EQ(small.disk->get_total_sectors(), 2000);
}

TEST(ImageEnum, PathWithoutSlashIsNoName) {
    vt::scratch_dir dir("image-enum");
    make_file(dir / "plain.img", 2u << 20);
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end; otherwise later tests would start in a scratch directory that is gone.
    char saved[4096];
    ASSERT_TRUE(::getcwd(saved, sizeof saved));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    {
        // The inner block ends the listing before the directory changes back, so the relative path
        // stays valid for as long as the image is in use.
        listed_image image("plain.img");
        ASSERT_TRUE(image.disk);
        EXPECT_STREQ(device_disk_info(image.disk.get())->media_name, "No Name");
    }
    ASSERT_EQ(::chdir(saved), 0);
}

TEST(ImageEnum, FailuresLeaveNoDevicesAndNameTheReason) {
    vt::scratch_dir dir("image-enum");
    listed_image missing((dir / "gone.dmg").string());
    EXPECT_FALSE(missing.enumerator);
    EXPECT_NE(missing.message.find("gone.dmg"), std::string::npos);

    // A koly trailer whose property list is not XML.
    std::vector<uint8_t> bytes(4096, 'x');
    // The trailer takes the last 512 bytes of the file. Its length field is big-endian and byte
    // 231 is its lowest byte, so the reader is sent to the first 100 bytes, which are all 'x'.
    std::vector<uint8_t> koly(512, 0);
    std::memcpy(koly.data(), "koly", 4);
    koly[231] = 100;  // XML length 100 at offset 0
    std::copy(koly.begin(), koly.end(), bytes.end() - 512);
    vt::write_file(dir / "broken.dmg", bytes.data(), bytes.size());
    listed_image broken((dir / "broken.dmg").string());
    // Unlike the missing file, this image gets an enumerator, and the failure shows only in init.
    ASSERT_TRUE(broken.enumerator);
    EXPECT_NE(broken.init_result, 0u);
    // The cast is unchecked and holds only while the factory makes a CDMGDeviceEnum for such a
    // file.
    EXPECT_NE(static_cast<CDMGDeviceEnum*>(broken.enumerator)->error_message().find("XML"),
              std::string::npos);
    EXPECT_FALSE(broken.disk);
    EXPECT_TRUE(broken.volumes.empty());
}

TEST(ImageEnum, ShortVolumeArrayIsRefused) {
    vt::scratch_dir dir("image-enum");
    // Each partition is 4096 sectors, or 2 MiB, in a single zero run, large enough for both to be
    // listed.
    vt::udif_partition a{"a (Apple_HFS : 0)", 0, std::vector<uint8_t>(4096 * 512), {{0, 4096}}};
    vt::udif_partition b{"b (Apple_HFS : 1)", 1, std::vector<uint8_t>(4096 * 512), {{0, 4096}}};
    std::vector<uint8_t> image = vt::write_udif({a, b});
    vt::write_file(dir / "two.dmg", image.data(), image.size());
    listed_image listed((dir / "two.dmg").string());
    ASSERT_EQ(listed.volumes.size(), 2u);
    i_storage_device_object* one[1] = {nullptr};
    // There is room for one of two volumes. The call must fail as a whole and leave the array
    // untouched, not hand out a partial list.
    int count = 1;
    EXPECT_EQ(result_kind(listed.enumerator->enum_vol_device_list(nullptr, one, count)), 9u);
    EXPECT_EQ(one[0], nullptr);
}

TEST(ImageEnum, SmallDmgPartitionIsSkippedButCounted) {
    vt::scratch_dir dir("image-enum");
    vt::udif_partition small{
        "boot (Apple_Boot : 0)", 0, std::vector<uint8_t>(1000 * 512), {{0, 1000}}};
    vt::udif_partition hfs{"disk image (Apple_HFS : 1)",
                           1,
                           vt::patterned_bytes(4096 * 512, 2),
                           {{0x80000005, 2048}, {1, 2048}}};
    std::vector<uint8_t> image = vt::write_udif({small, hfs});
    vt::write_file(dir / "two.dmg", image.data(), image.size());
    listed_image listed((dir / "two.dmg").string());
    ASSERT_EQ(listed.volumes.size(), 1u);
    // The skipped partition still counts towards the disk's size, 1000 + 4096 = 5096 sectors, and
    // pushes the start of the next one to sector 1000.
    EXPECT_EQ(listed.disk->get_total_sectors(), 5096);
    _tagVOLUME_INFORMATION* info = listed.volume(0);
    EXPECT_STREQ(info->vol_name, "disk image");
    EXPECT_EQ(info->fs_type, FS_HFSPLUS);
    EXPECT_EQ(info->start_sector, 1000);
    // The device id is the index in the partition table, not the position among the listed
    // volumes, which would be 0.
    EXPECT_EQ(info->device_id, 1);
    std::vector<uint8_t> sectors(4 * 512);
    // Sectors 2046 to 2049 straddle sector 2048, where the compressed run ends and the raw one
    // begins.
    ASSERT_EQ(listed.volumes[0]->read_sector(sectors.data(), 2046, 4), 1);
    EXPECT_EQ(0, std::memcmp(sectors.data(), hfs.content.data() + 2046 * 512, sectors.size()));
    // A read that runs past the end is cut and zero-filled; one wholly past it fails.
    ASSERT_EQ(listed.volumes[0]->read_sector(sectors.data(), 4094, 4), 1);
    // Sectors 4094 and 4095 exist and the last two do not, so the fourth sector of the buffer must
    // be zero although the call reports success.
    EXPECT_EQ(sectors[3 * 512], 0);
    EXPECT_EQ(listed.volumes[0]->read_sector(sectors.data(), 4096, 1), 0);
}

TEST(ImageEnum, DmgNameWithoutParenthesisFallsBackToTheEmbeddedGpt) {
    vt::scratch_dir dir("image-enum");
    // Protective MBR (ID -1), GPT header (ID 0), entry array (ID 1), one partition at LBA 40.
    std::vector<uint8_t> mbr(512, 0);
    // Byte 450 is the type of the first MBR entry, and 0xEE marks a disk as protected by GPT. The
    // next two bytes set are the boot signature.
    mbr[450] = 0xEE;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::vector<uint8_t> entries(32 * 512, 0);
    // The first three GUID fields are stored little-endian, so these bytes read
    // 48465300-0000-11AA-AA11-00306543ECAC, the type for Apple HFS+.
    const uint8_t hfs_guid[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                  0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    std::memcpy(entries.data(), hfs_guid, 16);
    entries[16] = 1;
    entries[32] = 40;                  // first LBA
    // The last LBA is inclusive: 40 + 3071 = 3111, or 0x0C27, is stored as 0x27 then 0x0C and
    // gives 3072 sectors.
    entries[40] = (40 + 3071) & 0xFF;  // last LBA
    entries[41] = (40 + 3071) >> 8;
    const char name[] = "Inner";
    // Names are UTF-16LE, so each letter goes into every second byte and the high bytes stay zero
    // from the vector's initial fill.
    for (size_t i = 0; i < sizeof name - 1; ++i)
        entries[56 + 2 * i] = static_cast<uint8_t>(name[i]);
    // A second entry whose start is no table's start: the search for its table ends with
    // the tables the image holds, and the volume is left out.
    std::memcpy(entries.data() + 128, hfs_guid, 16);
    entries[128 + 16] = 2;
    entries[128 + 32] = 0x00;  // first LBA 4096
    entries[128 + 33] = 0x10;
    entries[128 + 40] = 0xFF;  // last LBA 8191
    entries[128 + 41] = 0x1F;
    std::vector<uint8_t> gap(6 * 512, 0);
    std::vector<uint8_t> data = vt::patterned_bytes(3072 * 512, 9);
    // The order and sizes have to agree with the LBAs written above: 1 + 1 + 32 + 6 = 40 sectors
    // precede the data, which is where the first entry starts. The image ends after 3112 sectors,
    // so the second entry's LBA 4096 lies beyond it. The GPT header is only filler, without a
    // valid signature.
    std::vector<vt::udif_partition> parts = {
        {"Protective Master Boot Record", -1, mbr, {{1, 1}}},
        {"GPT Header", 0, std::vector<uint8_t>(512, 0x11), {{1, 1}}},
        {"GPT Partition Data", 1, entries, {{0x80000005, 32}}},
        {"free", 2, gap, {{2, 6}}},
        {"data", 3, data, {{0x80000006, 3072}}},
    };
    std::vector<uint8_t> image = vt::write_udif(parts);
    vt::write_file(dir / "inner.dmg", image.data(), image.size());
    listed_image listed((dir / "inner.dmg").string());
    ASSERT_EQ(listed.init_result, 0u)
        << static_cast<CDMGDeviceEnum*>(listed.enumerator)->error_message();
    PartitionedDisk* disk = static_cast<CDMGDeviceEnum*>(listed.enumerator)->disk();
    // The 32 sectors of entries hold 16384 / 128 = 128 slots, and unused ones are kept in the
    // list.
    ASSERT_EQ(disk->partitions().size(), 128u);
    EXPECT_EQ(disk->partitions()[0].name, "Inner");
    EXPECT_EQ(disk->partitions()[0].type, "Apple_HFS");
    ASSERT_EQ(listed.volumes.size(), 1u);
    EXPECT_EQ(listed.volume(0)->fs_type, FS_HFSPLUS);
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(listed.volumes[0]->read_sector(sector.data(), 3071, 1), 1);
    EXPECT_EQ(0, std::memcmp(sector.data(), data.data() + 3071 * 512, 512));
    EXPECT_EQ(disk->partitions()[1].offset, 4096u * 512);
    // The entry stays in the partition list with its offset, and only opening it fails.
    EXPECT_THROW(disk->readerForPartition(1), io_error);
}

TEST(ImageEnum, GptImageFromSgdisk) {
    VT_REQUIRE_TOOL("sgdisk");
    vt::scratch_dir dir("image-enum");
    const std::string image = (dir / "gpt.img").string();
    VT_RUN_OK("truncate -s 16M " + vt::shell_quote(image));
    VT_RUN_OK(
        "sgdisk -n 1:2048:+2M -t 1:af00 -c 1:Mac -n 2:0:+3M -t 2:0700 -c 2:Data "
        "-n 3:0:+1M -t 3:8300 " +
        vt::shell_quote(image) + " >/dev/null");
    GPTDisk gpt(std::make_shared<FileReader>(image));
    const auto& partitions = gpt.partitions();
    ASSERT_EQ(partitions.size(), 128u);
    int free_entries = 0;
    // An unused entry has first and last LBA 0, and since the last is inclusive its size comes out
    // as one sector, 512 bytes. With three partitions made, 128 - 3 = 125 remain.
    for (const auto& partition : partitions)
        free_entries += partition.type == "Apple_Free" && partition.size == 512;
    EXPECT_EQ(free_entries, 125);
    EXPECT_EQ(partitions[0].name, "Mac");
    EXPECT_EQ(partitions[0].type, "Apple_HFS");
    EXPECT_EQ(partitions[0].offset, 2048u * 512);
    EXPECT_EQ(partitions[0].size, 2u << 20);
    EXPECT_EQ(partitions[1].name, "Data");
    // Only the HFS type is turned into an Apple name here; the other two come back as the text of
    // their GUID.
    EXPECT_EQ(partitions[1].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    // The first partition takes 2 MiB, 4096 sectors, from sector 2048, so the second starts at
    // 6144.
    EXPECT_EQ(partitions[1].offset, (2048u + 4096) * 512);
    EXPECT_EQ(partitions[2].type, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    EXPECT_EQ(partitions[2].size, 1u << 20);
    EXPECT_THROW(gpt.readerForPartition(128), std::out_of_range);

    listed_image listed(image);
    ASSERT_EQ(listed.volumes.size(), 3u);
    EXPECT_EQ(listed.volume(0)->fs_type, FS_HFSPLUS);
    EXPECT_EQ(listed.volume(1)->start_sector, 6144);
}

TEST(ImageEnum, AppleMapFromPartedMatchesMmls) {
    VT_REQUIRE_TOOL("parted");
    VT_REQUIRE_TOOL("mmls");
    vt::scratch_dir dir("image-enum");
    const std::string image = (dir / "apm.img").string();
    VT_RUN_OK("truncate -s 8M " + vt::shell_quote(image));
    VT_RUN_OK("parted -s " + vt::shell_quote(image) +
              " mklabel mac mkpart primary hfs+ 1MiB 4MiB name 2 mydata 2>/dev/null");
    // The listing is taken once, before the image is altered, so both variants are held to the
    // same reference.
    vt::command_result mmls = vt::run("mmls " + vt::shell_quote(image));
    ASSERT_EQ(mmls.status, 0) << mmls.output;
    for (int variant = 0; variant < 2; ++variant) {
        if (variant == 1) {
            // No block size in block 0: the reader probes the gap between map entries.
            VT_RUN_OK("printf '\\000\\000' | dd of=" + vt::shell_quote(image) +
                      " bs=1 seek=2 conv=notrunc status=none");
        }
        // Opened anew in each pass, so the second reader sees the cleared block size.
        AppleDisk apple(std::make_shared<FileReader>(image));
        const auto& partitions = apple.partitions();
        ASSERT_EQ(partitions.size(), 4u) << mmls.output;
        // Every map entry appears in mmls's listing with the same start, length and type.
        for (const auto& partition : partitions) {
            char line[128];
            // The text copies the column layout of mmls: start, end and length in 512-byte
            // sectors, padded to ten digits. The end is inclusive, hence the - 1; 1 MiB to 4 MiB
            // gives 2048, 8191 and 6144.
            std::snprintf(
                line, sizeof line, "%010llu   %010llu   %010llu   %s",
                static_cast<unsigned long long>(partition.offset / 512),
                static_cast<unsigned long long>((partition.offset + partition.size) / 512 - 1),
                static_cast<unsigned long long>(partition.size / 512), partition.type.c_str());
            EXPECT_NE(mmls.output.find(line), std::string::npos) << line << "\n" << mmls.output;
        }
        // Partition number 2 in parted is index 1 here, because the map's own entry comes first.
        EXPECT_EQ(partitions[1].name, "mydata");
        EXPECT_EQ(partitions[1].type, "Apple_HFS");
    }
    listed_image listed(image);
    // The other two entries share the first 1 MiB of the image and are too small to be listed. The
    // image still has its block size cleared, so this also covers probing through the enumerator.
    ASSERT_EQ(listed.volumes.size(), 2u);  // Apple_HFS (3 MiB) and the trailing free space (4 MiB)
    EXPECT_EQ(listed.volume(0)->fs_type, FS_HFSPLUS);
}
