#pragma once
// Character-set conversion through iconv, owned for the life of the object. Names read
// from disks are converted with it: FAT long names and exFAT names ("UCS-2LE"), HFS+
// names ("UTF-16LE"), always to "UTF-8". Not thread-safe: one object per thread.

#include <iconv.h>

#include <cstddef>
#include <string>

class iconv_wapper {
public:
    iconv_wapper(const char* to, const char* from);
    ~iconv_wapper();
    iconv_wapper(const iconv_wapper&) = delete;
    iconv_wapper& operator=(const iconv_wapper&) = delete;

    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    // Converts size bytes. Sequences that cannot be converted become U+FFFD and the
    // conversion goes on; false only when the converter is unusable.
    bool convert(const void* in, size_t size, std::string& out);
    std::string convert(const void* in, size_t size) {
        std::string out;
        convert(in, size, out);
        return out;
    }

private:
    iconv_t handle_;
};

// (Construct as iconv_wapper("UTF-8", "UCS-2LE") or iconv_wapper("UTF-8", "UTF-16LE").)
