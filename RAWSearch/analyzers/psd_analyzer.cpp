#include <cstring>

#include "RAWSearch/analyzers/picture_analyzers.h"

// Adobe Photoshop file format: "8BPS", version 1 (big-endian u16), six reserved zero
// bytes, channels (u16), height and width (u32), depth (u16), colour mode (u16); then the
// colour-mode data, image resources and layer-and-mask sections, each a big-endian u32
// length and its bytes; then the image data's compression (u16) and the data.
bool psd_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector, "8BPS", 4) != 0)
        return false;
    record.extension_index = RAW_TYPE_PSD;
    return true;
}

bool psd_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    constexpr uint64_t limit = 0x8000000;
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint16_t version = 0, channels = 0, depth = 0;
    uint32_t height = 0, width = 0;
    const uint8_t* reserved = file.bytes(6, 6);
    if (!file.u16(4, true, version) || version != 1 || !reserved)
        return false;
    for (int i = 0; i < 6; ++i)
        if (reserved[i] != 0)
            return false;
    if (!file.u16(12, true, channels) || !file.u32(14, true, height) ||
        !file.u32(18, true, width) || !file.u16(22, true, depth))
        return false;
    uint64_t pos = 26;
    for (int section = 0; section < 3; ++section) {
        uint32_t length = 0;
        if (!file.u32(pos, true, length))
            return false;
        pos += 4 + uint64_t{length};
    }
    uint16_t compression = 0;
    if (!file.u16(pos, true, compression))
        return false;
    const uint64_t rows = uint64_t{height} * channels;
    if (compression == 0) {
        record.size = pos + 2 + rows * width * depth / 8;
        return true;
    }
    if (compression != 1)
        return false;
    if (rows == 0 || pos >= 0x7FFFFFF) {
        record.size = pos + 2;
        return true;
    }
    // RLE: a table of one big-endian u16 byte count per row, then the rows.
    uint64_t data = 0;
    const uint64_t table = pos + 2;
    for (uint64_t row = 0; row < rows; ++row) {
        uint16_t count = 0;
        if (!file.u16(table + 2 * row, true, count))
            return false;
        data += count;
        if (table + 2 * row > limit)
            break;
    }
    record.size = table + 2 * rows + data;
    return true;
}
