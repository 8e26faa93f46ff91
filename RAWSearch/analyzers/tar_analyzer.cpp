#include <algorithm>
#include <cstring>

#include "RAWSearch/analyzers/document_analyzers.h"

// tar (POSIX.1-1988 ustar, IEEE Std 1003.1 "pax" interchange format, GNU tar): 512-byte
// headers with octal fields and a checksum, each followed by its data rounded up to 512
// bytes. Two zero blocks end the archive; writers pad it with zero blocks to a whole
// record (20 blocks by default).

namespace {

constexpr uint64_t block = 512;
constexpr uint64_t record_bytes = 20 * block;

bool octal(const uint8_t* field, size_t n, uint64_t& value) {
    value = 0;
    size_t i = 0;
    while (i < n && field[i] == ' ') ++i;
    bool any = false;
    for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (UINT64_MAX >> 3))
            return false;
        value = value << 3 | (field[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (field[i] != ' ' && field[i] != 0)
            return false;
    return any || n == 0 || field[0] == 0 || field[0] == ' ';
}

bool zero_block(const uint8_t* h) {
    for (size_t i = 0; i < block; ++i)
        if (h[i])
            return false;
    return true;
}

// A header whose checksum (the byte sum with the checksum field read as spaces) matches.
bool valid_header(const uint8_t* h) {
    uint64_t stated = 0;
    if (!octal(h + 148, 8, stated))
        return false;
    uint64_t sum = 0;
    for (size_t i = 0; i < block; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == stated;
}

}  // namespace

bool tar_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    if (std::memcmp(sector + 257, "ustar", 5) != 0 || !valid_header(sector))
        return false;
    record.extension_index = RAW_TYPE_TAR;
    return true;
}

bool tar_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint64_t pos = 0;
    while (pos < walk_limit) {
        const uint8_t* h = file.bytes(pos, block);
        if (!h)
            break;
        if (zero_block(h)) {
            // The end: this block, the second zero block and the record's zero padding.
            pos += block;
            const uint64_t padded = (pos + block + record_bytes - 1) / record_bytes * record_bytes;
            while (pos < padded) {
                const uint8_t* z = file.bytes(pos, block);
                if (!z || !zero_block(z))
                    break;
                pos += block;
            }
            break;
        }
        if (!valid_header(h))
            break;
        uint64_t size = 0;
        if (!octal(h + 124, 12, size))
            break;
        // Links, devices, directories and FIFOs store no data, whatever the size says.
        const uint8_t kind = h[156];
        if (kind >= '1' && kind <= '6')
            size = 0;
        if (size > walk_limit)
            break;
        pos += block + (size + block - 1) / block * block;
    }
    if (pos == 0)
        return false;
    record.size = std::min(pos, walk_limit);
    return true;
}
