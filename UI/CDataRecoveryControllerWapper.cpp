#include "UI/CDataRecoveryControllerWapper.h"

#include <algorithm>
#include <cstring>

#include "UI/CJ8FileFilterWapper.h"
#include "Utility/unicode_text.h"
#include "include/filetime.h"

namespace {

using progress_hold = autolocker<recursive_mutex_locker>;

void file_into_months(j8_month_table& table, const _FILETIME& time, i_file_object* node) {
    int year = 0;
    int month = 0;
    if (j8::filetime_known(time) && j8::filetime_year_month(time, year, month))
        table[year][month].push_back(node);
}

}  // namespace

CDataRecoveryControllerWapper& CDataRecoveryControllerWapper::instance() {
    static CDataRecoveryControllerWapper coordinator;
    return coordinator;
}

CDataRecoveryControllerWapper::CDataRecoveryControllerWapper() = default;

CDataRecoveryControllerWapper::~CDataRecoveryControllerWapper() {
    ReleaseDataRecovery();
    {
        progress_hold hold(progress_lock_);
        roots_.clear();
        clear_found_files();
        all_folders_.clear();
        pending_folders_.clear();
        folder_set_.clear();
    }
    CleanControllers();
}

void CDataRecoveryControllerWapper::SetScanDeviceSource(i_scan_device_source* source) {
    progress_hold hold(progress_lock_);
    device_source_ = source;
}

void CDataRecoveryControllerWapper::SetAfterScanHook(void (*hook)()) {
    progress_hold hold(progress_lock_);
    after_scan_hook_ = hook;
}

void CDataRecoveryControllerWapper::SetControllerFactory(controller_factory factory) {
    progress_hold hold(progress_lock_);
    controller_factory_ = factory;
}

j8_result CDataRecoveryControllerWapper::ScanSelectedDevices() {
    ClearData();
    CleanControllers();
    std::vector<i_storage_device_object*> devices;
    i_scan_device_source* source = nullptr;
    {
        progress_hold hold(progress_lock_);
        source = device_source_;
    }
    if (source)
        devices = source->prepare_scan_list(isDeepScan() != 0);
    {
        progress_hold hold(progress_lock_);
        devices_remaining_ = static_cast<int>(devices.size());
    }
    j8_result result = 0;
    for (i_storage_device_object* device : devices) {
        if (!continue_work())
            break;
        {
            progress_hold hold(progress_lock_);
            --devices_remaining_;
        }
        source->set_current_device(device);
        result = ScanStorageDevice(device);
    }
    void (*hook)() = nullptr;
    {
        progress_hold hold(progress_lock_);
        hook = after_scan_hook_;
    }
    if (hook)
        hook();
    return result;
}

j8_result CDataRecoveryControllerWapper::ScanStorageDevice(i_storage_device_object* device) {
    autolocker<mutex_locker> scan(scan_lock_);
    if (!device)
        return J8_RESULT(j8_module_coordinator, coordinator_kind_failed);

    // A front-end thread inside the tables: report busy rather than wait.
    if (!progress_lock_.try_lock())
        return J8_RESULT(j8_module_coordinator, coordinator_kind_failed);
    update_needed_ = 0;
    i_scan_device_source* source = device_source_;
    controller_factory factory = controller_factory_;
    const bool deep = deep_scan_ != 0;
    const bool raw_only = raw_only_ != 0;
    const bool raw_with_deep = raw_with_deep_ != 0;
    progress_lock_.unlock();

    // A RAW-only scan reads any device, disk or volume, with the signature search alone.
    _RECOVERY_CONTROLLER_TYPE kind = RECOVERY_CONTROLLER_DELETED;
    const bool whole_disk =
        source ? source->is_whole_disk(device) : device->get_type() == DEVICE_DISK;
    if (raw_only)
        kind = RECOVERY_CONTROLLER_RAW;
    else if (deep && raw_with_deep)
        kind = RECOVERY_CONTROLLER_COMPLETE_RAW;
    else if (whole_disk)
        kind = RECOVERY_CONTROLLER_PARTITION;
    else if (deep)
        kind = RECOVERY_CONTROLLER_COMPLETE;

    i_data_recovery_controller* controller =
        factory ? factory(kind) : create_recovery_controller(kind);
    if (!controller)
        return J8_RESULT(j8_module_coordinator, coordinator_kind_no_controller);
    i_file_filter_object* filter = CJ8FileFilterWapper::instance().GetFilter();
    if (!filter) {
        controller->j8_release();
        return J8_RESULT(j8_module_coordinator, coordinator_kind_failed);
    }
    controller->intialize(filter);
    {
        progress_hold hold(progress_lock_);
        current_controller_ = controller;
        controllers_.push_back(controller);
    }
    return controller->start_data_recovery(device, this, this);
}

