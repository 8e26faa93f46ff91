#pragma once
// The scan coordinator: scans the selected devices one after the other with one recovery
// controller each, files every found node into tables by type and by month, keeps one
// file-data extractor per found tree, runs name searches, and passes pause, resume and
// stop to the running scan.
//
// Threads: the scan worker runs ScanSelectedDevices/ScanStorageDevice and, inside them,
// the controllers, which call update_progress, show_fs_root_object and show_nodes_2_ui;
// the front end reads the tables (copies, under the progress lock) on its own thread.
// Memory: a found file costs one pointer and one type byte here; the tables are made
// from them when asked for (the month tables kept until more files come).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "UI/CJ8UIProgress.h"
#include "include/data_recovery.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/recovery_controller.h"
#include "include/storage_device.h"

// Where the coordinator gets its scan list: the front end's device selection. Set with
// SetScanDeviceSource; without one ScanSelectedDevices scans nothing.
class i_scan_device_source {
public:
    virtual ~i_scan_device_source() = default;
    // The devices to scan, each once: for a quick scan the supported selected volumes and
    // the supported volumes of selected disks; for a deep scan selected disks and the
    // supported selected volumes.
    virtual std::vector<i_storage_device_object*> prepare_scan_list(bool deep_scan) = 0;
    // The device being scanned, for progress texts (null when none).
    virtual void set_current_device(i_storage_device_object* device) = 0;
    // A whole disk, scanned with the partition controller.
    virtual bool is_whole_disk(i_storage_device_object* device) {
        return device && device->get_type() == DEVICE_DISK;
    }
};

using j8_month_table = std::map<int, std::map<int, std::vector<i_file_object*>>>;
using j8_type_table = std::map<_FILTER_TYPE, std::vector<i_file_object*>>;

enum j8_coordinator_kind : unsigned {
    coordinator_kind_failed = 1,  // null device, busy, or no scan filter
    coordinator_kind_no_controller = 0x402,
};

class CDataRecoveryControllerWapper : public CJ8UIProgress, public i_dir_tree_object {
public:
    static CDataRecoveryControllerWapper& instance();

    // Scan worker thread. The result of the last device scanned, or 0.
    j8_result ScanSelectedDevices();
    j8_result ScanStorageDevice(i_storage_device_object* device);

    void SetDeepScan(signed char deep);
    signed char isDeepScan();
    void SetRAWOnly(signed char raw_only);
    signed char IsRAWSearchOnly();
    // With the deep-scan flag: the signature search runs in the same pass.
    void SetRAWWithDeepScan(signed char with_deep);
    signed char IsRAWWithDeepScan();

    void ClearData();
    void CleanControllers();
    void ReleaseDataRecovery();

    unsigned long long update_progress(_PROGRESS_INFO* info) override;
    signed char isOperationFinished() override;
    void finishOperation(signed char finished) override;
    signed char show_nodes_2_ui(i_file_object** nodes, unsigned int count,
                                signed char last) override;
    signed char show_fs_root_object(IFilesystemNode* root) override;

    std::vector<IFilesystemNode*> GetFileSystemNode();
    j8_type_table GetTypeMap();
    j8_month_table GetCreateTimeMap();
    j8_month_table GetModifyTimeMap();
    j8_month_table GetAccessTimeMap();
    unsigned long long GetScanFileCnt();
    unsigned long long GetScanFileSize();
    // The extractor of the node's tree; null when the node or its root is unknown.
    i_data_recovery_wapper* GetFileNodeDataRecover(i_file_object* node);
    // 1 when the folder was pending (it is no longer), else 0.
    signed char FindRemoveData(i_file_object* folder);
    void RefreshAllData();
    void UnselectAllNodes();
    // A null text changes nothing; an empty one clears the key.
    void SetSearchKey(const char* key);
    // The key, or null when none is set. Valid until the next SetSearchKey.
    const char* GetSearchKey();
    void SetSearching(signed char searching);
    signed char IsSearching();
    void SetDeletedOnly(signed char deleted_only);
    signed char IsDeletedOnly();
    // Search worker thread.
    void SearchFileNodes();
    int GetScanType();
    void dummy_deprecated(int view_type);
    void SetCurrentScanRecoveryCnt(unsigned int count);
    unsigned int GetCurrentScanRecoveryCnt();
    void SetSelectedFileCnt(unsigned long long count);
    unsigned long long GetSelectedFileCnt();
    void SetSelectedFileSize(unsigned long long size);
    unsigned long long GetSelectedFileSize();
    _tagVOLUME_INFORMATION* GetStorageVolumeInfo(i_storage_device_object* device);
    int GetDevicesRemaining();
    std::vector<i_data_recovery_controller*> GetControllers();

    // Wiring by the front end: the device selection, and what to run after every scan of
    // a selection (the recovery run resets its totals). Neither is owned.
    void SetScanDeviceSource(i_scan_device_source* source);
    void SetAfterScanHook(void (*hook)());
    // How controllers are made; tests put fakes here. Null restores the default
    // (create_recovery_controller).
    using controller_factory = i_data_recovery_controller* (*)(_RECOVERY_CONTROLLER_TYPE);
    void SetControllerFactory(controller_factory factory);

    // The name match of the search, shared by both front ends: an empty or missing key
    // matches everything; a node matches when its name or the name of a folder above it
    // contains the key, compared case-insensitively and in one normal form (a name stored
    // decomposed is found by the key typed composed); a folder also matches when a node
    // below it does, so that the way to a match stays in view.
    static bool is_name_matched(i_file_object* node, const char* key);
    // The same with the key already in j8::match_form (one conversion per search).
    static bool is_name_matched_form(i_file_object* node, const std::string& key_form);

    CDataRecoveryControllerWapper(const CDataRecoveryControllerWapper&) = delete;
    CDataRecoveryControllerWapper& operator=(const CDataRecoveryControllerWapper&) = delete;

protected:
    CDataRecoveryControllerWapper();
    ~CDataRecoveryControllerWapper() override;

private:
    i_data_recovery_controller* current_controller_ = nullptr;
    signed char deep_scan_ = 0;
    signed char raw_only_ = 0;
    signed char raw_with_deep_ = 0;
    signed char operation_finished_ = 1;
    // The month tables, made from files_ when first asked for after a change.
    const j8_month_table& months_of(int which);
    // Every found file in the order shown, and its type (0: filed under no type, when no
    // filter was set). The type and month tables are indexes made from these.
    void clear_found_files();

    std::vector<IFilesystemNode*> roots_;
    std::vector<i_file_object*> files_;
    std::vector<uint8_t> file_types_;
    j8_month_table months_[3];      // created, modified, accessed
    size_t months_made_for_[3] = {};  // files_.size() when made; 0: not made
    std::vector<i_file_object*> all_folders_;
    std::vector<i_file_object*> pending_folders_;
    std::map<i_file_object*, int> folder_set_;
    signed char deleted_only_ = 0;
    std::string search_key_;
    bool has_search_key_ = false;
    signed char searching_ = 0;
    int view_type_ = 0;
    unsigned long long selected_size_ = 0;
    unsigned long long selected_count_ = 0;
    int devices_remaining_ = 0;
    unsigned long long scanned_count_ = 0;
    unsigned long long scanned_size_ = 0;
    unsigned int scan_recovery_count_ = 0;
    std::map<IFilesystemNode*, i_data_recovery_wapper*> extractors_;
    std::vector<i_data_recovery_controller*> controllers_;
    mutex_locker scan_lock_;

    i_scan_device_source* device_source_ = nullptr;
    void (*after_scan_hook_)() = nullptr;
    controller_factory controller_factory_ = nullptr;
};
