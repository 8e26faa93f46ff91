// The UI device manager and the device controller: rows, indexes and the scan selection
// over a table-driven registry, then the machine's own devices (a loop disk) and a run
// without root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "EnumDevice/enum_device.h"
#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/CJ8FileFilterWapper.h"
#include "UI/CUIRecoveryWapper.h"
#include "UI/device_controller.h"
#include "tests/fixtures/enum_fixtures.h"

namespace {

// Asks for the volume record first and the disk record second. A device with neither gets a
// readable text, so a failed comparison shows what was wrong instead of crashing on a null record.
std::string name_of(i_storage_device_object* device) {
    if (_tagVOLUME_INFORMATION* volume = device_volume_info(device))
        return volume->bsd_name;
    if (_tagDiskInfomation* disk = device_disk_info(device))
        return disk->bsd_name;
    return "(no record)";
}

// Keeps the order of the list, so comparing the result checks the scan order as well as the choice
// of devices.
std::vector<std::string> names_of(const std::vector<i_storage_device_object*>& devices) {
    std::vector<std::string> names;
    for (i_storage_device_object* device : devices) names.push_back(name_of(device));
    return names;
}

// A GPT disk with an EFI System Partition, a data partition, an Apple Boot partition and a
// recovery partition, an unpartitioned card, and a disk behind a "Virtual Interface".
class device_manager : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT inside the helper leaves only the helper; this wrapper makes SetUp stop
        // too, before it uses a half-made disk.
        ASSERT_NO_FATAL_FAILURE(vt::make_gpt_disk(
            dir.path(), 16384,
            {vt::gpt_part(1, 2048, 2048, vt::gpt_type::efi_system),
             vt::gpt_part(2, 4096, 4096, vt::gpt_type::basic_data, "", "Data"),
             vt::gpt_part(3, 8192, 1024, vt::gpt_type::apple_boot),
             vt::gpt_part(4, 9216, 2048, vt::gpt_type::windows_recovery, "", "Recovery")},
            disk));
        std::vector<vt::fake_medium> rows = vt::gpt_disk_rows(disk, "disk0", 0);
        vt::fake_medium card;
        card.bsd_name = "disk1";
        // The card is a plain file without a partition table, 1 MiB long, and the size field has
        // to agree with it.
        card.node = vt::make_plain_medium(dir.path(), "card", 1 << 20).string();
        card.size = 1 << 20;
        card.minor = 16;
        card.content = "";
        card.media_name = "Card Reader";
        card.volume_name = "CARD";
        rows.push_back(card);
        // A copy of the card that even shares its backing file. The name and the minor number keep
        // the two apart, and the protocol is what should hide this one.
        vt::fake_medium hidden = card;
        hidden.bsd_name = "disk2";
        hidden.minor = 32;
        hidden.media_name = "Image";
        hidden.protocol = "Virtual Interface";
        rows.push_back(hidden);
        enumerator = std::make_unique<device_enumerator2>(
            std::make_unique<vt::fake_media_registry>(std::move(rows)));
        // The manager and the controller are given plain pointers, so each object has to outlive
        // the one built on it.
        manager = std::make_unique<CJ8UIDeviceManager>(enumerator.get());
        controller = std::make_unique<CJ8DeviceController>(manager.get());
        // Checked before Initalize, because afterwards nothing would show that the constructor
        // leaves the devices alone.
        EXPECT_EQ(manager->GetInitState(), CJ8UIDeviceManager::never_initialised);
        manager->Initalize();
        ASSERT_EQ(manager->GetInitState(), CJ8UIDeviceManager::initialised);
    }

    // Members are destroyed in reverse order: the controller goes before the manager, the manager
    // before the enumerator, and the folder with the image files last.
    vt::scratch_dir dir{"device-manager"};
    vt::gpt_disk disk;
    std::unique_ptr<device_enumerator2> enumerator;
    std::unique_ptr<CJ8UIDeviceManager> manager;
    std::unique_ptr<CJ8DeviceController> controller;
};

