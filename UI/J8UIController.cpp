/*
 * Drives scans, name searches and recoveries through static calls over file-level state, and
 * builds the device rows a user chooses from. Starting an operation marks its progress object as
 * running and hands it to startOperation, which launches a refresh thread to poll that object and
 * a worker to do the job. Scan, search and recovery share one pair of thread handles, so a new
 * operation first waits for the previous pair. Scans and searches report through the coordinator,
 * recoveries through CUIRecoveryWapper. The chosen devices stay in the device controller, and
 * g_source passes them to the coordinator when a scan asks for them.
 */
#include "UI/J8UIController.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "EnumDevice/media_registry.h"
#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/CJ8FileFilterWapper.h"
#include "UI/CUIRecoveryWapper.h"
#include "UI/J8UIFunctions.h"
#include "UI/device_controller.h"

namespace {

i_j8_ui_platform* g_platform = nullptr;
// Null here, or in g_controller, means the process-wide instance, so code goes through
// DeviceManager() and DeviceController() rather than reading these pointers.
CJ8UIDeviceManager* g_manager = nullptr;
CJ8DeviceController* g_controller = nullptr;
std::string g_mountinfo_path = "/proc/self/mountinfo";
// A non-empty path puts GetDevicesInformation in image mode: disks show this path as their node,
// and volumes get neither node nor mount state.
std::string g_image_path;
// Stops a second opening within this process; the stored "setup" value does the same for later
// runs.
bool g_setup_page_opened = false;
int g_rights_override = -1;
// Both handles must be joined before they are assigned again, because assigning to a joinable
// std::thread terminates the program.
std::thread g_worker;
std::thread g_refresh;

// The coordinator's scan list is the wizard's choice in the device controller.
class selection_source final : public i_scan_device_source {
public:
    // The deep flag is handed over before PrepareforScan, and the list is fetched last, so the
    // coordinator receives the devices as that preparation left them.
    std::vector<i_storage_device_object*> prepare_scan_list(bool deep_scan) override {
        CJ8DeviceController* controller = J8UIController::DeviceController();
        controller->SetDeepScan(deep_scan ? 1 : 0);
        controller->PrepareforScan();
        return controller->GetScanDevices();
    }
    void set_current_device(i_storage_device_object* device) override {
        J8UIController::DeviceController()->SetCurrentDevice(device);
    }
    bool is_whole_disk(i_storage_device_object* device) override {
        return device && J8UIController::DeviceManager()->is_disk_device(device);
    }
};
selection_source g_source;

CDataRecoveryControllerWapper& coordinator() {
    return CDataRecoveryControllerWapper::instance();
}

std::string localise(const char* key) {
    return g_platform ? g_platform->localise(key) : std::string();
}

// Reads the whole file on each call, so the rows follow mounts that came or went since the last
// listing. A file that cannot be opened yields empty text.
std::vector<mount_record> read_mounts() {
    std::ifstream in(g_mountinfo_path);
    std::stringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
}

// Leaves the row unmounted for device id 0. Otherwise the id is split into major and minor
// numbers, the pair by which mount records are matched.
void mark_mount(J8DeviceDataWapper& row, int32_t device_id,
                const std::vector<mount_record>& mounts) {
    if (device_id == 0)
        return;
    // Going through uint32_t keeps a negative id from being sign-extended into the wider dev_t,
    // which would spoil the major number. On Linux an id of 2049 (0x801) splits into major 8,
    // minor 1.
    dev_t number = static_cast<dev_t>(static_cast<uint32_t>(device_id));
    unsigned major_number = major(number), minor_number = minor(number);
    row.mountPoint = mount_point_of(mounts, major_number, minor_number);
    // A device can be mounted at several places, so each record is checked: one read-write mount
    // is enough to set the flag, even if mountPoint names another mount.
    for (const mount_record& mount : mounts)
        if (mount.major == major_number && mount.minor == minor_number && mount.read_write)
            row.mountedReadWrite = true;
}

J8DeviceDataWapper make_row(const _UI_DEVICE_INFO& info) {
    J8DeviceDataWapper row;
    row.name = info.name && *info.name ? info.name : localise("desc_unknowndevice");
    row.capacity = info.capacity;
    row.used = info.used;
    row.diskIndex = info.diskIndex;
    row.volumeIndex = info.volumeIndex;
    row.fileSystem = info.fileSystem;
    row.bRootDevice = info.bRootDevice != 0;
    row.bCoreDevice = info.bCoreDevice != 0;
    return row;
}

// Blocks until both threads have ended. Handles that were never started or are already joined are
// skipped, so repeated calls do no harm.
void join_operation() {
    if (g_worker.joinable())
        g_worker.join();
    if (g_refresh.joinable())
        g_refresh.join();
}

}  // namespace

