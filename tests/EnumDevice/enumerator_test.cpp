// The disk, partition and volume enumerators over a table-driven registry whose media are
// image files made with sgdisk and mkfs at test time.

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <memory>

#include "EnumDevice/enum_device.h"
#include "tests/fixtures/enum_fixtures.h"

namespace {

using device_list = std::list<i_storage_device_object*>;

// Devices of a device_enumerator list, released at the end of the scope.
struct owned_list {
    // Whoever builds this list must drop it before the registry that filled it. The tests declare
    // the registry first, so C++ destroys the list first.
    device_list devices;
    ~owned_list() { release_devices(devices); }
};

// A disk without a record yields a placeholder text instead of a null dereference, so the test
// fails with a readable list difference rather than a crash.
std::vector<std::string> disk_names(const device_list& disks) {
    std::vector<std::string> names;
    for (i_storage_device_object* disk : disks) {
        _tagDiskInfomation* info = device_disk_info(disk);
        names.push_back(info ? info->bsd_name : "(no record)");
    }
    return names;
}

// Builds a medium that the enumerator accepts as a whole, unpartitioned disk, so a test needs to
// change only the property it is about. The default 64 KiB gives 128 sectors of 512 bytes. The
// size is stored apart from the backing file, so both must come from the same value.
vt::fake_medium plain(const vt::scratch_dir& dir, const std::string& name, unsigned minor,
                      long long bytes = 64 * 1024) {
    vt::fake_medium m;
    m.bsd_name = name;
    m.node = vt::make_plain_medium(dir.path(), name, bytes).string();
    m.size = bytes;
    m.minor = minor;
    m.content = "";
    m.media_name = "Drive " + name;
    return m;
}

TEST(disk_enumeration, sorts_disks_by_name_byte_by_byte) {
    vt::scratch_dir dir("disk-sort");
    // The rows are given out of order on purpose. Names compare as bytes, not as numbers: "disk10"
    // and "disk2" first differ at the fifth character, where '1' is less than '2', so disk10 comes
    // before disk2.
    vt::fake_media_registry registry({plain(dir, "disk2", 2), plain(dir, "disk10", 10),
                                      plain(dir, "disk0", 0), plain(dir, "disk1", 1)});
    owned_list disks;
    device_enumerator(registry).init_disk_list(disks.devices);
    EXPECT_EQ(disk_names(disks.devices),
              (std::vector<std::string>{"disk0", "disk1", "disk10", "disk2"}));
}

TEST(disk_enumeration, skips_media_that_are_not_usable_disks) {
    vt::scratch_dir dir("disk-skip");
    // Each case damages one property of an otherwise usable medium, so a skip can be put down to
    // that property alone. The lambdas capture nothing, which lets them convert to plain function
    // pointers.
    struct {
        const char* name;
        void (*spoil)(vt::fake_medium&);
    } cases[] = {
        {"optical", [](vt::fake_medium& m) { m.optical = true; }},
        {"unreadable properties", [](vt::fake_medium& m) { m.unreadable = true; }},
        {"no BSD name", [](vt::fake_medium& m) { m.bsd_name.clear(); }},
        {"a partition, not a whole medium", [](vt::fake_medium& m) { m.parent = "disk0"; }},
        {"node cannot be opened", [](vt::fake_medium& m) { m.node = "/nonexistent/node"; }},
        {"no size", [](vt::fake_medium& m) { m.size = -1; }},
        {"no block size", [](vt::fake_medium& m) { m.block_size = -1; }},
        {"block size 0", [](vt::fake_medium& m) { m.block_size = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::fake_medium bad = plain(dir, "disk5", 5);
        c.spoil(bad);
        // A usable disk stands beside the damaged one. Expecting exactly disk0 shows both that the
        // bad medium is left out and that it does not end the enumeration for the others.
        vt::fake_media_registry registry({plain(dir, "disk0", 0), bad});
        owned_list disks;
        device_enumerator(registry).init_disk_list(disks.devices);
        EXPECT_EQ(disk_names(disks.devices), std::vector<std::string>{"disk0"});
    }
}

TEST(disk_enumeration, fills_the_disk_record) {
    vt::scratch_dir dir("disk-record");
    // The optional fields separate a missing property from an empty one. Missing content, empty
    // content and content that names a file system instead of a table ("Apple_HFS") must all give
    // PT_SCHEME_NONE, and a missing protocol gives BUS_UNKNOWN.
    struct {
        std::optional<std::string> protocol;
        std::optional<std::string> content;
        bool writable;
        uint32_t bus, scheme;
    } cases[] = {
        {"USB", "GUID_partition_scheme", true, BUS_USB, PT_SCHEME_GPT},
        {"SATA", "FDisk_partition_scheme", false, BUS_SATA, PT_SCHEME_MBR},
        {"ATA", "Apple_partition_scheme", true, BUS_ATA, PT_SCHEME_APM},
        {"SCSI", "", true, BUS_SCSI, PT_SCHEME_NONE},
        {"Virtual Interface", std::nullopt, true, BUS_VIRTUAL, PT_SCHEME_NONE},
        {std::nullopt, "Apple_HFS", true, BUS_UNKNOWN, PT_SCHEME_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol.value_or("(no protocol)"));
        // The size is two full cylinders plus 4096 bytes. With 255 tracks of 63 sectors a cylinder
        // has 16065 sectors, so the disk has 2 * 16065 + 8 = 32138 sectors. The cylinder count
        // rounds down to 2, while total_sectors keeps the 8 left over.
        vt::fake_medium m = plain(dir, "disk3", 300, 16065LL * 512 * 2 + 4096);
        // Major 259 and minor 300 are both above 255, so packing each number into one byte would
        // lose bits. makedev spreads them out and gives 0x11032C, which still fits the signed
        // 32-bit device_id.
        m.major = 259;
        m.protocol = c.protocol;
        m.content = c.content;
        m.writable = c.writable;
        vt::fake_media_registry registry({m});
        owned_list disks;
        device_enumerator(registry).init_disk_list(disks.devices);
        ASSERT_EQ(disks.devices.size(), 1u);
        i_storage_device_object* disk = disks.devices.front();
        _tagDiskInfomation* info = device_disk_info(disk);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(disk->get_type(), DEVICE_DISK);
        EXPECT_EQ(info->info_kind, 0u);
        EXPECT_EQ(info->bus_type, c.bus);
        EXPECT_EQ(info->pt_scheme, c.scheme);
        EXPECT_EQ(info->writable, c.writable ? 1 : 0);
        EXPECT_STREQ(info->media_name, "Drive disk3");
        EXPECT_STREQ(info->bsd_name, "disk3");
        EXPECT_EQ(info->bytes_per_sector, 512);
        EXPECT_EQ(info->total_sectors, 16065LL * 2 + 8);
        EXPECT_EQ(info->cylinders, 2);
        EXPECT_EQ(info->tracks_per_cylinder, 255);
        EXPECT_EQ(info->sectors_per_track, 63);
        EXPECT_EQ(info->device_id, static_cast<int32_t>(makedev(259, 300)));
        // The device object and its record both report a sector count, and the two have to agree.
        EXPECT_EQ(disk->get_total_sectors(), info->total_sectors);
    }
}

// ---- the caching enumerator and its array protocol --------------------------------------

TEST(device_enumerator2_arrays, follow_the_count_then_array_protocol) {
    vt::scratch_dir dir("arrays");
    // The enumerator takes ownership of the registry through the unique_ptr. The devices it hands
    // out later are not deleted by this test, unlike the one the test creates itself.
    device_enumerator2 enumerator(
        std::make_unique<vt::fake_media_registry>(std::vector<vt::fake_medium>{
            plain(dir, "disk0", 0), plain(dir, "disk1", 1), plain(dir, "disk2", 2)}));
    int count = 7;
    i_storage_device_object* array[4] = {};
    // Before init even a plain count call is refused, so init has to come first.
    EXPECT_EQ(result_kind(enumerator.init_disk_list(nullptr, count)), enum_kind_not_initialised);
    ASSERT_EQ(enumerator.init(), 0u);

    // A null array asks for the number of devices. With an array, count is its capacity on entry
    // and the number written on return, so 4 becomes 3. A capacity of 2 for three devices is an
    // error that writes nothing, not a partial list, and leaves count at 2. A capacity of 0
    // succeeds and writes nothing.
    struct {
        const char* name;
        bool with_array;
        int count;
        unsigned kind;
        int count_after;
        int written;
    } cases[] = {{"count call", false, 0, 0, 3, 0},
                 {"count 0 writes nothing", true, 0, 0, 0, 0},
                 {"one short", true, 2, enum_kind_array_too_small, 2, 0},
                 {"exact", true, 3, 0, 3, 3},
                 {"larger array", true, 4, 0, 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Slots left from the case before would be counted as written, so the array is cleared
        // each time.
        std::fill(std::begin(array), std::end(array), nullptr);
        count = c.count;
        j8_result result = enumerator.init_disk_list(c.with_array ? array : nullptr, count);
        EXPECT_EQ(result_kind(result), c.kind);
        // Success is the value 0 and carries no module, so the module is checked for failures
        // only.
        if (result) {
            EXPECT_EQ(result_module(result), j8_module_enum_device);
        }
        EXPECT_EQ(count, c.count_after);
        int written = 0;
        for (auto* device : array) written += device != nullptr;
        EXPECT_EQ(written, c.written);
    }
    // This relies on the last case of the table having filled the array. Reordering the cases so
    // that one writing nothing comes last would leave null pointers here and below.
    EXPECT_STREQ(device_disk_info(array[2])->bsd_name, "disk2");

    i_storage_device_object* disk = array[0];
    count = 0;
    EXPECT_EQ(enumerator.init_pt_device_list(disk, nullptr, count), 0u);
    EXPECT_EQ(count, 1) << "the whole-disk partition of an unpartitioned disk";
    // A null disk and a disk this enumerator did not list are told apart: the first is a missing
    // object, the second a bad argument.
    EXPECT_EQ(result_kind(enumerator.init_pt_device_list(nullptr, nullptr, count)),
              j8_kind_missing_object);
    EXPECT_EQ(result_kind(enumerator.enum_vol_device_list(nullptr, nullptr, count)),
              j8_kind_missing_object);
    // A real disk device, but one made outside the enumerator. It belongs to the test, which
    // therefore deletes it.
    i_storage_device_object* stranger = create_disk_device_object("/dev/null");
    EXPECT_EQ(result_kind(enumerator.init_pt_device_list(stranger, nullptr, count)),
              j8_kind_bad_argument);
    EXPECT_EQ(result_kind(enumerator.enum_vol_device_list(stranger, nullptr, count)),
              j8_kind_bad_argument);
    delete stranger;

    EXPECT_EQ(enumerator.uninit(), 0u);
    // A second uninit reports an error instead of passing silently.
    EXPECT_EQ(result_kind(enumerator.uninit()), enum_kind_not_initialised);
    // After uninit the test hands the old disk pointer over but no longer reads through it. The
    // call has to be refused for the enumerator's state, with the same kind as before init.
    EXPECT_EQ(result_kind(enumerator.init_pt_device_list(disk, nullptr, count)),
              enum_kind_not_initialised);
}

TEST(device_enumerator2_init, without_a_usable_disk_returns_kind_1_and_stays_uninitialised) {
    vt::scratch_dir dir("no-disk");
    vt::fake_medium closed = plain(dir, "disk0", 0);
    // The only medium has a node that cannot be opened, so it is skipped and no disk remains.
    closed.node = "/nonexistent/disk0";
    device_enumerator2 enumerator(
        std::make_unique<vt::fake_media_registry>(std::vector<vt::fake_medium>{closed}));
    j8_result result = enumerator.init();
    EXPECT_EQ(result_module(result), j8_module_enum_device);
    EXPECT_EQ(result_kind(result), enum_kind_no_disk);
    int count = 0;
    // A failed init leaves the enumerator as if init had never been called, so the list call gives
    // the same error as on a new object.
    EXPECT_EQ(result_kind(enumerator.init_disk_list(nullptr, count)), enum_kind_not_initialised);
}

// ---- volumes and partitions of one disk --------------------------------------------------

// All devices of one disk through the caching enumerator.
struct disk_listing {
    // The raw pointers below are borrowed and never released here. The enumerator is kept beside
    // them so that the devices stay usable for as long as the listing is.
    std::unique_ptr<device_enumerator2> enumerator;
    i_storage_device_object* disk = nullptr;
    std::vector<i_storage_device_object*> partitions;
    std::vector<i_storage_device_object*> volumes;
};

// Takes rows that describe exactly one disk. The gtest ASSERT macros need a function returning
// void, hence the out parameter. A failed one only leaves this function, so callers wrap the call
// in ASSERT_NO_FATAL_FAILURE to stop their own test too.
void list_disk(std::vector<vt::fake_medium> rows, disk_listing& out) {
    out.enumerator = std::make_unique<device_enumerator2>(
        std::make_unique<vt::fake_media_registry>(std::move(rows)));
    ASSERT_EQ(out.enumerator->init(), 0u);
    // The single pointer serves as an array of one slot. Rows giving two disks would fail here
    // with the array-too-small error.
    int count = 1;
    ASSERT_EQ(out.enumerator->init_disk_list(&out.disk, count), 0u);
    // Two calls for each list: the first, with a null array and count 0, gets the number, and the
    // second fills a vector of that size.
    count = 0;
    ASSERT_EQ(out.enumerator->init_pt_device_list(out.disk, nullptr, count), 0u);
    out.partitions.resize(count);
    ASSERT_EQ(out.enumerator->init_pt_device_list(out.disk, out.partitions.data(), count), 0u);
    count = 0;
    ASSERT_EQ(out.enumerator->enum_vol_device_list(out.disk, nullptr, count), 0u);
    out.volumes.resize(count);
    // The data() of an empty vector may be null, which the enumerator would take for another count
    // call, so nothing is fetched when there are no volumes.
    if (count) {
        ASSERT_EQ(out.enumerator->enum_vol_device_list(out.disk, out.volumes.data(), count), 0u);
    }
}

TEST(volume_enumeration, an_unpartitioned_medium_is_its_own_volume_and_covers_its_partition) {
    vt::scratch_dir dir("unpartitioned");
    // 1 << 20 bytes are 2048 sectors of 512, the count expected below for both the partition and
    // the volume.
    vt::fake_medium m = plain(dir, "disk4", 4, 1 << 20);
    m.volume_name = "CARD";
    m.mount_path = "/media/CARD";
    disk_listing listing;
    ASSERT_NO_FATAL_FAILURE(list_disk({m}, listing));
    ASSERT_EQ(listing.partitions.size(), 1u);
    _tagPARTITION_INFO* part = device_partition_info(listing.partitions[0]);
    ASSERT_NE(part, nullptr);
    // An index of -1 marks the partition that stands for the whole disk and has no table entry.
    // The volume carries the same -1 as its pt_number.
    EXPECT_EQ(part->pt_index, -1);
    EXPECT_EQ(part->start_sector, 0);
    EXPECT_EQ(part->total_sectors, 2048);
    EXPECT_EQ(part->parent_disk, listing.disk);
    // The medium and its whole-disk partition cover the same sectors. The merge must see them as
    // one, or a second, virtual volume would appear here.
    ASSERT_EQ(listing.volumes.size(), 1u) << "the whole-disk partition is the medium's volume";
    _tagVOLUME_INFORMATION* volume = device_volume_info(listing.volumes[0]);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->pt_number, -1);
    EXPECT_STREQ(volume->bsd_name, "disk4");
    EXPECT_STREQ(volume->vol_name, "CARD");
    EXPECT_EQ(volume->mounted, 1);
    EXPECT_EQ(volume->is_root, 0);
    EXPECT_EQ(volume->total_sectors, 2048);
    EXPECT_EQ(volume->parent_disk, listing.disk);
    EXPECT_EQ(volume->start_sector, 0);
}

TEST(volume_enumeration, names_volumes_by_label_then_mount_point_then_bsd_name) {
    vt::scratch_dir dir("names");
    // The label wins over the mount point, and the mount point's last component wins over the BSD
    // name. For "/" nothing follows the last slash, so the name is empty and does not fall back to
    // "disk6". That case is also the one that sets the root flag.
    struct {
        std::optional<std::string> label, mount;
        const char* name;
        uint8_t mounted, root;
    } cases[] = {{"Photos", "/media/x", "Photos", 1, 0},
                 {std::nullopt, "/media/user/My Stick", "My Stick", 1, 0},
                 {std::nullopt, "/", "", 1, 1},
                 {std::nullopt, std::nullopt, "disk6", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::fake_medium m = plain(dir, "disk6", 6);
        m.volume_name = c.label;
        m.mount_path = c.mount;
        disk_listing listing;
        ASSERT_NO_FATAL_FAILURE(list_disk({m}, listing));
        ASSERT_EQ(listing.volumes.size(), 1u);
        _tagVOLUME_INFORMATION* volume = device_volume_info(listing.volumes[0]);
        EXPECT_STREQ(volume->vol_name, c.name);
        EXPECT_EQ(volume->mounted, c.mounted);
        EXPECT_EQ(volume->is_root, c.root);
    }
}

// gtest builds a new fixture object for each test, so no test sees the image or the files changed
// by another.
class gpt_volumes : public ::testing::Test {
protected:
    // Fills the disk member, whose partition list the tests then use as the expected values. It
    // must run before rows are made from that member.
    void make(std::vector<vt::gpt_partition_layout> partitions) {
        ASSERT_NO_FATAL_FAILURE(vt::make_gpt_disk(dir.path(), 163840, std::move(partitions), disk));
    }
    vt::scratch_dir dir{"gpt-volumes"};
    vt::gpt_disk disk;
};

TEST_F(gpt_volumes, lists_presented_partitions_sorted_then_the_others_as_virtual_volumes) {
    ASSERT_NO_FATAL_FAILURE(
        make({vt::gpt_part(1, 2048, 2048, vt::gpt_type::efi_system),
              vt::gpt_part(2, 4096, 81920, vt::gpt_type::basic_data, "exfat", "DATA"),
              vt::gpt_part(3, 86016, 4096, vt::gpt_type::windows_recovery)}));
    // The registry presents partitions 3 and 1 (in that order), not 2.
    std::vector<vt::fake_medium> rows = vt::gpt_disk_rows(disk, "disk2", 16, {3, 1});
    // Row 0 is the disk itself, so this exchanges the two partition rows. The order expected below
    // must come from sorting, not from the registry.
    std::swap(rows[1], rows[2]);
    disk_listing listing;
    ASSERT_NO_FATAL_FAILURE(list_disk(rows, listing));

    ASSERT_EQ(listing.partitions.size(), 3u);
    // This list comes from the partition table, so it includes partition 2, which the registry
    // does not present. pt_index counts from 1 while the layout vector counts from 0.
    for (int i = 0; i < 3; ++i) {
        _tagPARTITION_INFO* part = device_partition_info(listing.partitions[i]);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->pt_index, i + 1);
        EXPECT_EQ(part->start_sector, disk.partitions[i].first_sector);
        EXPECT_EQ(part->total_sectors, disk.partitions[i].sectors);
        _GUID type;
        ASSERT_TRUE(guid_from_text(disk.partitions[i].type_guid.c_str(), type));
        EXPECT_EQ(part->type_guid, type);
    }

    ASSERT_EQ(listing.volumes.size(), 3u);
    // Number 2 comes last although it lies between the other two on the disk: volumes found only
    // in the table are appended after the sorted ones. They have no BSD name.
    struct {
        int number;
        const char* bsd;
        bool is_virtual;
    } expected[] = {{1, "disk2s1", false}, {3, "disk2s3", false}, {2, "", true}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].number);
        i_storage_device_object* device = listing.volumes[i];
        _tagVOLUME_INFORMATION* volume = device_volume_info(device);
        ASSERT_NE(volume, nullptr);
        const vt::gpt_partition_layout& layout = disk.partitions[expected[i].number - 1];
        EXPECT_EQ(device->get_type(), DEVICE_VOLUME);
        EXPECT_EQ(volume->pt_number, expected[i].number);
        EXPECT_STREQ(volume->bsd_name, expected[i].bsd);
        EXPECT_EQ(volume->total_sectors, layout.sectors);
        EXPECT_EQ(volume->parent_disk, listing.disk);
        _GUID type, unique;
        ASSERT_TRUE(guid_from_text(layout.type_guid.c_str(), type));
        ASSERT_TRUE(guid_from_text(layout.unique_guid.c_str(), unique));
        EXPECT_EQ(volume->type_guid, type);
        EXPECT_EQ(volume->pt_guid, unique);
        // Only a virtual volume records where it lies on the disk, here sector 4096 for partition
        // 2. A volume presented by the registry leaves the field at 0.
        EXPECT_EQ(volume->start_sector, expected[i].is_virtual ? layout.first_sector : 0);
        if (expected[i].is_virtual) {
            EXPECT_STREQ(volume->vol_name, "");
            EXPECT_EQ(volume->mounted, 0);
            // A virtual volume has the type of a volume but is also a partition device, a window
            // onto the parent disk.
            auto* window = dynamic_cast<i_partition_device_object*>(device);
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->get_start_sector(), layout.first_sector);
            std::vector<uint8_t> boot(512);
            // Sector numbers are relative to the window, so sector 0 here is disk sector 4096. An
            // exFAT boot sector has its file system name at byte 3, after the jump instruction.
            ASSERT_TRUE(device->read_sector(boot.data(), 0, 1));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(boot.data()) + 3, 5), "EXFAT");
            EXPECT_EQ(volume->fs_type, FS_EXFAT) << "the kind the volume analyzer finds";
        }
    }

    // The merge runs anew at each call; the virtual volume of an earlier call stays valid.
    int count = 3;
    std::vector<i_storage_device_object*> again(3);
    ASSERT_EQ(listing.enumerator->enum_vol_device_list(listing.disk, again.data(), count), 0u);
    // Presented volumes are the same objects at each call, while a virtual one is created anew.
    // The earlier virtual volume is still alive, so its address cannot have been reused and
    // comparing pointers is conclusive.
    EXPECT_EQ(again[0], listing.volumes[0]);
    EXPECT_NE(again[2], listing.volumes[2]);
    EXPECT_EQ(device_volume_info(listing.volumes[2])->pt_number, 2);
}

