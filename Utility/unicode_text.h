#pragma once
// Names as the user knows them, from the forms disks store them in: UTF-16 in either byte
// order with surrogate pairs (FAT long names, exFAT names, HFS+ names, GPT partition
// names), the OEM code page of FAT short names, and the normal form (NFC) and case folding
// that let a name typed on a keyboard find a name stored decomposed. Normalisation and
// folding come from libutf8proc; code pages from iconv.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace j8 {

// UTF-16 code units to UTF-8. A surrogate pair becomes one character; a surrogate without
// its partner becomes U+FFFD and the text goes on. NUL units are kept as they are (callers
// cut names at their terminator first).
std::string utf16_to_utf8(std::span<const uint16_t> units);
// The same from bytes: little- or big-endian units; an odd last byte becomes U+FFFD.
std::string utf16le_to_utf8(std::span<const uint8_t> bytes);
std::string utf16be_to_utf8(std::span<const uint8_t> bytes);

// Well-formed UTF-8: each byte that is no part of a valid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text);
// The canonical composed form (NFC) of a UTF-8 text; invalid bytes become U+FFFD.
std::string nfc(std::string_view text);
// The form two names are compared in by searches: NFC with case folded (full folding, so
// that "STRASSE" and "straße" meet).
std::string match_form(std::string_view text);
// Whether name contains key, compared in match_form. An empty key is in every name.
// key_in_match_form is a key already passed through match_form.
bool name_contains_folded(std::string_view name, std::string_view key_in_match_form);

// The OEM code page FAT short names are read in, for the whole process: "CP437" unless
// set. set_oem_code_page accepts any name iconv knows ("CP850", "cp932", "437" for CP437)
// and answers false, leaving the page as it was, for one it does not.
bool set_oem_code_page(const std::string& name);
std::string oem_code_page();
// Short-name bytes to UTF-8 through the OEM code page; bytes below 0x80 are ASCII. Bytes
// the page cannot convert become U+FFFD.
std::string oem_to_utf8(std::span<const uint8_t> bytes);

}  // namespace j8
