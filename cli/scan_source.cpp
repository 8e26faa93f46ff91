#include "scan_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "searcher_table.h"
#include "storage_device.h"

namespace {

bool has_factory(searcher_role role, _tagSearcherType type) {
    searcher_table_entry* entry = find_searcher_entry(role, type);
    if (!entry)
        return false;
    return role == searcher_role_deleted ? entry->create_deleted != nullptr
                                         : entry->create_complete != nullptr;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? path : name;
}

}  // namespace

_tagSearcherType quick_searcher_for(uint32_t fs_type) {
    switch (fs_type) {
        case FS_FAT12:
        case FS_FAT16:
        case FS_FAT32:
            return SEARCHER_FAT;
        case FS_EXFAT:
            return SEARCHER_EXFAT;
        case FS_HFSPLUS:
            return SEARCHER_HFSPLUS;
        default:
            return SEARCHER_NONE;
    }
}

bool quick_searcher_available(uint32_t fs_type) {
    _tagSearcherType type = quick_searcher_for(fs_type);
    return type != SEARCHER_NONE && has_factory(searcher_role_deleted, type);
}

bool deep_searchers_available() {
    return has_factory(searcher_role_complete, SEARCHER_HFSPLUS) ||
           has_factory(searcher_role_complete, SEARCHER_EXFAT) ||
           has_factory(searcher_role_complete, SEARCHER_FAT);
}

bool raw_searcher_available() {
    return has_factory(searcher_role_complete, SEARCHER_RAW);
}

std::vector<i_storage_device_object*> cli_scan_source::prepare_scan_list(bool deep_scan) {
    return deep_scan ? deep_list_ : quick_list_;
}

std::unique_ptr<cli_scan_source> open_scan_source(const std::string& source, const scan_mode&,
                                                  source_failure& failure) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        failure = {2, "cannot open " + source + ": " + std::strerror(errno)};
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        failure = {2, source + " is a directory, not a disk image or device"};
        return nullptr;
    }
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
        failure = {2, source + " is neither a disk image nor a block device"};
        return nullptr;
    }
    // Read-only, as every source; this open only proves the source can be read.
    int probe = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
        failure = {2, "cannot open " + source + ": " + std::strerror(errno)};
        return nullptr;
    }
    ::close(probe);
    if (S_ISREG(info.st_mode) && info.st_size == 0) {
        failure = {3, source + " is empty: nothing to scan"};
        return nullptr;
    }

    auto opened = std::make_unique<cli_scan_source>();
    opened->block_device_ = S_ISBLK(info.st_mode);
    opened->rdev_ = info.st_rdev;
    if (opened->block_device_)
        opened->node_path_ = source;

    // The source as one volume.
    std::unique_ptr<i_storage_device_object> volume(create_vol_device_object(source.c_str()));
    if (!volume) {
        failure = {2, "cannot open " + source + ": the path is too long"};
        return nullptr;
    }
    if (!volume->j8_open()) {
        failure = {2, "cannot read " + source};
        return nullptr;
    }
    auto* record = new _tagVOLUME_INFORMATION{};
    std::string name = base_name(source);
    copy_record_text(record->vol_name, name.c_str());
    copy_record_text(record->bsd_name, name.c_str());
    record->bytes_per_sector = volume->get_sector_size();
    record->total_sectors = volume->get_total_sectors();
    record->fs_type = FS_UNKNOWN;
    volume->set_user_data(create_volume_info_wapper(record));
    opened->quick_list_.push_back(volume.get());
    opened->deep_list_.push_back(volume.get());
    opened->owned_.push_back(std::move(volume));
    return opened;
}
