#pragma once
// Running the signature search over a device in tests: the RAW controller with the
// process-wide filter, a recording sink and a silent progress, and the carved files it
// showed.

#include <memory>
#include <string>
#include <vector>

#include "RAWSearch/raw_files_searcher.h"
#include "include/file_filter.h"
#include "include/j8_ptr.h"
#include "include/progress.h"
#include "include/recovery_controller.h"
#include "tests/fixtures/recording_sink.h"

namespace vt_raw {

class quiet_progress final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}
};

struct carved {
    std::string name;    // file name
    std::string folder;  // its group folder
    long long offset;    // bytes on the device
    long long size;
};

// One scan; the controller (and with it every node) lives as long as this object.
class raw_scan {
public:
    explicit raw_scan(i_storage_device_object* device,
                      _RECOVERY_CONTROLLER_TYPE kind = RECOVERY_CONTROLLER_RAW)
        : controller_(create_recovery_controller(kind)) {
        i_file_filter_object* filter = create_filter_object();
        filter->set_filter_types(FILTER_ALL);
        controller_->intialize(filter);
        result = controller_->start_data_recovery(device, &progress_, &sink);
    }
    raw_scan(const raw_scan&) = delete;
    raw_scan& operator=(const raw_scan&) = delete;

    // The carved files, in the order shown.
    std::vector<carved> files() const {
        std::vector<carved> out;
        for (i_file_object* node : sink.shown) {
            long long offset = raw_file_device_offset(node);
            if (offset < 0 || node->is_dir())
                continue;
            i_file_object* parent = node->get_parent_node();
            out.push_back({node->get_file_name(), parent ? parent->get_file_name() : "", offset,
                           node->get_file_size()});
        }
        return out;
    }
    i_data_recovery_controller* controller() { return controller_.get(); }

    vt::recording_sink sink;
    j8_result result = 0;

private:
    quiet_progress progress_;
    j8_ptr<i_data_recovery_controller> controller_;  // last: released before the rest
};

}  // namespace vt_raw
