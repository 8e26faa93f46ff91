/*
 * Copies the checked files of a finished scan into numbered folders under the destination and
 * writes a report into each of these. For one file, RecoverData gets the extractor from the scan
 * coordinator, lets place_for_file make the folders and pick a free name, and then either copies
 * on its own thread or hands a small file to the writer threads. Status, totals and records are
 * shared with those threads and the front end under the progress lock, while names still being
 * written have a lock of their own. The reports are made once the writers are idle and before the
 * root folders are let go. A separate check tells whether a destination lies on a scanned device.
 */
#include "UI/CUIRecoveryWapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "DataRecovery/copy_writers.h"
#include "DataRecovery/destination_copy.h"
#include "EnumDevice/media_registry.h"
#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/device_controller.h"
#include "UI/ui_device_manager.h"
#include "Utility/file_node.h"
#include "include/data_recovery.h"
#include "include/filetime.h"

namespace {

constexpr size_t name_max = 255;  // bytes in one Linux file name

// "photo.jpg" with k gives "photo_0001.jpg"; a name without extension (or one that only
// begins with a dot) gets the number at its end.
std::string numbered(const std::string& name, int k) {
    // Four digits are the least, not the most: 12 gives "_0012" and 12345 gives "_12345". The
    // buffer holds the longest int with the underscore and the closing null.
    char number[16];
    std::snprintf(number, sizeof number, "_%04d", k);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + number;
    // The number goes before the last dot, so "a.tar.gz" with 2 becomes "a.tar_0002.gz".
    return name.substr(0, dot) + number + name.substr(dot);
}

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text;
    // text[end] is the first byte to be dropped. When it is a continuation byte the cut would fall
    // inside a character, so end moves back to that character's lead byte, which is dropped too.
    // The bytes 61 C3 A9 with limit 2 give just 61.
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
    // The second test keeps the reads below inside the text when a sequence is broken off at its
    // end.
    if (length == 0 || text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    // Four lead bytes allow a narrower second byte: E0 below A0 and F0 below 90 would be overlong,
    // ED above 9F would be a surrogate, and F4 above 8F would pass U+10FFFF.
    if ((lead == 0xE0 && byte(at + 1) < 0xA0) || (lead == 0xED && byte(at + 1) > 0x9F) ||
        (lead == 0xF0 && byte(at + 1) < 0x90) || (lead == 0xF4 && byte(at + 1) > 0x8F))
        return 0;
    return length;
}

}  // namespace

CUIRecoveryWapper& CUIRecoveryWapper::instance() {
    // Allocated and never deleted, so the object is still there while other static objects are
    // destroyed at exit.
    static CUIRecoveryWapper* the_run = new CUIRecoveryWapper;
    return *the_run;
}

void CUIRecoveryWapper::SetRecoveryPath(const char* path) {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    // A null path clears the destination. The closing slash matters because RecoverData puts the
    // root folder's name directly behind this text.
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
    // 0 stands for a type that has no root folder yet; place_for_file then makes one and stores
    // its number.
    return found == root_numbers_.end() ? 0 : found->second;
}
void CUIRecoveryWapper::ClearRecoveryRootDirectoryInfo() {
    root_numbers_.clear();
    // A new run: the root folders held open for the last one are let go.
    writer_.close();
    folder_names_.clear();
}

void CUIRecoveryWapper::RestAll() {
    // The status word, the file records and the destination are left as they are.
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    current_node_ = nullptr;
    recovered_size_ = 0;
    total_files_ = 0;
    total_size_ = 0;
    update_needed_ = 0;
    progress_ = _PROGRESS_INFO{};
}

void CUIRecoveryWapper::SetScannedVolumeSource(volume_list_source source) {
    // With an empty function set, IsRecoverToOringalDevice falls back to the device controller's
    // scan list.
    volume_source_ = std::move(source);
}

