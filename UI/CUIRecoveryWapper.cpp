#include "CUIRecoveryWapper.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CDataRecoveryControllerWapper.h"
#include "data_recovery.h"

namespace {

constexpr size_t name_max = 255;  // bytes in one Linux file name

bool exists_no_follow(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_real_dir(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates path and its missing parents. Every component must end up a real folder, never
// a symbolic link, so nothing is reached outside the destination.
bool make_folders(const std::string& path) {
    if (path.empty())
        return false;
    size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        std::string part = path.substr(0, at);
        if (part.empty() || part == "/")
            continue;
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return is_real_dir(path);
}

// "photo.jpg" with k gives "photo_0001.jpg"; a name without extension (or one that only
// begins with a dot) gets the number at its end.
std::string numbered(const std::string& folder, const std::string& name, int k) {
    char number[16];
    std::snprintf(number, sizeof number, "_%04d", k);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return folder + name + number;
    return folder + name.substr(0, dot) + number + name.substr(dot);
}

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

CUIRecoveryWapper& CUIRecoveryWapper::instance() {
    static CUIRecoveryWapper* the_run = new CUIRecoveryWapper;
    return *the_run;
}

void CUIRecoveryWapper::SetRecoveryPath(const char* path) {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    destination_ = path ? path : "";
    if (!destination_.empty() && destination_.back() != '/')
        destination_ += '/';
}

std::string CUIRecoveryWapper::GetRecoveryPath() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return destination_;
}

void CUIRecoveryWapper::SetDataTotalSize(unsigned long long size) {
    total_size_ = size;
}
unsigned long long CUIRecoveryWapper::GetDataTotalSize() {
    return total_size_;
}
void CUIRecoveryWapper::SetTotalFilesCount(unsigned long long count) {
    total_files_ = count;
}
unsigned long long CUIRecoveryWapper::GetTotalFilesCount() {
    return total_files_;
}
unsigned long long CUIRecoveryWapper::GetTotalRecoveredFileSize() {
    return recovered_size_;
}
unsigned long long CUIRecoveryWapper::GetTotalRecoveredFileCount() {
    return recovered_files_;
}
i_file_object* CUIRecoveryWapper::GetCurrentRecoveryNode() {
    return current_node_;
}

void CUIRecoveryWapper::SetRecoveryRootDirectoryInfo(_tagSearcherType type, int number) {
    root_numbers_[type] = number;
}
int CUIRecoveryWapper::GetRecoveryRootDirectoryInfo(_tagSearcherType type) {
    auto found = root_numbers_.find(type);
    return found == root_numbers_.end() ? 0 : found->second;
}
void CUIRecoveryWapper::ClearRecoveryRootDirectoryInfo() {
    root_numbers_.clear();
}

void CUIRecoveryWapper::RestAll() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    current_node_ = nullptr;
    recovered_size_ = 0;
    total_files_ = 0;
    total_size_ = 0;
    update_needed_ = 0;
    progress_ = _PROGRESS_INFO{};
}

void CUIRecoveryWapper::SetScannedVolumeSource(volume_list_source source) {
    volume_source_ = std::move(source);
}

const char* CUIRecoveryWapper::GetRecoveryRootFolderName(_tagSearcherType type) {
    switch (type) {
        case SEARCHER_HFSPLUS:
            return "recovered_hfs_plus_data_";
        case SEARCHER_FAT:
            return "recovered_fat_data_";
        case SEARCHER_EXFAT:
            return "recovered_exfat_data_";
        case SEARCHER_RAW:
            return "recovered_raw_files_";
        default:
            return "";
    }
}

std::string CUIRecoveryWapper::safe_path_component(const std::string& name) {
    std::string safe;
    safe.reserve(name.size());
    for (char c : name) safe += (c == '/' || c == '\0') ? '_' : c;
    if (safe.empty())
        return "_unnamed_";
    if (safe == ".")
        return "_._";
    if (safe == "..")
        return "_.._";
    if (safe.size() > name_max) {
        // Keep the extension (when it is short) so the file still opens as its type;
        // room is left for a collision number.
        size_t dot = safe.rfind('.');
        std::string extension = (dot != std::string::npos && dot > 0 && safe.size() - dot <= 16)
                                    ? safe.substr(dot)
                                    : "";
        safe = cut_utf8(safe.substr(0, safe.size() - extension.size()),
                        name_max - 8 - extension.size()) +
               extension;
    }
    return safe;
}

char* CUIRecoveryWapper::CreateFilePathForRecovery(void* opaque, char* destination) {
    auto* node = static_cast<i_file_object*>(opaque);
    if (!node || !destination || !node->is_node_can_be_shown())
        return nullptr;
    IFilesystemNode* root = ::GetFileSystemNode(node);
    _tagSearcherType type = GetSearcherTypeViaFileNode(node);
    if (!root || type == SEARCHER_NONE)
        return nullptr;

    std::string base = destination;
    if (!base.empty() && base.back() != '/')
        base += '/';
    std::string root_folder;
    char number[16];
    int n = GetRecoveryRootDirectoryInfo(type);
    if (n > 0) {
        std::snprintf(number, sizeof number, "%02d", n);
        root_folder = base + GetRecoveryRootFolderName(type) + number;
    } else {
        // A fresh root folder per run: the first number whose folder does not exist yet,
        // created here (mkdir refuses an existing name, so two runs never share one).
        if (!base.empty() && !make_folders(base.substr(0, base.size() - 1)))
            return nullptr;
        for (n = 1; n < 100000; ++n) {
            std::snprintf(number, sizeof number, "%02d", n);
            std::string candidate = base + GetRecoveryRootFolderName(type) + number;
            if (exists_no_follow(candidate))
                continue;
            if (::mkdir(candidate.c_str(), 0755) == 0) {
                root_folder = candidate;
                break;
            }
            if (errno != EEXIST)
                return nullptr;
        }
        if (root_folder.empty())
            return nullptr;
        SetRecoveryRootDirectoryInfo(type, n);
    }

    // The names from the top of the tree down to the node; the root gives its volume name.
    std::vector<std::string> names;
    for (i_file_object* at = node; at; at = at->get_parent_node()) {
        if (at == root) {
            const char* volume = root->get_vol_name();
            names.push_back(safe_path_component(volume ? volume : ""));
            break;
        }
        const char* name = at->get_file_name();
        names.push_back(safe_path_component(name ? name : ""));
        if (names.size() > 4096)
            return nullptr;
    }
    std::string folder = root_folder;
    for (size_t i = names.size(); i-- > 1;) folder += "/" + names[i];
    const std::string& own = names.front();
    if (node->is_dir()) {
        make_folders(folder + "/" + own);
        return nullptr;
    }
    if (!make_folders(folder))
        return nullptr;
    folder += "/";
    std::string path = folder + own;
    for (int k = 1; exists_no_follow(path) && k < 1000000; ++k) path = numbered(folder, own, k);
    if (exists_no_follow(path))
        return nullptr;
    return ::strdup(path.c_str());
}

unsigned long long CUIRecoveryWapper::update_progress(_PROGRESS_INFO* info) {
    if (!info)
        return 1;
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    if (info->current > last_current_)
        recovered_size_ += info->current - last_current_;
    last_current_ = info->current;
    _PROGRESS_INFO stored{};
    stored.total = total_size_;
    stored.current = recovered_size_;
    stored.code = info->code;
    stored.state = info->state;
    progress_ = stored;
    if ((info->code & 0xFFFFFFFFull) == 0xD03)
        status_ = STATUS_PAUSED;
    update_needed_ = 1;
    return 0;
}

j8_result CUIRecoveryWapper::RecoverData() {
    CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
    recovered_size_ = 0;
    recovered_files_ = 0;
    coordinator.SetCurrentScanRecoveryCnt(coordinator.GetCurrentScanRecoveryCnt() + 1);
    j8_result result = 0;
    std::string destination = GetRecoveryPath();
    j8_type_table types = coordinator.GetTypeMap();
    for (auto& [type, files] : types) {
        if (continue_work() != 1)
            break;
        for (i_file_object* file : files) {
            if (continue_work() != 1)
                break;
            if (!file->is_node_can_be_shown() || file->get_checked_status() != CHECKED_ALL)
                continue;
            if (continue_work() != 1)
                break;
            i_data_recovery_wapper* extractor = coordinator.GetFileNodeDataRecover(file);
            if (!extractor)
                continue;
            IFileReader* reader = extractor->set_file_node(file);
            {
                autolocker<recursive_mutex_locker> hold(progress_lock_);
                current_node_ = file;
                ++recovered_files_;
            }
            char* path = CreateFilePathForRecovery(file, destination.data());
            result = extractor->recover_file_to(path, this);
            std::free(path);
            if (reader)
                reader->j8_release();
        }
    }
    SetStatus(STATUS_STOP_REQUESTED);
    notifyUpdateUI(1);
    SetStatus(STATUS_IDLE);
    return result;
}

signed char CUIRecoveryWapper::IsRecoverToOringalDevice(const char* path) {
    if (!path)
        return 0;
    struct stat info {};
    if (::stat(path, &info) != 0)
        return 0;
    if (!volume_source_)
        return 0;
    for (i_storage_device_object* volume : volume_source_()) {
        _tagVOLUME_INFORMATION* record = device_volume_info(volume);
        if (record &&
            static_cast<uint32_t>(record->device_id) == static_cast<uint32_t>(info.st_dev))
            return 1;
    }
    return 0;
}