TEST_F(device_manager, rows_skip_unsupported_volumes_and_hidden_disks_keeping_index_gaps) {
    std::list<_UI_DEVICE_INFO> rows;
    manager->GetAllDeviceInfo(rows);
    ASSERT_EQ(rows.size(), 2u) << "the Virtual Interface disk is hidden";
    const _UI_DEVICE_INFO& gpt = rows.front();
    EXPECT_STREQ(gpt.name, "Test Disk disk0");
    EXPECT_EQ(gpt.diskIndex, 0);
    // A volume index of -1 marks the row of the disk itself; GetDeviceObjViaIndex and AddDevice
    // read it the same way.
    EXPECT_EQ(gpt.volumeIndex, -1);
    EXPECT_EQ(gpt.fileSystem, -1);
    EXPECT_EQ(gpt.capacity, 16384u * 512);
    EXPECT_EQ(gpt.used, 0u);
    // The indexes are 1 and 3, not 0 and 1: partitions 0 and 2 are left out of the rows but keep
    // their places. Renumbering the rows would make a choice in the interface open the wrong
    // partition.
    struct {
        const char* name;
        int volume_index;
        uint64_t capacity;
    } expected[] = {{"Data", 1, 4096u * 512}, {"Recovery", 3, 2048u * 512}};
    ASSERT_EQ(gpt.children.size(), 2u)
        << "the EFI System and Apple Boot partitions are not offered";
    // Walks the children in step with the table; the size check above is an ASSERT so that this
    // iterator cannot run past the end.
    auto child = gpt.children.begin();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(child->name, e.name);
        EXPECT_EQ(child->diskIndex, 0);
        EXPECT_EQ(child->volumeIndex, e.volume_index);
        EXPECT_EQ(child->capacity, e.capacity);
        EXPECT_EQ(child->fileSystem, static_cast<int>(FS_UNKNOWN));
        EXPECT_TRUE(child->children.empty());
        ++child;
    }
    const _UI_DEVICE_INFO& card = rows.back();
    EXPECT_STREQ(card.name, "Card Reader");
    EXPECT_EQ(card.diskIndex, 1);
    // A medium without partitions still gets one child, volume 0, which stands for the whole card.
    ASSERT_EQ(card.children.size(), 1u);
    EXPECT_STREQ(card.children.front().name, "CARD");
    EXPECT_EQ(card.children.front().volumeIndex, 0);

    // The hidden disk keeps its index and its devices.
    i_storage_device_object* hidden = manager->GetDiskObjectViaIndex(2);
    ASSERT_NE(hidden, nullptr);
    _UI_DEVICE_INFO row;
    // The false result means only that the disk is not to be listed. The row has been partly
    // written by then, so a caller must go by the result and not by the contents.
    EXPECT_FALSE(manager->GetDiskDeviceInfoViaObject(hidden, row));
    EXPECT_EQ(row.diskIndex, 2) << "the index is set even for a disk that is not listed";
}

