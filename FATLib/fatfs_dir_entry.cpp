/*
 * Decodes 32-byte directory entries, judges whether they are plausible, builds their names as
 * UTF-8 and classifies whole sectors by the entries they hold. An entry object must be filled by
 * init_from_inbuffer first; until then is_valid_fdt answers false. The same bytes are decoded both
 * as short-entry fields and as long-name units, and the attribute byte tells which reading has
 * meaning. For a sector, analyze_buffer makes a quick test of the first entry, then decodes and
 * checks the slots in order until one fails or the sector ends, and derives the class from what it
 * counted.
 */
#include "FATLib/fatfs_dir_entry.h"

#include <array>
#include <cstring>
#include <string_view>

#include "Utility/byte_cursor.h"
#include "Utility/unicode_text.h"
#include "include/j8_assert.h"

bool parse_fat_dir_entry(const void* bytes, size_t size, tagFATDIRENTRY& out) {
    out = tagFATDIRENTRY{};
    if (!bytes || size < fat_dir_entry_size)
        return false;
    // One checked copy of the 32 bytes, then the fields from that copy.
    uint8_t raw[fat_dir_entry_size];
    byte_cursor cursor(bytes, fat_dir_entry_size);
    cursor.copy(raw, sizeof raw);
    if (!cursor.ok())
        return false;
    // Low byte first: 0x34 followed by 0x12 gives 0x1234.
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(raw[at] | (raw[at + 1] << 8)); };
    std::memcpy(out.ucName, raw, 8);
    std::memcpy(out.ucExtension, raw + 8, 3);
    out.ucAttributes = raw[11];
    out.ucCaseFlags = raw[12];
    out.ucCreateTimeTenth = raw[13];
    out.wCreateTime = u16(14);
    out.wCreateDate = u16(16);
    out.wLastAccessDate = u16(18);
    out.wClusterHigh = u16(20);
    out.wWriteTime = u16(22);
    out.wWriteDate = u16(24);
    out.wClusterLow = u16(26);
    out.dwFileSize = static_cast<uint32_t>(u16(28)) | (static_cast<uint32_t>(u16(30)) << 16);
    // The gaps step over the attribute, flag and checksum bytes at 11 to 13 and the cluster word
    // at 26. The units are filled for short entries too, where they merely overlay the name, times
    // and size.
    static constexpr uint8_t unit_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) out.wLongName[i] = u16(unit_offsets[i]);
    return true;
}

bool fatfs_dir_entry::init_from_inbuffer(const void* pBuffer, size_t size) {
    J8_ASSERT(pBuffer != NULL);
    // init_ records only that 32 bytes were decoded. The return value is the stricter answer, so
    // the fields stay readable for an entry that is refused here.
    init_ = parse_fat_dir_entry(pBuffer, size, entry_);
    return is_valid_fdt(false);
}

namespace {

// Zero means no date was recorded and passes. Otherwise 0x5A21 splits into month 1 and day 1; the
// year bits are not tested, and day 31 is accepted in every month.
bool date_plausible(uint16_t date) {
    if (date == 0)
        return true;
    unsigned month = (date >> 5) & 0x0F;
    unsigned day = date & 0x1F;
    return month >= 1 && month <= 12 && day != 0;
}

// Seconds are stored in units of two, so 29 is the highest value: 0xBF7D is 23:59:58.
bool time_plausible(uint16_t time) {
    if (time == 0)
        return true;
    return (time >> 11) < 24 && ((time >> 5) & 0x3F) < 60 && (time & 0x1F) < 30;
}

// Characters a short name may not hold (below 0x80): 0x00-0x19 and "*/:<>?\|.
constexpr std::array<bool, 128> forbidden_short_chars = [] {
    std::array<bool, 128> table{};
    for (int c = 0; c <= 0x19; ++c) table[c] = true;
    for (char c : std::string_view("\"*/:<>?\\|")) table[static_cast<uint8_t>(c)] = true;
    return table;
}();

// Characters a long name may not hold: ?*|\/:"<>.
constexpr std::array<bool, 256> forbidden_long_chars = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("?*|\\/:\"<>")) table[static_cast<uint8_t>(c)] = true;
    return table;
}();

