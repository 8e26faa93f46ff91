#include <cstring>

#include "RAWSearch/analyzers/picture_analyzers.h"

// FreeHand 11: 16 fixed bytes and the version "11" at 34.
bool fh11_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    static const uint8_t signature[16] = {0x1C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C,
                                          0x01, 0x14, 0x00, 0x02, 0x00, 0x14, 0x1C, 0x01};
    if (std::memcmp(sector, signature, sizeof signature) != 0 || sector[34] != '1' ||
        sector[35] != '1')
        return false;
    record.extension_index = RAW_TYPE_FH11;
    return true;
}

// The file closes with "Decode", a zero byte and four FF bytes.
bool fh11_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    SearchSignCodeInfo sign;
    static const uint8_t closing[11] = {'D', 'e', 'c', 'o', 'd', 'e', 0, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(sign.text, closing, sizeof closing);
    sign.length = sizeof closing;
    sign.limit = 0;
    return custom_magic_analyzer::search_last_magic_code(record, device, sign);
}
