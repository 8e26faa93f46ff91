/*
 * Makes an analyzer for a device, asks it once and passes the answer back through the caller's
 * variables; a unique_ptr destroys the analyzer on return.
 */
#include "EnumDevice/table_analysis.h"

#include <cstring>
#include <memory>

#include "VolumeAnalyze/volume_analyzer.h"
#include "include/device_enumerator.h"

j8_result analyze_disk_partitions(i_storage_device_object* disk, std::list<PartitionEntry>& out) {
    out.clear();
    std::unique_ptr<i_partition_table_analyzer> analyzer(CreatePartitionTableAnalyze());
    if (!analyzer)
        return J8_RESULT(j8_module_enum_device, enum_kind_create_failed);
    return analyzer->analyze_pt_table(disk, out);
}

void detect_file_system(i_storage_device_object* device, uint32_t& fs_type, char (&label)[100]) {
    // Both outputs are set before anything can fail, so a return without an analyzer leaves
    // FS_UNKNOWN and an empty label.
    fs_type = FS_UNKNOWN;
    std::memset(label, 0, sizeof label);
    std::unique_ptr<i_volume_analyzer_controller> controller(create_vol_analyzer_wapper(device, 0));
    i_volume_analyzer* analyzer = controller ? controller->get_vol_analyzer() : nullptr;
    if (!analyzer)
        return;
    fs_type = analyzer->get_fs_type();
    analyzer->get_vol_label(label, sizeof label);
    label[sizeof label - 1] = 0;
}
