/*
 * Checks text conversions against expected UTF-8 written out as bytes: UTF-16 units and raw UTF-16
 * bytes, composition and name matching, and OEM code pages. The checks are plain calls on fixed
 * input, except that the chosen code page is state that outlives a call, so the last test puts
 * back the page it started from.
 */
#include "Utility/unicode_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(unicode_text, utf16_units_to_utf8) {
    struct unit_case {
        const char* what;
        std::vector<uint16_t> units;
        const char* utf8;
    };
    const unit_case cases[] = {
        {"ASCII", {'a', 'b'}, "ab"},
        {"two-byte and three-byte characters", {0x00E9, 0x65E5}, "\xC3\xA9\xE6\x97\xA5"},
        {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"highest pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"lone high surrogate at the end", {'a', 0xD800}, "a\xEF\xBF\xBD"},
        {"lone low surrogate, text goes on", {0xDC00, 'b'}, "\xEF\xBF\xBD" "b"},
        {"two high surrogates then a low one", {0xD800, 0xD83D, 0xDE00},
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"empty", {}, ""},
    };
    for (const unit_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(j8::utf16_to_utf8(c.units), c.utf8);
    }
}

TEST(unicode_text, utf16_bytes_in_both_orders) {
    // The first four bytes form the units 0xD83D and 0xDE00, which pair up as 0x10000 + 0x3D *
    // 0x400 + 0x200 = U+1F600.
    const uint8_t le[] = {0x3D, 0xD8, 0x00, 0xDE, 'x'};
    const uint8_t be[] = {0xD8, 0x3D, 0xDE, 0x00};
    EXPECT_EQ(j8::utf16le_to_utf8(le), "\xF0\x9F\x98\x80\xEF\xBF\xBD");  // odd byte: U+FFFD
    EXPECT_EQ(j8::utf16be_to_utf8(be), "\xF0\x9F\x98\x80");
}

TEST(unicode_text, normal_form_and_matching) {
    // The literal is split before the e because e is a hex digit and would otherwise join the
    // escape for 9F.
    const std::string nfd = "Gru\xCC\x88\xC3\x9F" "e";  // "Grüße", ü decomposed
    EXPECT_EQ(j8::nfc(nfd), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(j8::nfc("plain"), "plain");
    EXPECT_EQ(j8::valid_utf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    struct match_case {
        const char* name;
        const char* key;
        bool found;
    };
    const match_case cases[] = {
        {"Holiday 2023", "holiday", true},
        {nfd.c_str(), "gr\xC3\xBC\xC3\x9F", true},         // typed composed, stored decomposed
        {"GR\xC3\x9C\xC3\x9F" "E.TXT", "gr\xC3\xBCsse", true},  // ß folds to ss
        {"caf\xC3\xA9", "cafe", false},                      // accents are not dropped
        {"photo \xF0\x9F\x98\x80.jpg", "\xF0\x9F\x98\x80", true},
        {"report", "", true},
        {"report", "x", false},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.key);
        // Only the key goes through match_form here; the name is passed as stored, so its folding
        // and composing have to happen inside the call.
        EXPECT_EQ(j8::name_contains_folded(c.name, j8::match_form(c.key)), c.found);
    }
}

TEST(unicode_text, oem_code_pages) {
    const uint8_t bytes[] = {'C', 'A', 'F', 0x82, 0xE1};
    EXPECT_EQ(j8::oem_code_page(), "CP437");
    EXPECT_EQ(j8::oem_to_utf8(bytes), "CAF\xC3\xA9\xC3\x9F");  // é ß in CP437
    ASSERT_TRUE(j8::set_oem_code_page("850"));
    EXPECT_EQ(j8::oem_code_page(), "CP850");
    const uint8_t cp850[] = {0xD0};
    EXPECT_EQ(j8::oem_to_utf8(cp850), "\xC3\xB0");  // ð in CP850, ╨ in CP437
    EXPECT_FALSE(j8::set_oem_code_page("no-such-page"));
    EXPECT_EQ(j8::oem_code_page(), "CP850");
    // The test opens by expecting CP437, so leaving CP850 set would make a repeat in the same
    // process fail.
    ASSERT_TRUE(j8::set_oem_code_page("CP437"));
}

}  // namespace