TEST_F(gpt_volumes, skips_partition_media_without_gpt_facts) {
    ASSERT_NO_FATAL_FAILURE(make(
        {vt::gpt_part(1, 2048, 4096), vt::gpt_part(2, 6144, 4096), vt::gpt_part(3, 10240, 4096)}));
    // Row 0 is the disk, so here the row index equals the partition number. Each partition lacks a
    // different fact, and any one of them is enough for its medium to be passed over.
    std::vector<vt::fake_medium> rows = vt::gpt_disk_rows(disk, "disk7", 32);
    rows[1].content = "Microsoft Basic Data";  // partition 1: type not GUID text
    rows[2].uuid.reset();                      // partition 2: no unique GUID
    rows[3].partition_id = -1;                 // partition 3: no partition number
    disk_listing listing;
    ASSERT_NO_FATAL_FAILURE(list_disk(rows, listing));
    // None is listed from the registry; all three come back from the table.
    ASSERT_EQ(listing.volumes.size(), 3u);
    // The empty BSD name shows that a volume was made from the table.
    for (i_storage_device_object* device : listing.volumes)
        EXPECT_STREQ(device_volume_info(device)->bsd_name, "");
}

TEST_F(gpt_volumes, flags_core_storage_volumes) {
    ASSERT_NO_FATAL_FAILURE(make({vt::gpt_part(1, 2048, 4096), vt::gpt_part(2, 6144, 4096)}));
    // Partition 2 begins with a Core Storage volume header.
    std::vector<uint8_t> sector(512, 0);
    // Each byte gets the low eight bits of its index, so byte 256 is 0 again. The varied content
    // means a checksum over the wrong range would not match.
    for (size_t i = 8; i < 512; ++i) sector[i] = static_cast<uint8_t>(i);
    sector[4] = sector[5] = sector[6] = sector[7] = 0xFF;
    // The signature lies inside the range that is summed, so it must be in place before the
    // checksum is computed.
    sector[88] = 'C';
    sector[89] = 'S';
    // The checksum starts from all ones, the same value as stored in bytes 4 to 7, and covers
    // bytes 8 to 511. Its own four bytes and the four after them stay outside.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 8; i < 512; ++i) {
        crc ^= sector[i];
        // One bit of a reflected CRC-32C. The subtraction gives a mask of all ones when the low
        // bit is set and zero otherwise, so the polynomial is applied without a branch. There is
        // no final inversion.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    // Stored with the lowest byte first: 0x11223344 would be written as 44 33 22 11.
    for (int i = 0; i < 4; ++i) sector[i] = static_cast<uint8_t>(crc >> (8 * i));
    std::string file = disk.partition_files[1].string();
    vt::write_file(disk.partition_files[1], sector.data(), sector.size());
    // Sets the file to 4096 * 512 = 2097152 bytes, the full length of partition 2, with zeros
    // after the header.
    VT_RUN_OK("truncate -s " + std::to_string(4096 * 512) + " " + vt::shell_quote(file));
    // Copies the partition file to its place in the image, so both hold the same bytes. Without
    // conv=notrunc dd would cut off the image after the copied sectors and lose what lies behind
    // them.
    VT_RUN_OK("dd if=" + vt::shell_quote(file) + " of=" + vt::shell_quote(disk.image.string()) +
              " bs=512 seek=6144 conv=notrunc status=none");

    disk_listing listing;
    ASSERT_NO_FATAL_FAILURE(list_disk(vt::gpt_disk_rows(disk, "disk8", 48), listing));
    ASSERT_EQ(listing.volumes.size(), 2u);
    // Partition 1 has no such header and serves as the control.
    EXPECT_EQ(device_volume_info(listing.volumes[0])->is_filevault, 0);
    EXPECT_EQ(device_volume_info(listing.volumes[1])->is_filevault, 1);
}

