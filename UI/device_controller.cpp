/*
 * Records the chosen devices as index pairs and resolves them through the manager into the list of
 * device pointers a scan walks. AddDevice admits a pair if the manager knows it now; the Prepare
 * methods look it up again, so a device gone since then is passed over. The deep flag must be set
 * before PrepareforScan, which picks the way of resolving by it.
 */
#include "UI/device_controller.h"

#include <algorithm>

CJ8DeviceController* CJ8DeviceController::instance() {
    static CJ8DeviceController controller(CJ8UIDeviceManager::instance());
    return &controller;
}

CJ8DeviceController::CJ8DeviceController(CJ8UIDeviceManager* manager) : manager_(manager) {}

bool CJ8DeviceController::AddDevice(int disk, int volume) {
    if (!manager_ || !manager_->GetDeviceObjViaIndex(disk, volume))
        return false;
    _DEVICE_INFO pair{disk, volume};
    if (std::find(selected_.begin(), selected_.end(), pair) == selected_.end())
        selected_.push_back(pair);
    return true;
}

// Passes over null and duplicates, so a disk chosen together with one of its own volumes still has
// that volume scanned once; the order of first adding is kept.
void CJ8DeviceController::add_scan_device(i_storage_device_object* device) {
    if (device && std::find(scan_.begin(), scan_.end(), device) == scan_.end())
        scan_.push_back(device);
}

void CJ8DeviceController::PrepareforScan() {
    current_ = nullptr;
    if (deep_)
        PreparforDeepScan();
    else
        PrepareforDeletedRecovery();
}

void CJ8DeviceController::PreparforDeepScan() {
    scan_.clear();
    if (!manager_)
        return;
    for (const _DEVICE_INFO& pair : selected_) {
        i_storage_device_object* device = manager_->GetDeviceObjViaIndex(pair.disk, pair.volume);
        if (!device)
            continue;
        // The support test reads a volume record and answers false for a listed disk, so it is
        // asked for volume pairs and a whole disk goes through untested.
        if (pair.disk >= 0 && pair.volume >= 0 && !manager_->IsDeviceSupported(device))
            continue;
        add_scan_device(device);
    }
}

void CJ8DeviceController::PrepareforDeletedRecovery() {
    if (!manager_)
        return;
    for (const _DEVICE_INFO& pair : selected_) {
        if (pair.volume >= 0) {
            i_storage_device_object* volume =
                manager_->GetDeviceObjViaIndex(pair.disk, pair.volume);
            if (volume && manager_->IsDeviceSupported(volume))
                add_scan_device(volume);
            continue;
        }
        // A whole disk stands for its volumes, up to the first index without a device.
        for (int index = 0;; ++index) {
            // With volumes 0 to 2, index 3 gives null and ends the loop; an unsupported volume in
            // between is skipped without ending it.
            i_storage_device_object* volume = manager_->GetDeviceObjViaIndex(pair.disk, index);
            if (!volume)
                break;
            if (manager_->IsDeviceSupported(volume))
                add_scan_device(volume);
        }
    }
}

std::string CJ8DeviceController::GetDeviceDesc(i_storage_device_object* device) {
    if (_tagDiskInfomation* disk = device_disk_info(device))
        return disk->media_name[0] ? disk->media_name : disk->bsd_name;
    if (_tagVOLUME_INFORMATION* volume = device_volume_info(device))
        return volume->vol_name[0] ? volume->vol_name : volume->bsd_name;
    return std::string();
}

void CJ8DeviceController::CleanSavedDevice() {
    deep_ = 0;
    current_ = nullptr;
    selected_.clear();
    scan_.clear();
}
