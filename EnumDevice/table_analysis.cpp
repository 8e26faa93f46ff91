#include "EnumDevice/table_analysis.h"

#include <memory>

#include "device_enumerator.h"

j8_result analyze_disk_partitions(i_storage_device_object* disk, std::list<PartitionEntry>& out) {
    out.clear();
    std::unique_ptr<i_partition_table_analyzer> analyzer(CreatePartitionTableAnalyze());
    if (!analyzer) return J8_RESULT(j8_module_enum_device, enum_kind_create_failed);
    return analyzer->analyze_pt_table(disk, out);
}

void detect_file_system(i_storage_device_object*, uint32_t& fs_type, char (&label)[100]) {
    fs_type = FS_UNKNOWN;
    label[0] = 0;
}
