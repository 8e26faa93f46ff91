// Mapfiles of disk copies: parse, then mark and print what was parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "StorageDevice/rescue_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rescue_map map;
    std::string error;
    if (!rescue_map::parse(std::string_view(reinterpret_cast<const char*>(data), size), map, error))
        return 0;
    long long extent = map.extent();
    map.mark(extent / 3, extent / 2 + 1, '-');
    map.resize(extent / 2);
    rescue_map again;
    rescue_map::parse(map.text({"fuzz"}), again, error);
    return 0;
}
