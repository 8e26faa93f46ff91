/*
 * Accepts three MPEG-4 brands and measures the file with the same box walk as the QuickTime
 * analyzer.
 */
#include <strings.h>

#include "RAWSearch/analyzers/media_analyzers.h"

// ISO/IEC 14496-14: brands "isom", "mp42" and "M4V ", in any letter case.
bool mp4_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    // Starting at 4 skips the box size, so eight characters cover the box type and the brand
    // together.
    const char* brand = reinterpret_cast<const char*>(sector + 4);
    if (strncasecmp(brand, "ftypisom", 8) != 0 && strncasecmp(brand, "ftypmp42", 8) != 0 &&
        strncasecmp(brand, "ftypM4V ", 8) != 0)
        return false;
    record.extension_index = RAW_TYPE_MP4;
    return true;
}

bool mp4_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    record.size = box_analyzer::walk(file);
    // A walk of 0 rejects the candidate.
    return record.size > 0;
}
