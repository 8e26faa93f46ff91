/*
 * Any sector with the file-type box's name at 4 is claimed, whatever the brand; the length then
 * comes from the shared box walk.
 */
#include <cstring>

#include "RAWSearch/analyzers/media_analyzers.h"

// QuickTime File Format / ISO/IEC 14496-12: a file-type box "ftyp" at 4.
bool mov_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector + 4, "ftyp", 4) != 0)
        return false;
    record.extension_index = RAW_TYPE_MOV;
    return true;
}

bool mov_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    record.size = box_analyzer::walk(file);
    // The walk yields 0 when no box qualifies, and that rejects the candidate.
    return record.size > 0;
}
