// The UDIF images of the shared test data, checked against 7-Zip's extraction: every
// partition's name and type, and its bytes equal to the same range of 7-Zip's flat image.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "dmgReaderLib/dmg_disk.h"
#include "dmgReaderLib/image_device_enum.h"
#include "tests/fixtures/test_support.h"

namespace {

// The digest field holds the first 16 hex digits of the flat image's SHA-256. The volumes field is
// what the enumerator should report, which can be lower than the number of partitions.
struct expected_image {
    const char* file;
    std::vector<std::pair<std::string, std::string>> partitions;  // name, type
    const char* flat_sha256_prefix;
    int volumes;
};

// The order of these lists matters, because the test compares them with the reader's partitions
// index by index.
const std::vector<std::pair<std::string, std::string>> mbr_disk = {
    {"", "Apple_Free"}, {"", "Windows_FAT_16"}, {"", "Windows_FAT_16"}, {"", "Apple_Free"}};
const std::vector<std::pair<std::string, std::string>> gpt_disk = {
    {"GPT Header", "Primary GPT Header"},
    {"GPT Partition Data", "Primary GPT Table"},
    {"", "Apple_Free"},
    {"disk image", "Apple_HFS"},
    {"", "Apple_Free"},
    {"GPT Partition Data", "Backup GPT Table"},
    {"GPT Header", "Backup GPT Header"}};
const std::vector<std::pair<std::string, std::string>> whole_disk = {{"whole disk", "Apple_HFS"}};

// The five node-udif-compression images share one digest because they unpack to the same flat
// bytes, however their runs are encoded. With mbr_disk three of the four partitions become
// volumes, with gpt_disk one of the seven.
const expected_image images[] = {
    {"node-udif-compression-raw.dmg", mbr_disk, "0786ad1fdcba31a3", 3},
    {"node-udif-compression-zlib.dmg", mbr_disk, "0786ad1fdcba31a3", 3},
    {"node-udif-compression-bz2.dmg", mbr_disk, "0786ad1fdcba31a3", 3},
    {"node-udif-compression-adc.dmg", mbr_disk, "0786ad1fdcba31a3", 3},
    {"node-udif-compression-lzfse.dmg", mbr_disk, "0786ad1fdcba31a3", 3},
    {"node-udif-raw.dmg", whole_disk, "2deccfded5012b34", 1},
    {"node-udif-gpt.dmg", whole_disk, "8a091a4d2f9ad790", 1},
    {"keramics-hfsplus_zlib.dmg", gpt_disk, "d3fc84894c6a3872", 1},
    {"keramics-hfsplus_bzip2.dmg", gpt_disk, "b918c2606696b506", 1},
    {"keramics-hfsplus_lzfse.dmg", gpt_disk, "5f3091e9c5698a1d", 1},
};

// 7-Zip's flat image: its per-partition files concatenated in their numeric order.
std::vector<uint8_t> seven_zip_flat(const vt::fs::path& image, const vt::scratch_dir& dir) {
    vt::fs::path out = dir / "7z";
    vt::command_result result = vt::run("7z x -y -tdmg -o" + vt::shell_quote(out.string()) + " " +
                                        vt::shell_quote(image.string()));
    // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(result.status, 0) << result.output;
    // Integer keys give numeric order: as text, "10" would sort before "2" and the pieces would be
    // joined wrongly. stoi reads the leading digits and stops at the dot, so a name such as
    // "3.hfs" gives 3, and a name without leading digits would throw.
    std::map<int, vt::fs::path> parts;
    for (const auto& entry : vt::fs::directory_iterator(out))
        parts[std::stoi(entry.path().filename().string())] = entry.path();
    std::vector<uint8_t> flat;
    for (const auto& [index, path] : parts) {
        std::vector<uint8_t> bytes = vt::read_file(path);
        flat.insert(flat.end(), bytes.begin(), bytes.end());
    }
    return flat;
}

}  // namespace

TEST(DmgTestdata, PartitionsMatchSevenZip) {
    VT_REQUIRE_TOOL("7z");
    for (const expected_image& expected : images) {
        SCOPED_TRACE(expected.file);
        vt::fs::path path = vt::shared_testdata() / "dmg" / expected.file;
        ASSERT_TRUE(vt::fs::exists(path)) << path;
        vt::scratch_dir dir("dmg-testdata");
        std::vector<uint8_t> flat = seven_zip_flat(path, dir);
        // Pins the reference before the reader is judged, so a 7-Zip that extracts different bytes
        // fails here and is not mistaken for a reader error.
        ASSERT_EQ(vt::sha256_bytes(flat.data(), flat.size()).substr(0, 16),
                  expected.flat_sha256_prefix);

        DMGDisk disk(std::make_shared<FileReader>(path.string()));
        const auto& partitions = disk.partitions();
        // Must be fatal, since the loop below indexes the expected list with the reader's own
        // count.
        ASSERT_EQ(partitions.size(), expected.partitions.size());
        for (size_t i = 0; i < partitions.size(); ++i) {
            const auto& partition = partitions[i];
            EXPECT_EQ(partition.name, expected.partitions[i].first) << i;
            EXPECT_EQ(partition.type, expected.partitions[i].second) << i;
            // Keeps the comparison below inside flat: std::equal takes no end for its second range
            // and would run past it.
            ASSERT_LE(partition.offset + partition.size, flat.size()) << i;
            std::shared_ptr<Reader> reader = disk.readerForPartition(static_cast<int>(i));
            std::vector<uint8_t> bytes(partition.size);
            // The whole partition is read in one call whose count is an int, so a test image's
            // partitions must stay below 2 GiB.
            ASSERT_EQ(reader->read(bytes.data(), static_cast<int>(bytes.size()), 0),
                      static_cast<int>(bytes.size()))
                << i;
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(),
                                   flat.begin() + static_cast<long>(partition.offset)))
                << "partition " << i << " differs from 7-Zip";
        }
    }
}

// The calls follow the enumerator's life cycle: init, then the disk list, then the volume list,
// then uninit.
TEST(DmgTestdata, EnumeratorListsTheLargePartitionsAsVolumes) {
    for (const expected_image& expected : images) {
        SCOPED_TRACE(expected.file);
        std::string path = (vt::shared_testdata() / "dmg" / expected.file).string();
        std::string message;
        i_device_enumerator2* enumerator =
            create_imagedisk_device_enumerator(path.c_str(), message);
        ASSERT_TRUE(enumerator) << message;
        ASSERT_EQ(enumerator->init(), 0u);
        i_storage_device_object* disk = nullptr;
        int count = 1;
        ASSERT_EQ(enumerator->init_disk_list(&disk, count), 0u);
        // The test owns the disk object and frees it at the end of the iteration, after uninit has
        // run. The volume pointers further down are not deleted here.
        std::unique_ptr<i_storage_device_object> disk_owner(disk);
        EXPECT_EQ(device_disk_info(disk)->media_name, std::string(expected.file));
        int volumes = 0;
        // With a null array the call only reports how many volumes there are; the second call
        // fills an array of that size.
        ASSERT_EQ(enumerator->enum_vol_device_list(disk, nullptr, volumes), 0u);
        EXPECT_EQ(volumes, expected.volumes);
        std::vector<i_storage_device_object*> list(static_cast<size_t>(volumes));
        ASSERT_EQ(enumerator->enum_vol_device_list(disk, list.data(), volumes), 0u);
        for (i_storage_device_object* volume : list) {
            std::vector<uint8_t> sector(512);
            EXPECT_EQ(volume->read_sector(sector.data(), 0, 1), 1);
        }
        enumerator->uninit();
    }
}
