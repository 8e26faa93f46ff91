// /proc/self/mountinfo lines, GUID texts and SCSI serial-number pages (vpd_pg80), as the
// media registry reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "EnumDevice/enum_device.h"
#include "EnumDevice/media_registry.h"

// Gives the same text to the mount parser, the serial-number reader and the GUID reader. Lookups
// over the parsed mounts must agree with the list they came from.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<mount_record> mounts = parse_mountinfo(text);
    // Mounts can share a major and minor number, so any non-empty path will do, not just this
    // record's own.
    for (const mount_record& mount : mounts)
        if (mount_point_of(mounts, mount.major, mount.minor).empty() && !mount.mount_point.empty())
            __builtin_trap();
    for (const mount_record& mount : mounts)
        if (mount_points_of(mounts, mount.major, mount.minor).empty())
            __builtin_trap();
    std::string serial = serial_from_vpd_page80(text);
    // The emptiness test guards front() and back(), which need at least one character.
    if (serial.size() > 255 || (!serial.empty() && (serial.front() == ' ' || serial.back() == ' ')))
        __builtin_trap();
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would trap
    // as control characters.
    for (char c : serial)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            __builtin_trap();
    _GUID guid;
    guid_from_text(text.c_str(), guid);
    return 0;
}