// The mask only keeps the index inside the table. It would turn 0xBA into ':', so callers must
// deal with bytes of 0x80 and above first, as is_filename_valid does.
bool forbidden_short_char(uint8_t c) {
    return forbidden_short_chars[c & 0x7F];
}

}  // namespace

bool fatfs_dir_entry::is_valid_fdt(bool cluster_check) const {
    if (!init_)
        return false;
    const tagFATDIRENTRY& e = entry_;
    // This must come before the field tests: in a long-name entry the date and time positions hold
    // name characters, which could fail them.
    if (e.ucAttributes == fat_attr_long_name)
        return true;
    // A file has a first cluster exactly when it has a size, so size 0 with cluster 5 is refused,
    // as is size 100 with cluster 0. A directory is refused only if both its size and its high
    // cluster word are nonzero.
    if (cluster_check) {
        if (!is_dir()) {
            if ((e.dwFileSize == 0) != (get_first_cluster() == 0))
                return false;
        } else if (e.dwFileSize != 0 && e.wClusterHigh != 0) {
            return false;
        }
    }
    if (!date_plausible(e.wCreateDate) || !date_plausible(e.wWriteDate) ||
        !date_plausible(e.wLastAccessDate))
        return false;
    if (!time_plausible(e.wCreateTime) || !time_plausible(e.wWriteTime))
        return false;
    if (e.ucAttributes & fat_attr_reserved)
        return false;
    // A label returns before the name test, so its text may hold characters that a file name may
    // not.
    if (e.ucAttributes & fat_attr_volume_label)
        return true;
    // Name and extension are checked as one run of 11 bytes, because a double-byte character is
    // skipped in pairs across that run.
    uint8_t name11[11];
    std::memcpy(name11, e.ucName, 8);
    std::memcpy(name11 + 8, e.ucExtension, 3);
    return is_filename_valid(name11);
}

// name11 must hold 11 bytes. A deleted entry passes through the branch for 0x80 and above: its
// 0xE5 mark is taken as a lead byte, and the byte after it goes unchecked.
bool fatfs_dir_entry::is_filename_valid(const uint8_t* name11) {
    if (!name11 || name11[0] == ' ')
        return false;
    for (size_t i = 0; i < 11; ++i) {
        uint8_t c = name11[i];
        if (i == 0 && c == 0x05)
            continue;  // stands for a first byte of 0xE5
        if (c >= 0x80) {
            ++i;  // a double-byte character: its second byte is taken unseen
            continue;
        }
        if (forbidden_short_char(c))
            return false;
    }
    return true;
}

// The test works on bytes. Bytes of 0x80 and above are not in the table, so multi-byte UTF-8
// characters pass whole.
bool fatfs_dir_entry::is_longname_valid(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (forbidden_long_chars[static_cast<uint8_t>(c)])
            return false;
    return true;
}

