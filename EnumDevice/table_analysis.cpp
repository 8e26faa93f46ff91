#include "EnumDevice/table_analysis.h"

j8_result analyze_disk_partitions(i_storage_device_object*, std::list<pt_table_entry>& out) {
    out.clear();
    return 0;
}

void detect_file_system(i_storage_device_object*, uint32_t& fs_type, char (&label)[100]) {
    fs_type = FS_UNKNOWN;
    label[0] = 0;
}