// ---- pieces ----------------------------------------------------------------------------

TEST(partition_to_volume_record, copies_the_table_facts_and_refuses_a_filled_target) {
    // The numbers all differ, and the two GUIDs differ in separate bytes, so a value copied into
    // the wrong field shows up below.
    _tagPARTITION_INFO part;
    part.info_kind = 0;
    part.fs_type = FS_FAT32;
    copy_record_text(part.fs_label, "LABEL");
    part.bytes_per_sector = 4096;
    part.total_sectors = 1000;
    part.device_id = 77;
    part.pt_index = 4;
    part.type_guid.bytes[0] = 1;
    part.pt_guid.bytes[15] = 2;
    copy_record_text(part.apm_type, "Apple_HFS");
    part.start_sector = 123;
    _tagVOLUME_INFORMATION volume;
    // A leftover name and root flag do not make the target count as filled, but the conversion
    // must clear them, since a partition record has nothing to replace them with.
    copy_record_text(volume.vol_name, "stale");
    volume.is_root = 1;
    ASSERT_EQ(convert_ptinfo_2_volinfo(&part, &volume), 0u);
    EXPECT_EQ(volume.fs_type, FS_FAT32);
    EXPECT_STREQ(volume.fs_label, "LABEL");
    EXPECT_EQ(volume.bytes_per_sector, 4096);
    EXPECT_EQ(volume.total_sectors, 1000);
    EXPECT_EQ(volume.device_id, 77);
    EXPECT_EQ(volume.pt_number, 4);
    EXPECT_EQ(volume.type_guid, part.type_guid);
    EXPECT_EQ(volume.pt_guid, part.pt_guid);
    EXPECT_STREQ(volume.apm_type, "Apple_HFS");
    EXPECT_EQ(volume.start_sector, 123);
    EXPECT_STREQ(volume.vol_name, "");
    EXPECT_EQ(volume.is_root, 0);

    _tagVOLUME_INFORMATION used;
    // A nonzero info_kind is what marks a record as already filled, and such a target is refused.
    used.info_kind = 1;
    EXPECT_EQ(result_kind(convert_ptinfo_2_volinfo(&part, &used)), enum_kind_record_not_fresh);
}

