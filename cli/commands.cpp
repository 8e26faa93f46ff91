#include "cli/commands.h"
#include "cli/heap_pages.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "EnumDevice/media_registry.h"
#include "UI/ui_device_manager.h"
#include "Utility/read_meter.h"
#include "cli/device_listing.h"
#include "cli/exit_status.h"
#include "cli/found_tree.h"
#include "cli/json_report.h"
#include "cli/progress_display.h"
#include "cli/scan_source.h"
#include "cli/selection.h"
#include "cli/stop_signal.h"
#include "cli/text_output.h"

#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/CJ8FileFilterWapper.h"
#include "UI/CUIRecoveryWapper.h"
#include "VolumeAnalyze/volume_analyzer.h"
#include "include/dir_tree.h"
#include "include/read_failures.h"

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(100);

// The end of a worker thread's run, signalled: the thread showing progress wakes as soon
// as the work is done, and otherwise every interval to update the display and pass a stop
// request on (a signal handler can only set a flag, which is read then).
class work_end {
public:
    void signal() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }
    // Whether the work has ended, waiting for it at most interval.
    bool wait_for(std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, interval, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

int fail(std::ostream& err, int status, const std::string& message) {
    err << "vorlune-cli: " << message << "\n";
    return status;
}

std::string count_text(unsigned long long count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A volume that could not be read in full during the scan: the first failed read, and how
// much failed in all.
struct volume_error {
    std::string volume;
    long long first_sector = 0;
    long long sector_size = 512;
    long long sectors = 0;  // sectors of all failed reads
    size_t reads = 0;       // failed reads
    std::string message;    // why the first one failed
};

// What a scan left behind, for the printers and the recovery.
struct scan_outcome {
    int status = exit_success;
    bool stopped = false;
    // Status 4 with a listing that stands: a part of the source could not be read, or a
    // recognised volume could not be started from.
    bool incomplete = false;
    std::vector<volume_error> errors;
    std::vector<listed_tree> trees;
    unsigned long long files = 0;
    unsigned long long deleted_files = 0;
    unsigned long long bytes = 0;
};

// Checks that the mode can read something of the source before any thread starts.
int check_scannable(const cli_options& options, cli_scan_source& source, std::ostream& err) {
    const std::string& name = options.source;
    if (options.mode.deep && !deep_searchers_available())
        return fail(
            err, exit_nothing_scannable,
            "the deep scan of " + name + " is not available in this build (no complete searcher)");
    if (options.mode.raw && !raw_searcher_available())
        return fail(err, exit_nothing_scannable,
                    "the signature search (--raw) of " + name + " is not available in this build");
    if (options.mode.deep || options.mode.raw)
        return source.prepare_scan_list(true).empty()
                   ? fail(err, exit_nothing_scannable, "nothing scannable in " + name)
                   : exit_success;
    std::vector<i_storage_device_object*> volumes = source.prepare_scan_list(false);
    if (volumes.empty()) {
        // Reads that failed while the volumes were looked for: the source is damaged or
        // cut short, not empty.
        std::vector<read_failure> failures = j8::read_failures();
        if (!failures.empty())
            return fail(err, exit_source_unreadable,
                        "cannot read " + name + ": " + printable_text(failures.front().message) +
                            " at sector " + std::to_string(failures.front().first_sector) +
                            "; no volume could be read from it");
        return fail(err, exit_nothing_scannable, "no volume in " + name + " to quick-scan");
    }
    std::string unsupported;
    for (i_storage_device_object* volume : volumes) {
        _tagVOLUME_INFORMATION* record = device_volume_info(volume);
        uint32_t fs_type = record ? record->fs_type : FS_UNKNOWN;
        if (quick_searcher_available(fs_type))
            return exit_success;
        if (unsupported.find(file_system_short_name(fs_type)) == std::string::npos)
            unsupported +=
                std::string(unsupported.empty() ? "" : ", ") + file_system_short_name(fs_type);
    }
    bool known = false;
    for (i_storage_device_object* volume : volumes) {
        _tagVOLUME_INFORMATION* record = device_volume_info(volume);
        if (record && quick_searcher_for(record->fs_type) != SEARCHER_NONE)
            known = true;
    }
    if (known)
        return fail(err, exit_nothing_scannable,
                    "the quick scan of " + unsupported + " is not available in this build");
    // The hint names only the modes this build has.
    std::string hint;
    if (deep_searchers_available() && raw_searcher_available())
        hint = "; try --deep or --raw";
    else if (deep_searchers_available())
        hint = "; try --deep";
    else if (raw_searcher_available())
        hint = "; try --raw";
    return fail(err, exit_nothing_scannable,
                "nothing scannable: no supported file system in " + name + " (found: " +
                    unsupported + hint + ")");
}

// The scanned devices whose reads failed, from the journal of failed reads. A failure noted
// for no device of the list (a device below them) counts for the source as a whole.
std::vector<volume_error> collect_volume_errors(const std::vector<i_storage_device_object*>& devices,
                                                const std::string& source) {
    std::vector<volume_error> errors;
    std::vector<read_failure> failures = j8::read_failures();
    std::vector<bool> matched(failures.size(), false);
    for (size_t i = 0; i < devices.size(); ++i) {
        volume_error error;
        for (size_t k = 0; k < failures.size(); ++k) {
            if (failures[k].device != devices[i])
                continue;
            matched[k] = true;
            // A read that was tried again in smaller pieces is told by the pieces that
            // still failed.
            const read_failure& whole = failures[k];
            bool narrowed = false;
            for (size_t j = k + 1; j < failures.size() && !narrowed; ++j)
                narrowed = failures[j].device == whole.device && failures[j].count < whole.count &&
                           failures[j].first_sector >= whole.first_sector &&
                           failures[j].first_sector - whole.first_sector <=
                               whole.count - failures[j].count;
            if (narrowed)
                continue;
            if (error.reads++ == 0) {
                error.first_sector = failures[k].first_sector;
                error.message = failures[k].message;
            }
            error.sectors += failures[k].count;
        }
        // A volume that says it is longer than the source holding it lost its end: what
        // lay there (folders, file data) cannot be listed or recovered.
        long long have = devices[i]->get_total_sectors();
        std::unique_ptr<i_volume_analyzer_controller> analysis(
            create_vol_analyzer_wapper(devices[i], 0));
        i_volume_analyzer* analyzer = analysis ? analysis->get_vol_analyzer() : nullptr;
        long long stated = analyzer ? analyzer->get_total_sector() : 0;
        if (have > 0 && stated > have) {
            if (error.reads++ == 0)
                error.first_sector = have;
            error.message = "the source ends at sector " + std::to_string(have) +
                            ", before the end of the volume (" + std::to_string(stated) +
                            " sectors)";
            error.first_sector = have;
            error.sectors += stated - have;
        }
        if (error.reads == 0)
            continue;
        _tagVOLUME_INFORMATION* record = device_volume_info(devices[i]);
        if (record && record->vol_name[0])
            error.volume = record->vol_name;
        else if (record && record->bsd_name[0])
            error.volume = record->bsd_name;
        else
            error.volume = devices.size() == 1 ? source : source + " volume " + std::to_string(i + 1);
        error.sector_size = devices[i]->get_sector_size() > 0 ? devices[i]->get_sector_size() : 512;
        errors.push_back(std::move(error));
    }
    if (errors.empty()) {
        volume_error rest;
        for (size_t k = 0; k < failures.size(); ++k) {
            if (matched[k])
                continue;
            if (rest.reads++ == 0) {
                rest.first_sector = failures[k].first_sector;
                rest.message = failures[k].message;
            }
            rest.sectors += failures[k].count;
        }
        if (rest.reads > 0) {
            rest.volume = source;
            errors.push_back(std::move(rest));
        }
    }
    return errors;
}

nlohmann::json errors_json(const std::vector<volume_error>& errors) {
    nlohmann::json list = nlohmann::json::array();
    for (const volume_error& error : errors)
        list.push_back({{"volume", error.volume},
                        {"sector", error.first_sector},
                        {"offset", error.first_sector * error.sector_size},
                        {"sectors", error.sectors},
                        {"reads", error.reads},
                        {"message", error.message}});
    return list;
}

// Runs the scan on a worker thread while this thread shows progress and passes Ctrl-C on.
// The outcome's trees hold only their roots and counts: the printers and the selection
// walk the found trees.
scan_outcome run_scan(const cli_options& options, cli_scan_source& source, std::ostream& err) {
    scan_outcome outcome;
    outcome.status = check_scannable(options, source, err);
    if (outcome.status != exit_success)
        return outcome;

    CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
    set_dir_tree_first_batch_pause(0);
    CJ8FileFilterWapper::instance().ResetFilter(options.type_mask);
    coordinator.SetDeepScan(options.mode.deep ? 1 : 0);
    coordinator.SetRAWOnly(options.mode.raw && !options.mode.deep ? 1 : 0);
    coordinator.SetRAWWithDeepScan(options.mode.raw && options.mode.deep ? 1 : 0);
    coordinator.SetScanDeviceSource(&source);

    std::vector<i_storage_device_object*> devices =
        source.prepare_scan_list(options.mode.deep || options.mode.raw);
    for (i_storage_device_object* device : devices)
        stage_line(options, std::string(options.mode.deep || options.mode.raw ? "scanning "
                                                                                : "quick scan of ") +
                                device_summary(device, source.registry()));

    progress_display display(options.quiet ? progress_mode::none : options.progress, stderr,
                             "scan");
    unsigned long long read_at_start = j8::bytes_read_from_sources();
    if (coordinator.GetStatus() == STATUS_STOP_REQUESTED)
        coordinator.SetStatus(STATUS_IDLE);
    coordinator.SetStatus(STATUS_RUNNING);
    work_end done;
    j8_result result = 0;
    // From here a Ctrl-C stops the scan cleanly and keeps what was found.
    stop_signal::set_immediate(false);
    bool stop_sent = false;
    auto sample_now = [&] {
        progress_sample sample;
        _PROGRESS_INFO info = coordinator.GetProgressInfo();
        double device_fraction = info.total ? double(info.current) / double(info.total) : 0;
        if (info.state == PROGRESS_FINISHED)
            device_fraction = 1;
        size_t count = devices.empty() ? 1 : devices.size();
        int remaining = coordinator.GetDevicesRemaining();
        double started = double(count) - double(remaining < 0 ? 0 : remaining);
        if (started < 1)
            started = 1;
        sample.fraction = (started - 1 + std::min(device_fraction, 1.0)) / double(count);
        // The speed is the device's: bytes read from the source, not logical progress.
        sample.bytes_done = j8::bytes_read_from_sources() - read_at_start;
        sample.detail = count_text(coordinator.GetScanFileCnt(), "file") + " found";
        return sample;
    };
    // The scan runs on this thread, so the nodes it makes come from the main heap, which
    // grows in large steps (a second thread's heap grows a page at a time, a system call per
    // page); a watcher shows progress and passes Ctrl-C on.
    std::thread watcher([&] {
        while (!done.wait_for(poll_interval)) {
            if (stop_signal::requested() && !stop_sent) {
                coordinator.stopProgress();
                stop_sent = true;
            }
            display.update(sample_now());
        }
    });
    try {
        result = coordinator.ScanSelectedDevices();
    } catch (...) {
        done.signal();
        watcher.join();
        throw;
    }
    done.signal();
    watcher.join();
    progress_sample last = sample_now();
    display.finish(last);
    // A scan that failed before its final progress record leaves the status running.
    coordinator.SetStatus(STATUS_IDLE);
    outcome.stopped = stop_sent || stop_signal::requested();
    stage_line(options, std::string(outcome.stopped ? "scan stopped after " : "scan finished in ") +
                            format_time_left(display.elapsed_seconds()) + ": " + last.detail +
                            ", " + capacity_text(last.bytes_done) + " read (" +
                            format_speed(display.mean_speed(last)) + ")");

    if (options.deleted_only || !options.match.empty()) {
        coordinator.SetDeletedOnly(options.deleted_only ? 1 : 0);
        coordinator.SetSearchKey(options.match.c_str());
        coordinator.SetSearching(1);
        coordinator.SearchFileNodes();
        coordinator.SetSearching(0);
    }
    std::set<IFilesystemNode*> seen;
    for (IFilesystemNode* root : coordinator.GetFileSystemNode()) {
        if (!root || !seen.insert(root).second)
            continue;
        listed_tree tree = count_found_tree(root);
        outcome.files += tree.files;
        outcome.deleted_files += tree.deleted_files;
        outcome.bytes += tree.bytes;
        outcome.trees.push_back(std::move(tree));
    }
    outcome.errors = collect_volume_errors(devices, options.source);
    for (const volume_error& error : outcome.errors) {
        std::string line = error.volume + " could not be read in full: " + error.message;
        if (error.message.rfind("the source ends", 0) != 0)
            line += " at sector " + std::to_string(error.first_sector);
        if (error.reads > 1)
            line += " (" + std::to_string(error.reads) + " failed reads, " +
                    std::to_string(error.sectors) + " sectors)";
        fail(err, 0, printable_text(line) + "; the listing may be incomplete");
    }
    if (outcome.stopped) {
        outcome.status = exit_stopped;
    } else if (!outcome.errors.empty()) {
        // Nothing at all, or a part of the source could not be read.
        outcome.status = outcome.trees.empty() ? exit_source_unreadable : exit_recovery_failures;
        outcome.incomplete = outcome.status == exit_recovery_failures;
    } else if (outcome.trees.empty() && result_failed(result)) {
        // The engine's failure reaches the user as its module's cause, never as a number.
        const std::string cause = printable_text(result_text(result));
        if (result_module(result) == j8_module_storage) {
            outcome.status = fail(err, exit_source_unreadable,
                                  "cannot read " + options.source + " (" + cause + ")");
        } else if (result_module(result) == j8_module_controller) {
            outcome.status = fail(err, exit_nothing_scannable,
                                  "nothing scannable in " + options.source + " (" + cause + ")");
        } else {
            // A volume was recognised but its structures could not be read: the empty
            // listing is not the whole truth, so the scan finishes with failures.
            outcome.status = fail(err, exit_recovery_failures,
                                  "nothing found in " + options.source + " (" + cause + ")");
            outcome.incomplete = true;
        }
    } else if (outcome.trees.empty() && options.mode.deep && !options.mode.raw) {
        // The whole source was read and no found volume held anything to list.
        outcome.status = fail(err, exit_nothing_scannable,
                              "the deep scan found no lost files in " + options.source);
    }
    return outcome;
}

// The zone FAT's local times are read in, for the whole process (the engine converts
// them through the C library's local time).
void apply_time_zone(const cli_options& options) {
    if (options.time_zone.empty())
        return;
    ::setenv("TZ", options.time_zone.c_str(), 1);
    ::tzset();
}

// Drops the scan's results (tables, extractors, controllers and with them every found
// node) while the devices they were read from still exist.
bool g_leave_results_for_exit = false;
bool g_huge_page_heap = false;
bool g_results_left_for_exit = false;

struct scan_results_guard {
    // A scan's listing is written before the guard ends, so only a scan may leave its
    // trees to the end of the process; recover and cat finish their work in the release.
    bool may_leave = false;
    ~scan_results_guard() {
        if (may_leave && g_leave_results_for_exit) {
            g_results_left_for_exit = true;
            return;
        }
        CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
        coordinator.ReleaseDataRecovery();
        coordinator.ClearData();
        coordinator.SetScanDeviceSource(nullptr);
    }
};

}  // namespace

void leave_scan_results_for_exit(bool leave) {
    g_leave_results_for_exit = leave;
}

void allow_huge_page_heap(bool allow) {
    g_huge_page_heap = allow;
}

bool scan_results_left_for_exit() {
    return g_results_left_for_exit;
}

int run_devices_command(const cli_options& options, std::ostream& out, std::ostream& err) {
    CJ8UIDeviceManager* manager = CJ8UIDeviceManager::instance();
    if (isatty(STDERR_FILENO))
        err << "vorlune-cli: reading the machine's disks and their partition tables …\n"
            << std::flush;
    manager->Initalize();
    if (manager->GetInitState() != CJ8UIDeviceManager::initialised)
        return fail(err, exit_source_unreadable,
                    std::string("no disk could be listed and opened") +
                        (::geteuid() != 0 ? " (reading raw devices needs root)" : ""));
    std::unique_ptr<i_media_registry> registry = create_linux_media_registry();
    nlohmann::json document = make_devices_document(*manager, registry.get());
    if (options.devices_json)
        out << result_document_text(document);
    else
        print_devices(out, document);
    return exit_success;
}

// Whether a result document can be written to path, before any work: the file, or the
// folder it would be made in, must take a write.
int check_json_path(const std::string& path, std::ostream& err) {
    if (path.empty() || path == "-")
        return exit_success;
    auto refuse = [&](const std::string& why) {
        return fail(err, exit_bad_usage, "cannot write the result document to " + path + ": " + why);
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return refuse("it is a folder");
        if (::access(path.c_str(), W_OK) != 0)
            return refuse(std::strerror(errno));
        return exit_success;
    }
    if (errno != ENOENT && errno != ENOTDIR)
        return refuse(std::strerror(errno));
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty())
        folder = ".";
    if (::stat(folder.c_str(), &info) != 0)
        return refuse("the folder " + folder.string() + " does not exist");
    if (!S_ISDIR(info.st_mode))
        return refuse(folder.string() + " is not a folder");
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return refuse("the folder " + folder.string() + " takes no new file (" +
                      std::strerror(errno) + ")");
    return exit_success;
}

