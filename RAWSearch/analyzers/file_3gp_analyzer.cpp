/*
 * Recognises the file by its first box's type and brand, and leaves its length to
 * box_analyzer::walk.
 */
#include <cstring>

#include "RAWSearch/analyzers/media_analyzers.h"

// 3GPP TS 26.244: an ISO media file of brand "3gp4" or "3g2a".
bool file_3gp_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    // The four bytes before these, the box's size field, are not tested.
    if (std::memcmp(sector + 4, "ftyp3gp4", 8) != 0 && std::memcmp(sector + 4, "ftyp3g2a", 8) != 0)
        return false;
    record.extension_index = RAW_TYPE_3GP;
    return true;
}

bool file_3gp_analyzer::get_raw_file_size(file_info_object& record,
                                          i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    // A walk that yields 0 rejects the file.
    record.size = box_analyzer::walk(file);
    return record.size > 0;
}