void fatfs_dir_entry::get_short_name(std::string& out, bool no_dot) const {
    if (!no_dot) {
        uint8_t name11[11];
        std::memcpy(name11, entry_.ucName, 8);
        std::memcpy(name11 + 8, entry_.ucExtension, 3);
        J8_ASSERT(is_filename_valid(name11));
    }
    out.clear();
    out.reserve(12);
    size_t name_length = 8;
    while (name_length > 0 && entry_.ucName[name_length - 1] == ' ') --name_length;
    // Names written in lower case keep upper-case short names with flags in byte 12
    // (0x08 name, 0x10 extension), as Windows NT and mtools write them; the name is shown
    // as it was written. Labels have no such flags.
    const bool lower_name = !no_dot && (entry_.ucCaseFlags & 0x08);
    const bool lower_ext = !no_dot && (entry_.ucCaseFlags & 0x10);
    // Bytes of 0x80 and above are characters of the OEM code page the volume was written
    // under; the lower-case flags apply to ASCII letters only.
    auto append_part = [&out](const uint8_t* part, size_t length, bool lower, bool first) {
        // Eight bytes are enough because the parts passed in are at most the 8-byte name or the
        // 3-byte extension. A part is converted in one call so that double-byte characters inside
        // it stay together.
        uint8_t bytes[8];
        for (size_t i = 0; i < length; ++i) {
            uint8_t c = part[i];
            // 0x05 in the first byte stands for a name that begins with 0xE5.
            if (first && i == 0 && c == 0x05)
                c = fat_deleted_mark;
            if (lower && c >= 'A' && c <= 'Z')
                c = static_cast<uint8_t>(c - 'A' + 'a');
            bytes[i] = c;
        }
        out += j8::oem_to_utf8(std::span<const uint8_t>(bytes, length));
    };
    // Deletion overwrote the first character, so '#' takes its place and copying starts at the
    // second byte: 0xE5 "EADME" with "TXT" becomes "#EADME.TXT". The 0x05 substitution is then
    // switched off, since the part no longer begins at the name's first byte.
    size_t start = 0;
    if (entry_.ucName[0] == fat_deleted_mark && name_length > 0) {
        out += '#';
        start = 1;
    }
    if (name_length > start)
        append_part(entry_.ucName + start, name_length - start, lower_name, start == 0);
    size_t ext_length = 3;
    while (ext_length > 0 && entry_.ucExtension[ext_length - 1] == ' ') --ext_length;
    // Without an extension no dot is added. With no_dot the parts run together: "VOLUME_1" and "23
    // " give "VOLUME_123".
    if (ext_length == 0)
        return;
    if (!no_dot)
        out += '.';
    append_part(entry_.ucExtension, ext_length, lower_ext, false);
}

void fatfs_dir_entry::get_long_name_units(std::vector<uint16_t>& out) const {
    out.clear();
    out.reserve(13);
    // Stopping at the NUL keeps the 0xFFFF filler after it out of the name. A full entry has no
    // NUL, and the limit of 13 ends the loop.
    for (size_t i = 0; i < 13 && entry_.wLongName[i] != 0; ++i) out.push_back(entry_.wLongName[i]);
}

void fatfs_dir_entry::get_long_name(std::string& out) const {
    std::vector<uint16_t> units;
    get_long_name_units(units);
    out = j8::utf16_to_utf8(units);
    if (out.empty())
        out.push_back('_');
}

// Compares exactly 8 and 3 bytes without folding case, so the arguments must be at least that long
// and padded with spaces.
bool fatfs_dir_entry::is_filename_equal_to(const char* name8, const char* ext3) const {
    return name8 && ext3 && std::memcmp(entry_.ucName, name8, 8) == 0 &&
           std::memcmp(entry_.ucExtension, ext3, 3) == 0;
}

// ---- folder test --------------------------------------------------------------------------

bool fatfs_folder_analyzer::first_entry_may_pass(const void* entry32) {
    // The fields is_valid_fdt looks at first (Microsoft FAT specification, directory
    // entry: DIR_Attr at 11, DIR_CrtTime 14, DIR_CrtDate 16, DIR_LstAccDate 18,
    // DIR_WrtTime 22, DIR_WrtDate 24).
    byte_cursor cursor(entry32, fat_dir_entry_size);
    cursor.seek(11);
    const uint8_t attributes = cursor.u8();
    if (!cursor.ok())
        return false;
    // These tests must stay no stricter than is_valid_fdt, and in the same order, or sectors that
    // analyze_buffer would accept get lost. Names and clusters are not looked at, so true only
    // means that the full check is still needed.
    if (attributes == fat_attr_long_name)
        return true;
    if (attributes & fat_attr_reserved)
        return false;
    cursor.seek(14);
    const uint16_t create_time = cursor.u16le();
    const uint16_t create_date = cursor.u16le();
    const uint16_t access_date = cursor.u16le();
    cursor.seek(22);
    const uint16_t write_time = cursor.u16le();
    const uint16_t write_date = cursor.u16le();
    return cursor.ok() && date_plausible(write_date) && date_plausible(create_date) &&
           date_plausible(access_date) && time_plausible(write_time) &&
           time_plausible(create_time);
}