void CDataRecoveryControllerWapper::SetDeepScan(signed char deep) {
    progress_hold hold(progress_lock_);
    deep_scan_ = deep;
}

signed char CDataRecoveryControllerWapper::isDeepScan() {
    progress_hold hold(progress_lock_);
    return deep_scan_;
}

void CDataRecoveryControllerWapper::SetRAWOnly(signed char raw_only) {
    progress_hold hold(progress_lock_);
    raw_only_ = raw_only;
}

signed char CDataRecoveryControllerWapper::IsRAWSearchOnly() {
    progress_hold hold(progress_lock_);
    return raw_only_;
}

void CDataRecoveryControllerWapper::SetRAWWithDeepScan(signed char with_deep) {
    progress_hold hold(progress_lock_);
    raw_with_deep_ = with_deep;
}

signed char CDataRecoveryControllerWapper::IsRAWWithDeepScan() {
    progress_hold hold(progress_lock_);
    return raw_with_deep_;
}

void CDataRecoveryControllerWapper::ClearData() {
    progress_hold hold(progress_lock_);
    devices_remaining_ = 0;
    start_time_ = last_update_time_ = time(nullptr);
    selected_size_ = selected_count_ = 0;
    scanned_count_ = scanned_size_ = 0;
    scan_recovery_count_ = 0;
    // Extractors point into their controllers' searchers, which go below: release them
    // rather than leave them behind.
    for (auto& [root, extractor] : extractors_) ::j8_release(extractor);
    extractors_.clear();
    roots_.clear();
    all_folders_.clear();
    pending_folders_.clear();
    folder_set_.clear();
    clear_found_files();
    CleanControllers();
}

void CDataRecoveryControllerWapper::CleanControllers() {
    progress_hold hold(progress_lock_);
    for (i_data_recovery_controller* controller : controllers_) ::j8_release(controller);
    controllers_.clear();
    current_controller_ = nullptr;
}

void CDataRecoveryControllerWapper::ReleaseDataRecovery() {
    progress_hold hold(progress_lock_);
    for (auto& [root, extractor] : extractors_) ::j8_release(extractor);
    extractors_.clear();
}

unsigned long long CDataRecoveryControllerWapper::update_progress(_PROGRESS_INFO* info) {
    if (!info)
        return 0;
    progress_hold hold(progress_lock_);
    progress_ = *info;
    if (info->state == PROGRESS_FINISHED &&
        (devices_remaining_ == 0 || status_ == STATUS_STOP_REQUESTED)) {
        devices_remaining_ = 0;
        update_needed_ = 1;
        status_ = STATUS_IDLE;
    } else {
        update_needed_ = 1;
    }
    last_update_time_ = time(nullptr);
    return 0;
}

signed char CDataRecoveryControllerWapper::isOperationFinished() {
    progress_hold hold(progress_lock_);
    return operation_finished_;
}

void CDataRecoveryControllerWapper::finishOperation(signed char finished) {
    progress_hold hold(progress_lock_);
    operation_finished_ = finished;
}

signed char CDataRecoveryControllerWapper::show_fs_root_object(IFilesystemNode* root) {
    if (!root || !root->is_dir())
        return 0;
    {
        progress_hold hold(progress_lock_);
        const _tagSearcherType type = root->get_searcher_type();
        if (current_controller_ && !extractors_.count(root))
            extractors_[root] = current_controller_->get_data_recovery_interface(type);
        roots_.push_back(root);
    }
    notifyUpdateUI(1);
    return 1;
}

signed char CDataRecoveryControllerWapper::show_nodes_2_ui(i_file_object** nodes,
                                                           unsigned int count, signed char) {
    if (count == 0 || !nodes)
        return 0;
    i_file_filter_object* filter = CJ8FileFilterWapper::instance().GetFilter();
    unsigned long long files = 0;
    // One hold for the batch, not one per node.
    {
        progress_hold hold(progress_lock_);
        for (unsigned int i = 0; i < count; ++i) {
            i_file_object* node = nodes[i];
            if (!node)
                continue;
            if (node->is_dir()) {
                all_folders_.push_back(node);
                pending_folders_.push_back(node);
                folder_set_[node] = 0;
                continue;
            }
            files_.push_back(node);
            const unsigned type =
                filter ? static_cast<unsigned>(filter->get_file_node_type(node)) : 0;
            // The filter's classes are bits 1-64; anything else it might answer is "other".
            file_types_.push_back(
                static_cast<uint8_t>(type <= FILTER_ALL ? type : unsigned{FILTER_OTHER}));
            const long long size = node->get_file_size();
            if (size > 0)
                scanned_size_ += static_cast<unsigned long long>(size);
            ++files;
        }
        scanned_count_ += files;
    }
    notifyUpdateUI(1);
    return 1;
}