const char* CUIRecoveryWapper::GetRecoveryRootFolderName(_tagSearcherType type) {
    // These are prefixes: place_for_file adds a number of at least two digits, as in
    // "recovered_fat_data_03". The empty text for other types is not a usable folder name by
    // itself.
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

// Makes one path component out of a name read from the scanned disk. Slashes, control characters
// and bytes that are not well-formed UTF-8 become underscores, so "a/b" turns into "a_b" and
// cannot add a folder level. Different names can become equal this way; place_for_file sorts that
// out by numbering.
std::string CUIRecoveryWapper::safe_path_component(const std::string& name) {
    std::string safe;
    safe.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        size_t length = utf8_sequence(name, at);
        unsigned char lead = static_cast<unsigned char>(name[at]);
        bool control = length == 1 && (lead < 0x20 || lead == 0x7F);
        // U+0080 to U+009F, a second range of control characters, are encoded as C2 80 to C2 9F.
        bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0;
        if (length == 0 || control || c1 || name[at] == '/') {
            safe += '_';
            // A malformed byte has length 0 and is stepped over singly, which keeps the loop
            // moving. A two-byte control character is replaced by one underscore, not two.
            at += length ? length : 1;
        } else {
            safe.append(name, at, length);
            at += length;
        }
    }
    // An empty component would vanish from the path, and "." and ".." would name the folder itself
    // or the one above it.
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
        // Eight bytes stay free for the number that numbered may add. With ".jpeg" the stem is cut
        // to at most 255 - 8 - 5 = 242 bytes, which makes 247 in all, and "_0001" brings that to
        // 252.
        safe = cut_utf8(safe.substr(0, safe.size() - extension.size()),
                        name_max - 8 - extension.size()) +
               extension;
    }
    return safe;
}

bool CUIRecoveryWapper::open_writer(const std::string& destination) {
    // Closing slashes are removed so that the same destination compares equal to the folder
    // already open; a lone "/" is kept.
    std::string folder = destination;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (writer_.is_open() && writer_.folder() == folder)
        return true;
    if (writer_.open(folder))
        return true;
    // Folders are made just for a path that does not exist. Another failure, such as a refused
    // permission, goes to the caller with its errno.
    if (errno != ENOENT)
        return false;
    // The destination itself is the user's choice; its missing folders are made once,
    // before anything of the run is, and the folder is then opened as it stands.
    std::error_code error;
    // The error is not looked at here, because opening the folder again fails as well when it
    // could not be made.
    std::filesystem::create_directories(folder, error);
    return writer_.open(folder);
}