// What can be said of a --to folder before the source is opened: it must be a folder, or
// be makeable below the nearest folder that exists, and take writes.
int check_destination_folder(const std::string& folder, std::ostream& err) {
    auto refuse = [&](const std::string& why) {
        return fail(err, exit_bad_usage, "cannot recover to " + folder + ": " + why);
    };
    std::error_code error;
    std::filesystem::path existing = std::filesystem::absolute(folder, error);
    if (error)
        return refuse(error.message());
    struct stat info {};
    bool exists = ::stat(existing.c_str(), &info) == 0;
    if (exists && !S_ISDIR(info.st_mode))
        return refuse("it is a file, not a folder");
    while (!exists && existing.has_parent_path() && existing != existing.root_path()) {
        existing = existing.parent_path();
        exists = ::stat(existing.c_str(), &info) == 0;
    }
    if (!exists)
        return refuse(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return refuse(existing.string() + " is a file, not a folder");
    if (::access(existing.c_str(), W_OK | X_OK) != 0)
        return refuse(existing.string() + " takes no writes (" + std::strerror(errno) + ")");
    return exit_success;
}

// An image read with its rescue map: the files whose data lies partly on areas the map
// marks not copied are found from where their data lies (nothing more is read) and listed
// as partial; a scan that lists such files did not find them whole (status 4).
static void mark_uncopied_files(scan_outcome& outcome, std::ostream& err) {
    CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
    unsigned long long partial = 0, unchecked = 0;
    for (listed_tree& tree : outcome.trees) {
        i_data_recovery_wapper* extractor = coordinator.GetFileNodeDataRecover(tree.root);
        mark_unserved_files(tree, [extractor](i_file_object* node,
                                              std::vector<file_byte_range>& ranges) {
            return extractor && extractor->find_unserved_ranges(node, ranges);
        });
        partial += tree.unserved.size();
        unchecked += tree.unchecked.size();
    }
    if (partial)
        err << "vorlune-cli: " << count_text(partial, "file") << (partial == 1 ? " lies" : " lie")
            << " partly in areas the image's map marks not copied from the disk; "
               "they are listed as partial and would be recovered with those areas zero-filled\n";
    if (unchecked)
        err << "vorlune-cli: " << count_text(unchecked, "file")
            << " could not be checked against the image's map (compressed data)\n";
    if ((partial || unchecked) && outcome.status == exit_success)
        outcome.status = exit_recovery_failures;
}

int run_scan_command(const cli_options& options, std::ostream& out, std::ostream& err) {
    apply_time_zone(options);
    if (g_huge_page_heap && !options.mode.deep && !options.mode.raw) {
        // Once per process.
        g_huge_page_heap = false;
        back_heap_with_huge_pages(size_t{64} << 20);
    }
    if (int status = check_json_path(options.json_path, err))
        return status;
    stage_line(options, "opening " + options.source + " …");
    source_failure failure;
    j8::clear_read_failures();
    std::unique_ptr<cli_scan_source> source = open_scan_source(
        options.source, options.mode, failure,
        [&options](const std::string& stage) { stage_line(options, stage); }, options.map_path);
    if (!source)
        return fail(err, failure.status, failure.message);
    scan_results_guard results{true};
    scan_outcome outcome = run_scan(options, *source, err);
    // A scan that could read only a part still lists that part; one that read nothing
    // writes its errors to the JSON document only.
    bool listed = outcome.status == exit_success || outcome.status == exit_stopped ||
                  outcome.incomplete;
    if (!listed && (outcome.errors.empty() || options.json_path.empty()))
        return outcome.status;
    if (listed && source->has_uncopied_areas())
        mark_uncopied_files(outcome, err);

    bool json_to_stdout = options.json_path == "-";
    if (!options.json_path.empty()) {
        i_file_filter_object* filter = CJ8FileFilterWapper::instance().GetFilter();
        nlohmann::json errors = errors_json(outcome.errors);
        if (json_to_stdout) {
            write_result_document(out, options.source, options.mode.name(), outcome.trees,
                                  filter, errors);
            out.flush();
        } else {
            std::ofstream file(options.json_path, std::ios::binary | std::ios::trunc);
            write_result_document(file, options.source, options.mode.name(), outcome.trees,
                                  filter, errors);
            file.flush();
            if (!file)
                return fail(err, exit_bad_usage,
                            "cannot write " + options.json_path + ": " + std::strerror(errno));
        }
    }
    if (!listed)
        return outcome.status;
    if (!json_to_stdout && !options.quiet) {
        print_found_trees(out, outcome.trees, options.show_all);
        // The summary counts what the listing shows; names beginning with a dot (and
        // what lies below them) are counted apart unless --all lists them.
        unsigned long long files = outcome.files, bytes = outcome.bytes, hidden = 0;
        unsigned long long deleted = outcome.deleted_files;
        if (!options.show_all)
            for (const listed_tree& tree : outcome.trees) {
                hidden += tree.hidden_files;
                files -= tree.hidden_files;
                deleted -= std::min(deleted, tree.hidden_deleted_files);
                bytes -= tree.hidden_bytes;
            }
        out << summary_line(bytes, files, deleted) << "\n";
        if (hidden)
            out << count_text(hidden, "hidden file") << " not listed (names beginning with "
                << "a dot, or below such a folder); --all lists them.\n";
        out.flush();
    }
    if (outcome.stopped)
        err << "vorlune-cli: stopped by the user; the listing shows what was found so far\n";
    return outcome.status;
}

namespace {

// What the scan reads, by identity: the node or image file named, and the disks and
// volumes of the machine's list that the scan walks.
std::vector<storage_identity> scanned_sources(const cli_options& options, cli_scan_source& source) {
    std::vector<storage_identity> sources;
    storage_identity named;
    if (identity_of_path(options.source, named))
        sources.push_back(named);
    for (i_storage_device_object* device :
         source.scanned_machine_devices(options.mode.deep || options.mode.raw)) {
        int32_t number = 0;
        if (_tagDiskInfomation* disk = device_disk_info(device))
            number = disk->device_id;
        else if (_tagVOLUME_INFORMATION* volume = device_volume_info(device))
            number = volume->device_id;
        if (number != 0)
            sources.push_back(
                storage_identity::of_block(static_cast<dev_t>(static_cast<uint32_t>(number))));
    }
    return sources;
}

std::string same_device_message(const cli_options& options, const std::string& reason) {
    return printable_text(options.destination) + " lies on " + printable_text(options.source) +
           ", the device being scanned" +
           (reason.empty() ? "" : " (" + printable_text(reason) + ")") +
           "; choose a folder on another device (or pass --allow-same-device)";
}

// Before the source is opened: a destination on the block device named as the source
// (the node itself or what is stored on it), from the media registry's snapshot of devices
// and mounts, which reads no source.
int check_destination_device_early(const cli_options& options, std::ostream& err) {
    storage_identity named;
    if (options.allow_same_device || !identity_of_path(options.source, named))
        return exit_success;
    struct stat node {};
    if (::stat(options.source.c_str(), &node) != 0 || !S_ISBLK(node.st_mode))
        return exit_success;
    std::unique_ptr<i_media_registry> registry = create_linux_media_registry();
    std::string how;
    if (destination_on_sources(*registry, options.destination, {named}, &how))
        return fail(err, exit_bad_usage, same_device_message(options, how));
    return exit_success;
}

int check_destination(const cli_options& options, cli_scan_source& source, std::ostream& err) {
    const std::string& folder = options.destination;
    // The device test comes first and looks at the nearest folder that exists: making the
    // destination folder would already write to the device being scanned.
    std::error_code error;
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    run.SetScannedVolumeSource([&source, &options] {
        return source.scanned_machine_volumes(options.mode.deep || options.mode.raw);
    });
    run.SetScannedSources(scanned_sources(options, source));
    bool same_device = run.IsRecoverToOringalDevice(folder.c_str());
    std::string reason = run.GetSameDeviceReason();
    run.SetScannedVolumeSource(nullptr);
    run.SetScannedSources({});
    if (!options.allow_same_device && same_device)
        return fail(err, exit_bad_usage, same_device_message(options, reason));
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::is_directory(folder, error))
        return fail(err, exit_bad_usage, "cannot use " + folder + " as the destination folder");
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return fail(err, exit_bad_usage, "cannot write to " + folder + ": " + std::strerror(errno));
    return exit_success;
}

}  // namespace

