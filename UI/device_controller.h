#pragma once
// The user's device choice, as (disk index, volume index) pairs of the UI device manager,
// and the devices a scan walks: a quick scan works on volumes only, so a chosen disk stands
// for all its supported volumes; a deep scan takes a chosen disk as one whole device.
//
// The user-interface thread makes the choice; the scan thread prepares and walks the scan
// list and sets the current device, which the user interface reads for its progress text.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "UI/ui_device_manager.h"

struct _DEVICE_INFO {
    int32_t disk = -1;
    int32_t volume = -1;  // -1: the whole disk
    bool operator==(const _DEVICE_INFO& other) const {
        return disk == other.disk && volume == other.volume;
    }
};

class CJ8DeviceController {
public:
    static CJ8DeviceController* instance();
    // A controller over another manager (not owned), e.g. for tests.
    explicit CJ8DeviceController(CJ8UIDeviceManager* manager);
    CJ8DeviceController(const CJ8DeviceController&) = delete;
    CJ8DeviceController& operator=(const CJ8DeviceController&) = delete;

    // False when the manager has no device at (disk, volume); a pair already chosen is
    // kept once.
    bool AddDevice(int disk, int volume);
    void PrepareforScan();
    void PreparforDeepScan();
    void PrepareforDeletedRecovery();
    // The progress text of a device: a disk's media name or a volume's name, else its BSD
    // name; empty for a device without a record.
    std::string GetDeviceDesc(i_storage_device_object* device);
    // Forgets the choice, the scan list, the current device and the deep flag.
    void CleanSavedDevice();

    void SetDeepScan(signed char deep) { deep_ = deep ? 1 : 0; }
    signed char IsDeepScan() const { return static_cast<signed char>(deep_.load()); }
    const std::vector<_DEVICE_INFO>& GetSelectedDevices() const { return selected_; }
    const std::vector<i_storage_device_object*>& GetScanDevices() const { return scan_; }
    void SetCurrentDevice(i_storage_device_object* device) { current_ = device; }
    i_storage_device_object* GetCurrentDevice() const { return current_; }

private:
    void add_scan_device(i_storage_device_object* device);

    CJ8UIDeviceManager* manager_;
    std::atomic<uint8_t> deep_{0};
    std::vector<_DEVICE_INFO> selected_;
    std::vector<i_storage_device_object*> scan_;  // not owned
    std::atomic<i_storage_device_object*> current_{nullptr};
};
