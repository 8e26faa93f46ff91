#pragma once
// What a SOURCE names (an image file, a block-device node, or N / N:M of the device list),
// opened as the coordinator's scan list.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "CDataRecoveryControllerWapper.h"
#include "cli_options.h"

struct source_failure {
    int status = 0;       // exit status
    std::string message;  // one line, without the program name
};

class cli_scan_source : public i_scan_device_source {
public:
    ~cli_scan_source() override = default;
    std::vector<i_storage_device_object*> prepare_scan_list(bool deep_scan) override;
    void set_current_device(i_storage_device_object* device) override { current_ = device; }
    i_storage_device_object* current_device() const { return current_; }

    // The device node the source reads (empty for an image file), and its device number.
    const std::string& node_path() const { return node_path_; }
    bool is_block_device() const { return block_device_; }
    dev_t node_device_number() const { return rdev_; }

protected:
    friend std::unique_ptr<cli_scan_source> open_scan_source(const std::string&, const scan_mode&,
                                                             source_failure&);
    std::vector<std::unique_ptr<i_storage_device_object>> owned_;
    std::vector<i_storage_device_object*> quick_list_;
    std::vector<i_storage_device_object*> deep_list_;
    i_storage_device_object* current_ = nullptr;
    std::string node_path_;
    bool block_device_ = false;
    dev_t rdev_ = 0;
};

// Null with failure filled when the source cannot be opened or read (status 2) or holds
// nothing at all (status 3).
std::unique_ptr<cli_scan_source> open_scan_source(const std::string& source, const scan_mode& mode,
                                                  source_failure& failure);

// Whether a quick-scan searcher exists for a file-system kind (enumFILE_SYSTEM_TYPE), and the
// searcher type that scans it (SEARCHER_NONE for kinds no quick scan reads).
_tagSearcherType quick_searcher_for(uint32_t fs_type);
bool quick_searcher_available(uint32_t fs_type);
// Whether the complete searchers (deep) or the signature search (raw) are in this build.
bool deep_searchers_available();
bool raw_searcher_available();