// Finds where a node's file goes: opens the destination, gets the run's root folder for the node's
// searcher type, makes the folders from the volume name down, and picks a free name. On success
// place holds the folder's descriptor, the name and the full path for display. On false,
// RecoverData turns errno into the message of the file's record. The file itself is not created
// here.
bool CUIRecoveryWapper::place_for_file(i_file_object* node, const std::string& destination,
                                       recovery_file_place& place) {
    // Preset for the refusals below that make no system call and so would leave errno with an
    // unrelated value.
    errno = EINVAL;
    if (!node || !node->is_node_can_be_shown())
        return false;
    IFilesystemNode* root = ::GetFileSystemNode(node);
    _tagSearcherType type = GetSearcherTypeViaFileNode(node);
    if (!root || type == SEARCHER_NONE || destination.empty())
        return false;
    if (!open_writer(destination))
        return false;

    // A fresh root folder per run: the first free number, made and opened in one step.
    char number[16];
    // The first file of a type in a run finds 0 and makes the folder; later files of that type
    // reuse the stored number and so share the folder.
    int n = GetRecoveryRootDirectoryInfo(type);
    std::string prefix = GetRecoveryRootFolderName(type);
    if (n <= 0) {
        n = writer_.make_root(prefix);
        if (n <= 0)
            return false;
        SetRecoveryRootDirectoryInfo(type, n);
    }
    std::snprintf(number, sizeof number, "%02d", n);
    std::string root_folder = prefix + number;
    // The numbers outlive the writer: RecoverData closes the writer but leaves the numbers until
    // ClearRecoveryRootDirectoryInfo. A folder known by number may therefore have to be taken up
    // again instead of made.
    if (!writer_.has_root(root_folder) && !writer_.adopt_root(root_folder))
        return false;

    // The names from the top of the tree down to the node; the root gives its volume name.
    std::vector<std::string> names;
    // Collected from the node upwards, for example "a.txt", "docs", "DISK", and turned round
    // below. The walk ends at the root so that nothing above the volume name enters the path.
    for (i_file_object* at = node; at; at = at->get_parent_node()) {
        if (at == root) {
            const char* volume = root->get_vol_name();
            names.push_back(safe_path_component(volume ? volume : ""));
            break;
        }
        const char* name = at->get_file_name();
        names.push_back(safe_path_component(name ? name : ""));
        // Bounds the depth, so a damaged tree whose parents form a loop cannot keep the walk going
        // for ever.
        if (names.size() > 4096)
            return false;
    }
    std::reverse(names.begin(), names.end());
    // A folder gets its place on the disk, but there is no file to write: the caller sees false
    // with EISDIR although the folders may have been made.
    if (node->is_dir()) {
        writer_.open_folders(root_folder, names);
        errno = EISDIR;
        return false;
    }
    std::string own = names.back();
    names.pop_back();
    // This text is for display, for the report and as a key for names in flight. Folders are
    // opened through the writer's descriptors, not through this path.
    std::string folder_text = writer_.folder() + "/" + root_folder;
    for (const std::string& name : names) folder_text += "/" + name;
    int folder = writer_.open_folders(root_folder, names);
    if (folder < 0)
        return false;

    // A folder beside the file that has its name keeps it; the file is numbered.
    int first = 0;
    // The names of a parent's subfolders are gathered once and kept sorted, so that a folder with
    // many files is not walked again for each of them. They are stored after safe_path_component,
    // since the names must be compared as they will stand on the destination.
    if (i_file_object* parent = node->get_parent_node()) {
        auto cached = folder_names_.find(parent);
        if (cached == folder_names_.end()) {
            std::vector<std::string> folders;
            // Bounds the walk over the siblings in case a damaged tree links them into a loop.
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
        // A file "data" beside a folder "data" starts as "data_0001", whichever of the two reaches
        // the destination first.
        if (std::binary_search(cached->second.begin(), cached->second.end(), own))
            first = 1;
    }
    const std::string folder_prefix = folder_text + "/";
    // The numbers offered are shifted by first: when "data_0001" was already the first candidate,
    // k = 1 gives "data_0002". The last argument also rules out names given to the writer threads,
    // whose files may not be visible in the folder yet.
    std::string chosen = writer_.free_name(
        first ? numbered(own, first) : own, [&](int k) { return numbered(own, k + first); },
        [&](const std::string& candidate) {
            // Writer threads remove entries when their copies end, so even this look-up needs the
            // lock.
            std::lock_guard<std::mutex> hold(names_lock_);
            return !names_in_flight_.empty() && names_in_flight_.count(folder_prefix + candidate);
        });
    if (chosen.empty())
        return false;
    place.folder_fd = folder;
    place.name = chosen;
    place.name_checked = true;
    place.shown_path = folder_text + "/" + chosen;
    const recovery_destination::hand_over& owner = writer_.owner();
    // All bits set is the value that chown takes as "leave this id alone".
    place.owner_uid = owner.active ? owner.uid : static_cast<unsigned int>(-1);
    place.owner_gid = owner.active ? owner.gid : static_cast<unsigned int>(-1);
    return true;
}

// Gives the full path as text that the caller must free with free(). Folders on the way are made,
// the file is not; null comes back for a folder node as for a failure.
char* CUIRecoveryWapper::CreateFilePathForRecovery(void* opaque, char* destination) {
    auto* node = static_cast<i_file_object*>(opaque);
    if (!node || !destination)
        return nullptr;
    recovery_file_place place;
    if (!place_for_file(node, destination, place))
        return nullptr;
    return ::strdup(place.shown_path.c_str());
}

namespace {
// A status in which the run ends: a full destination must not turn it into a pause.
bool stop_asked(int status) {
    return status == STATUS_STOP_REQUESTED || status == STATUS_IDLE || status == STATUS_EXITED;
}
}  // namespace

// What the writer threads tell the run: only a refused write (the run pauses); their
// bytes are counted as each copy ends.
class CUIRecoveryWapper::writer_progress final : public i_progress_wapper {
public:
    // Holds the run by reference, so the run must outlive the writer threads that use this object.
    explicit writer_progress(CUIRecoveryWapper& run) : run_(run) {}
    // The writers poll the run's own status, so a pause or a stop of the run reaches them too.
    signed char continue_work() override { return run_.continue_work(); }
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        // Byte counts are not passed on: last_current_ follows one copy at a time, and counts from
        // several threads would mix in it.
        if (info && result_failed(info->code))
            run_.note_refused_write(info->code);
        return 0;
    }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}

private:
    CUIRecoveryWapper& run_;
};

void CUIRecoveryWapper::note_refused_write(unsigned long long code) {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    progress_.code = code;
    // A stop asked meanwhile holds: several writers may find the destination full at once.
    if ((code & 0xFFFFFFFFull) == 0xD03 && !stop_asked(status_))
        status_ = STATUS_PAUSED;
    update_needed_ = 1;
}

void CUIRecoveryWapper::SetWriterThreads(unsigned threads) {
    // RecoverData makes writer threads for a value above 1, so 0 and 1 both mean that the calling
    // thread does the copying.
    writer_threads_ = std::max(1u, threads);
}

