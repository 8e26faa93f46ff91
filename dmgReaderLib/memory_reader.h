#pragma once
// A Reader over bytes held in memory (fuzz targets and tests). The bytes are not copied:
// they must outlive the reader.

#include <algorithm>
#include <cstring>
#include <span>

#include "dmgReaderLib/reader.h"

class memory_reader : public Reader {
public:
    explicit memory_reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    int read(void* buf, int count, unsigned long long offset) override {
        if (!buf || count <= 0 || offset >= bytes_.size())
            return 0;
        const size_t n = std::min<size_t>(static_cast<size_t>(count), bytes_.size() - offset);
        std::memcpy(buf, bytes_.data() + offset, n);
        return static_cast<int>(n);
    }
    unsigned long long length() override { return bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
};
