#pragma once
// A file name's extension found and read as one word, for lookups that classify names by
// the text after their last dot.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace j8 {

// The last dot among the last nine bytes of [begin, end) (an extension of up to eight
// bytes and its dot); null when there is none there.
inline const char* last_dot_near_end(const char* begin, const char* end) {
    for (const char* at = end; at != begin && end - at < 9;)
        if (*--at == '.')
            return at;
    return nullptr;
}

// The length bytes (1 to 8) that end a name of name_size bytes at end, as one word with
// zero bytes above them: one load of the name's last eight bytes where it has as many.
inline uint64_t extension_word(const char* end, size_t name_size, size_t length) {
    uint64_t key = 0;
    if (name_size >= 8) {
        std::memcpy(&key, end - 8, 8);
        if constexpr (std::endian::native == std::endian::little)
            key >>= 8 * (8 - length);
        else
            key <<= 8 * (8 - length);
        return key;
    }
    const char* extension = end - length;
    for (size_t i = 0; i < length; ++i)
        key |= static_cast<uint64_t>(static_cast<unsigned char>(extension[i]))
               << (std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i);
    return key;
}

}  // namespace j8