TEST(device_sort, compares_only_devices_of_one_kind_with_their_records) {
    // The record is handed on to the device data and never deleted here. The raw device is wrapped
    // in a unique_ptr by the caller.
    auto disk_with = [](const char* name) {
        i_storage_device_object* disk = create_disk_device_object("/dev/null");
        auto* info = new _tagDiskInfomation;
        copy_record_text(info->bsd_name, name);
        info->bytes_per_sector = 512;
        disk->set_user_data(CreateDiskDeviceData(info));
        return disk;
    };
    std::unique_ptr<i_storage_device_object> a(disk_with("disk10")), b(disk_with("disk2"));
    std::unique_ptr<i_storage_device_object> bare(create_disk_device_object("/dev/null"));
    std::unique_ptr<i_storage_device_object> volume(create_vol_device_object("/dev/null"));
    auto* info = new _tagVOLUME_INFORMATION;
    info->bytes_per_sector = 512;
    info->pt_number = -1;
    volume->set_user_data(create_volume_info_wapper(info));
    device_sort_algorithm before;
    EXPECT_TRUE(before(a.get(), b.get()));
    EXPECT_FALSE(before(b.get(), a.get()));
    // A missing record gives false whichever side it is on, so the comparison states no order
    // instead of reading a null record. Devices of different kinds and a null device are treated
    // alike.
    EXPECT_FALSE(before(bare.get(), a.get()));
    EXPECT_FALSE(before(a.get(), bare.get()));
    EXPECT_FALSE(before(a.get(), volume.get()));
    EXPECT_FALSE(before(volume.get(), a.get()));
    EXPECT_FALSE(before(nullptr, a.get()));
}

}  // namespace