TEST_F(device_manager, looks_devices_up_by_index_and_indexes_up_by_device) {
    i_storage_device_object* disk0 = manager->GetDiskObjectViaIndex(0);
    ASSERT_NE(disk0, nullptr);
    EXPECT_EQ(manager->GetDeviceObjViaIndex(0, -1), disk0);
    EXPECT_EQ(manager->GetDeviceObjViaIndex(-1, 0), nullptr);
    // One past the last disk: the indexes are 0 to 2, counting the hidden one. In the same way, 4
    // below is one past the volumes 0 to 3.
    EXPECT_EQ(manager->GetDeviceObjViaIndex(3, -1), nullptr);
    EXPECT_EQ(manager->GetDeviceObjViaIndex(0, 4), nullptr);
    EXPECT_EQ(manager->GetDiskObjectViaIndex(-1), nullptr);
    i_storage_device_object* data = manager->GetDeviceObjViaIndex(0, 1);
    ASSERT_NE(data, nullptr);
    // Indexes count from 0 and BSD names from 1, so volume 1 is disk0s2.
    EXPECT_EQ(name_of(data), "disk0s2");
    EXPECT_EQ(manager->GetVolumeObjectViaIndex(disk0, 1), data);
    EXPECT_EQ(manager->GetVolumeObjectViaIndex(nullptr, 1), nullptr);
    EXPECT_EQ(manager->GetVolumeObjectViaIndex(disk0, -1), nullptr);

    // Both start at 9, a value that no lookup here returns, so a call that failed to write them
    // would be noticed.
    int disk = 9, volume = 9;
    EXPECT_TRUE(manager->GetDeviceIndexViaObject(data, disk, volume));
    EXPECT_EQ(disk, 0);
    EXPECT_EQ(volume, 1);
    EXPECT_TRUE(manager->GetDeviceIndexViaObject(disk0, disk, volume));
    EXPECT_EQ(disk, 0);
    EXPECT_EQ(volume, -1);
    // A device that the manager did not list. Lookups have to answer with -1 or null, and both
    // output indexes are overwritten with -1, so no earlier result survives in them.
    std::unique_ptr<i_storage_device_object> stranger(create_vol_device_object("/dev/null"));
    EXPECT_FALSE(manager->GetDeviceIndexViaObject(stranger.get(), disk, volume));
    EXPECT_EQ(disk, -1);
    EXPECT_EQ(volume, -1);
    EXPECT_EQ(manager->GetDiskIndexViaObject(stranger.get()), -1);
    // A volume is not a disk, so asking for its disk index gives -1; GetDiskDevice is the way from
    // a volume to its disk.
    EXPECT_EQ(manager->GetDiskIndexViaObject(data), -1);
    EXPECT_EQ(manager->GetVolumeIndexViaObject(disk0, stranger.get()), -1);
    EXPECT_EQ(manager->GetDiskDevice(data), disk0);
    EXPECT_EQ(manager->GetDiskDevice(stranger.get()), nullptr);
    EXPECT_TRUE(manager->is_disk_device(disk0));
    EXPECT_FALSE(manager->is_disk_device(data));
    EXPECT_EQ(manager->get_vol_info(disk0), nullptr);
    EXPECT_EQ(manager->get_vol_info(data), device_volume_info(data));
    EXPECT_FALSE(manager->IsDeviceSupported(disk0));

    // The list starts with one foreign entry to tell the two outcomes apart. An unknown disk
    // leaves it in place, while a known disk replaces the contents: 4 volumes and not 5. The four
    // include the partitions that are not offered in the rows.
    std::list<i_storage_device_object*> volumes{stranger.get()};
    manager->GetVolumeObjectFromDisk(stranger.get(), volumes);
    EXPECT_EQ(volumes.size(), 1u) << "an unknown disk leaves the list alone";
    manager->GetVolumeObjectFromDisk(disk0, volumes);
    EXPECT_EQ(volumes.size(), 4u);

    EXPECT_EQ(controller->GetDeviceDesc(disk0), "Test Disk disk0");
    EXPECT_EQ(controller->GetDeviceDesc(data), "Data");
    EXPECT_EQ(controller->GetDeviceDesc(manager->GetDeviceObjViaIndex(0, 0)), "disk0s1")
        << "a volume without a name is described by its BSD name";
    EXPECT_EQ(controller->GetDeviceDesc(stranger.get()), "");
}

