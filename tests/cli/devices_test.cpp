// The `devices` listing: what it says of each disk and volume, read from sysfs and libblkid
// through the media registry. A sysfs tree laid out as the kernel lays it out for a USB
// stick, an SD card in a PCI card reader and an NVMe disk (device nodes are image files
// made with sfdisk, mkfs.fat and mkfs.exfat), and a real loop disk attached read-only.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "EnumDevice/enum_device.h"
#include "UI/ui_device_manager.h"
#include "cli/device_listing.h"
#include "tests/cli/cli_test_support.h"
#include "tests/fixtures/enum_fixtures.h"

namespace fs = std::filesystem;
using vt::shell_quote;

namespace {

// Checks the device listing twice: against a made-up sysfs tree in a scratch folder, and against a
// real loop disk through the program itself. The fixture first builds image files that stand in
// for device nodes, then the attribute files and links that describe them, and last a mount table.
// Its registry() opens a media registry on those three places, and the tests feed it to the
// enumerator and device manager, whose result becomes a JSON document and then text. Sizes, device
// numbers and names are given separately to the images, the tree and the mount table, so they have
// to be changed together.
class fake_sysfs : public ::testing::Test {
protected:
    // Writes the text exactly as given, so callers supply the trailing newline and any padding
    // themselves.
    void attribute(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        vt::write_file(file, text.data(), text.size());
    }
    // A block device at devices/<parent>/block/<name> (or devices/<parent>/<name> for NVMe
    // namespaces), its /sys/class/block link and its "device" link to the parent device.
    fs::path disk(const std::string& parent, bool block_folder, const std::string& name,
                  const std::string& numbers, long long size512, const std::string& logical,
                  const std::string& physical, const std::string& removable) {
        fs::path device = sys / "devices" / parent;
        fs::path dir = block_folder ? device / "block" / name : device / name;
        attribute(dir / "dev", numbers + "\n");
        // Counted in 512-byte units whatever the block sizes below say: 73728 here is expected as
        // 73728 * 512 bytes in the listing.
        attribute(dir / "size", std::to_string(size512) + "\n");
        attribute(dir / "ro", "0\n");
        attribute(dir / "removable", removable + "\n");
        attribute(dir / "queue" / "logical_block_size", logical + "\n");
        attribute(dir / "queue" / "physical_block_size", physical + "\n");
        // The link is relative to the disk's own folder: "../.." when there is a block folder in
        // between, ".." when the disk lies directly below its parent.
        fs::create_directory_symlink(fs::relative(device, dir), dir / "device");
        fs::create_directories(sys / "class");
        // This flat folder plays the part of /sys/class/block; registry() passes it on, and disks
        // and partitions are linked side by side in it.
        fs::create_directory_symlink(dir, sys / "class" / name);
        return dir;
    }
    // The partition's folder lies inside its disk's folder, which ties the two together. Call
    // disk() first: it returns that folder and creates the class folder the link goes into.
    void partition(const fs::path& disk_dir, const std::string& name, const std::string& numbers,
                   int number, long long size512) {
        fs::path dir = disk_dir / name;
        attribute(dir / "dev", numbers + "\n");
        attribute(dir / "size", std::to_string(size512) + "\n");
        attribute(dir / "ro", "0\n");
        attribute(dir / "partition", std::to_string(number) + "\n");
        fs::create_directory_symlink(dir, sys / "class" / name);
    }
    // A disk node with one partition at sector 2048 holding a file system made by mkfs.
    void node(const std::string& disk_name, const std::string& part_name, const char* label_type,
              long long part_sectors, const std::string& mkfs) {
        std::string disk_node = (dev / disk_name).string(), part_node = (dev / part_name).string();
        // The extra 4096 sectors are 2048 before the partition and 2048 behind it, where a GPT
        // keeps its backup. A partition of 69632 sectors thus gives a disk of 73728, the figure
        // SetUp passes to disk().
        VT_RUN_OK("truncate -s " + std::to_string((part_sectors + 4096) * 512) + " " + disk_node);
        // The doubled backslashes leave \n for the shell's printf to turn into line breaks. The
        // type depends on the label because GPT partition types are GUIDs and DOS ones are short
        // hex codes.
        VT_RUN_OK("printf 'label: " + std::string(label_type) + "\\nstart=2048, size=" +
                  std::to_string(part_sectors) + ", type=" +
                  (std::string(label_type) == "gpt" ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
                                                    : "c") +
                  "\\n' | sfdisk -q " + disk_node);
        // The partition node is a separate file, not a window into the disk image, so the file
        // system is made there at the exact partition size and copied afterwards.
        VT_RUN_OK("truncate -s " + std::to_string(part_sectors * 512) + " " + part_node);
        VT_RUN_OK(mkfs + " " + part_node + " >/dev/null");
        // seek=2048 at 512 bytes a block lands on the start given to sfdisk. Without conv=notrunc,
        // dd would cut the image off behind the copied partition and lose the end of the disk.
        VT_RUN_OK("dd if=" + part_node + " of=" + disk_node +
                  " bs=512 seek=2048 conv=notrunc status=none");
    }
    void SetUp() override {
        VT_REQUIRE_TOOL("sfdisk");
        VT_REQUIRE_TOOL("mkfs.fat");
        VT_REQUIRE_TOOL("mkfs.exfat");
        // Must come before node(), as truncate creates files but not the folders they lie in.
        fs::create_directories(dev);
        // With one sector per cluster, 69632 sectors leave more than the 65525 clusters FAT32
        // needs. The NVMe volume's 16384 sectors stay in the FAT16 range, and the document test
        // expects exactly these types.
        ASSERT_NO_FATAL_FAILURE(node("sdb", "sdb1", "dos", 69632, "mkfs.fat -F 32 -s 1 -n STICK"));
        ASSERT_NO_FATAL_FAILURE(node("mmcblk0", "mmcblk0p1", "dos", 16384, "mkfs.exfat -L CARD"));
        ASSERT_NO_FATAL_FAILURE(
            node("nvme0n1", "nvme0n1p1", "gpt", 16384, "mkfs.fat -F 16 -s 1 -n NVDATA"));

        // A USB stick: the drive's vendor and model on its SCSI device, the serial number
        // on the USB device four levels up.
        std::string usb = "pci0000:00/0000:00:14.0/usb2/2-1";
        attribute(sys / "devices" / usb / "idVendor", "0781\n");
        attribute(sys / "devices" / usb / "serial", "4C530001230415116483\n");
        std::string scsi = usb + "/2-1:1.0/host6/target6:0:0/6:0:0:0";
        // The padding is deliberate input: the listing must show "SanDisk" and "Cruzer Blade"
        // without the spaces or the newline.
        attribute(sys / "devices" / scsi / "vendor", "SanDisk \n");
        attribute(sys / "devices" / scsi / "model", "Cruzer Blade    \n");
        fs::path sdb = disk(scsi, true, "sdb", "8:16", 73728, "512", "512", "1");
        partition(sdb, "sdb1", "8:17", 1, 69632);

        // An SD card in a PCI card reader: the card's product name and serial number.
        std::string card = "pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa";
        attribute(sys / "devices" / card / "name", "SD16G\n");
        attribute(sys / "devices" / card / "serial", "0x1234abcd\n");
        // The removable attribute is 0 for the card, and the listing is expected to say false
        // accordingly.
        fs::path mmc = disk(card, true, "mmcblk0", "179:0", 20480, "512", "512", "0");
        partition(mmc, "mmcblk0p1", "179:1", 1, 16384);

        // An NVMe namespace below its controller, which has the model and serial number.
        std::string controller = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
        attribute(sys / "devices" / controller / "model", "Samsung SSD 970 EVO Plus 500GB\n");
        attribute(sys / "devices" / controller / "serial", "S4EVNX0M123456  \n");
        // Passing false puts the namespace directly below the controller, without a block folder.
        // The differing sector sizes, 512 and 4096, exercise the two-number form in the text
        // output.
        fs::path nvme = disk(controller, false, "nvme0n1", "259:0", 20480, "512", "4096", "0");
        partition(nvme, "nvme0n1p1", "259:1", 1, 16384);

        // Both lines carry 179:1, the number given to mmcblk0p1, so that one volume has two mount
        // points. The second line mounts only the folder /DCIM. The other volumes have no line and
        // must come out unmounted.
        attribute(dir / "mountinfo",
                  "30 1 179:1 / /media/user/CARD rw - exfat /dev/mmcblk0p1 rw\n"
                  "31 1 179:1 /DCIM /srv/photos rw - exfat /dev/mmcblk0p1 rw\n");
    }
    // Each call makes a new registry owned by the caller. The tests need two: one is handed over
    // to the enumerator, the other is kept for looking up details.
    std::unique_ptr<i_media_registry> registry() {
        return create_linux_media_registry((sys / "class").string(), dev.string() + "/",
                                           (dir / "mountinfo").string());
    }
    // Has to stay declared before sys and dev, whose initialisers use it; members are initialised
    // in order of declaration.
    vt::scratch_dir dir{"fake-sysfs"};
    fs::path sys = dir / "sys";
    fs::path dev = dir / "dev";
};

TEST_F(fake_sysfs, devices_document_describes_each_disk_and_volume) {
    device_enumerator2 enumerator(registry());
    // The manager gets a plain pointer to the enumerator, so the enumerator is declared first and
    // destroyed last.
    CJ8UIDeviceManager manager(&enumerator);
    manager.Initalize();
    ASSERT_EQ(manager.GetInitState(), CJ8UIDeviceManager::initialised);
    std::unique_ptr<i_media_registry> details = registry();
    nlohmann::json document = make_devices_document(manager, details.get());
    const nlohmann::json& disks = document["devices"];
    ASSERT_EQ(disks.size(), 3u) << document.dump(2);

    using json = nlohmann::json;
    struct {
        const char* node;
        // Held as JSON rather than as C strings so that nullptr can stand for a JSON null, as with
        // the vendor of the card and the NVMe disk.
        json model, vendor, serial;
        const char* bus;
        bool removable;
        long long size, logical, physical;
        const char* scheme;
        const char* volume_node;
        const char* label;
        const char* file_system;
        long long volume_size;
        std::vector<std::string> mounts;
    } cases[] = {
        // Disks by kernel name, byte order: mmcblk0, nvme0n1, sdb.
        {"/mmcblk0", "SD16G", nullptr, "0x1234abcd", "mmc", false, 20480 * 512LL, 512, 512, "mbr",
         "/mmcblk0p1", "CARD", "exFAT", 16384 * 512LL, {"/media/user/CARD", "/srv/photos"}},
        {"/nvme0n1", "Samsung SSD 970 EVO Plus 500GB", nullptr, "S4EVNX0M123456", "nvme", false,
         20480 * 512LL, 512, 4096, "gpt", "/nvme0n1p1", "NVDATA", "FAT16", 16384 * 512LL, {}},
        {"/sdb", "Cruzer Blade", "SanDisk", "4C530001230415116483", "usb", true, 73728 * 512LL,
         512, 512, "mbr", "/sdb1", "STICK", "FAT32", 69632 * 512LL, {}},
    };
    // Rows and disks are paired by index, so the table must keep the listing's order; a disk added
    // to the fixture needs its row at the sorted place.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.node);
        const json& disk = disks[i];
        EXPECT_EQ(disk["source"], std::to_string(i)) << "N is the position in the list";
        EXPECT_EQ(disk["node"], dev.string() + c.node);
        EXPECT_EQ(disk["model"], c.model);
        EXPECT_EQ(disk["vendor"], c.vendor);
        EXPECT_EQ(disk["serial"], c.serial);
        EXPECT_EQ(disk["bus"], c.bus);
        EXPECT_EQ(disk["backing_file"], nullptr);
        EXPECT_EQ(disk["removable"], c.removable);
        EXPECT_EQ(disk["read_only"], false);
        EXPECT_EQ(disk["size"], c.size);
        EXPECT_EQ(disk["logical_sector_size"], c.logical);
        EXPECT_EQ(disk["physical_sector_size"], c.physical);
        EXPECT_EQ(disk["partition_scheme"], c.scheme);
        ASSERT_EQ(disk["volumes"].size(), 1u);
        const json& volume = disk["volumes"][0];
        // A volume is named by disk position and volume position, so the stick's only volume is
        // "2:0".
        EXPECT_EQ(volume["source"], std::to_string(i) + ":0");
        EXPECT_EQ(volume["node"], dev.string() + c.volume_node);
        EXPECT_EQ(volume["label"], c.label);
        EXPECT_EQ(volume["file_system"], c.file_system);
        EXPECT_EQ(volume["size"], c.volume_size);
        // An empty vector converts to [], so an unmounted volume must carry an empty array, not
        // null.
        EXPECT_EQ(volume["mount_points"], json(c.mounts));
    }