unsigned long long CUIRecoveryWapper::update_progress(_PROGRESS_INFO* info) {
    if (!info)
        return 1;
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    // info->current is a running count, so only its growth is added: 100 and then 250 add 100 and
    // 150 when the base was 0. A smaller value adds nothing and becomes the new base.
    if (info->current > last_current_)
        recovered_size_ += info->current - last_current_;
    last_current_ = info->current;
    _PROGRESS_INFO stored{};
    // The record shown to the front end carries the totals of the whole run in place of those of
    // the single copy; code and state are taken over.
    stored.total = total_size_;
    stored.current = recovered_size_;
    stored.code = info->code;
    stored.state = info->state;
    progress_ = stored;
    if ((info->code & 0xFFFFFFFFull) == 0xD03 && !stop_asked(status_))
        status_ = STATUS_PAUSED;
    update_needed_ = 1;
    return 0;
}

namespace {

// "/" + the volume name + "/" + the names down to node, as the scan listing gives it.
std::string source_path_of(i_file_object* node) {
    // The names stay as the scan read them, without safe_path_component, so the report can show
    // "a/b" for a file that was written as "a_b". The walk has the same depth bound as
    // place_for_file, but a chain that is too long is cut off here and not refused.
    IFilesystemNode* root = ::GetFileSystemNode(node);
    std::vector<std::string> names;
    for (i_file_object* at = node; at && names.size() <= 4096; at = at->get_parent_node()) {
        if (at == root) {
            const char* volume = root->get_vol_name();
            names.push_back(volume ? volume : "");
            break;
        }
        const char* name = at->get_file_name();
        names.push_back(name ? name : "");
    }
    std::string path;
    for (size_t i = names.size(); i-- > 0;) path += "/" + names[i];
    return path;
}

std::string unix_time_text(long long seconds) {
    time_t value = static_cast<time_t>(seconds);
    struct tm fields {};
    char text[40];
    // The result is in UTC, hence the closing Z. A time whose year does not fit struct tm makes
    // gmtime_r fail and gives an empty text.
    if (!gmtime_r(&value, &fields) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields))
        return "";
    return text;
}

nlohmann::json report_time(const _FILETIME& time) {
    // An unknown time becomes a JSON null, which the CSV row later shows as an empty field.
    if (!j8::filetime_known(time))
        return nullptr;
    return unix_time_text(static_cast<long long>(j8::filetime_to_unix(time)));
}

// A CSV field: quoted, quotes doubled. A field that a spreadsheet would take for a formula
// (names come from the scanned disk) is prefixed with an apostrophe.
std::string csv_field(const std::string& text) {
    std::string field = "\"";
    // The apostrophe goes inside the quotes: the text =1+1 is written as "'=1+1".
    if (!text.empty() && std::strchr("=+-@\t\r", text[0]))
        field += '\'';
    for (char c : text) {
        if (c == '"')
            field += '"';
        field += c;
    }
    return field + "\"";
}

// Writes text to fd and closes it; false (errno set) when a write or the close fails.
bool write_text_and_close(int fd, const std::string& text) {
    // write may take less than it was given, so the loop goes on from where it stopped. An
    // interrupted call is repeated and does not count as a failure.
    const char* at = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t done = ::write(fd, at, left);
        if (done < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so one is supplied for the caller's message.
        if (done <= 0) {
            if (done == 0)
                errno = ENOSPC;
            ok = false;
            break;
        }
        at += done;
        left -= static_cast<size_t>(done);
    }
    // close may change errno, so the write's error is kept and put back. A close that fails after
    // good writes counts as a failure, because some file systems report a lost write only then.
    int saved = errno;
    if (::close(fd) != 0 && ok)
        return false;
    errno = saved;
    return ok;
}

}  // namespace

std::vector<CUIRecoveryWapper::file_record> CUIRecoveryWapper::GetFileRecords() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return records_;
}

void CUIRecoveryWapper::SetReportCsv(bool csv) {
    report_csv_ = csv;
}

void CUIRecoveryWapper::SetReportSource(const std::string& source) {
    report_source_ = source;
}

std::vector<std::string> CUIRecoveryWapper::GetReportPaths() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return report_paths_;
}

std::vector<std::string> CUIRecoveryWapper::GetReportFailures() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return report_failures_;
}

