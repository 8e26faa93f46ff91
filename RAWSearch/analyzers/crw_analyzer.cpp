#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/picture_analyzers.h"
#include "include/storage_device.h"

// Canon CIFF (CRW): "II", header length 26 (u32), "HEAPCCDR", version 1.2 as 02 00 …
bool crw_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    static const uint8_t signature[16] = {0x49, 0x49, 0x1A, 0, 0, 0, 'H', 'E',
                                          'A',  'P',  'C',  'C', 'D', 'R', 0x02, 0};
    if (std::memcmp(sector, signature, sizeof signature) != 0)
        return false;
    record.extension_index = RAW_TYPE_CRW;
    return true;
}

// The camera's description record near the file's end ("High definition CCD image",
// the "CRW:" copy 32 bytes on, the maker "Canon" and the model "Canon PowerShot …") marks
// the last sector. Without it the file is given the 20 MiB bound.
bool crw_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    static const char description[] = "High definition CCD image";
    static const char copy[] = "CRW:High definition CCD image";
    static const char maker[] = "Canon";
    static const char model[] = "Canon PowerShot";
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    const uint32_t sector = file.get_sector_size();
    for (uint64_t p = 16; p < not_found_length; ++p) {
        const uint8_t* at = file.get_file_content_buffer(p);
        if (!at)
            return false;
        if (at[0] != 'H')
            continue;
        const uint8_t* window = file.bytes(p, 144);
        uint8_t crossing[144];
        if (!window) {
            if (!file.copy(p, crossing, sizeof crossing))
                return false;
            window = crossing;
        }
        if (std::memcmp(window, description, sizeof description - 1) == 0 &&
            std::memcmp(window + 32, copy, sizeof copy - 1) == 0 &&
            std::memcmp(window + 122, maker, sizeof maker - 1) == 0 &&
            std::memcmp(window + 128, model, sizeof model - 1) == 0) {
            uint64_t sectors = (p + sector - 1) / sector;
            const long long total = device->get_total_sectors();
            const uint64_t left =
                total > record.start ? static_cast<uint64_t>(total - record.start) : 0;
            record.size = std::min(sectors, left) * sector;
            return true;
        }
    }
    record.size = not_found_length;
    return true;
}
