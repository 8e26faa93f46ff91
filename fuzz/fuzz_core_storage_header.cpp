// The Core Storage volume header test on the first sector of a volume.
#include <cstddef>
#include <cstdint>

#include "EnumDevice/enum_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    filevault_header_wapper header(data, size);
    if (header.is_valid() && size < 512)
        __builtin_trap();
    return 0;
}
