#pragma once
// The recovery run: copies every shown and ticked file of the current scan results below
// a destination folder, one numbered root folder per searcher type and run, mirroring
// each file's folder path. A short write on the destination pauses the run; resuming
// (pauseAndResume) writes the same stretch again.
//
// Threads: RecoverData runs on the recovery worker, which also receives update_progress
// from the extractor; the front end reads the progress record through the progress lock.
// Small files read by the worker are written by the run's writer threads (copy_writers),
// which fill their file's record and count its bytes under the progress lock.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EnumDevice/storage_snapshot.h"
#include "UI/CJ8UIProgress.h"
#include "UI/recovery_destination.h"
#include "include/FileNode.h"
#include "include/data_recovery.h"
#include "include/storage_device.h"

class i_media_registry;

class CUIRecoveryWapper : public CJ8UIProgress {
public:
    static CUIRecoveryWapper& instance();

    // The destination folder; a trailing "/" is added when missing. Null gives "".
    void SetRecoveryPath(const char* path);
    std::string GetRecoveryPath();
    void SetDataTotalSize(unsigned long long size);
    unsigned long long GetDataTotalSize();
    void SetTotalFilesCount(unsigned long long count);
    unsigned long long GetTotalFilesCount();
    unsigned long long GetTotalRecoveredFileSize();
    unsigned long long GetTotalRecoveredFileCount();
    i_file_object* GetCurrentRecoveryNode();
    void SetRecoveryRootDirectoryInfo(_tagSearcherType type, int number);
    int GetRecoveryRootDirectoryInfo(_tagSearcherType type);
    void ClearRecoveryRootDirectoryInfo();
    void RestAll();

    // What became of one ticked file in the last run.
    struct file_record {
        i_file_object* node = nullptr;  // valid while the scan's results are kept
        _tagSearcherType type = SEARCHER_NONE;
        std::string source_path;  // "/" + volume name + "/" + the names down to the file
        std::string root_folder;  // the run's root folder for the file's searcher type, or ""
        file_recovery_result result;
    };

    // The run; the result of the last file copied (0 when none failed or none ran). Every
    // ticked file gets a record; at the end a report (report.json, and report.csv when
    // asked) is written at the top of each root folder the run made.
    j8_result RecoverData();
    std::vector<file_record> GetFileRecords();
    // Whether report.csv is written beside report.json; the source named in the reports.
    void SetReportCsv(bool csv);
    void SetReportSource(const std::string& source);
    // The reports the last run wrote (absolute paths), and the ones it could not write.
    std::vector<std::string> GetReportPaths();
    std::vector<std::string> GetReportFailures();
    unsigned long long update_progress(_PROGRESS_INFO* info) override;

    // 1 when writing below the folder at path (or the nearest existing folder above it)
    // would write onto what is being scanned: a volume of the scan list, or anything the
    // media registry finds stored on the scanned sources (their partitions and holders,
    // loop devices backed by them, FUSE and bind mounts of them).
    signed char IsRecoverToOringalDevice(const char* path);
    // The volumes of the scan list (whole disks expanded into their volumes), for
    // IsRecoverToOringalDevice. Set by a front end with its own device list; unset: the
    // device controller's scan list (CJ8DeviceController::instance()).
    using volume_list_source = std::function<std::vector<i_storage_device_object*>()>;
    void SetScannedVolumeSource(volume_list_source source);
    // What the scan reads, as nodes and files (the block device or image file named by
    // the user); IsRecoverToOringalDevice also looks for what is stored on them.
    void SetScannedSources(std::vector<storage_identity> sources);
    // The registry asked for the machine's block devices and mounts; null: the machine's.
    void SetMediaRegistry(i_media_registry* registry);
    // A short reason for the last IsRecoverToOringalDevice answer of 1.
    std::string GetSameDeviceReason();

    // A new destination path for a file (the caller frees it with free()), or null: for
    // a folder node the folder is created and null returned. The folders are made through
    // descriptors as the run makes them; the run itself never resolves the text again.
    char* CreateFilePathForRecovery(void* node, char* destination);

    // A name from a disk made safe to be one component of a path: "/" and control
    // characters (U+0000-U+001F, U+007F, U+0080-U+009F) and bytes that are no UTF-8
    // become "_"; "", "." and ".." become visible placeholders; names longer than a Linux
    // file name may be are cut at a character boundary, keeping the extension.
    static std::string safe_path_component(const std::string& name);
    // Files of the last run that got no destination file: a folder of the layout was
    // replaced by a link or a file, is not ours, or the destination refused the folder.
    unsigned long long GetUnwritableFileCount();
    // Writer threads for small files (1: every file copied on the run's own thread, as
    // large files always are). The records, reports and names do not depend on it.
    void SetWriterThreads(unsigned threads);
    // The root folder prefix of a searcher type ("recovered_fat_data_"), or "".
    static const char* GetRecoveryRootFolderName(_tagSearcherType type);

    CUIRecoveryWapper(const CUIRecoveryWapper&) = delete;
    CUIRecoveryWapper& operator=(const CUIRecoveryWapper&) = delete;

protected:
    CUIRecoveryWapper() = default;
    ~CUIRecoveryWapper() override = default;

private:
    std::string destination_;
    unsigned long long total_size_ = 0;
    unsigned long long total_files_ = 0;
    unsigned long long recovered_size_ = 0;
    unsigned long long last_current_ = 0;
    std::map<_tagSearcherType, int> root_numbers_;
    i_file_object* current_node_ = nullptr;
    unsigned long long recovered_files_ = 0;
    volume_list_source volume_source_;
    std::vector<file_record> records_;
    bool report_csv_ = false;
    std::string report_source_;
    std::vector<std::string> report_paths_;
    std::vector<std::string> report_failures_;

    void WriteReports(long long started, long long finished);
    // Where the file of a file node goes: its folders made and held open through writer_,
    // a free name chosen in the last one. False for a folder node (its folders made) or
    // when no place can be made (errno set).
    bool place_for_file(i_file_object* node, const std::string& destination,
                        recovery_file_place& place);
    bool open_writer(const std::string& destination);

    std::vector<storage_identity> scanned_sources_;
    i_media_registry* registry_ = nullptr;
    std::string same_device_reason_;
    recovery_destination writer_;
    // Per parent node, the safe names of its folder children: a file of the same name
    // takes a numbered name, so the folder keeps its own.
    std::map<i_file_object*, std::vector<std::string>> folder_names_;
    unsigned long long unwritable_files_ = 0;
    unsigned writer_threads_ = 4;
    // The paths (shown_path) given to copies still with the writer threads: not free.
    std::mutex names_lock_;
    std::set<std::string> names_in_flight_;
    // The writer threads' progress channel: refused writes pause the run.
    class writer_progress;
    void note_refused_write(unsigned long long code);
};
