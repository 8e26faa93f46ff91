// Catalog name order of HFS Plus (TN1150, "Case-Insensitive String Comparison
// Algorithm"): FastUnicodeCompare folds each UTF-16 unit through a lower-case table,
// skips the units the table maps to 0 (the ignorable format controls) and sorts a NUL
// unit (folded to 0xFFFF) after everything else. The table folds the letters that have a
// single lower-case form and no canonical decomposition (names are stored decomposed, so
// precomposed letters stay as they are).

#include <algorithm>
#include <array>

#include "HFSPlus/HFSPlusLib/hfs_btree.h"

namespace {

struct fold_range {
    uint16_t first;
    uint16_t last;
    uint16_t step;
    int delta;
};

constexpr fold_range kFoldRanges[] = {
    {0x0041, 0x005A, 1, 32},  {0x00C6, 0x00C6, 1, 32},  {0x00D0, 0x00D0, 1, 32},
    {0x00D8, 0x00D8, 1, 32},  {0x00DE, 0x00DE, 1, 32},  {0x0110, 0x0110, 1, 1},
    {0x0126, 0x0126, 1, 1},   {0x0132, 0x0132, 1, 1},   {0x013F, 0x0141, 2, 1},
    {0x014A, 0x014A, 1, 1},   {0x0152, 0x0152, 1, 1},   {0x0166, 0x0166, 1, 1},
    {0x0181, 0x0181, 1, 210}, {0x0182, 0x0184, 2, 1},   {0x0186, 0x0186, 1, 206},
    {0x0187, 0x0187, 1, 1},   {0x0189, 0x018A, 1, 205}, {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 1, 79},  {0x018F, 0x018F, 1, 202}, {0x0190, 0x0190, 1, 203},
    {0x0191, 0x0191, 1, 1},   {0x0193, 0x0193, 1, 205}, {0x0194, 0x0194, 1, 207},
    {0x0196, 0x0196, 1, 211}, {0x0197, 0x0197, 1, 209}, {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 1, 211}, {0x019D, 0x019D, 1, 213}, {0x019F, 0x019F, 1, 214},
    {0x01A2, 0x01A4, 2, 1},   {0x01A6, 0x01A6, 1, 218}, {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 1, 218}, {0x01AC, 0x01AC, 1, 1},   {0x01AE, 0x01AE, 1, 218},
    {0x01B1, 0x01B2, 1, 217}, {0x01B3, 0x01B5, 2, 1},   {0x01B7, 0x01B7, 1, 219},
    {0x01B8, 0x01B8, 1, 1},   {0x01BC, 0x01BC, 1, 1},   {0x01C4, 0x01C4, 1, 2},
    {0x01C5, 0x01C5, 1, 1},   {0x01C7, 0x01C7, 1, 2},   {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 1, 2},   {0x01CB, 0x01CB, 1, 1},   {0x01E4, 0x01E4, 1, 1},
    {0x01F1, 0x01F1, 1, 2},   {0x01F2, 0x01F2, 1, 1},   {0x01F6, 0x01F6, 1, -97},
    {0x01F7, 0x01F7, 1, -56}, {0x021C, 0x021C, 1, 1},   {0x0220, 0x0220, 1, -130},
    {0x0222, 0x0224, 2, 1},   {0x0391, 0x03A1, 1, 32},  {0x03A3, 0x03A9, 1, 32},
    {0x03D8, 0x03EE, 2, 1},   {0x03F4, 0x03F4, 1, -60}, {0x0402, 0x0404, 2, 80},
    {0x0405, 0x0406, 1, 80},  {0x0408, 0x040B, 1, 80},  {0x040F, 0x040F, 1, 80},
    {0x0410, 0x0418, 1, 32},  {0x041A, 0x042F, 1, 32},  {0x0460, 0x0474, 2, 1},
    {0x0478, 0x0480, 2, 1},   {0x048A, 0x04BE, 2, 1},   {0x04C3, 0x04CD, 2, 1},
    {0x04D4, 0x04D4, 1, 1},   {0x04D8, 0x04D8, 1, 1},   {0x04E0, 0x04E0, 1, 1},
    {0x04E8, 0x04E8, 1, 1},   {0x0500, 0x050E, 2, 1},   {0x0531, 0x0556, 1, 48},
    {0x10A0, 0x10C5, 1, 48},  {0x2160, 0x216F, 1, 16},  {0x24B6, 0x24CF, 1, 26},
    {0xFF21, 0xFF3A, 1, 32},
};

// Format controls that names may carry but comparisons ignore.
constexpr std::pair<uint16_t, uint16_t> kIgnorable[] = {
    {0x200C, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F}, {0xFEFF, 0xFEFF}};

struct fold_table {
    std::array<uint16_t, 0x10000> unit{};
    fold_table() {
        for (unsigned i = 0; i < unit.size(); ++i) unit[i] = static_cast<uint16_t>(i);
        for (const auto& range : kFoldRanges)
            for (unsigned c = range.first; c <= range.last; c += range.step)
                unit[c] = static_cast<uint16_t>(static_cast<int>(c) + range.delta);
        for (const auto& [first, last] : kIgnorable)
            for (unsigned c = first; c <= last; ++c) unit[c] = 0;
        unit[0] = 0xFFFF;
    }
};

const fold_table& table() {
    static const fold_table instance;
    return instance;
}

constexpr uint16_t kSlash = 0x002F;
constexpr uint16_t kColon = 0x003A;
uint16_t as_disk(uint16_t unit) {
    return unit == kColon ? kSlash : unit;
}

}  // namespace

int fast_compare_utf16(const uint16_t* a, uint16_t a_length, const uint16_t* b, uint16_t b_length) {
    const auto& fold = table().unit;
    while (true) {
        uint16_t c1 = 0, c2 = 0;
        while (a_length && c1 == 0) {
            c1 = fold[*a++];
            --a_length;
        }
        while (b_length && c2 == 0) {
            c2 = fold[*b++];
            --b_length;
        }
        c1 = as_disk(c1);
        c2 = as_disk(c2);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (c1 == 0)
            return 0;
    }
}

int catalog_cs_compare(const HFSPlusCatalogKey& a, const HFSPlusCatalogKey& b) {
    if (a.parentID != b.parentID)
        return a.parentID < b.parentID ? -1 : 1;
    return fast_compare_utf16(
        a.nodeName.unicode, std::min<uint16_t>(a.nodeName.length, kHFSMaxNameUnits),
        b.nodeName.unicode, std::min<uint16_t>(b.nodeName.length, kHFSMaxNameUnits));
}

int catalog_compare(const HFSPlusCatalogKey& a, const HFSPlusCatalogKey& b) {
    if (a.parentID != b.parentID)
        return a.parentID < b.parentID ? -1 : 1;
    const unsigned a_length = std::min<unsigned>(a.nodeName.length, kHFSMaxNameUnits);
    const unsigned b_length = std::min<unsigned>(b.nodeName.length, kHFSMaxNameUnits);
    const unsigned n = std::min(a_length, b_length);
    for (unsigned i = 0; i < n; ++i) {
        const uint16_t c1 = as_disk(a.nodeName.unicode[i]);
        const uint16_t c2 = as_disk(b.nodeName.unicode[i]);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
    }
    if (a_length == b_length)
        return 0;
    return a_length < b_length ? -1 : 1;
}
