/*
 * Recognises compound files by their header, measures them from the sector allocation table and
 * sorts them by the names in their directory. Measuring first collects the places of the table's
 * sectors, then scans the table for the last sector in use. The same table is then used to follow
 * the directory's chain, so it must be complete and checked by that point. The names of the root's
 * children are ranked, and the best rank decides the type. Broken chains reject the file, whereas
 * a damaged name tree merely ends the search for a better type.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "RAWSearch/analyzers/store_analyzers.h"
#include "Utility/byte_cursor.h"

// Compound File Binary format (MS-CFB): a 512-byte header, then sectors of 512 (version 3)
// or 4096 bytes (version 4); sector n starts at (n + 1) × sector size. The FAT, whose own
// sectors are listed by the header's DIFAT array and the DIFAT sector chain, marks every
// sector in use; the file ends after the highest sector the FAT does not mark free. The
// directory (a chain of sectors of 128-byte entries) names the root storage's children,
// which tell the application that wrote the file.

namespace {

constexpr uint32_t k_end_of_chain = 0xFFFFFFFE;
// Larger values are markers, not sector numbers, so a chain is followed only while its value is at
// most this.
constexpr uint32_t k_max_regular = 0xFFFFFFFA;
constexpr uint32_t k_no_stream = 0xFFFFFFFF;

struct header {
    uint32_t sector_size = 512;
    uint32_t fat_sectors = 0;
    uint32_t first_directory = 0;
    uint32_t first_difat = 0;
    uint32_t difat_sectors = 0;
    uint32_t difat[109] = {};
};

// Needs 512 readable bytes. h is filled only after the signature, byte order and sector sizes have
// passed.
bool parse_header(const uint8_t* bytes, header& h) {
    static const uint8_t k_signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(bytes, k_signature, sizeof k_signature) != 0)
        return false;
    byte_cursor c(bytes, 512);
    c.seek(26);
    const uint16_t major = c.u16le();
    const uint16_t order = c.u16le();
    const uint16_t shift = c.u16le();
    const uint16_t mini_shift = c.u16le();
    if (order != 0xFFFE || mini_shift != 6)
        return false;
    // The shift must fit the version, so sector_size is either 512 or 4096 and later divisions by
    // it are sound.
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)))
        return false;
    h.sector_size = 1u << shift;
    c.seek(44);
    h.fat_sectors = c.u32le();
    h.first_directory = c.u32le();
    c.seek(68);
    h.first_difat = c.u32le();
    h.difat_sectors = c.u32le();
    // The 109 entries run from 76 to 512, the header's end.
    for (uint32_t& s : h.difat) s = c.u32le();
    return c.ok() && h.fat_sectors >= 1 && h.first_directory <= k_max_regular;
}

uint64_t sector_offset(const header& h, uint32_t sector) {
    // The header takes up the first sector's place, so with 512-byte sectors sector 5 starts at 6
    // * 512 = 3072. Widening first keeps large sector numbers from overflowing.
    return (uint64_t{sector} + 1) * h.sector_size;
}

std::string ascii_name(const uint8_t* entry) {
    byte_cursor c(entry, 128);
    c.seek(64);
    // The length at 64 counts bytes and includes the two-byte terminator: "Book" is stored as 10.
    // Lengths outside 2 to 64 give an empty name, which matches no known one.
    const uint16_t bytes = c.u16le();
    std::string name;
    if (bytes < 2 || bytes > 64)
        return name;
    byte_cursor n(entry, bytes - 2);
    while (n.remaining() >= 2) {
        const uint16_t u = n.u16le();
        name.push_back(u < 0x80 ? static_cast<char>(u) : '?');
    }
    return name;
}

bool same_text(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool ends_with(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    return a.size() >= n && same_text(a.substr(a.size() - n), b);
}

}  // namespace

// A lower rank is stronger evidence, and 0 means the name says nothing. The table's order is
// therefore significant: "WordDocument" (1) outweighs "ObjectPool" (18), so moving a row can
// change how files are sorted.
RAW_FILE_TYPE ole_analyzer::type_of_entry(const std::string& name, unsigned& rank) {
    static const struct {
        const char* name;
        RAW_FILE_TYPE type;
    } k_names[] = {
        {"WordDocument", RAW_TYPE_DOC},
        {"Workbook", RAW_TYPE_XLS},
        {"Book", RAW_TYPE_XLS},
        {"PowerPoint Document", RAW_TYPE_PPT},
        {"PP40", RAW_TYPE_PPT},
        {"VisioDocument", RAW_TYPE_VSD},
        {"Quill", RAW_TYPE_PUB},
        {"PerfectOffice_MAIN", RAW_TYPE_WPD},
        {"PerfectOffice_OBJECTS", RAW_TYPE_WPD},
        {"NativeContent_MAIN", RAW_TYPE_QPW},
        {"Scene", RAW_TYPE_MAX},
        {"Escher", RAW_TYPE_PUB},
        {"Forms", RAW_TYPE_ADP},
        {"Reports", RAW_TYPE_ADP},
        {"Objects", RAW_TYPE_OLE},
        {"PropData", RAW_TYPE_OLE},
        {"Pictures", RAW_TYPE_PPT},
        {"ObjectPool", RAW_TYPE_DOC},
    };
    for (unsigned i = 0; i < sizeof k_names / sizeof k_names[0]; ++i)
        if (same_text(name, k_names[i].name)) {
            rank = i + 1;
            return k_names[i].type;
        }
    // Property sets and the class stream are in files of every application.
    if (ends_with(name, "SummaryInformation") || ends_with(name, "CompObj")) {
        rank = 1000;
        return RAW_TYPE_OLE;
    }
    rank = 0;
    return RAW_TYPE_OLE;
}

bool ole_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    header h;
    if (!parse_header(sector, h))
        return false;
    // Provisional: the directory, read during measuring, decides the final type.
    record.extension_index = RAW_TYPE_OLE;
    return true;
}

bool ole_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint8_t head[512];
    header h;
    if (!file.copy(0, head, sizeof head) || !parse_header(head, h))
        return false;
    // Sectors beyond the limit are not looked at: the FAT is read only as far as it covers
    // sectors that start within it.
    const uint64_t sector_limit = length_limit / h.sector_size;
    const uint32_t per_sector = h.sector_size / 4;
    // Rounded up, so a partly needed table sector is still read. With 512-byte sectors one table
    // sector holds 128 entries and covers 64 KiB of file.
    const uint64_t fat_needed = std::min<uint64_t>(h.fat_sectors, (sector_limit + per_sector - 1) / per_sector);

    // The FAT's own sectors: the header's 109, then the DIFAT chain.
    std::vector<uint32_t> fat;
    fat.reserve(static_cast<size_t>(fat_needed));
    for (uint32_t s : h.difat) {
        if (fat.size() >= fat_needed)
            break;
        fat.push_back(s);
    }
    uint32_t difat = h.first_difat;
    for (uint32_t hop = 0; fat.size() < fat_needed; ++hop) {
        // The header's sector count bounds the chain, so a loop in damaged data cannot keep this
        // running.
        if (hop >= h.difat_sectors || difat > k_max_regular || difat >= sector_limit)
            return false;
        // The last entry of a DIFAT sector is the link to the next one, so 127 of 128 entries list
        // table sectors when sectors have 512 bytes.
        for (uint32_t k = 0; k + 1 < per_sector && fat.size() < fat_needed; ++k) {
            uint32_t s = 0;
            if (!file.u32(sector_offset(h, difat) + 4ull * k, false, s))
                return false;
            fat.push_back(s);
        }
        if (!file.u32(sector_offset(h, difat) + 4ull * (per_sector - 1), false, difat))
            return false;
    }
    // All positions are checked before any is used, since the scan and next_sector below turn them
    // into offsets without further tests.
    for (uint32_t s : fat)
        if (s > k_max_regular || s >= sector_limit)
            return false;

    // The highest sector in use.
    uint64_t highest = 0;
    bool any = false;
    for (size_t f = 0; f < fat.size(); ++f) {
        const uint64_t base = sector_offset(h, fat[f]);
        for (uint32_t k = 0; k < per_sector; ++k) {
            // An entry's position in the whole table is the number of the sector it describes.
            const uint64_t index = uint64_t{f} * per_sector + k;
            if (index >= sector_limit)
                break;
            const uint8_t* at = file.bytes(base + 4ull * k, 4);
            if (!at)
                return false;
            // FFFFFFFF marks a free sector. Other values count as use, including the markers for
            // the table's own sectors. Indexes rise, so the last hit is the highest.
            if (at[0] != 0xFF || at[1] != 0xFF || at[2] != 0xFF || at[3] != 0xFF) {
                highest = index;
                any = true;
            }
        }
    }
    if (!any)
        return false;
    // For sector 300 with 128 entries per table sector, the link is entry 44 of fat[2].
    auto next_sector = [&](uint32_t s, uint32_t& next) {
        if (s / per_sector >= fat.size())
            return false;
        return file.u32(sector_offset(h, fat[s / per_sector]) + 4ull * (s % per_sector), false, next);
    };

    // The application: the names of the root storage's children (a tree of siblings).
    std::vector<uint8_t> directory;
    uint32_t s = h.first_directory;
    for (unsigned hop = 0; s <= k_max_regular; ++hop) {
        // A sound chain has at most highest + 1 sectors, so a longer one must contain a loop.
        if (hop > highest || hop >= directory_sector_limit || s > highest)
            return false;
        const size_t at = directory.size();
        directory.resize(at + h.sector_size);
        if (!file.copy(sector_offset(h, s), directory.data() + at, h.sector_size))
            return false;
        uint32_t next = 0;
        if (!next_sector(s, next))
            return false;
        s = next;
    }
    // The chain must end with its proper marker; a link to a free or special sector rejects the
    // file.
    if (s != k_end_of_chain || directory.empty())
        return false;
    const uint32_t entries = static_cast<uint32_t>(directory.size() / 128);
    byte_cursor root(directory.data(), 128);
    root.seek(66);
    if (root.u8() != 5)  // the first entry is the root storage
        return false;
    root.seek(76);
    const uint32_t first_child = root.u32le();
    RAW_FILE_TYPE type = RAW_TYPE_OLE;
    unsigned best = 0;
    std::vector<uint32_t> pending;
    if (first_child != k_no_stream)
        pending.push_back(first_child);
    // Each entry is visited once, so links that form a circle cannot trap the walk.
    std::vector<bool> seen(entries, false);
    while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        if (id >= entries || seen[id])
            continue;  // a damaged tree: what was named so far stands
        seen[id] = true;
        const uint8_t* entry = directory.data() + size_t{id} * 128;
        unsigned rank = 0;
        const RAW_FILE_TYPE t = type_of_entry(ascii_name(entry), rank);
        if (rank && (best == 0 || rank < best)) {
            best = rank;
            type = t;
        }
        byte_cursor c(entry, 128);
        c.seek(68);
        // Only sibling links are followed, not an entry's own child link, so names inside nested
        // storages, such as embedded documents, do not affect the type.
        const uint32_t left = c.u32le(), right = c.u32le();
        if (left != k_no_stream)
            pending.push_back(left);
        if (right != k_no_stream)
            pending.push_back(right);
    }
    // Sector n ends at (n + 2) * sector size, because of the header: a highest sector of 9 with
    // 512-byte sectors gives 5632 bytes.
    record.size = (highest + 2) * h.sector_size;
    record.extension_index = type;
    return true;
}