// Each choice is a pair of disk and volume index, with -1 for the whole disk. A quick scan turns a
// disk into its supported volumes, a deep scan takes the disk itself. The result follows the order
// of the choice without repeats: {0, 3} then {0, -1} gives disk0s4 first, and the disk then adds
// only disk0s2.
TEST_F(device_manager, prepares_quick_and_deep_scan_lists_from_the_choice) {
    struct {
        const char* name;
        std::vector<_DEVICE_INFO> choice;
        bool deep;
        std::vector<std::string> scanned;
    } cases[] = {
        {"quick scan of a disk: its supported volumes", {{0, -1}}, false, {"disk0s2", "disk0s4"}},
        {"deep scan of a disk: the disk once", {{0, -1}, {0, -1}}, true, {"disk0"}},
        {"quick scan of a disk and one of its volumes",
         {{0, -1}, {0, 1}},
         false,
         {"disk0s2", "disk0s4"}},
        {"quick scan of a volume, then its disk", {{0, 3}, {0, -1}}, false, {"disk0s4", "disk0s2"}},
        {"the Apple Boot partition is never scanned", {{0, 2}}, false, {}},
        {"the EFI System Partition is never scanned", {{0, 0}}, false, {}},
        {"not in a deep scan either", {{0, 0}}, true, {}},
        {"deep scan of a volume and a disk", {{0, 1}, {1, -1}}, true, {"disk0s2", "disk1"}},
        {"quick scan of an unpartitioned card", {{1, -1}}, false, {"disk1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One controller serves all rows, so the choice of the row before has to go first. This
        // also resets the deep setting, which is why SetDeepScan comes later.
        controller->CleanSavedDevice();
        // Unsupported partitions are accepted here as well; they are dropped only when the scan
        // list is prepared.
        for (const _DEVICE_INFO& pair : c.choice)
            EXPECT_TRUE(controller->AddDevice(pair.disk, pair.volume));
        controller->SetDeepScan(c.deep ? 1 : 0);
        // Sets a current device on purpose, so that the check after PrepareforScan shows that it
        // was cleared and not merely unset all along.
        controller->SetCurrentDevice(manager->GetDiskObjectViaIndex(0));
        controller->PrepareforScan();
        EXPECT_EQ(controller->GetCurrentDevice(), nullptr);
        EXPECT_EQ(names_of(controller->GetScanDevices()), c.scanned);
    }

    controller->CleanSavedDevice();
    EXPECT_TRUE(controller->AddDevice(0, 1));
    // Choosing the same pair again counts as success, although nothing is added.
    EXPECT_TRUE(controller->AddDevice(0, 1));
    EXPECT_EQ(controller->GetSelectedDevices().size(), 1u) << "a pair is kept once";
    // Pairs that lead to no device are refused and leave the selection as it was.
    EXPECT_FALSE(controller->AddDevice(0, 4));
    EXPECT_FALSE(controller->AddDevice(5, -1));
    EXPECT_FALSE(controller->AddDevice(-1, -1));
    EXPECT_EQ(controller->GetSelectedDevices().size(), 1u);
    // Turned on only to show that CleanSavedDevice turns it off again.
    controller->SetDeepScan(1);
    controller->CleanSavedDevice();
    EXPECT_EQ(controller->IsDeepScan(), 0);
    EXPECT_TRUE(controller->GetSelectedDevices().empty());
    EXPECT_TRUE(controller->GetScanDevices().empty());
}

TEST_F(device_manager, initialising_again_lists_the_devices_anew) {
    // Only checked to show that there was something to list. It must not be used after the second
    // Initalize, which builds the list anew.
    i_storage_device_object* before = manager->GetDeviceObjViaIndex(0, 1);
    ASSERT_NE(before, nullptr);
    manager->Initalize();
    EXPECT_EQ(manager->GetInitState(), CJ8UIDeviceManager::initialised);
    std::list<_UI_DEVICE_INFO> rows;
    manager->GetAllDeviceInfo(rows);
    // Still two rows: a second run replaces the devices instead of adding to them, which would
    // give four.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.front().children.size(), 2u);
}

// IsVolumeSupported decides on the parent disk's scheme and the volume's partition type.
TEST(volume_support, follows_the_partition_type_of_the_parent_scheme) {
    // The decision needs only the volume record and its parent, so a manager without an enumerator
    // is enough.
    CJ8UIDeviceManager manager(nullptr);
    std::unique_ptr<i_storage_device_object> disk(create_disk_device_object("/dev/null"));
    // The test keeps this pointer after handing the record to the disk and changes pt_scheme
    // through it for each row. That works only as long as the disk refers to this same record and
    // not to a copy.
    auto* disk_info = new _tagDiskInfomation;
    disk_info->bytes_per_sector = 512;
    disk->set_user_data(CreateDiskDeviceData(disk_info));
    // Gets no user data, so it has no disk record and no scheme to judge by; its volumes count as
    // supported, just like those without a parent.
    std::unique_ptr<i_storage_device_object> bare(create_disk_device_object("/dev/null"));
    // The scheme selects the field that counts: the GUID only under GPT, the text type only under
    // APM. An EFI GUID on an MBR disk, or Apple_Free without a scheme, therefore excludes nothing.
    // APM names have to match in full, so Apple_Free_x is accepted.
    struct {
        const char* name;
        i_storage_device_object* parent;
        uint32_t scheme;
        const char* type_guid;
        const char* apm_type;
        bool supported;
    } cases[] = {
        {"image volume without parent", nullptr, PT_SCHEME_GPT, vt::gpt_type::efi_system, "", true},
        {"parent without record", bare.get(), PT_SCHEME_GPT, vt::gpt_type::efi_system, "", true},
        {"GPT EFI System", disk.get(), PT_SCHEME_GPT, vt::gpt_type::efi_system, "", false},
        {"GPT Apple Boot", disk.get(), PT_SCHEME_GPT, vt::gpt_type::apple_boot, "", false},
        {"GPT data", disk.get(), PT_SCHEME_GPT, vt::gpt_type::basic_data, "", true},
        {"APM map", disk.get(), PT_SCHEME_APM, nullptr, "Apple_partition_map", false},
        {"APM free space", disk.get(), PT_SCHEME_APM, nullptr, "Apple_Free", false},
        {"APM HFS", disk.get(), PT_SCHEME_APM, nullptr, "Apple_HFS", true},
        {"APM type that begins like the map", disk.get(), PT_SCHEME_APM, nullptr, "Apple_Free_x",
         true},
        {"APM type in all 32 bytes", disk.get(), PT_SCHEME_APM, nullptr,
         "Apple_partition_map_and_more_xyz", true},
        {"MBR with an EFI type GUID", disk.get(), PT_SCHEME_MBR, vt::gpt_type::efi_system, "",
         true},
        {"no scheme", disk.get(), PT_SCHEME_NONE, nullptr, "Apple_Free", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk_info->pt_scheme = c.scheme;
        _tagVOLUME_INFORMATION volume;
        volume.parent_disk = c.parent;
        // Rows without a GUID leave the field as the record's constructor made it.
        if (c.type_guid) {
            ASSERT_TRUE(guid_from_text(c.type_guid, volume.type_guid));
        }
        // Copies without a terminating zero. The 32-character name fills the whole field, so a
        // comparison that relied on a terminator would run past its end.
        std::memcpy(volume.apm_type, c.apm_type,
                    std::min(std::strlen(c.apm_type), sizeof volume.apm_type));
        EXPECT_EQ(manager.IsVolumeSupported(&volume), c.supported);
    }
    // A null volume is refused, unlike a null parent, which is accepted.
    EXPECT_FALSE(manager.IsVolumeSupported(nullptr));

    _tagVOLUME_INFORMATION other_kind;
    other_kind.info_kind = 1;
    _UI_DEVICE_INFO row;
    EXPECT_FALSE(manager.GetVolumeInfoViaUIInfo(&other_kind, row)) << "info_kind 1 gives no row";
    _tagDiskInfomation other_disk;
    other_disk.info_kind = 1;
    EXPECT_FALSE(manager.GetDiskInfoViaUIInfo(&other_disk, row));
    std::list<_UI_DEVICE_INFO> rows;
    manager.GetAllDeviceInfo(rows);
    EXPECT_TRUE(rows.empty()) << "no enumerator, nothing listed";
}

// ---- the machine's own devices --------------------------------------------------------

TEST(machine_devices, list_a_loop_disk_with_its_fat32_and_exfat_volumes_and_quick_scan_both) {
    vt::scratch_dir dir("machine-devices");
    vt::gpt_disk disk;
    // The second partition starts where the first ends: 2048 + 81920 = 83968. The image has 131072
    // sectors of 512 bytes, 64 MiB in all.
    ASSERT_NO_FATAL_FAILURE(vt::make_gpt_disk(
        dir.path(), 131072,
        {vt::gpt_part(1, 2048, 81920, vt::gpt_type::basic_data, "fat32", "VTFAT"),
         vt::gpt_part(2, 83968, 40960, vt::gpt_type::basic_data, "exfat", "VTEXFAT")},
        disk));
    // A file on the FAT32 volume (2048 sectors in) for the quick scan to find.
    VT_REQUIRE_TOOL("mcopy");
    vt::write_file(dir / "hello.txt", "hello\n", 6);
    // mcopy writes straight into the image at a byte offset: 2048 sectors × 512 = 1048576. This
    // happens before the loop device is attached, so the kernel has no cached view of the volume
    // yet.
    VT_RUN_OK("MTOOLS_SKIP_CHECK=1 mcopy -i " + vt::shell_quote(disk.image.string() + "@@1048576") +
              " " + vt::shell_quote((dir / "hello.txt").string()) + " ::/hello.txt");
    vt::attached_loop loop;
    ASSERT_NO_FATAL_FAILURE(loop.attach(disk.image, 2));

    // The manager, the controller and the coordinator are single instances here, so what this test
    // leaves in them would reach later tests. That is why it ends by clearing them.
    CJ8UIDeviceManager* manager = CJ8UIDeviceManager::instance();
    manager->Initalize();
    ASSERT_EQ(manager->GetInitState(), CJ8UIDeviceManager::initialised);
    std::list<_UI_DEVICE_INFO> rows;
    manager->GetAllDeviceInfo(rows);
    // Points into rows, so that list must stay unchanged for as long as the pointer is used.
    const _UI_DEVICE_INFO* ours = nullptr;
    // The machine may have other disks, so the test looks for its own by kernel name and does not
    // count on a position or a total.
    for (const _UI_DEVICE_INFO& row : rows) {
        i_storage_device_object* device = manager->GetDiskObjectViaIndex(row.diskIndex);
        ASSERT_NE(device, nullptr);
        _tagDiskInfomation* info = device_disk_info(device);
        EXPECT_NE(std::string(info->bsd_name), "vda") << "the system disk refuses to open";
        if (info->bsd_name == loop.kernel_name()) {
            EXPECT_EQ(ours, nullptr) << "listed once";
            ours = &row;
        }
    }
    ASSERT_NE(ours, nullptr) << loop.node() << " is not listed";
    EXPECT_STREQ(ours->name, "disk.img");
    EXPECT_EQ(ours->capacity, 131072u * 512);
    struct {
        const char* name;
        int fs_type;
    } expected[] = {{"VTFAT", FS_FAT32}, {"VTEXFAT", FS_EXFAT}};
    ASSERT_EQ(ours->children.size(), 2u);
    auto child = ours->children.begin();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(child->name, e.name);
        EXPECT_EQ(child->fileSystem, e.fs_type);
        ++child;
    }

    CJ8DeviceController* controller = CJ8DeviceController::instance();
    controller->CleanSavedDevice();
    ASSERT_TRUE(controller->AddDevice(ours->diskIndex, -1));
    controller->PrepareforScan();
    // A reference to the controller's own list and not a copy: it must not be used once
    // CleanSavedDevice has emptied that list.
    const std::vector<i_storage_device_object*>& scan = controller->GetScanDevices();
    ASSERT_EQ(scan.size(), 2u);
    // Each volume is recognised by the text in its boot sector: FAT32 keeps it at byte 82, exFAT
    // at byte 3, both padded with spaces to 8 characters.
    const char* signatures[] = {"FAT32   ", "EXFAT   "};
    const size_t offsets[] = {82, 3};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(signatures[i]);
        _tagVOLUME_INFORMATION* volume = device_volume_info(scan[i]);
        ASSERT_NE(volume, nullptr);
        // Partition numbers start at 1 and the scan list at 0.
        EXPECT_EQ(loop.partition_name(static_cast<int>(i) + 1), volume->bsd_name);
        EXPECT_EQ(volume->parent_disk, manager->GetDiskObjectViaIndex(ours->diskIndex));
        struct stat node {};
        ASSERT_EQ(::stat(("/dev/" + std::string(volume->bsd_name)).c_str(), &node), 0);
        // st_rdev is the number of the device that the node stands for; st_dev would be that of
        // the file system holding /dev.
        EXPECT_EQ(volume->device_id, static_cast<int32_t>(node.st_rdev));
        // Sized by what the device reports, so that a read of one sector fits whatever the sector
        // size is.
        std::vector<uint8_t> boot(static_cast<size_t>(scan[i]->get_sector_size()));
        controller->SetCurrentDevice(scan[i]);
        EXPECT_EQ(controller->GetDeviceDesc(controller->GetCurrentDevice()),
                  signatures[i][0] == 'F' ? "VTFAT" : "VTEXFAT");
        ASSERT_TRUE(scan[i]->read_sector(boot.data(), 0, 1));
        // The length is given because no zero ends the text in the sector.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(boot.data()) + offsets[i], 8), signatures[i]);

        // The volume quick-scans through the coordinator with its own searcher.
        CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
        // Starts from an empty coordinator, so the type table read below holds only files from
        // this volume.
        coordinator.ClearData();
        coordinator.SetControllerFactory(nullptr);
        coordinator.SetDeepScan(0);
        CJ8FileFilterWapper::instance().ResetFilter(FILTER_ALL);
        // The test sets the running status itself, as it calls ScanStorageDevice directly and not
        // through a selection.
        coordinator.SetStatus(STATUS_RUNNING);
        EXPECT_EQ(coordinator.ScanStorageDevice(scan[i]), 0u);
        // Only the FAT32 volume was given a file; for the exFAT volume it is enough that the scan
        // returns 0. The names are copied out before ClearData drops the nodes.
        if (i == 0) {
            std::vector<std::string> names;
            for (auto& [type, files] : coordinator.GetTypeMap())
                for (i_file_object* file : files) names.push_back(file->get_file_name());
            EXPECT_EQ(names, std::vector<std::string>{"hello.txt"});
        }
        coordinator.ClearData();
    }

    // The desktop program's same-device check reads the controller's scan list: a FUSE
    // mount of the FAT32 volume (an anonymous device number; its daemon reads the
    // partition) lies on the disk chosen, the test's folder does not.
    VT_REQUIRE_TOOL("fusefat");
    // The mount point lies inside the test's folder, so comparing path prefixes could not tell the
    // two locations apart; the check has to look at the mount.
    vt::fs::path mounted = dir / "fusefat";
    vt::fs::create_directories(mounted);
    VT_RUN_OK("fusefat -o ro /dev/" + loop.partition_name(1) + " " + vt::shell_quote(mounted.string()) +
              " >/dev/null 2>&1");
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    run.SetScannedVolumeSource(nullptr);
    // The file "out" does not exist and could not be made on a read-only mount, so the check has
    // to work for a target that is yet to be created.
    signed char on_fuse = run.IsRecoverToOringalDevice((mounted / "out").c_str());
    std::string reason = run.GetSameDeviceReason();
    signed char elsewhere = run.IsRecoverToOringalDevice(dir.path().c_str());
    // Both answers are taken while the mount is up, and it is removed before they are judged. Left
    // in place, it would keep the partition in use when the loop disk is detached.
    vt::run("umount " + vt::shell_quote(mounted.string()));
    EXPECT_EQ(on_fuse, 1);
    EXPECT_NE(reason.find("fuse.fusefat"), std::string::npos) << reason;
    EXPECT_EQ(elsewhere, 0);

    // The order runs from user to owner: the controller drops its choice first, then the volumes
    // go, then the disks, then the enumerator. The loop disk is detached last, when the local
    // variable is destroyed.
    controller->CleanSavedDevice();
    // Close the devices before the loop disk is detached.
    manager->ReleaseVolumeObjContainer();
    manager->ReleaseDiskObjContainer();
    create_device_enumerator2()->uninit();
}

// Runs in a child process without root (see below): no raw device opens.
TEST(machine_devices, DISABLED_unprivileged_child) {
    // Under root the devices would open and the checks below would mean nothing, so a direct run
    // as root stops here.
    ASSERT_NE(::geteuid(), 0u);
    j8_result result = create_device_enumerator2()->init();
    EXPECT_EQ(result_module(result), j8_module_enum_device);
    EXPECT_EQ(result_kind(result), enum_kind_no_disk);
    CJ8UIDeviceManager* manager = CJ8UIDeviceManager::instance();
    manager->Initalize();
    // A failed listing leaves the state at initialising, so callers can tell it from a finished
    // listing that found no devices.
    EXPECT_EQ(manager->GetInitState(), CJ8UIDeviceManager::initialising);
    std::list<_UI_DEVICE_INFO> rows;
    manager->GetAllDeviceInfo(rows);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(manager->GetDiskObjectViaIndex(0), nullptr);
}

TEST(machine_devices, without_root_nothing_is_listed) {
    VT_REQUIRE_TOOL("setpriv");
    // Only root can attach the loop disk and change to another user, so the test fails at once
    // without it.
    ASSERT_EQ(::geteuid(), 0u) << "this test drops root privileges and needs them first";
    // A loop disk that root could open, so that the child's empty listing is due to the
    // missing rights.
    vt::scratch_dir dir("unprivileged");
    std::filesystem::path image = vt::make_plain_medium(dir.path(), "disk", 1 << 20);
    vt::attached_loop loop;
    ASSERT_NO_FATAL_FAILURE(loop.attach(image, 0));
    // The child runs a copy of this program from a folder that any user can read, in case
    // the build folder is private to root.
    char self_template[] = "/tmp/vorlune-unprivileged-XXXXXX";
    ASSERT_NE(::mkdtemp(self_template), nullptr);
    std::filesystem::path copy_dir = self_template, self = copy_dir / "test_UI";
    // /proc/self/exe leads to the running program wherever it was started from.
    std::filesystem::copy_file("/proc/self/exe", self);
    // mkdtemp makes the folder accessible to its owner only, so it has to be opened up before
    // another user can reach the copy in it.
    std::filesystem::permissions(copy_dir, std::filesystem::perms(0755));
    std::filesystem::permissions(self, std::filesystem::perms(0755));
    // Changes to the root folder first, as the current one may be closed to the new user. Clearing
    // the groups matters as much as changing the user, because a leftover group could still give
    // access to the disks. A test named DISABLED_ runs only with the extra flag.
    std::string command = "cd / && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          vt::shell_quote(self.string()) +
                          " --gtest_also_run_disabled_tests"
                          " --gtest_filter=machine_devices.DISABLED_unprivileged_child";
    vt::command_result child = vt::run(command);
    // Removed before the checks, so the copy does not stay behind when one of them fails.
    std::filesystem::remove_all(copy_dir);
    EXPECT_EQ(child.status, 0) << child.output;
    // The exit status alone is not enough: a run whose filter matches no test can also end with 0.
    // The summary line proves that the child test did run.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace

namespace {

// ---- a disk-image file in place of the machine's devices --------------------------------

TEST_F(device_manager, an_image_file_replaces_the_machine_devices) {
    // The fixture has already filled the manager from its fake registry, so this also checks that
    // the image replaces those devices and is not added to them.
    vt::gpt_disk image;
    vt::scratch_dir image_dir("image-source");
    ASSERT_NO_FATAL_FAILURE(vt::make_gpt_disk(
        image_dir.path(), 32768,
        {vt::gpt_part(1, 2048, 2048, vt::gpt_type::efi_system),
         vt::gpt_part(2, 4096, 24576, vt::gpt_type::basic_data, "exfat", "IMGVOL")},
        image));
    std::string reason;
    ASSERT_TRUE(manager->InitFromImageDisk(image.image.string().c_str(), &reason)) << reason;
    EXPECT_EQ(manager->GetInitState(), CJ8UIDeviceManager::initialised);
    std::list<_UI_DEVICE_INFO> rows;
    manager->GetAllDeviceInfo(rows);
    ASSERT_EQ(rows.size(), 1u) << "only the image is listed";
    EXPECT_EQ(rows.front().diskIndex, 0);
    // Index 1 was the card before; it must lead nowhere now that the image is the only disk.
    EXPECT_EQ(manager->GetDiskObjectViaIndex(1), nullptr);
    ASSERT_FALSE(rows.front().children.empty());
    bool found = false;
    // Size and file system have to agree in the same row, so an exFAT label on the wrong partition
    // does not pass.
    for (const _UI_DEVICE_INFO& volume : rows.front().children)
        found = found || (volume.capacity == 24576u * 512 &&
                          volume.fileSystem == static_cast<int>(FS_EXFAT));
    EXPECT_TRUE(found) << "the exFAT partition of the image is a volume";

    // Any choice made against the earlier devices has to go, since its indexes would now mean the
    // image.
    controller->CleanSavedDevice();
    ASSERT_TRUE(controller->AddDevice(0, -1));
    controller->PrepareforScan();
    EXPECT_FALSE(controller->GetScanDevices().empty());
    int exfat = 0;
    for (i_storage_device_object* volume : controller->GetScanDevices()) {
        std::vector<uint8_t> sector(512);
        ASSERT_TRUE(volume->read_sector(sector.data(), 0, 1));
        // The comparison adds 0 or 1, so exfat counts the volumes with an exFAT boot sector.
        // Exactly 1 also rules out the volume being listed twice.
        exfat += std::memcmp(sector.data() + 3, "EXFAT   ", 8) == 0;
    }
    EXPECT_EQ(exfat, 1) << "the quick scan reaches the exFAT volume of the image";
    // The controller lets go of the image's devices before the manager is asked to replace them.
    controller->CleanSavedDevice();

    // A file that cannot be opened leaves nothing listed and says why.
    std::string missing = (image_dir / "missing.img").string();
    EXPECT_FALSE(manager->InitFromImageDisk(missing.c_str(), &reason));
    EXPECT_NE(reason.find("missing.img"), std::string::npos) << reason;
    // Emptied first, so that the check below cannot fail on rows left from the working image.
    rows.clear();
    manager->GetAllDeviceInfo(rows);
    EXPECT_TRUE(rows.empty());
    // The image that worked before is gone as well: a failed open does not fall back to the
    // earlier devices.
    EXPECT_EQ(manager->GetDeviceObjViaIndex(0, -1), nullptr);
    // The reason may be left out, and a null path is refused like a missing file.
    EXPECT_FALSE(manager->InitFromImageDisk(nullptr));
}

}  // namespace