void J8UIController::SetPlatform(i_j8_ui_platform* platform) {
    g_platform = platform;
}

i_j8_ui_platform* J8UIController::Platform() {
    return g_platform;
}

void J8UIController::UseDevices(CJ8UIDeviceManager* manager, CJ8DeviceController* controller) {
    g_manager = manager;
    g_controller = controller;
}

CJ8UIDeviceManager* J8UIController::DeviceManager() {
    return g_manager ? g_manager : CJ8UIDeviceManager::instance();
}

CJ8DeviceController* J8UIController::DeviceController() {
    return g_controller ? g_controller : CJ8DeviceController::instance();
}

void J8UIController::SetMountInfoPath(const std::string& path) {
    g_mountinfo_path = path;
}

// Appends one row per disk, with its volumes as children, and does not clear out first; a caller
// that wants a fresh list passes an empty vector.
void J8UIController::GetDevicesInformation(std::vector<J8DeviceDataWapper>& out) {
    CJ8UIDeviceManager* manager = DeviceManager();
    std::list<_UI_DEVICE_INFO> disks;
    manager->GetAllDeviceInfo(disks);
    // The mount table describes the machine's own devices, so it is not read while the list stands
    // for an image.
    std::vector<mount_record> mounts =
        g_image_path.empty() ? read_mounts() : std::vector<mount_record>{};
    for (const _UI_DEVICE_INFO& disk : disks) {
        J8DeviceDataWapper row = make_row(disk);
        _tagDiskInfomation* disk_record =
            device_disk_info(manager->GetDiskObjectViaIndex(disk.diskIndex));
        if (!g_image_path.empty())
            row.node = g_image_path;
        else if (disk_record && disk_record->bsd_name[0])
            row.node = std::string("/dev/") + disk_record->bsd_name;
        for (const _UI_DEVICE_INFO& volume : disk.children) {
            J8DeviceDataWapper child = make_row(volume);
            _tagVOLUME_INFORMATION* record = device_volume_info(
                manager->GetDeviceObjViaIndex(volume.diskIndex, volume.volumeIndex));
            // Without a record, or with an image open, the volume's node, mount point and
            // read-write flag keep their defaults.
            if (record && g_image_path.empty()) {
                if (record->bsd_name[0])
                    child.node = std::string("/dev/") + record->bsd_name;
                mark_mount(child, record->device_id, mounts);
            }
            row.children.push_back(std::move(child));
        }
        out.push_back(std::move(row));
    }
}

void J8UIController::RedoDiskInitialize() {
    DeviceManager()->Initalize();
}

bool J8UIController::InitDiskFromImage(const char* path, std::string* error_message) {
    if (!path)
        return false;
    // A file that cannot even be opened leaves the device list as it is.
    int probe = ::open(path, O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
        if (error_message)
            *error_message = std::strerror(errno);
        return false;
    }
    ::close(probe);
    // The selection names devices of the list that is about to go.
    DeviceController()->CleanSavedDevice();
    bool opened = DeviceManager()->InitFromImageDisk(path, error_message);
    // Kept even when listing failed, because the machine's devices have been replaced by then and
    // the rows must not be treated as theirs.
    g_image_path = path;
    return opened;
}

const std::string& J8UIController::CurrentImagePath() {
    return g_image_path;
}

bool J8UIController::SaveSelectedDevice(int disk, int volume) {
    return DeviceController()->AddDevice(disk, volume);
}

void J8UIController::CleanSavedDevice() {
    DeviceController()->CleanSavedDevice();
}

std::string J8UIController::getCurrentDeviceDesc() {
    CJ8DeviceController* controller = DeviceController();
    return controller->GetDeviceDesc(controller->GetCurrentDevice());
}