    std::ostringstream text;
    print_devices(text, document);
    // Setting VT_SHOW in the environment prints the listing for reading by eye; the checks are the
    // same either way.
    if (getenv("VT_SHOW")) std::cout << text.str();
    std::vector<std::string> lines = vt_cli::lines_of(text.str());
    // Fatal because lines[0] and lines.back() below need lines to exist.
    ASSERT_GE(lines.size(), 10u) << text.str();
    // The card is expected on the first line because mmcblk0 sorts first.
    EXPECT_NE(lines[0].find("SD16G"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("mmc"), std::string::npos) << lines[0];
    EXPECT_NE(text.str().find("serial 4C530001230415116483"), std::string::npos);
    EXPECT_NE(text.str().find("/media/user/CARD, /srv/photos"), std::string::npos);
    // Equal logical and physical sizes are printed as one number, while the NVMe disk's differing
    // ones appear as 512/4096.
    EXPECT_NE(text.str().find("usb, removable, 512-byte sectors"), std::string::npos);
    EXPECT_NE(text.str().find("nvme, 512/4096-byte sectors"), std::string::npos);
    EXPECT_NE(lines.back().find("positions in this list"), std::string::npos);
}

// The whole serial number must match, with letter case ignored: "s4evnx0m123456" finds disk 1, but
// "4C53", only the beginning of the stick's number, gives -1. An empty text selects no disk
// either. The indexes are the positions the document test lists.
TEST_F(fake_sysfs, a_serial_number_names_one_disk) {
    device_enumerator2 enumerator(registry());
    CJ8UIDeviceManager manager(&enumerator);
    manager.Initalize();
    std::unique_ptr<i_media_registry> details = registry();
    struct {
        const char* serial;
        int disk;
        const char* error;
    } cases[] = {{"4C530001230415116483", 2, ""},
                 {"s4evnx0m123456", 1, ""},
                 {"0x1234ABCD", 0, ""},
                 {"4C53", -1, "no disk with the serial number 4C53"},
                 {"", -1, "no disk with the serial number"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        std::string error;
        EXPECT_EQ(find_disk_by_serial(manager, *details, c.serial, error), c.disk);
        // rfind with position 0 tests for a prefix, so for the empty serial number only the
        // beginning of the message is fixed.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// The machine's registry on a loop disk attached read-only, through the program itself.
TEST(devices_command, lists_a_read_only_loop_disk_with_its_file_and_volumes) {
    vt::scratch_dir dir("devices-loop");
    vt::gpt_disk disk;
    // The second partition starts where the first ends, 2048 + 81920 = 83968, and ends at sector
    // 124928, which leaves room for the backup GPT on the 131072-sector disk.
    ASSERT_NO_FATAL_FAILURE(vt::make_gpt_disk(
        dir.path(), 131072,
        {vt::gpt_part(1, 2048, 81920, vt::gpt_type::basic_data, "fat32", "LOOPFAT"),
         vt::gpt_part(2, 83968, 40960, vt::gpt_type::basic_data, "exfat", "LOOPEX")},
        disk));
    // Declared after the scratch folder and so destroyed before it, while the image file still
    // exists.
    vt::attached_loop loop;
    ASSERT_NO_FATAL_FAILURE(loop.attach(disk.image, 2));
    vt_cli::cli_result result = vt_cli::run_cli(dir, "devices --json");
    ASSERT_EQ(result.status, 0) << result.err;
    nlohmann::json document = nlohmann::json::parse(result.out);
    // The machine's other disks may be listed too, so the entry is searched by node instead of by
    // position. The pointer leads into document, which must stay alive and unchanged while it is
    // used.
    const nlohmann::json* entry = nullptr;
    for (const auto& candidate : document["devices"])
        if (candidate["node"] == loop.node())
            entry = &candidate;
    ASSERT_TRUE(entry) << result.out;
    const nlohmann::json& d = *entry;
    EXPECT_EQ(d["bus"], "loop");
    // The listing is expected to give the resolved path, so the image's path is made canonical
    // before comparing.
    EXPECT_EQ(d["backing_file"], fs::canonical(disk.image).string());
    EXPECT_EQ(d["read_only"], true);
    EXPECT_EQ(d["removable"], false);
    EXPECT_EQ(d["size"], 131072LL * 512);
    EXPECT_EQ(d["logical_sector_size"], 512);
    EXPECT_EQ(d["partition_scheme"], "gpt");
    ASSERT_EQ(d["volumes"].size(), 2u);
    struct {
        const char* label;
        const char* file_system;
        long long size;
    } volumes[] = {{"LOOPFAT", "FAT32", 81920LL * 512}, {"LOOPEX", "exFAT", 40960LL * 512}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(volumes[i].label);
        const nlohmann::json& v = d["volumes"][i];
        // Volumes count from 0 and partition names from 1, hence i + 1.
        EXPECT_EQ(v["node"], "/dev/" + loop.partition_name(i + 1));
        EXPECT_EQ(v["label"], volumes[i].label);
        EXPECT_EQ(v["file_system"], volumes[i].file_system);
        EXPECT_EQ(v["size"], volumes[i].size);
        // The test attaches the disk without mounting it, so the list must be present but empty.
        EXPECT_EQ(v["mount_points"], nlohmann::json::array());
    }
    vt_cli::cli_result text = vt_cli::run_cli(dir, "devices");
    EXPECT_NE(text.out.find(loop.node()), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("loop, read-only"), std::string::npos) << text.out;

    // An unknown serial number is named in the error, before any scan.
    vt_cli::cli_result serial = vt_cli::run_cli(dir, "scan serial:NO-SUCH-SERIAL");
    // The failure has to reach the caller as exit status 2, with the message on the error stream.
    EXPECT_EQ(serial.status, 2);
    EXPECT_NE(serial.err.find("no disk with the serial number NO-SUCH-SERIAL"), std::string::npos)
        << serial.err;
}

}  // namespace