std::vector<IFilesystemNode*> CDataRecoveryControllerWapper::GetFileSystemNode() {
    progress_hold hold(progress_lock_);
    return roots_;
}

j8_type_table CDataRecoveryControllerWapper::GetTypeMap() {
    progress_hold hold(progress_lock_);
    j8_type_table types;
    for (size_t i = 0; i < files_.size(); ++i)
        if (file_types_[i] != 0)
            types[static_cast<_FILTER_TYPE>(file_types_[i])].push_back(files_[i]);
    return types;
}

void CDataRecoveryControllerWapper::clear_found_files() {
    std::vector<i_file_object*>().swap(files_);
    std::vector<uint8_t>().swap(file_types_);
    for (int which = 0; which < 3; ++which) {
        months_[which].clear();
        months_made_for_[which] = 0;
    }
}

const j8_month_table& CDataRecoveryControllerWapper::months_of(int which) {
    if (months_made_for_[which] != files_.size()) {
        months_[which].clear();
        for (i_file_object* node : files_) {
            const _FILETIME time = which == 0   ? node->get_created_time()
                                   : which == 1 ? node->get_modified_time()
                                                : node->get_last_access_time();
            file_into_months(months_[which], time, node);
        }
        months_made_for_[which] = files_.size();
    }
    return months_[which];
}

j8_month_table CDataRecoveryControllerWapper::GetCreateTimeMap() {
    progress_hold hold(progress_lock_);
    return months_of(0);
}

j8_month_table CDataRecoveryControllerWapper::GetModifyTimeMap() {
    progress_hold hold(progress_lock_);
    return months_of(1);
}

j8_month_table CDataRecoveryControllerWapper::GetAccessTimeMap() {
    progress_hold hold(progress_lock_);
    return months_of(2);
}

unsigned long long CDataRecoveryControllerWapper::GetScanFileCnt() {
    progress_hold hold(progress_lock_);
    return scanned_count_;
}

unsigned long long CDataRecoveryControllerWapper::GetScanFileSize() {
    progress_hold hold(progress_lock_);
    return scanned_size_;
}

i_data_recovery_wapper* CDataRecoveryControllerWapper::GetFileNodeDataRecover(i_file_object* node) {
    if (!node)
        return nullptr;
    IFilesystemNode* root = ::GetFileSystemNode(node);
    if (!root)
        return nullptr;
    progress_hold hold(progress_lock_);
    auto it = extractors_.find(root);
    return it == extractors_.end() ? nullptr : it->second;
}

signed char CDataRecoveryControllerWapper::FindRemoveData(i_file_object* folder) {
    progress_hold hold(progress_lock_);
    auto it = folder_set_.find(folder);
    if (it == folder_set_.end())
        return 0;
    folder_set_.erase(it);
    return 1;
}

void CDataRecoveryControllerWapper::RefreshAllData() {
    progress_hold hold(progress_lock_);
    if (view_type_ != 0)
        return;
    pending_folders_ = all_folders_;
    for (i_file_object* folder : all_folders_) folder_set_[folder] = 0;
}

void CDataRecoveryControllerWapper::UnselectAllNodes() {
    progress_hold hold(progress_lock_);
    for (IFilesystemNode* root : roots_) root->set_checked_status(CHECKED_NONE);
}

void CDataRecoveryControllerWapper::SetSearchKey(const char* key) {
    if (!key)
        return;
    progress_hold hold(progress_lock_);
    search_key_.clear();
    has_search_key_ = *key != '\0';
    if (has_search_key_)
        search_key_ = key;
}

const char* CDataRecoveryControllerWapper::GetSearchKey() {
    progress_hold hold(progress_lock_);
    return has_search_key_ ? search_key_.c_str() : nullptr;
}

void CDataRecoveryControllerWapper::SetSearching(signed char searching) {
    progress_hold hold(progress_lock_);
    searching_ = searching;
}

signed char CDataRecoveryControllerWapper::IsSearching() {
    progress_hold hold(progress_lock_);
    return searching_;
}

