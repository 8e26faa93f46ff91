#include "CUIRecoveryWapper.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "EnumDevice/media_registry.h"

#include "CDataRecoveryControllerWapper.h"
#include "data_recovery.h"

namespace {

constexpr size_t name_max = 255;  // bytes in one Linux file name

// "photo.jpg" with k gives "photo_0001.jpg"; a name without extension (or one that only
// begins with a dot) gets the number at its end.
std::string numbered(const std::string& name, int k) {
    char number[16];
    std::snprintf(number, sizeof number, "_%04d", k);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The length of the well-formed UTF-8 sequence at text[at] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    if ((lead == 0xE0 && byte(at + 1) < 0xA0) || (lead == 0xED && byte(at + 1) > 0x9F) ||
        (lead == 0xF0 && byte(at + 1) < 0x90) || (lead == 0xF4 && byte(at + 1) > 0x8F))
        return 0;
    return length;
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
    // A new run: the root folders held open for the last one are let go.
    writer_.close();
    folder_names_.clear();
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
    for (size_t at = 0; at < name.size();) {
        size_t length = utf8_sequence(name, at);
        unsigned char lead = static_cast<unsigned char>(name[at]);
        bool control = length == 1 && (lead < 0x20 || lead == 0x7F);
        bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0;
        if (length == 0 || control || c1 || name[at] == '/') {
            safe += '_';
            at += length ? length : 1;
        } else {
            safe.append(name, at, length);
            at += length;
        }
    }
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

bool CUIRecoveryWapper::open_writer(const std::string& destination) {
    std::string folder = destination;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (writer_.is_open() && writer_.folder() == folder)
        return true;
    if (writer_.open(folder))
        return true;
    if (errno != ENOENT)
        return false;
    // The destination itself is the user's choice; its missing folders are made once,
    // before anything of the run is, and the folder is then opened as it stands.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return writer_.open(folder);
}

unique_fd CUIRecoveryWapper::open_recovery_file(i_file_object* node,
                                                const std::string& destination,
                                                std::string& path) {
    path.clear();
    if (!node || !node->is_node_can_be_shown())
        return unique_fd();
    IFilesystemNode* root = ::GetFileSystemNode(node);
    _tagSearcherType type = GetSearcherTypeViaFileNode(node);
    if (!root || type == SEARCHER_NONE || destination.empty())
        return unique_fd();
    if (!open_writer(destination))
        return unique_fd();

    // A fresh root folder per run: the first free number, made and opened in one step.
    char number[16];
    int n = GetRecoveryRootDirectoryInfo(type);
    std::string prefix = GetRecoveryRootFolderName(type);
    if (n <= 0) {
        n = writer_.make_root(prefix);
        if (n <= 0)
            return unique_fd();
        SetRecoveryRootDirectoryInfo(type, n);
    }
    std::snprintf(number, sizeof number, "%02d", n);
    std::string root_folder = prefix + number;
    if (!writer_.has_root(root_folder) && !writer_.adopt_root(root_folder))
        return unique_fd();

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
            return unique_fd();
    }
    std::reverse(names.begin(), names.end());
    std::string folder_text = writer_.folder() + "/" + root_folder;
    if (node->is_dir()) {
        writer_.open_folders(root_folder, names);
        return unique_fd();
    }
    std::string own = names.back();
    names.pop_back();
    for (const std::string& name : names) folder_text += "/" + name;
    if (writer_.open_folders(root_folder, names) < 0)
        return unique_fd();

    // A folder beside the file that has its name keeps it; the file is numbered.
    int first = 0;
    if (i_file_object* parent = node->get_parent_node()) {
        auto cached = folder_names_.find(parent);
        if (cached == folder_names_.end()) {
            std::vector<std::string> folders;
            size_t budget = 10000000;
            for (i_file_object* child = parent->get_first_children(); child && budget-- > 0;
                 child = child->get_brother_node()) {
                const char* name = child->get_file_name();
                if (child->is_dir())
                    folders.push_back(safe_path_component(name ? name : ""));
            }
            std::sort(folders.begin(), folders.end());
            cached = folder_names_.emplace(parent, std::move(folders)).first;
        }
        if (std::binary_search(cached->second.begin(), cached->second.end(), own))
            first = 1;
    }
    std::string chosen;
    unique_fd file = writer_.create_file(
        first ? numbered(own, first) : own,
        [&](int k) { return numbered(own, k + first); }, chosen);
    if (file.valid())
        path = folder_text + "/" + chosen;
    return file;
}

char* CUIRecoveryWapper::CreateFilePathForRecovery(void* opaque, char* destination) {
    auto* node = static_cast<i_file_object*>(opaque);
    if (!node || !destination)
        return nullptr;
    std::string path;
    unique_fd file = open_recovery_file(node, destination, path);
    if (!file.valid())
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
    unwritable_files_ = 0;
    made_files_ = 0;
    folder_names_.clear();
    writer_.close();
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
            std::string path;
            unique_fd out = open_recovery_file(file, destination, path);
            {
                autolocker<recursive_mutex_locker> hold(progress_lock_);
                current_path_ = path;
                ++(out.valid() ? made_files_ : unwritable_files_);
            }
            // No file could be made: the extractor reports the missing argument.
            result = extractor->recover_file_to_fd(out.get(), this);
            out.reset();
            if (reader)
                reader->j8_release();
        }
    }
    writer_.close();
    folder_names_.clear();
    {
        autolocker<recursive_mutex_locker> hold(progress_lock_);
        current_path_.clear();
    }
    SetStatus(STATUS_STOP_REQUESTED);
    notifyUpdateUI(1);
    SetStatus(STATUS_IDLE);
    return result;
}