bool fatfs_folder_analyzer::is_blank_fdt(const void* entry32) {
    const uint8_t* bytes = static_cast<const uint8_t*>(entry32);
    for (size_t i = 0; i < fat_dir_entry_size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

bool fatfs_folder_analyzer::is_curr_dir_filename(const fatfs_dir_entry& entry) {
    return entry.is_filename_equal_to(".       ", "   ") && entry.is_dir();
}

bool fatfs_folder_analyzer::is_parent_dir_filename(const fatfs_dir_entry& entry) {
    return entry.is_filename_equal_to("..      ", "   ") && entry.is_dir();
}

bool fatfs_folder_analyzer::analyze_buffer(const void* sector) {
    // Cleared before the early returns, so that a reused analyzer does not report the previous
    // sector's values.
    result_ = 0;
    file_count_ = 0;
    curr_dir_cluster_ = 0;
    parent_dir_cluster_ = 0;
    if (!sector)
        return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(sector);
    // A first entry that fails the entry check rejects the sector (below), so it is
    // refused on the few bytes that decide that for most sectors.
    if (buffer_length_ < fat_dir_entry_size || !first_entry_may_pass(bytes))
        return false;
    bool saw_dot = false, saw_dotdot = false, rejected = false, have_last = false;
    uint32_t last_live_cluster = 0;
    size_t count = buffer_length_ / fat_dir_entry_size;
    for (size_t index = 0; index < count; ++index) {
        const uint8_t* raw = bytes + index * fat_dir_entry_size;
        fatfs_dir_entry entry;
        entry.init_from_inbuffer(raw);
        if (!entry.is_valid_fdt(true)) {
            // An all-zero slot fails the check through its 0x00 name byte, yet it marks the end of
            // the directory. It is accepted once an entry has been counted or both dot entries
            // were seen: three files followed by zeros still count as 3. Other failing content
            // rejects the sector.
            bool acceptable = is_blank_fdt(raw) && (file_count_ > 0 || (saw_dot && saw_dotdot));
            rejected = !acceptable;
            break;
        }
        if (entry.is_longname_entry())
            continue;
        // The dot entries are recognised only in the first two slots, where a directory begins;
        // elsewhere they are handled like ordinary entries.
        if (index == 0 && is_curr_dir_filename(entry)) {
            curr_dir_cluster_ = entry.get_first_cluster();
            saw_dot = true;
            continue;
        }
        if (index == 1 && is_parent_dir_filename(entry)) {
            parent_dir_cluster_ = entry.get_first_cluster();
            saw_dotdot = true;
            continue;
        }
        // Two live entries cannot own the same chain, so a first cluster equal to that of the
        // previous live entry rejects the sector. Only neighbours are compared. Deleted entries
        // skip the test, since their clusters may have been given out again, but they are counted.
        if (!entry.is_deleted_entry()) {
            uint32_t cluster = entry.get_first_cluster();
            if (have_last && cluster == last_live_cluster) {
                rejected = true;
                break;
            }
            last_live_cluster = cluster;
            have_last = true;
        }
        ++file_count_;
    }
    // The dot pair outweighs a rejection further on: the result is 2, with the count reached
    // before the loop stopped. Result 1 clears the clusters, because a lone "." may have set one.
    // A sector of long-name entries alone counts nothing and gives 0.
    if (saw_dot && saw_dotdot) {
        result_ = 2;
    } else if (!rejected && file_count_ > 0) {
        result_ = 1;
        curr_dir_cluster_ = 0;
        parent_dir_cluster_ = 0;
    } else {
        result_ = 0;
        file_count_ = 0;
        curr_dir_cluster_ = 0;
        parent_dir_cluster_ = 0;
    }
    return result_ != 0;
}
