// /proc/self/mountinfo lines and GUID texts, as the media registry reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "EnumDevice/enum_device.h"
#include "EnumDevice/media_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<mount_record> mounts = parse_mountinfo(text);
    for (const mount_record& mount : mounts)
        if (mount_point_of(mounts, mount.major, mount.minor).empty() && !mount.mount_point.empty())
            __builtin_trap();
    _GUID guid;
    guid_from_text(text.c_str(), guid);
    return 0;
}