// Recovers the checked files and returns the result of the last copy made on this thread; copies
// by the writer threads show up in the records alone. The status must be running or paused
// beforehand: from idle, continue_work gives 0 and the files are merely recorded as not tried. One
// failed file does not end the run. The call blocks until the copies and reports are done, and
// leaves the status idle.
j8_result CUIRecoveryWapper::RecoverData() {
    CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
    recovered_size_ = 0;
    recovered_files_ = 0;
    unwritable_files_ = 0;
    folder_names_.clear();
    writer_.close();
    {
        autolocker<recursive_mutex_locker> hold(progress_lock_);
        records_.clear();
        report_paths_.clear();
        report_failures_.clear();
    }
    const long long started = static_cast<long long>(std::time(nullptr));
    coordinator.SetCurrentScanRecoveryCnt(coordinator.GetCurrentScanRecoveryCnt() + 1);
    j8_result result = 0;
    // Read once, so a destination set during the run does not split it over two places.
    std::string destination = GetRecoveryPath();
    // Files of up to small_file bytes are read whole here and written by the writer
    // threads; larger ones are copied here, chunk by chunk.
    constexpr unsigned long long small_file = 1 << 20;
    writer_progress writers_progress(*this);
    std::unique_ptr<copy_writers> writers;
    if (writer_threads_ > 1)
        writers = std::make_unique<copy_writers>(
            writer_threads_, &writers_progress,
            [this](size_t index, j8_result code, file_recovery_result& done) {
                (void)code;
                // The path is taken out before the result replaces it, because it is the key to
                // remove from names_in_flight_. The two locks are held one after the other, not
                // together.
                std::string path;
                {
                    autolocker<recursive_mutex_locker> hold(progress_lock_);
                    // The reference may be used only under the lock: the run keeps appending to
                    // records_, and growing the vector moves its elements.
                    file_record& record = records_[index];
                    path = std::move(record.result.path);  // the place's shown path
                    record.result = std::move(done);
                    recovered_size_ += record.result.bytes_written;
                    progress_.current = recovered_size_;
                    update_needed_ = 1;
                }
                std::lock_guard<std::mutex> hold(names_lock_);
                names_in_flight_.erase(path);
            },
            16 << 20);
    // The folder of a copy handed to the writers stays open for them through a descriptor
    // of its own, shared by the copies into that folder. Only folders that take unnamed
    // files are given to the writers: elsewhere a copy is written as NAME.partial first,
    // a name that a copy of a file called so, written at the same time, would find taken.
    std::shared_ptr<held_folder> folder_held;
    std::string folder_held_text;
    bool folder_takes_unnamed = false;
    // Makes folder_held stand for the place's folder and tells whether the writers may be used for
    // it. Successive files in one folder share a single descriptor and a single probe. The folder
    // is known by the shown path without the name, so "/out/docs/a.txt" gives "/out/docs/".
    auto hold_folder = [&](const recovery_file_place& place) {
        std::string folder_text =
            place.shown_path.substr(0, place.shown_path.size() - place.name.size());
        if (!folder_held || folder_held->fd < 0 || folder_held_text != folder_text) {
            // Replacing the pointer does not close the earlier folder while a waiting copy still
            // shares it.
            folder_held =
                std::make_shared<held_folder>(::fcntl(place.folder_fd, F_DUPFD_CLOEXEC, 0));
            folder_held_text = folder_text;
            // Whether unnamed files work depends on the file system, so it is tried on the folder
            // itself.
            int probe = ::openat(place.folder_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
            folder_takes_unnamed = probe >= 0;
            if (probe >= 0)
                ::close(probe);  // never named: it goes with its descriptor
        }
        return folder_held->fd >= 0 && folder_takes_unnamed;
    };
    j8_type_table types = coordinator.GetTypeMap();
    for (auto& [type, files] : types) {
        for (i_file_object* file : files) {
            // A partly checked node is passed over just like an unchecked one.
            if (!file->is_node_can_be_shown() || file->get_checked_status() != CHECKED_ALL)
                continue;
            file_record record;
            record.node = file;
            record.type = GetSearcherTypeViaFileNode(file);
            record.source_path = source_path_of(file);
            long long size = file->get_file_size();
            record.result.size = size > 0 ? static_cast<unsigned long long>(size) : 0;
            // A pause takes hold here between two files, since continue_work returns after the
            // resume or the stop. After a stop the loop still goes through the remaining files, so
            // that each gets its record.
            if (continue_work() != 1) {
                // Not reached: the run was stopped.
                record.result.message = "not tried: the recovery was stopped";
                autolocker<recursive_mutex_locker> hold(progress_lock_);
                records_.push_back(std::move(record));
                continue;
            }
            i_data_recovery_wapper* extractor = coordinator.GetFileNodeDataRecover(file);
            // This points the extractor at the file: the calls that read or recover it below are
            // not given the node. The reader that comes back must be released once on either way
            // out, in the writer branch or after the last one.
            IFileReader* reader = extractor ? extractor->set_file_node(file) : nullptr;
            {
                autolocker<recursive_mutex_locker> hold(progress_lock_);
                current_node_ = file;
                // Counts the files reached, whether or not their copy succeeds.
                ++recovered_files_;
            }
            recovery_file_place place;
            // Cleared first and saved right after the call, so that the message shows the reason
            // of this file and not one left by an earlier or later call.
            errno = 0;
            bool placed = place_for_file(file, destination, place);
            int place_error = errno;
            // Asked after place_for_file, which may just have made the folder. It is filled in for
            // a failed file too, so that the file still appears in that folder's report.
            int number = GetRecoveryRootDirectoryInfo(record.type);
            if (number > 0) {
                char suffix[16];
                std::snprintf(suffix, sizeof suffix, "%02d", number);
                record.root_folder =
                    destination + GetRecoveryRootFolderName(record.type) + suffix;
            }
            if (!extractor) {
                record.result.status = file_recovery_status::failed;
                record.result.message = "no extractor for the file's volume";
            } else if (!placed) {
                // The layout's folders are reached through descriptors only; one that is a
                // link, a file or someone else's folder now stops this file, not the run.
                record.result.status = file_recovery_status::failed;
                record.result.message =
                    std::string("no destination file could be made for the file: ") +
                    std::strerror(place_error ? place_error : EINVAL);
                autolocker<recursive_mutex_locker> hold(progress_lock_);
                ++unwritable_files_;
            } else if (file_copy_content content;
                       writers && extractor->read_whole_file(small_file, content) &&
                       hold_folder(place)) {
                // The content is in memory by now, so the reader can go back before the writer
                // starts.
                if (reader)
                    reader->j8_release();
                {
                    // The name must be marked before the next file is placed. Otherwise two files
                    // of the same name could both be given it while the first is still waiting to
                    // be written.
                    std::lock_guard<std::mutex> hold(names_lock_);
                    names_in_flight_.insert(place.shown_path);
                }
                copy_writers::job work;
                {
                    // The record has to exist before the job is submitted, because the completion
                    // callback reaches it by index. Its index is the size before the append. It
                    // stands as failed until the callback puts the real result in.
                    autolocker<recursive_mutex_locker> hold(progress_lock_);
                    work.index = records_.size();
                    record.result = content.result;
                    record.result.status = file_recovery_status::failed;
                    record.result.path = place.shown_path;  // until the copy ends
                    records_.push_back(std::move(record));
                }
                work.folder = folder_held;
                work.place = std::move(place);
                // The job uses the shared duplicate and not the writer's own descriptor, which may
                // be closed when the run moves on to another folder.
                work.place.folder_fd = folder_held->fd;
                work.content = std::move(content);
                writers->submit(std::move(work));
                continue;
            } else {
                // Passing the run itself as the progress object makes this copy follow its pause
                // and stop and feed its byte total.
                result = extractor->recover_file_into(&place, this);
                // The detailed result is preferred; without one, the status is derived from the
                // return code alone.
                if (const file_recovery_result* done = extractor->last_recovery_result()) {
                    record.result = *done;
                } else {
                    record.result.status =
                        result_failed(result) ? file_recovery_status::failed : file_recovery_status::ok;
                    record.result.path = place.shown_path;
                }
            }
            if (reader)
                reader->j8_release();
            autolocker<recursive_mutex_locker> hold(progress_lock_);
            records_.push_back(std::move(record));
        }
    }
    // The records must be final before WriteReports reads them without a lock. The writers go
    // before the folder descriptor and the progress object they use.
    if (writers)
        writers->wait_idle();
    writers.reset();
    folder_held.reset();
    WriteReports(started, static_cast<long long>(std::time(nullptr)));
    // Closed after the reports, which are created in the root folders the writer holds open.
    writer_.close();
    folder_names_.clear();
    SetStatus(STATUS_STOP_REQUESTED);
    // The refresh is asked for before the status turns idle, so a front end that sees the run
    // ended also finds the refresh flag set.
    notifyUpdateUI(1);
    SetStatus(STATUS_IDLE);
    return result;
}

// Writes one report per root folder, so files from two searcher types end up in two reports. The
// writer must still be open, and the writer threads must have finished.
void CUIRecoveryWapper::WriteReports(long long started, long long finished) {
    // The records are made on this thread only: read here without taking the lock.
    std::map<std::string, std::vector<const file_record*>> by_root;
    // A record without a root folder has nowhere to be reported and is left out. The pointers stay
    // valid because records_ does not change during this method.
    for (const file_record& record : records_)
        if (!record.root_folder.empty())
            by_root[record.root_folder].push_back(&record);
    for (auto& [root, list] : by_root) {
        // The document is written record by record: each record's object is dumped alone
        // and indented to its place in the "files" array, which gives the text the whole
        // document would dump ("files" is its first key), without holding that document.
        std::string text = "{\n  \"files\": [";
        std::string csv;
        if (report_csv_)
            csv =
                "filename,recovered_path,filesize,bytes_written,sha256,status,unreadable,"
                "crtime,mtime,atime,deleted,message\n";
        std::map<std::string, unsigned long long> counts;
        for (const file_record* record : list) {
            const file_recovery_result& r = record->result;
            std::string relative = r.path;
            // Paths are given relative to the report's own folder:
            // "/out/recovered_fat_data_01/DISK/a.txt" becomes "DISK/a.txt". An empty path, for a
            // file that got no place, becomes null in the JSON.
            if (relative.compare(0, root.size() + 1, root + "/") == 0)
                relative = relative.substr(root.size() + 1);
            nlohmann::json ranges = nlohmann::json::array();
            std::string range_text;
            for (const file_byte_range& range : r.unreadable) {
                ranges.push_back({{"file_offset", range.offset}, {"len", range.length}});
                // In the CSV the ranges share one field as offset+length pairs, for example
                // "4096+512 8192+1024".
                range_text += (range_text.empty() ? "" : " ") + std::to_string(range.offset) +
                              "+" + std::to_string(range.length);
            }
            bool deleted = record->node && record->node->is_deleted() != 0;
            nlohmann::json item;
            item["id"] = record->node ? record->node->get_current_node_id() : 0;
            item["filename"] = record->source_path;
            item["recovered_path"] = relative.empty() ? nlohmann::json(nullptr) : nlohmann::json(relative);
            item["filesize"] = r.size;
            item["bytes_written"] = r.bytes_written;
            item["sha256"] = r.sha256.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.sha256);
            item["status"] = file_recovery_status_name(r.status);
            item["unreadable"] = ranges;
            item["crtime"] = record->node ? report_time(record->node->get_created_time()) : nullptr;
            item["mtime"] = record->node ? report_time(record->node->get_modified_time()) : nullptr;
            item["atime"] = record->node ? report_time(record->node->get_last_access_time()) : nullptr;
            item["deleted"] = deleted;
            item["alloc"] = !deleted;
            // The key is present just for deleted nodes of this class that have a judgement;
            // otherwise it is missing and not null.
            if (auto* known = dynamic_cast<j8_file_node_wapper*>(record->node); known && deleted)
                if (const char* judged = recoverability_name(known->get_recoverability()))
                    item["recoverable"] = judged;
            item["message"] = r.message;
            ++counts[file_recovery_status_name(r.status)];
            text += record == list.front() ? "\n    " : ",\n    ";
            // Names from a damaged disk may not be valid UTF-8, on which dump throws by default.
            // With replace, the bad bytes become U+FFFD and the report is still written.
            std::string dumped = item.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
            // Dumped strings escape their line ends: every '\n' is the layout's own.
            for (char c : dumped) {
                text += c;
                if (c == '\n')
                    text += "    ";
            }
            if (!report_csv_)
                continue;
            // The time items are a string or null, and get on a null would throw.
            auto text_of = [](const nlohmann::json& value) {
                return value.is_string() ? value.get<std::string>() : std::string();
            };
            csv += csv_field(record->source_path) + "," + csv_field(relative) + "," +
                   std::to_string(r.size) + "," + std::to_string(r.bytes_written) + "," +
                   csv_field(r.sha256) + "," + file_recovery_status_name(r.status) + "," +
                   csv_field(range_text) + "," + csv_field(text_of(item["crtime"])) + "," +
                   csv_field(text_of(item["mtime"])) + "," +
                   csv_field(text_of(item["atime"])) + "," + (deleted ? "1" : "0") + "," +
                   csv_field(r.message) + "\n";
        }
        // The json object keeps its keys sorted, and all of these sort after "files". A new key
        // that sorts before it would make the assembled text differ from a plain dump. The opening
        // brace and line end of this dump are cut off, because the text already starts with them.
        nlohmann::json document;
        document["vorlune"] = "1";
        document["report"] = "recovery";
        document["source"] = report_source_;
        document["started"] = unix_time_text(started);
        document["finished"] = unix_time_text(finished);
        nlohmann::json summary;
        // Indexing the map creates missing entries as 0, so the four statuses appear even when no
        // file has them.
        for (const char* status : {"ok", "partial", "failed", "skipped"})
            summary[status] = counts[status];
        document["summary"] = summary;
        text += list.empty() ? "]" : "\n  ]";
        // The rest of the document after its opening brace.
        text += ",\n" +
                document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).substr(2) +
                "\n";
        std::vector<std::pair<std::string, std::string>> outputs;
        outputs.emplace_back("report.json", std::move(text));
        if (report_csv_)
            outputs.emplace_back("report.csv", std::move(csv));
        // Made in the root folder the run holds open, like every file of the run.
        std::string root_name = root.substr(root.rfind('/') + 1);
        for (auto& [name, content] : outputs) {
            std::string chosen;
            unique_fd file;
            // Opening the root with no further names makes it the current folder, in which
            // create_file works. If "report.json" is taken, the next names are "report_0001.json"
            // and so on, and chosen receives the one used.
            if (writer_.open_folders(root_name, {}) >= 0)
                file = writer_.create_file(
                    name, [&name = name](int k) { return numbered(name, k); }, chosen);
            // release hands the descriptor over, since write_text_and_close closes it; keeping it
            // in file would close it a second time.
            bool ok = file.valid() && write_text_and_close(file.release(), content);
            // Saved before unlinkat and the lock can change it.
            int error = errno;
            // A report that could not be written whole is removed, so that no truncated JSON or
            // CSV is left behind.
            if (!ok && !chosen.empty() && writer_.current_folder() >= 0)
                ::unlinkat(writer_.current_folder(), chosen.c_str(), 0);
            autolocker<recursive_mutex_locker> hold(progress_lock_);
            if (!ok)
                report_failures_.push_back(root + "/" + name + ": " + std::strerror(error));
            else
                report_paths_.push_back(root + "/" + chosen);
        }
    }
}

