/*
 * Brings names from UTF-16, the OEM code page or doubtful UTF-8 to well-formed UTF-8, and on to
 * composed and case-folded forms. The UTF-16 readers share one decoder and differ in how they
 * fetch a unit; normalising and folding share one utf8proc call on text made valid first. The code
 * page is process-wide state under a mutex, and a generation number tells each thread when its own
 * converter is out of date.
 */
#include "Utility/unicode_text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "Utility/iconv_wapper.h"

namespace j8 {

namespace {

constexpr uint32_t replacement = 0xFFFD;

// Splits a code point into groups of six bits behind a lead byte: U+00E9 gives 0xC0 | 3 and 0x80 |
// 0x29, that is C3 A9. It does not check for surrogates, so callers must replace them first.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool high_surrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool low_surrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// unit(i) gives code unit i as a number, which hides the byte order from the decoder; it is called
// only with i below count.
template <typename Unit>
std::string decode_utf16(size_t count, Unit unit) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t first = unit(i);
        // The bound is tested before the next unit is fetched, so a high surrogate at the very end
        // is not read past and falls to the replacement branch.
        if (high_surrogate(first) && i + 1 < count && low_surrogate(unit(i + 1))) {
            uint32_t second = unit(i + 1);
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
            ++i;
        } else if (high_surrogate(first) || low_surrogate(first)) {
            append_utf8(out, replacement);
        } else {
            append_utf8(out, first);
        }
    }
    return out;
}

// utf8proc_map allocates its result with malloc, so it has to go back through free.
struct utf8proc_buffer {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

std::string utf8proc_mapped(std::string_view text, int options) {
    // utf8proc_map fails as a whole on invalid UTF-8, so one bad byte would otherwise leave the
    // entire name unmapped.
    std::string valid = valid_utf8(text);
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                           static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                           static_cast<utf8proc_option_t>(options));
    std::unique_ptr<utf8proc_uint8_t, utf8proc_buffer> owner(mapped);
    // If mapping fails, for instance for lack of memory, the caller still gets well-formed text,
    // only not normalised.
    if (length < 0 || !mapped)
        return valid;
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
}

// The process's OEM code page. Readers open their own iconv handle per thread and reopen
// it when the page changes.
std::mutex code_page_lock;
std::string code_page_name = "CP437";
// Changed only together with the name, under code_page_lock. Setting the same page again raises it
// too, which costs each thread one reopening.
unsigned code_page_generation = 0;

std::string iconv_name_of(const std::string& name) {
    // A bare number names the IBM/Microsoft code page of that number.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        return "CP" + name;
    return name;
}

}  // namespace

std::string utf16_to_utf8(std::span<const uint16_t> units) {
    return decode_utf16(units.size(), [&](size_t i) { return uint32_t{units[i]}; });
}

std::string utf16le_to_utf8(std::span<const uint8_t> bytes) {
    std::string out = decode_utf16(bytes.size() / 2, [&](size_t i) {
        return uint32_t{bytes[2 * i]} | (uint32_t{bytes[2 * i + 1]} << 8);
    });
    // The decoder sees whole units only: 5 bytes make two units, and the fifth byte is accounted
    // for here.
    if (bytes.size() % 2)
        append_utf8(out, replacement);
    return out;
}

std::string utf16be_to_utf8(std::span<const uint8_t> bytes) {
    std::string out = decode_utf16(bytes.size() / 2, [&](size_t i) {
        return (uint32_t{bytes[2 * i]} << 8) | uint32_t{bytes[2 * i + 1]};
    });
    if (bytes.size() % 2)
        append_utf8(out, replacement);
    return out;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
        // Skipping a single byte lets decoding resume at the next possible start: in E2 41 the E2
        // is replaced and the "A" survives.
        if (n <= 0 || cp < 0) {
            append_utf8(out, replacement);
            ++p;
            --left;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        p += n;
        left -= static_cast<size_t>(n);
    }
    return out;
}

std::string nfc(std::string_view text) {
    // ASCII text is already in NFC, so it is copied without a call to utf8proc.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return utf8proc_mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
    return std::string(text);
}

// There is no shortcut for ASCII as in nfc, because folding changes ASCII letters too: "README"
// becomes "readme".
std::string match_form(std::string_view text) {
    return utf8proc_mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

bool name_contains_folded(std::string_view name, std::string_view key_in_match_form) {
    if (key_in_match_form.empty())
        return true;
    // Only the name is folded here, so a key still holding capitals, such as "README", would find
    // nothing.
    return match_form(name).find(key_in_match_form) != std::string::npos;
}

bool set_oem_code_page(const std::string& name) {
    std::string iconv_name = iconv_name_of(name);
    if (iconv_name.empty())
        return false;
    // Opened only to learn whether iconv knows the name, before any shared state changes.
    iconv_wapper probe("UTF-8", iconv_name.c_str());
    if (!probe.valid())
        return false;
    std::lock_guard<std::mutex> hold(code_page_lock);
    code_page_name = iconv_name;
    ++code_page_generation;
    return true;
}

std::string oem_code_page() {
    std::lock_guard<std::mutex> hold(code_page_lock);
    return code_page_name;
}

std::string oem_to_utf8(std::span<const uint8_t> bytes) {
    bool ascii = true;
    for (uint8_t b : bytes)
        if (b >= 0x80)
            ascii = false;
    if (ascii)
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    thread_local std::unique_ptr<iconv_wapper> converter;
    thread_local unsigned generation = ~0u;
    {
        // Name and generation are read under one lock, so a converter is not marked with another
        // page's generation. The conversion itself runs unlocked, as the converter belongs to this
        // thread.
        std::lock_guard<std::mutex> hold(code_page_lock);
        if (!converter || generation != code_page_generation) {
            converter = std::make_unique<iconv_wapper>("UTF-8", code_page_name.c_str());
            generation = code_page_generation;
        }
    }
    std::string out;
    // The step is 1 because OEM text is counted in bytes; the default of 2 would swallow the good
    // byte after a bad one.
    if (!converter->valid() || !converter->convert(bytes.data(), bytes.size(), out, 1)) {
        out.clear();
        for (uint8_t b : bytes) {
            if (b < 0x80)
                out += static_cast<char>(b);
            else
                append_utf8(out, replacement);
        }
    }
    return valid_utf8(out);
}

}  // namespace j8
