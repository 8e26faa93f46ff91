// vorlune-cli image: a copy of a failing source, good areas first, with a map in GNU
// ddrescue's format so that a later run (this one's or ddrescue's) resumes.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <regex>

#include "EnumDevice/media_registry.h"
#include "EnumDevice/storage_snapshot.h"
#include "StorageDevice/disk_imager.h"
#include "UI/ui_device_manager.h"
#include "commands.h"
#include "exit_status.h"
#include "progress_display.h"
#include "stop_signal.h"
#include "text_output.h"
#include "device_info.h"

namespace {

// Hands status straight back, so a caller can report and leave in a single return statement.
int fail(std::ostream& err, int status, const std::string& message) {
    err << "vorlune-cli: " << message << "\n";
    return status;
}

std::string byte_text(long long bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// N or N:M of the machine's device list as its device node; "" when the list has none.
std::string node_of_index(const std::string& source) {
    // The whole text has to match: "2" and "2:1" are positions, while "/dev/sdb" or "./2" comes
    // back unchanged as a path. The limit of six digits keeps each number at 999999 or less, so
    // std::stoi cannot throw for overflow.
    static const std::regex index_form("([0-9]{1,6})(?::([0-9]{1,6}))?");
    std::smatch numbers;
    if (!std::regex_match(source, numbers, index_form))
        return source;
    CJ8UIDeviceManager* manager = CJ8UIDeviceManager::instance();
    manager->Initalize();
    i_storage_device_object* disk = manager->GetDiskObjectViaIndex(std::stoi(numbers[1].str()));
    if (!disk)
        return "";
    // Stays null when the disk or volume has no record; otherwise it borrows the text inside the
    // manager's record.
    const char* name = nullptr;
    if (!numbers[2].matched) {
        if (_tagDiskInfomation* record = device_disk_info(disk))
            name = record->bsd_name;
    } else {
        std::list<i_storage_device_object*> volumes;
        manager->GetVolumeObjectFromDisk(disk, volumes);
        // Volumes count from 0 in list order, so "1:0" is the first volume of disk 1. A number
        // past the end leaves name null.
        int wanted = std::stoi(numbers[2].str());
        int index = 0;
        for (i_storage_device_object* volume : volumes)
            if (index++ == wanted)
                if (_tagVOLUME_INFORMATION* record = device_volume_info(volume))
                    name = record->bsd_name;
    }
    // A missing record, a volume number past the end and an empty name all end here, and the
    // caller reports each as no such device.
    if (!name || !*name)
        return "";
    return "/dev/" + std::string(name);
}

// Whether writing image (or map) would write onto the source: the same file or device, or
// a file system stored on it. registry: the machine's devices and mounts, read on first
// need and kept for the next call (reading them walks the whole of /sys/block).
bool lands_on_source(const std::string& source, const std::string& path, std::string& how,
                     std::unique_ptr<i_media_registry>& registry) {
    storage_identity named;
    // False here means only that no overlap was established; a source that cannot be opened is
    // reported later, by the imager's open.
    if (!identity_of_path(source, named))
        return false;
    storage_identity target;
    if (identity_of_path(path, target)) {
        // Block devices compare by device number, so two nodes for one disk count as the same;
        // other sources compare by device and inode, which also catches a hard link to the source.
        bool same = named.block ? (target.block && target.rdev == named.rdev)
                                : (!target.block && target.device == named.device &&
                                   target.inode == named.inode);
        if (same) {
            how = "it is the source itself";
            return true;
        }
    }
    // The folder is asked about because the target itself need not exist yet. A bare "copy.img"
    // has an empty parent and stands for the current directory.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty())
        folder = ".";
    if (!registry)
        registry = create_linux_media_registry();
    return destination_on_sources(*registry, folder.string(), {named}, &how);
}

}  // namespace

// The order matters: the source is resolved to a node first, since the overlap checks compare
// against it, and both targets pass those checks before the imager is given them to open.
int run_image_command(const cli_options& options, std::ostream& out, std::ostream& err) {
    std::string source = node_of_index(options.source);
    if (source.empty())
        return fail(err, exit_source_unreadable,
                    "no device " + options.source + " (see 'vorlune-cli devices')");
    std::unique_ptr<i_media_registry> registry;
    for (const std::string& target : {options.image_path, options.map_path}) {
        std::string how;
        if (lands_on_source(source, target, how, registry))
            return fail(err, exit_bad_usage,
                        printable_text(target) + " lies on " + printable_text(options.source) +
                            ", the device being imaged" + (how.empty() ? "" : " (" + how + ")") +
                            "; write the image to another device");
    }
    if (options.image_path == options.map_path)
        return fail(err, exit_bad_usage, "the image and the map must be two files");

    disk_imager imager;
    if (!imager.open(source, options.image_path, options.map_path)) {
        // The imager reports failures as text only, so the exit status depends on which paths the
        // message names: the source alone gives 2, while a message that also names the image or
        // map, or names none of them, gives 1.
        const std::string& message = imager.error();
        bool source_side = message.find(source) != std::string::npos &&
                           message.find(options.image_path) == std::string::npos &&
                           message.find(options.map_path) == std::string::npos;
        return fail(err, source_side ? exit_source_unreadable : exit_bad_usage, message);
    }
    if (!imager.note().empty())
        err << "vorlune-cli: " << imager.note() << "\n";
    if (imager.resumed())
        err << "vorlune-cli: resuming from " << printable_text(options.map_path) << " ("
            << byte_text(imager.map().bytes_with('+')) << " already copied)\n";

    progress_display display(options.progress, stderr, "image");
    // Lives outside the callback so that finish() can show the last state reported; the callback
    // holds references to it and to display, so both must outlive the run.
    progress_sample sample;
    imager_settings settings;
    settings.retries = options.retries;
    settings.stop = [] { return stop_signal::requested(); };
    settings.command_line = "vorlune-cli image " + options.source + " " + options.image_path +
                            " --map " + options.map_path;
    settings.progress = [&](const imager_progress& progress) {
        // Bad bytes count as dealt with, so unreadable areas do not hold the display back: 600
        // rescued and 100 bad of 1000 give 0.7. The cast comes before the division, which would
        // otherwise truncate to 0; -1 stands for an unknown size.
        sample.fraction = progress.size > 0
                              ? static_cast<double>(progress.rescued + progress.bad) / progress.size
                              : -1;
        sample.bytes_done = static_cast<unsigned long long>(progress.read_now);
        sample.detail = "pass " + std::to_string(progress.pass) + ", rescued " +
                        capacity_text(static_cast<unsigned long long>(progress.rescued)) + ", bad " + capacity_text(static_cast<unsigned long long>(progress.bad));
        display.update(sample);
    };
    // From here a first Ctrl-C stops the copy cleanly, so the map is saved.
    stop_signal::set_immediate(false);
    imager_outcome outcome = imager.run(settings);
    display.finish(sample);

    const rescue_map& map = imager.map();
    long long rescued = map.bytes_with('+');
    // Whatever is neither copied nor still untried counts as unreadable: with 1000 bytes, 900
    // marked '+' and 40 marked '?', 60 remain.
    long long bad = imager.size() - rescued - map.bytes_with('?');
    out << printable_text(options.image_path) << ": " << byte_text(rescued) << " of "
        << byte_text(imager.size()) << " copied, " << byte_text(bad) << " unreadable";
    size_t bad_areas = 0;
    // In ddrescue's map these are bad sectors, untrimmed and unscraped areas, the statuses that
    // the subtraction above leaves in bad. Untried '?' areas are left out of both figures.
    for (const rescue_area& area : map.areas())
        if (area.status == '-' || area.status == '*' || area.status == '/')
            ++bad_areas;
    if (bad_areas)
        out << " in " << bad_areas << (bad_areas == 1 ? " area" : " areas");
    out << "; map " << printable_text(options.map_path) << "\n";
    // Flushed before fail() writes to err, so the summary comes first when both streams reach one
    // terminal.
    out.flush();
    switch (outcome) {
        case imager_outcome::finished:
            return exit_success;
        case imager_outcome::bad_areas:
            return fail(err, exit_recovery_failures,
                        byte_text(bad) + " could not be read; they are zeros in the image and "
                                         "marked bad in the map");
        // Status 130 follows the shell convention for an interrupt, 128 plus signal number 2.
        case imager_outcome::stopped:
            return fail(err, exit_stopped, "stopped by the user; run the same command again to go on");
        case imager_outcome::failed:
            break;
    }
    // Shares its status with the bad-areas outcome, so a script can tell the two apart only by the
    // message.
    return fail(err, exit_recovery_failures, imager.error());
}