int run_recover_command(const cli_options& options, std::ostream& out, std::ostream& err) {
    apply_time_zone(options);
    if (int status = check_destination_device_early(options, err))
        return status;
    if (int status = check_destination_folder(options.destination, err))
        return status;
    stage_line(options, "opening " + options.source + " …");
    source_failure failure;
    j8::clear_read_failures();
    std::unique_ptr<cli_scan_source> source = open_scan_source(
        options.source, options.mode, failure,
        [&options](const std::string& stage) { stage_line(options, stage); }, options.map_path);
    if (!source)
        return fail(err, failure.status, failure.message);
    scan_results_guard results;
    int status = check_destination(options, *source, err);
    if (status != exit_success)
        return status;
    scan_outcome outcome = run_scan(options, *source, err);
    if (outcome.status == exit_stopped)
        return fail(err, exit_stopped,
                    "stopped by the user before the recovery; nothing was written");
    // What a partly readable source listed is still recovered; the status says the rest.
    const bool scan_incomplete = outcome.incomplete;
    if (outcome.status != exit_success && !scan_incomplete)
        return outcome.status;

    CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
    const recover_selection& selection = options.selection;
    for (long long id : selection.ids) {
        std::vector<listed_node> same = nodes_with_id(outcome.trees, id);
        if (same.empty())
            return fail(err, exit_bad_usage,
                        "no found file or folder has id " + std::to_string(id) +
                            " (ids are those of scan --json with the same filters)");
        if (same.size() > 1) {
            std::string paths;
            for (const listed_node& entry : same) paths += "\n  " + printable_text(entry.path);
            return fail(err, exit_bad_usage,
                        "id " + std::to_string(id) + " names " + std::to_string(same.size()) +
                            " found nodes; choose one with --path:" + paths);
        }
    }
    if (selection.any()) {
        // Tick the chosen files only.
        for (const listed_tree& tree : outcome.trees) tree.root->set_checked_status(CHECKED_NONE);
        for (i_file_object* file : select_files(outcome.trees, selection))
            file->set_checked_status(CHECKED_ALL);
    } else {
        // Tick every shown file: hidden nodes (filtered out) ignore the tick.
        for (const listed_tree& tree : outcome.trees) tree.root->set_checked_status(CHECKED_ALL);
    }
    unsigned long long selected_files = 0, selected_bytes = 0;
    for (auto& [type, files] : coordinator.GetTypeMap()) {
        (void)type;
        for (i_file_object* file : files) {
            if (!file->is_node_can_be_shown() || file->get_checked_status() != CHECKED_ALL)
                continue;
            ++selected_files;
            long long size = file->get_file_size();
            selected_bytes += size > 0 ? static_cast<unsigned long long>(size) : 0;
        }
    }
    if (selected_files == 0) {
        if (!options.quiet)
            out << (selection.any() ? "Nothing to recover: no file passed the filters and the "
                                      "selection.\n"
                                    : "Nothing to recover: no file passed the filters.\n");
        return scan_incomplete ? exit_recovery_failures : exit_success;
    }

    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    std::string destination = std::filesystem::absolute(options.destination).string();
    run.SetDataTotalSize(selected_bytes);
    run.SetTotalFilesCount(selected_files);
    run.SetRecoveryPath(destination.c_str());
    run.SetReportCsv(options.report_csv);
    run.SetReportSource(options.source);
    run.ClearRecoveryRootDirectoryInfo();
    coordinator.SetSelectedFileCnt(selected_files);
    coordinator.SetSelectedFileSize(selected_bytes);

    progress_display display(options.quiet ? progress_mode::none : options.progress, stderr,
                             "recover");
    unsigned long long read_at_start = j8::bytes_read_from_sources();
    if (run.GetStatus() == STATUS_STOP_REQUESTED)
        run.SetStatus(STATUS_IDLE);
    run.SetStatus(STATUS_RUNNING);
    work_end done;
    std::thread worker([&] {
        run.RecoverData();
        done.signal();
    });
    bool stopped = false, destination_failed = false;
    auto sample_now = [&] {
        progress_sample sample;
        _PROGRESS_INFO info = run.GetProgressInfo();
        sample.fraction = info.total ? double(info.current) / double(info.total) : 0;
        // As in the scan: the speed at which the source is read.
        sample.bytes_done = j8::bytes_read_from_sources() - read_at_start;
        sample.detail = count_text(run.GetTotalRecoveredFileCount(), "file") + " of " +
                        std::to_string(selected_files);
        // The node stays alive with the scan results; its pointer changes under the lock.
        autolocker<recursive_mutex_locker> hold(run.progress_lock());
        if (i_file_object* file = run.GetCurrentRecoveryNode()) {
            const char* name = file->get_file_name();
            if (name && *name)
                sample.detail += ": " + printable_text(name);
        }
        return sample;
    };
    while (!done.wait_for(poll_interval)) {
        if (stop_signal::requested() && !stopped) {
            run.stopProgress();
            stopped = true;
        }
        // The run pauses itself when the destination refuses a write; here nobody can make
        // room, so the run ends and the file counts as a failure.
        if (!destination_failed && run.GetStatus() == STATUS_PAUSED) {
            destination_failed = true;
            err << "vorlune-cli: a write to " << options.destination
                << " failed (is it full?); stopping the recovery\n";
            run.stopProgress();
        }
        display.update(sample_now());
    }
    worker.join();
    progress_sample last = sample_now();
    display.finish(last);
    run.SetStatus(STATUS_IDLE);
    stage_line(options, std::string(stopped || stop_signal::requested() ? "recovery stopped after "
                                                                       : "recovery finished in ") +
                            format_time_left(display.elapsed_seconds()) + ": " +
                            count_text(run.GetTotalRecoveredFileCount(), "file") + " of " +
                            std::to_string(selected_files) + ", " +
                            capacity_text(last.bytes_done) + " read (" +
                            format_speed(display.mean_speed(last)) + ")");

    // What arrived, file by file.
    std::vector<CUIRecoveryWapper::file_record> records = run.GetFileRecords();
    unsigned long long written_files = 0, written_bytes = 0, partial = 0, failed = 0, skipped = 0;
    std::vector<std::string> problems;
    for (const CUIRecoveryWapper::file_record& record : records) {
        const file_recovery_result& result = record.result;
        std::string name = printable_text(record.source_path);
        switch (result.status) {
            case file_recovery_status::ok:
                ++written_files;
                written_bytes += result.bytes_written;
                break;
            case file_recovery_status::partial: {
                ++written_files;
                ++partial;
                written_bytes += result.bytes_written;
                std::string ranges;
                size_t shown = 0;
                for (const file_byte_range& range : result.unreadable) {
                    if (++shown > 4) {
                        ranges += ", ...";
                        break;
                    }
                    ranges += (ranges.empty() ? "" : ", ") + std::to_string(range.offset) + "+" +
                              std::to_string(range.length);
                }
                problems.push_back("partial: " + name + ": " + printable_text(result.message) +
                                   " at bytes " + ranges);
                break;
            }
            case file_recovery_status::failed:
                ++failed;
                problems.push_back("failed: " + name + ": " + printable_text(result.message) +
                                   (result.path.empty() ? ""
                                                        : " (kept as " +
                                                              printable_text(result.path) + ")"));
                break;
            case file_recovery_status::skipped:
                ++skipped;
                break;
        }
    }
    std::vector<std::string> roots;
    for (_tagSearcherType type : {SEARCHER_HFSPLUS, SEARCHER_FAT, SEARCHER_EXFAT, SEARCHER_RAW}) {
        int number = run.GetRecoveryRootDirectoryInfo(type);
        if (number <= 0)
            continue;
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02d", number);
        roots.push_back(std::string(CUIRecoveryWapper::GetRecoveryRootFolderName(type)) + suffix);
    }
    if (!options.quiet) {
        out << "Recovered " << count_text(written_files, "file") << " ("
            << capacity_text(written_bytes) << ") to " << printable_text(options.destination)
            << "\n";
        for (const std::string& root : roots) out << "  " << root << "\n";
    }
    for (const std::string& line : problems) out << line << "\n";
    if (!options.quiet)
        for (const std::string& report : run.GetReportPaths())
            out << "Report: " << printable_text(report) << "\n";
    for (const std::string& failure : run.GetReportFailures())
        err << "vorlune-cli: cannot write the report " << printable_text(failure) << "\n";
    stopped = stopped || stop_signal::requested();
    unsigned long long unwritable = run.GetUnwritableFileCount();
    if (unwritable) {
        err << "vorlune-cli: " << count_text(unwritable, "file")
            << " could not be written: a folder of the layout below "
            << printable_text(options.destination)
            << " was replaced by a link or a file, or is not ours\n";
    }
    if (stopped) {
        out.flush();
        return fail(err, exit_stopped,
                    "stopped by the user after " + count_text(written_files, "file") + " of " +
                        std::to_string(selected_files));
    }
    if (partial || failed || skipped || !run.GetReportFailures().empty() || scan_incomplete) {
        if (partial)
            out << count_text(partial, "file") << " recovered in part (unreadable stretches "
                << "zero-filled).\n";
        if (failed + skipped)
            out << count_text(failed + skipped, "file") << " could not be recovered.\n";
        out.flush();
        return exit_recovery_failures;
    }
    out.flush();
    return exit_success;
}

