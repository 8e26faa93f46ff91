#pragma once
// One picture analyzer over a device made of the input: the first byte picks 512- or
// 4096-byte sectors, the rest is the device from sector 0. Recognition sees the first
// sector; sizing walks the device, whether or not the sector was recognised.
#include <algorithm>
#include <vector>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "RAWSearch/analyzers/media_analyzers.h"
#include "RAWSearch/analyzers/picture_analyzers.h"
#include "tests/fixtures/test_devices.h"

template <class analyzer_class>
int fuzz_raw_analyzer(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int sector_size = (data[0] & 1) ? 4096 : 512;
    std::vector<uint8_t> bytes(data + 1, data + size);
    bytes.resize(std::max<size_t>((bytes.size() + sector_size - 1) / sector_size, 1) * sector_size);
    vt::memory_device device(bytes, sector_size);
    analyzer_class analyzer;
    file_info_object record;
    if (analyzer.analyze_block(bytes.data(), record) && record.size == 0 &&
        analyzer.get_raw_file_size(record, &device) && record.size > 0 &&
        record.extension_index == 0)
        __builtin_trap();  // a sized file always has a type
    file_info_object walked;
    analyzer.get_raw_file_size(walked, &device);
    return 0;
}
