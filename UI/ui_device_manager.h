#pragma once
// The device list as the user interface numbers it: disks by a disk index (0, 1, 2, ... in
// the enumerator's order) and each disk's volumes by a volume index within it. Rows for
// the windows, index <-> object lookups, and which volumes may be offered and scanned.
//
// The manager owns no device object: its enumerator does. No locks: the user-interface
// thread and the scan thread use it, never at the same time for a rebuild.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dmgReaderLib/reader.h"
#include "include/device_enumerator.h"

// One row of the device list. name points into the device's record and is not owned.
struct _UI_DEVICE_INFO {
    const char* name = nullptr;
    uint64_t capacity = 0;  // bytes
    uint64_t used = 0;      // always 0
    int32_t diskIndex = -1;
    int32_t volumeIndex = -1;  // -1 for a disk row
    int32_t fileSystem = -1;   // a volume's fs_type; -1 for a disk row
    uint8_t bRootDevice = 0;
    uint8_t bCoreDevice = 0;              // a Core Storage volume
    std::list<_UI_DEVICE_INFO> children;  // a disk row's volume rows
};

class CJ8UIDeviceManager {
public:
    // The single manager, over the machine's devices.
    static CJ8UIDeviceManager* instance();
    // A manager over another enumerator (not owned), e.g. for tests.
    explicit CJ8UIDeviceManager(i_device_enumerator2* enumerator);
    virtual ~CJ8UIDeviceManager();
    CJ8UIDeviceManager(const CJ8UIDeviceManager&) = delete;
    CJ8UIDeviceManager& operator=(const CJ8UIDeviceManager&) = delete;

    enum init_state : int { never_initialised = 0, initialising = 1, initialised = 2 };

    // Runs the enumerator's init() and, when it succeeds, rebuilds both containers. A
    // failure leaves the state at 1 and the containers as they were.
    void Initalize();
    int GetInitState() const { return init_state_; }
    void GetDiskDeviceContainer(bool force);
    void GetVolumeDeviceContainer(bool force);
    void ReleaseDiskObjContainer();
    void ReleaseVolumeObjContainer();
    // Replaces the machine's devices by those of a disk-image file for the rest of the
    // process. The old enumerator's devices are released first and the containers emptied;
    // false, with empty containers and the reason in error_message when one is given, when
    // the image cannot be opened or listed.
    // missing: byte ranges of the image never copied from its disk (its rescue map).
    bool InitFromImageDisk(const char* path, std::string* error_message = nullptr,
                           image_byte_ranges missing = {});

    // Rows of the listed disks, in index order, each with its offered volumes as children.
    void GetAllDeviceInfo(std::list<_UI_DEVICE_INFO>& out);
    bool GetDiskDeviceInfoViaObject(i_storage_device_object* disk, _UI_DEVICE_INFO& row);
    void GetVolumesFromDisk(i_storage_device_object* disk, std::list<_UI_DEVICE_INFO>& out);
    bool GetVolumeDeviceViaObject(i_storage_device_object* volume, _UI_DEVICE_INFO& row);
    bool GetVolumeInfoViaUIInfo(_tagVOLUME_INFORMATION* info, _UI_DEVICE_INFO& row);
    bool GetDiskInfoViaUIInfo(_tagDiskInfomation* info, _UI_DEVICE_INFO& row);

    // disk -1: null; volume -1: the disk itself.
    i_storage_device_object* GetDeviceObjViaIndex(int disk, int volume);
    i_storage_device_object* GetDiskObjectViaIndex(int disk);
    i_storage_device_object* GetVolumeObjectViaIndex(i_storage_device_object* disk, int volume);
    bool GetDeviceIndexViaObject(i_storage_device_object* device, int& disk, int& volume);
    int GetDiskIndexViaObject(i_storage_device_object* device);
    int GetVolumeIndexViaObject(i_storage_device_object* disk, i_storage_device_object* volume);
    i_storage_device_object* GetDiskDevice(i_storage_device_object* volume);
    bool is_disk_device(i_storage_device_object* device);
    void GetVolumeObjectFromDisk(i_storage_device_object* disk,
                                 std::list<i_storage_device_object*>& out);
    _tagVOLUME_INFORMATION* get_vol_info(i_storage_device_object* device);

    // Whether a volume is offered and scanned: not the EFI System or Apple Boot partition
    // of a GPT disk, not the map or free space of an Apple partition map. A device without
    // a volume record (a disk) is not a volume to scan.
    bool IsVolumeSupported(_tagVOLUME_INFORMATION* info);
    bool IsDeviceSupported(i_storage_device_object* device);
    // The enumerator the manager lists through (owned by the manager after
    // InitFromImageDisk, else by whoever made it).
    i_device_enumerator2* GetEnumerator() { return enumerator_; }

private:
    void release_image_disks();

    i_device_enumerator2* enumerator_;
    // The image enumerator hands its disk placeholder to the caller at every listing; the
    // manager frees those it took when it lists again or ends, and ends the enumerator.
    bool image_enumerator_ = false;
    std::vector<std::unique_ptr<i_storage_device_object>> image_disks_;
    std::map<uint32_t, i_storage_device_object*> disks_;
    std::map<i_storage_device_object*, std::list<i_storage_device_object*>> volumes_;
    int init_state_ = never_initialised;
};