int run_cat_command(const cli_options& options, std::ostream& out, std::ostream& err) {
    apply_time_zone(options);
    source_failure failure;
    j8::clear_read_failures();
    std::unique_ptr<cli_scan_source> source =
        open_scan_source(options.source, options.mode, failure, {}, options.map_path);
    if (!source)
        return fail(err, failure.status, failure.message);
    scan_results_guard results;
    scan_outcome outcome = run_scan(options, *source, err);
    // A volume that could not be read in full (named on standard error) may still hold
    // the file; the status stays 4 all the same.
    const bool scan_incomplete = outcome.incomplete;
    if (outcome.status != exit_success && !scan_incomplete)
        return outcome.status;
    std::vector<listed_node> same = nodes_with_id(outcome.trees, options.cat_id);
    const std::string id = std::to_string(options.cat_id);
    if (same.empty())
        return fail(err, exit_bad_usage, "no found file has id " + id);
    if (same.size() > 1) {
        std::string paths;
        for (const listed_node& entry : same) paths += "\n  " + printable_text(entry.path);
        return fail(err, exit_bad_usage,
                    "id " + id + " names " + std::to_string(same.size()) +
                        " found nodes; recover --path chooses one of them:" + paths);
    }
    i_file_object* node = same.front().node;
    if (node->is_dir())
        return fail(err, exit_bad_usage,
                    "id " + id + " is the folder " + printable_text(same.front().path));
    CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
    i_data_recovery_wapper* extractor = coordinator.GetFileNodeDataRecover(node);
    IFileReader* reader = extractor ? extractor->set_file_node(node) : nullptr;
    if (!reader)
        return fail(err, exit_source_unreadable,
                    "cannot read " + printable_text(same.front().path));
    const long long size = node->get_file_size() > 0 ? node->get_file_size() : 0;
    const long long length = std::min(size, reader->get_data_length() > 0
                                                ? reader->get_data_length()
                                                : size);
    std::vector<char> buffer(1 << 20);
    long long position = 0;
    while (position < length) {
        if (stop_signal::requested()) {
            reader->j8_release();
            out.flush();
            return fail(err, exit_stopped, "stopped by the user");
        }
        unsigned int want =
            static_cast<unsigned int>(std::min<long long>(length - position, buffer.size()));
        unsigned int got = reader->read_data(position, buffer.data(), want);
        if (got == 0)
            break;
        out.write(buffer.data(), got);
        position += got;
    }
    reader->j8_release();
    out.flush();
    if (position < size)
        return fail(err, exit_recovery_failures,
                    printable_text(same.front().path) + ": only " + std::to_string(position) +
                        " of " + std::to_string(size) + " bytes could be read");
    if (!out)
        return fail(err, exit_recovery_failures, "standard output refused the data");
    return scan_incomplete ? exit_recovery_failures : exit_success;
}