namespace {

TEST(merge_pieces, refuse_what_is_no_partition_and_count_unreadable_devices_as_different) {
    vt::scratch_dir dir("merge-pieces");
    std::filesystem::path file = vt::make_plain_medium(dir.path(), "disk", 64 * 1024);
    // The partition windows below are made from this raw pointer. The disk is declared before them
    // and so is destroyed after them.
    std::unique_ptr<i_storage_device_object> disk(create_disk_device_object(file.c_str()));
    ASSERT_TRUE(disk->j8_open());
    auto* disk_info = new _tagDiskInfomation;
    disk_info->bytes_per_sector = 512;
    disk_info->total_sectors = 128;
    disk->set_user_data(CreateDiskDeviceData(disk_info));

    // A window over all 128 sectors of the 64 KiB file, without a record so far.
    std::unique_ptr<i_storage_device_object> bare_partition(
        create_pt_device_object(disk.get(), 0, 128));
    std::unique_ptr<i_storage_device_object> volume(create_vol_device_object(file.c_str()));
    std::list<i_storage_device_object*> out;
    // The two refusals differ: a volume is the wrong kind of device, while the bare partition is
    // the right kind but has no record. Neither may add anything to the output list.
    EXPECT_EQ(result_kind(volume_converter().convert({volume.get()}, out)), j8_kind_bad_argument);
    EXPECT_EQ(result_kind(volume_converter().convert({bare_partition.get()}, out)),
              j8_kind_missing_object);
    EXPECT_TRUE(out.empty());

    ASSERT_TRUE(bare_partition->j8_open());
    ASSERT_TRUE(volume->j8_open());
    // Neither device has a record, so the match rests on the devices themselves. Both must be
    // open, because their contents are read.
    EXPECT_TRUE(pt_device_converter::same_device(volume.get(), bare_partition.get()));
    // It starts at the same sector, but 127 sectors against 128 is enough to make it a different
    // device.
    std::unique_ptr<i_storage_device_object> shorter(create_pt_device_object(disk.get(), 0, 127));
    ASSERT_TRUE(shorter->j8_open());
    EXPECT_FALSE(pt_device_converter::same_device(volume.get(), shorter.get()));
    // This window would span sectors 1 to 128, while the disk ends at sector 127. Opening it still
    // succeeds, so the mismatch shows only in the comparison.
    std::unique_ptr<i_storage_device_object> shifted(create_pt_device_object(disk.get(), 1, 128));
    ASSERT_TRUE(shifted->j8_open());
    EXPECT_FALSE(pt_device_converter::same_device(volume.get(), shifted.get()))
        << "a window past the disk's end cannot read its first sector";
    std::unique_ptr<i_storage_device_object> closed(create_vol_device_object(file.c_str()));
    // The record gives the same 128 sectors of 512 bytes as the partition, so the sizes agree. The
    // device is never opened, which leaves the failed read as the reason for no match.
    auto* closed_info = new _tagVOLUME_INFORMATION;
    closed_info->bytes_per_sector = 512;
    closed_info->total_sectors = 128;
    closed->set_user_data(create_volume_info_wapper(closed_info));
    EXPECT_FALSE(pt_device_converter::same_device(closed.get(), bare_partition.get()))
        << "a volume that cannot be read is no match";
}

}  // namespace