// Deep and raw-only modes exclude each other: switching one on clears the other, while switching
// one off changes nothing else. The deep flag is held by both the coordinator and the device
// controller, so both copies are set together here and in setSearchRAWOnly.
void J8UIController::setDeepScan(bool deep) {
    coordinator().SetDeepScan(deep ? 1 : 0);
    DeviceController()->SetDeepScan(deep ? 1 : 0);
    if (deep)
        coordinator().SetRAWOnly(0);
}

void J8UIController::setSearchRAWOnly(bool raw_only) {
    coordinator().SetRAWOnly(raw_only ? 1 : 0);
    if (raw_only) {
        coordinator().SetDeepScan(0);
        DeviceController()->SetDeepScan(0);
    }
}

bool J8UIController::isDeepScan() {
    return coordinator().isDeepScan() != 0;
}

bool J8UIController::isSearchRAWOnly() {
    return coordinator().IsRAWSearchOnly() != 0;
}

void J8UIController::SetRecoveryType(unsigned mask) {
    CJ8FileFilterWapper::instance().ResetFilter(static_cast<_FILTER_TYPE>(mask));
}

void J8UIController::start_data_recovery(bool deep, const char* notification) {
    CDataRecoveryControllerWapper& scan = coordinator();
    if (deep)
        scan.SetDeepScan(1);
    if (scan.GetStatus() == STATUS_STOP_REQUESTED)
        scan.SetStatus(STATUS_IDLE);
    if (!scan.isExited())
        return;
    scan.SetScanDeviceSource(&g_source);
    scan.SetStatus(STATUS_RUNNING);
    startOperation(&scan, notification, &DataRecoveryThreadFunc);
}

// The caller sets progress to running beforehand, since the refresh loop ends at once on an exited
// object with no update pending. The object must outlive both threads, which hold only a pointer
// to it.
void J8UIController::startOperation(CJ8UIProgress* progress, const char* notification,
                                    void (*worker)()) {
    join_operation();
    // The thread gets its own copy of the text, so the caller's pointer need not stay valid; null
    // becomes an empty name.
    std::string name = notification ? notification : "";
    g_refresh = std::thread(&UIInfoRefreshThreadFunc, progress, name);
    g_worker = std::thread(worker);
}

// Polls every 100 ms, so a burst of updates within one interval leads to a single post. An update
// still pending after the object has exited keeps the loop going for another pass.
void J8UIController::UIInfoRefreshThreadFunc(CJ8UIProgress* progress, std::string notification) {
    while (!progress->isExited() || progress->isUpdateNeeded()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (progress->isUpdateNeeded()) {
            // The flag is cleared before posting, so an update raised while the post is under way
            // is kept for the next pass.
            progress->notifyUpdateUI(0);
            J8UIFunctions::NotifyMsgToMainThread(notification.c_str());
        }
    }
}

void J8UIController::DataRecoveryThreadFunc() {
    CDataRecoveryControllerWapper& scan = coordinator();
    scan.ScanSelectedDevices();
    // A scan that ended before its final progress record leaves the status running; the
    // refresh thread ends only once the coordinator reads as exited.
    if (!scan.isExited())
        scan.SetStatus(STATUS_IDLE);
    scan.notifyUpdateUI(1);
}

void J8UIController::pauseAndResume() {
    coordinator().pauseAndResume();
}

void J8UIController::stopScan() {
    coordinator().stopProgress();
}

// A requested stop still counts as running, because the worker may not have reached its end yet.
bool J8UIController::isDeviceScanRunning() {
    int status = coordinator().GetStatus();
    return status == STATUS_STOP_REQUESTED || status == STATUS_RUNNING || status == STATUS_PAUSED;
}

bool J8UIController::isScanningPuased() {
    return coordinator().GetStatus() == STATUS_PAUSED;
}

void J8UIController::WaitForOperation() {
    join_operation();
}

void J8UIController::ReleaseDataRecovery() {
    coordinator().ReleaseDataRecovery();
}

void J8UIController::CleanAll() {
    CleanSavedDevice();
    ReleaseDataRecovery();
    coordinator().ClearData();
    setDeepScan(false);
}

// Stopping is only a request, so the threads are joined before quitting; a std::thread still
// joinable when the globals are destroyed would terminate the program.
void J8UIController::CloseApp() {
    if (isDeviceScanRunning())
        stopScan();
    if (IsRecoveryRunning())
        stopRecovery();
    join_operation();
    if (g_platform)
        g_platform->quit();
}

