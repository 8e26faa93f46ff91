#pragma once
// Character-set conversion through iconv, owned for the life of the object: the OEM code
// pages of FAT short names to "UTF-8" (UTF-16 names go through Utility/unicode_text.h).
// Not thread-safe: one object per thread.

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
    // conversion goes on past invalid_step bytes (the source's unit size); false only
    // when the converter is unusable.
    bool convert(const void* in, size_t size, std::string& out, size_t invalid_step = 2);
    std::string convert(const void* in, size_t size) {
        std::string out;
        convert(in, size, out);
        return out;
    }

private:
    iconv_t handle_;
};

