#include <cstring>

#include "RAWSearch/analyzers/store_analyzers.h"

// Money files are MSISAM databases: "MSISAM Database" at 4. Their header gives no length.
bool mny_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector + 4, "MSISAM Database", 15) != 0)
        return false;
    record.extension_index = RAW_TYPE_MNY;
    record.size = fixed_length;
    return true;
}