void CDataRecoveryControllerWapper::SetDeletedOnly(signed char deleted_only) {
    progress_hold hold(progress_lock_);
    deleted_only_ = deleted_only;
}

signed char CDataRecoveryControllerWapper::IsDeletedOnly() {
    progress_hold hold(progress_lock_);
    return deleted_only_;
}

bool CDataRecoveryControllerWapper::is_name_matched(i_file_object* node, const char* key) {
    if (!key || !*key)
        return true;
    return is_name_matched_form(node, j8::match_form(key));
}

bool CDataRecoveryControllerWapper::is_name_matched_form(i_file_object* node,
                                                         const std::string& key_form) {
    if (key_form.empty())
        return true;
    if (!node)
        return false;
    auto matches = [&key_form](i_file_object* n) {
        const char* name = n->get_file_name();
        return name && j8::name_contains_folded(name, key_form);
    };
    // The node or a folder above it; the tree's root (the volume) is no folder of it.
    // Linked trees have no loops, but the walk is bounded all the same.
    size_t budget = 4096;
    for (i_file_object* up = node; up && budget; --budget) {
        if (matches(up))
            return true;
        i_file_object* parent = up->get_parent_node();
        if (!parent || !parent->get_parent_node())
            break;  // no parent, or the parent is the root
        up = parent;
    }
    if (!node->is_dir())
        return false;
    // A folder also stays in view for a match below it.
    std::vector<i_file_object*> stack{node};
    while (!stack.empty()) {
        i_file_object* current = stack.back();
        stack.pop_back();
        for (i_file_object* child = current->get_first_children(); child;
             child = child->get_brother_node()) {
            if (matches(child))
                return true;
            if (child->is_dir())
                stack.push_back(child);
        }
    }
    return false;
}

void CDataRecoveryControllerWapper::SearchFileNodes() {
    SetStatus(STATUS_RUNNING);
    RefreshAllData();
    j8_type_table types;
    std::string key;
    bool has_key = false;
    signed char deleted_only = 0;
    types = GetTypeMap();
    {
        progress_hold hold(progress_lock_);
        key = search_key_;
        has_key = has_search_key_;
        deleted_only = deleted_only_;
    }
    const std::string key_form = has_key ? j8::match_form(key) : std::string();
    for (auto& [type, nodes] : types) {
        for (i_file_object* node : nodes) {
            node->set_node_shown(is_name_matched_form(node, key_form) ? 1 : 0);
            if (node->is_node_can_be_shown() && deleted_only && !node->is_dir())
                node->set_node_shown(node->is_deleted() ? 1 : 0);
        }
    }
    notifyUpdateUI(1);
    SetStatus(STATUS_IDLE);
}

int CDataRecoveryControllerWapper::GetScanType() {
    progress_hold hold(progress_lock_);
    return view_type_;
}

void CDataRecoveryControllerWapper::dummy_deprecated(int view_type) {
    progress_hold hold(progress_lock_);
    view_type_ = view_type;
}

void CDataRecoveryControllerWapper::SetCurrentScanRecoveryCnt(unsigned int count) {
    progress_hold hold(progress_lock_);
    scan_recovery_count_ = count;
}

unsigned int CDataRecoveryControllerWapper::GetCurrentScanRecoveryCnt() {
    progress_hold hold(progress_lock_);
    return scan_recovery_count_;
}

void CDataRecoveryControllerWapper::SetSelectedFileCnt(unsigned long long count) {
    progress_hold hold(progress_lock_);
    selected_count_ = count;
}

unsigned long long CDataRecoveryControllerWapper::GetSelectedFileCnt() {
    progress_hold hold(progress_lock_);
    return selected_count_;
}

void CDataRecoveryControllerWapper::SetSelectedFileSize(unsigned long long size) {
    progress_hold hold(progress_lock_);
    selected_size_ = size;
}

unsigned long long CDataRecoveryControllerWapper::GetSelectedFileSize() {
    progress_hold hold(progress_lock_);
    return selected_size_;
}

_tagVOLUME_INFORMATION* CDataRecoveryControllerWapper::GetStorageVolumeInfo(
    i_storage_device_object* device) {
    return device_volume_info(device);
}

int CDataRecoveryControllerWapper::GetDevicesRemaining() {
    progress_hold hold(progress_lock_);
    return devices_remaining_;
}

std::vector<i_data_recovery_controller*> CDataRecoveryControllerWapper::GetControllers() {
    progress_hold hold(progress_lock_);
    return controllers_;
}