// Without a platform nothing is marked, so a later call can still open the page once one is set.
void J8UIController::setupHelp() {
    if (!g_platform || g_setup_page_opened)
        return;
    if (g_platform->getValueFromKey("setup") == "complete")
        return;
    g_setup_page_opened = true;
    g_platform->open_link("link_setup");
    g_platform->updateValue("complete", "setup");
}

bool J8UIController::HasAdministratorRights() {
    return g_rights_override >= 0 ? g_rights_override == 1 : ::geteuid() == 0;
}

void J8UIController::OverrideAdministratorRights(int has_rights) {
    g_rights_override = has_rights;
}

// Scales the elapsed time by total over current and subtracts what has already passed. With total
// 1000, current 250 and 60 s elapsed, 1000 * 60 / 250 - 60 = 180 gives "00:03:00". With current 9
// the share is 0.9 %, too little for an estimate, so the result is "-:-:-".
std::string J8UIController::RemainingTimeText(unsigned long long total, unsigned long long current,
                                              long elapsed_seconds) {
    const std::string unknown = "-:-:-";
    if (elapsed_seconds <= 0 || current == 0)
        return unknown;
    // A zero total counts as 1 to avoid dividing by zero; any work done then reads as 100 % or
    // more.
    double base = total ? double(total) : 1.0;
    if (double(current) * 100.0 / base < 1.0)
        return unknown;
    // When current exceeds total this can turn negative, and it is then shown as no time left.
    double remaining = base * double(elapsed_seconds) / double(current) - double(elapsed_seconds);
    if (remaining < 0)
        remaining = 0;
    if (remaining > 363599.0)
        return unknown;
    long seconds = static_cast<long>(remaining);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

void J8UIController::GetScanProgress(int& percent, unsigned long long& files,
                                     std::string& remaining) {
    CDataRecoveryControllerWapper& scan = coordinator();
    // One copy of the record serves both the percentage and the remaining time, so the two agree
    // with each other.
    _PROGRESS_INFO info = scan.GetProgressInfo();
    // A zero total becomes 1 for the division, and the result is capped: current 3 with total 0
    // gives 300, reported as 100. Fractions are dropped, so 1 of 3 is 33.
    unsigned long long total = info.total ? info.total : 1;
    unsigned long long value = info.current * 100 / total;
    percent = static_cast<int>(value > 100 ? 100 : value);
    files = scan.GetScanFileCnt();
    remaining = RemainingTimeText(info.total, info.current, scan.getOperationElapsedTime());
}

namespace {
// startOperation takes a plain function without arguments, so the search settings travel through
// these two globals. They are written only after the previous worker has been joined.
std::string g_search_key;
bool g_search_deleted_only = false;

void search_worker() {
    CDataRecoveryControllerWapper& scan = coordinator();
    scan.SetSearchKey(g_search_key.c_str());
    scan.SetDeletedOnly(g_search_deleted_only ? 1 : 0);
    scan.SetSearching(1);
    scan.SearchFileNodes();
    scan.SetSearching(0);
    scan.notifyUpdateUI(1);
}

// As after a scan, a run that did not end as exited is set to idle, or the refresh thread would
// never finish.
void recovery_worker() {
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    run.RecoverData();
    if (!run.isExited())
        run.SetStatus(STATUS_IDLE);
    run.notifyUpdateUI(1);
}

// Replaces each chosen disk by the volumes on it and passes other devices through, so the
// destination check compares against volumes rather than whole disks.
std::vector<i_storage_device_object*> scanned_volumes() {
    std::vector<i_storage_device_object*> volumes;
    CJ8UIDeviceManager* manager = J8UIController::DeviceManager();
    for (i_storage_device_object* device : J8UIController::DeviceController()->GetScanDevices()) {
        if (manager->is_disk_device(device)) {
            std::list<i_storage_device_object*> below;
            manager->GetVolumeObjectFromDisk(device, below);
            volumes.insert(volumes.end(), below.begin(), below.end());
        } else {
            volumes.push_back(device);
        }
    }
    return volumes;
}
}  // namespace

bool J8UIController::SearchNodesWithKey(const std::string& key, bool deleted_only,
                                        const char* notification) {
    CDataRecoveryControllerWapper& scan = coordinator();
    if (!scan.isExited() || scan.IsSearching())
        return false;
    // Must come before the status changes: an earlier refresh thread may still be polling the same
    // object, and on seeing it running again it would not end, so the join would never return.
    join_operation();
    g_search_key = key;
    g_search_deleted_only = deleted_only;
    scan.SetStatus(STATUS_RUNNING);
    startOperation(&scan, notification, &search_worker);
    return true;
}

// A ticked file that is currently hidden is left out, so the totals can change with what is shown.
void J8UIController::GetSelectedFilesAmout(unsigned long long& count, unsigned long long& size) {
    count = 0;
    size = 0;
    for (auto& [type, files] : coordinator().GetTypeMap()) {
        (void)type;
        for (i_file_object* file : files) {
            if (!file->is_node_can_be_shown() || file->get_checked_status() != CHECKED_ALL)
                continue;
            ++count;
            long long bytes = file->get_file_size();
            // A negative size adds nothing to the sum, though the file is still counted.
            size += bytes > 0 ? static_cast<unsigned long long>(bytes) : 0;
        }
    }
}

void J8UIController::UnselectedAllNodes() {
    coordinator().UnselectAllNodes();
}

bool J8UIController::isRecoverToOriginalDevice(const std::string& folder, std::string* reason) {
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    // The volume source is installed just for this check and removed right after it. reason is
    // written only when the answer is true.
    run.SetScannedVolumeSource(&scanned_volumes);
    bool same = run.IsRecoverToOringalDevice(folder.c_str()) != 0;
    run.SetScannedVolumeSource(nullptr);
    if (same && reason)
        *reason = run.GetSameDeviceReason();
    return same;
}

// The refusals come before any change of state, so a false result leaves the earlier run's totals
// and path in place.
bool J8UIController::RecoverData(const std::string& folder, const char* notification) {
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    if (folder.empty() || !run.isExited())
        return false;
    unsigned long long count = 0, size = 0;
    GetSelectedFilesAmout(count, size);
    if (count == 0)
        return false;
    // The previous threads must be gone before the totals, path and status they may still read are
    // replaced.
    join_operation();
    coordinator().SetSelectedFileCnt(count);
    coordinator().SetSelectedFileSize(size);
    run.SetDataTotalSize(size);
    run.SetTotalFilesCount(count);
    run.SetRecoveryPath(folder.c_str());
    run.ClearRecoveryRootDirectoryInfo();
    if (run.GetStatus() == STATUS_STOP_REQUESTED)
        run.SetStatus(STATUS_IDLE);
    run.SetStatus(STATUS_RUNNING);
    startOperation(&run, notification, &recovery_worker);
    return true;
}

std::string J8UIController::GetRecoveryProgressTotal(unsigned long long& total,
                                                     unsigned long long& current,
                                                     long long& code) {
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    // Held until the name has been copied into the result, so the figures and the file name belong
    // to the same moment.
    autolocker<recursive_mutex_locker> hold(run.progress_lock());
    _PROGRESS_INFO info = run.GetProgressInfo();
    total = info.total;
    current = info.current;
    code = static_cast<long long>(info.code);
    i_file_object* node = run.GetCurrentRecoveryNode();
    const char* name = node ? node->get_file_name() : nullptr;
    return name ? name : "";
}

// Unlike isDeviceScanRunning, this no longer counts a run once its stop has been requested.
bool J8UIController::IsRecoveryRunning() {
    int status = CUIRecoveryWapper::instance().GetStatus();
    return status == STATUS_RUNNING || status == STATUS_PAUSED;
}

bool J8UIController::isRecoveryPaused() {
    return CUIRecoveryWapper::instance().GetStatus() == STATUS_PAUSED;
}

void J8UIController::stopRecovery() {
    CUIRecoveryWapper::instance().stopProgress();
}

void J8UIController::pauseAndResumeRecoveryProgress() {
    CUIRecoveryWapper::instance().pauseAndResume();
}

unsigned long long J8UIController::GetTotalRecoveredFileCount() {
    return CUIRecoveryWapper::instance().GetTotalRecoveredFileCount();
}

// "a.tar.gz" gives "gz" and ".profile" gives "profile"; a name ending in a dot gives "", just like
// one without a dot.
std::string J8UIController::fileExtention(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}
