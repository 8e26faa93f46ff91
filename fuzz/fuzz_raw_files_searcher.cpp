// The whole signature search (every analyzer of the scan's list) over a device made of
// the input, through the RAW controller: the first byte picks the sector size.
#include <vector>

#include "RAWSearch/raw_files_searcher.h"
#include "include/j8_ptr.h"
#include "include/progress.h"
#include "include/recovery_controller.h"
#include "tests/fixtures/test_devices.h"

namespace {
// Lets the search run to its end: no stop is ever requested, and the operation counts as finished
// from the start.
class quiet_progress final : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO*) override { return 0; }
    signed char continue_work() override { return 1; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}
};
// Accepts every batch of nodes without keeping or releasing any, after checking their device
// offsets.
class null_sink final : public i_dir_tree_object {
public:
    signed char show_nodes_2_ui(i_file_object** nodes, unsigned int count, signed char) override {
        // An offset of -1 is allowed; only lower values trap.
        for (unsigned i = 0; i < count; ++i)
            if (raw_file_device_offset(nodes[i]) < -1)
                __builtin_trap();
        return 1;
    }
    signed char show_fs_root_object(IFilesystemNode*) override { return 1; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int sector_size = (data[0] & 1) ? 4096 : 512;
    std::vector<uint8_t> bytes(data + 1, data + size);
    // Rounds up to whole sectors, at least one: 513 bytes in 512-byte sectors give (513 + 511) /
    // 512 = 2 sectors, and an input of just the first byte gives one sector of zeros.
    bytes.resize(std::max<size_t>((bytes.size() + sector_size - 1) / sector_size, 1) * sector_size);
    vt::memory_device device(bytes, sector_size);
    quiet_progress progress;
    null_sink sink;
    // Declared after the device, progress and sink, so it is destroyed before the objects it is
    // given.
    j8_ptr<i_data_recovery_controller> controller(
        create_recovery_controller(RECOVERY_CONTROLLER_RAW));
    controller->intialize(create_filter_object());
    controller->start_data_recovery(&device, &progress, &sink);
    return 0;
}