unsigned long long CUIRecoveryWapper::GetUnwritableFileCount() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return unwritable_files_;
}

unsigned long long CUIRecoveryWapper::GetMadeFileCount() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return made_files_;
}

std::string CUIRecoveryWapper::GetCurrentRecoveryPath() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return current_path_;
}

void CUIRecoveryWapper::SetScannedSources(std::vector<storage_identity> sources) {
    scanned_sources_ = std::move(sources);
}

void CUIRecoveryWapper::SetMediaRegistry(i_media_registry* registry) {
    registry_ = registry;
}

std::string CUIRecoveryWapper::GetSameDeviceReason() {
    return same_device_reason_;
}

signed char CUIRecoveryWapper::IsRecoverToOringalDevice(const char* path) {
    same_device_reason_.clear();
    if (!path)
        return 0;
    // A destination that does not exist yet would be made in the nearest folder above it.
    dev_t device = 0;
    std::string nearest;
    if (!device_of_nearest_folder(path, device, &nearest))
        return 0;
    std::vector<storage_identity> sources = scanned_sources_;
    if (volume_source_) {
        for (i_storage_device_object* volume : volume_source_()) {
            _tagVOLUME_INFORMATION* record = device_volume_info(volume);
            if (!record)
                continue;
            if (static_cast<uint32_t>(record->device_id) == static_cast<uint32_t>(device)) {
                same_device_reason_ = nearest + " is on the scanned volume " + record->vol_name;
                return 1;
            }
            if (record->device_id != 0)
                sources.push_back(storage_identity::of_block(
                    static_cast<dev_t>(static_cast<uint32_t>(record->device_id))));
        }
    }
    if (sources.empty())
        return 0;
    std::unique_ptr<i_media_registry> machine;
    i_media_registry* registry = registry_;
    if (!registry) {
        machine = create_linux_media_registry();
        registry = machine.get();
    }
    std::string how;
    if (destination_on_sources(*registry, path, sources, &how)) {
        same_device_reason_ = how;
        return 1;
    }
    return 0;
}
