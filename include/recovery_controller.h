#pragma once
// Recovery controllers: one scan of one device, quick (deleted files) or complete.

#include "include/FileNode.h"
#include "include/j8_result.h"

class i_data_recovery_wapper;
class i_dir_tree_object;
class i_file_filter_object;
class i_progress_wapper;
class i_storage_device_object;

enum _RECOVERY_CONTROLLER_TYPE : int {
    RECOVERY_CONTROLLER_DELETED = 0,
    RECOVERY_CONTROLLER_COMPLETE = 1,
    RECOVERY_CONTROLLER_PARTITION = 2,
    RECOVERY_CONTROLLER_RAW = 3,
    // The complete searchers and the signature search over one read of the device.
    RECOVERY_CONTROLLER_COMPLETE_RAW = 4,
};

// Kinds of the controller module (0x04).
enum j8_controller_kind : unsigned {
    controller_kind_null_argument = 1,  // deleted controller; or the builder refused init
    controller_kind_no_builder = 4,
    controller_kind_no_progress = 5,
    controller_kind_unsupported_fs = 0x401,
    controller_kind_no_searcher = 0x402,
    controller_kind_bad_range = 0x403,  // complete controller: null argument or reversed range
    controller_kind_whole_disk = 0x404,
};

class i_data_recovery_controller {
public:
    virtual ~i_data_recovery_controller() = default;
    virtual _RECOVERY_CONTROLLER_TYPE get_controller_type() = 0;
    // 0 for a null filter. The filter is not owned.
    virtual signed char intialize(i_file_filter_object* filter) = 0;
    // Runs the whole scan on the calling thread.
    virtual j8_result start_data_recovery(i_storage_device_object* device,
                                          i_progress_wapper* progress, i_dir_tree_object* sink) = 0;
    // A new extractor for the files the searcher of that type found (owned by the
    // caller), or null.
    virtual i_data_recovery_wapper* get_data_recovery_interface(_tagSearcherType type) const = 0;
    virtual void j8_release() = 0;
};

// Null for an unknown kind.
i_data_recovery_controller* create_recovery_controller(_RECOVERY_CONTROLLER_TYPE type);

// The display name given to the tree builder: volume_shown_name of a volume device with a
// volume record of info_kind 0, else the empty text. Valid until the thread's next call.
const char* get_device_desc(i_storage_device_object* device);

inline void j8_release(i_data_recovery_controller* controller) {
    if (controller)
        controller->j8_release();
}
