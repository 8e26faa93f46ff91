/*
 * Saves an image held in memory to a file and keeps it open as a volume, and makes repeatable
 * filler bytes.
 */
#pragma once
// Fixture volumes from the TN1150 writer, saved to a scratch folder and opened.

#include <string>

#include "tests/HFSPlus/hfs_test_support.h"
#include "tests/fixtures/hfs_image_writer.h"

namespace hfs_test {

// Xorshift generator keeping the low byte of each state. The + 1 gives seed 0 the state 1 instead
// of 0, which would stay 0; its first byte is 0x21.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

struct fixture_volume {
    fixture_volume(const vt::scratch_dir& dir, const std::string& name,
                   const std::vector<uint8_t>& image)
        : path((dir / name).string()) {
        vt::write_file(path, image.data(), image.size());
        opened = open_volume(path);
    }
    // Requires that opening succeeded; opened.volume is null otherwise.
    hfsfs_vol_wapper& volume() { return *opened.volume; }
    std::string path;
    opened_volume opened;
};

}  // namespace hfs_test
