#pragma once
// What a SOURCE names, opened as the scan coordinator's device list: an image file (its
// partitions, listed by the image enumerator), a block-device node (found in the machine's
// device list, or read like an image when the list does not hold it), or N / N:M of the
// machine's device list.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EnumDevice/media_registry.h"
#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/device_controller.h"
#include "UI/ui_device_manager.h"
#include "cli/cli_options.h"

struct source_failure {
    int status = 0;       // exit status
    std::string message;  // one line, without the program name
};

class cli_scan_source : public i_scan_device_source {
public:
    cli_scan_source() = default;
    ~cli_scan_source() override;
    cli_scan_source(const cli_scan_source&) = delete;
    cli_scan_source& operator=(const cli_scan_source&) = delete;

    std::vector<i_storage_device_object*> prepare_scan_list(bool deep_scan) override;
    void set_current_device(i_storage_device_object* device) override;
    bool is_whole_disk(i_storage_device_object* device) override;

    // The volumes a scan reads (a whole disk stands for its volumes), for the test whether
    // a destination lies on them; empty for image files, whose records carry no device
    // numbers.
    std::vector<i_storage_device_object*> scanned_machine_volumes(bool deep_scan);
    // The devices of the machine's list that a scan walks (disks and volumes as listed);
    // empty for image files.
    std::vector<i_storage_device_object*> scanned_machine_devices(bool deep_scan);
    bool is_block_device() const { return block_device_; }
    // The machine's media registry when the source is one of the machine's devices, for
    // what the listing and the opening line say about a device; else null.
    i_media_registry* registry() const { return registry_.get(); }
    dev_t node_device_number() const { return rdev_; }
    // Whether the source is an image read with a rescue map that leaves areas not copied.
    bool has_uncopied_areas() const { return uncopied_areas_; }

private:
    friend std::unique_ptr<cli_scan_source> open_scan_source(
        const std::string&, const scan_mode&, source_failure&,
        const std::function<void(const std::string&)>&, const std::string&);
    // The enumerator of a named node's disk, under image_manager_.
    std::unique_ptr<i_device_enumerator2> disk_enumerator_;
    // The machine's device list (not owned), or a list of its own (owned): the image's, or
    // that of the named node's disk.
    CJ8UIDeviceManager* manager_ = nullptr;
    std::unique_ptr<CJ8UIDeviceManager> image_manager_;
    std::unique_ptr<CJ8DeviceController> controller_;
    // A raw image read as one whole disk for the complete scans, which look for volumes
    // wherever they lie.
    std::unique_ptr<i_storage_device_object> whole_image_;
    bool machine_devices_ = false;
    // The complete scans and the signature search read what was named as a whole, the
    // coordinator's deep flag or not.
    bool complete_mode_ = false;
    bool block_device_ = false;
    bool uncopied_areas_ = false;
    dev_t rdev_ = 0;
    std::unique_ptr<i_media_registry> registry_;
};

// Null with failure filled when the source cannot be opened or read (status 2) or holds
// nothing at all (status 3).
// stage is told, before each slow step, what is about to be read.
// map_path: the rescue map of an image source (empty: IMG.map beside IMG.img when there is
// one); what it does not mark copied is read as unreadable.
std::unique_ptr<cli_scan_source> open_scan_source(
    const std::string& source, const scan_mode& mode, source_failure& failure,
    const std::function<void(const std::string&)>& stage = {}, const std::string& map_path = {});

// The searcher type that quick-scans a file-system kind (SEARCHER_NONE for kinds that no
// quick scan reads), and whether that searcher is in this build.
_tagSearcherType quick_searcher_for(uint32_t fs_type);
bool quick_searcher_available(uint32_t fs_type);
// Whether the complete searchers (deep) or the signature search (raw) are in this build.
bool deep_searchers_available();
bool raw_searcher_available();