unsigned long long CUIRecoveryWapper::GetUnwritableFileCount() {
    autolocker<recursive_mutex_locker> hold(progress_lock_);
    return unwritable_files_;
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

// Answers 1 when the destination lies on something that was scanned, and keeps the reason as text.
// It first compares device numbers with the scanned volumes, then asks the media registry about
// the collected sources. 0 also covers a null path and a path whose device cannot be found.
signed char CUIRecoveryWapper::IsRecoverToOringalDevice(const char* path) {
    same_device_reason_.clear();
    if (!path)
        return 0;
    // A destination that does not exist yet would be made in the nearest folder above it.
    dev_t device = 0;
    std::string nearest;
    if (!device_of_nearest_folder(path, device, &nearest))
        return 0;
    // Worked on as a copy, so the volumes and disks added below do not pile up in scanned_sources_
    // from call to call.
    std::vector<storage_identity> sources = scanned_sources_;
    std::vector<i_storage_device_object*> volumes;
    if (volume_source_) {
        volumes = volume_source_();
    } else {
        // The desktop program: the device controller's scan list, a whole disk standing
        // for itself and its volumes.
        CJ8DeviceController* controller = CJ8DeviceController::instance();
        CJ8UIDeviceManager* manager = CJ8UIDeviceManager::instance();
        controller->PrepareforScan();
        for (i_storage_device_object* device : controller->GetScanDevices()) {
            if (!manager->is_disk_device(device)) {
                volumes.push_back(device);
                continue;
            }
            // The disk is added under its own identity and its volumes are compared one by one as
            // well. An id of 0 counts as unknown and is not added.
            if (_tagDiskInfomation* disk = device_disk_info(device); disk && disk->device_id != 0)
                sources.push_back(storage_identity::of_block(
                    static_cast<dev_t>(static_cast<uint32_t>(disk->device_id))));
            std::list<i_storage_device_object*> below;
            manager->GetVolumeObjectFromDisk(device, below);
            volumes.insert(volumes.end(), below.begin(), below.end());
        }
    }
    {
        for (i_storage_device_object* volume : volumes) {
            _tagVOLUME_INFORMATION* record = device_volume_info(volume);
            if (!record)
                continue;
            // Both sides are cut to 32 bits because dev_t is wider than the stored id.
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
    // A registry that was set is borrowed. Without one, a registry is made for this call and freed
    // on return.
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
