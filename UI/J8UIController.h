#pragma once
// The desktop program's way to the engine, without any window: device rows for the location
// wizard, the device choice, the scan settings, starting, pausing and stopping a scan on
// the scan worker with its refresh thread, and the first-run page.
//
// Threads: every operation is called from the main thread. A running scan has two threads:
// the scan worker (CDataRecoveryControllerWapper::ScanSelectedDevices) and the refresh
// thread, which polls the coordinator every 0.1 s and posts the window's notification on
// the main thread through J8UIFunctions::NotifyMsgToMainThread.

#include <cstdint>
#include <string>
#include <vector>

class CJ8UIDeviceManager;
class CJ8DeviceController;
class CJ8UIProgress;

// One disk or volume row of the wizard's choosers.
struct J8DeviceDataWapper {
    std::string name;  // the record's name, or the text of "desc_unknowndevice"
    uint64_t capacity = 0;
    uint64_t used = 0;
    int diskIndex = -1;
    int volumeIndex = -1;
    int fileSystem = -1;
    bool bRootDevice = false;
    bool bCoreDevice = false;                  // a Core Storage volume
    std::vector<J8DeviceDataWapper> children;  // a disk row's volume rows
    // Beyond the record's row: where it is and how it is mounted.
    std::string node;        // "/dev/sdb1", or the image file a disk stands for
    std::string mountPoint;  // empty when not mounted
    bool mountedReadWrite = false;

    uint64_t freeSpace() const { return capacity - used; }
    bool isRootDevice() const { return bRootDevice; }
    bool isCoreDevice() const { return bCoreDevice; }
};

// What the desktop supplies: texts, the one persistent setting, the web browser.
class i_j8_ui_platform {
public:
    virtual ~i_j8_ui_platform() = default;
    virtual std::string localise(const char* key) = 0;
    // The "version" settings: a missing key reads as empty.
    virtual std::string getValueFromKey(const std::string& key) = 0;
    virtual void updateValue(const std::string& value, const std::string& key) = 0;
    // Opens the address behind a localised link key ("link_setup", ...).
    virtual void open_link(const char* key) = 0;
    // Leaves the program's event loop with exit status 0.
    virtual void quit() = 0;
};

class J8UIController {
public:
    // Wiring. The platform is not owned. UseDevices replaces the process-wide device manager
    // and controller (tests); null restores them.
    static void SetPlatform(i_j8_ui_platform* platform);
    static i_j8_ui_platform* Platform();
    static void UseDevices(CJ8UIDeviceManager* manager, CJ8DeviceController* controller);
    static CJ8UIDeviceManager* DeviceManager();
    static CJ8DeviceController* DeviceController();
    // Where mounts are read to mark volumes mounted read-write (tests give a file).
    static void SetMountInfoPath(const std::string& path);

    static void GetDevicesInformation(std::vector<J8DeviceDataWapper>& out);
    static void RedoDiskInitialize();
    // The device list becomes the image's (nothing for a null path); false, with the reason,
    // when the image cannot be opened or listed. A file that cannot be opened at all leaves
    // the list as it was; an image that opens but cannot be listed leaves it empty.
    static bool InitDiskFromImage(const char* path, std::string* error_message = nullptr);
    // The image file the device list stands for (also when it could not be listed); empty
    // for the machine's devices.
    static const std::string& CurrentImagePath();
    static bool SaveSelectedDevice(int disk, int volume);
    static void CleanSavedDevice();
    static std::string getCurrentDeviceDesc();
    static void setDeepScan(bool deep);
    static void setSearchRAWOnly(bool raw_only);
    static bool isDeepScan();
    static bool isSearchRAWOnly();
    static void SetRecoveryType(unsigned mask);

    // Starts a scan of the chosen devices unless one runs; the refresh thread posts
    // notification while it runs and once more after it ended.
    static void start_data_recovery(bool deep, const char* notification);
    static void startOperation(CJ8UIProgress* progress, const char* notification, void (*worker)());
    static void UIInfoRefreshThreadFunc(CJ8UIProgress* progress, std::string notification);
    static void DataRecoveryThreadFunc();
    static void pauseAndResume();
    static void stopScan();
    static bool isDeviceScanRunning();
    static bool isScanningPuased();
    // Waits for the worker and refresh threads of the last operation.
    static void WaitForOperation();
    static void ReleaseDataRecovery();
    static void CleanAll();
    // Stops a running scan, waits for it and leaves the program (status 0).
    static void CloseApp();
    // Opens "link_setup" once, the first time the program runs for this user.
    static void setupHelp();
    static bool IsAppRunning() { return false; }

    // ---- the results window ----
    // "-:-:-" unless time has passed, work is done and at least 1 % of it; then the time left
    // at the pace so far as "%02d:%02d:%02d", or "-:-:-" beyond 363599 s (100:59:59).
    static std::string RemainingTimeText(unsigned long long total, unsigned long long current,
                                         long elapsed_seconds);
    // The scan's percentage (0-100), files found and remaining-time text.
    static void GetScanProgress(int& percent, unsigned long long& files, std::string& remaining);
    // Starts a name search on the search worker unless a scan or search runs; its refresh
    // thread posts notification with the results (the coordinator's shown flags).
    static bool SearchNodesWithKey(const std::string& key, bool deleted_only,
                                   const char* notification);
    // The found files that are shown and ticked, over the coordinator's type table.
    static void GetSelectedFilesAmout(unsigned long long& count, unsigned long long& size);
    static void UnselectedAllNodes();
    // Whether a folder lies on a device the chosen scan reads.
    static bool isRecoverToOriginalDevice(const std::string& folder, std::string* reason = nullptr);
    // Recovers the ticked files below folder on the recovery worker; its refresh thread
    // posts notification. False when nothing is ticked, the folder is empty or a recovery
    // runs.
    static bool RecoverData(const std::string& folder, const char* notification);

    // ---- the recovery windows ----
    // The run's progress record (total and current bytes, its code: above 0 when the run
    // paused itself, 0xD03 for a full destination) and the name of the file being written
    // ("" when none).
    static std::string GetRecoveryProgressTotal(unsigned long long& total,
                                                unsigned long long& current, long long& code);
    // Running or paused.
    static bool IsRecoveryRunning();
    static bool isRecoveryPaused();
    static void stopRecovery();
    static void pauseAndResumeRecoveryProgress();
    // The files the run has started so far.
    static unsigned long long GetTotalRecoveredFileCount();
    // The text after the last "." of name; "" without a dot.
    static std::string fileExtention(const std::string& name);

    // Whether reading raw devices is allowed to this process (root). Tests may fix the
    // answer (1 or 0); -1 asks the process again.
    static bool HasAdministratorRights();
    static void OverrideAdministratorRights(int has_rights);
};
