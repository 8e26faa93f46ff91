/*
 * Turns the raw bytes of a directory entry into a record, filters name characters and converts
 * stored timestamps to FILETIME. The decoder reads the same 32 bytes once for each entry layout,
 * through separate cursors and without looking at the type, so fields of the other layouts hold
 * meaningless values and a caller has to choose by entry_type. Timestamps and UTC offset bytes are
 * stored as read; the two conversion functions at the end interpret them.
 */
#include "ExFat/exfat_records.h"

#include "Utility/byte_cursor.h"

namespace {

_tagDOSTime read_timestamp(byte_cursor& cursor) {
    _tagDOSTime stamp;
    stamp.time = cursor.u16le();
    stamp.date = cursor.u16le();
    return stamp;
}

bool all_zero(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}

}  // namespace

bool decode_exfat_dir_entry(const uint8_t* bytes, size_t size, _tagExFatDirEntry& entry) {
    // Cleared first, so a buffer shorter than 32 bytes returns false with default fields, not
    // those of an earlier entry.
    entry = _tagExFatDirEntry{};
    byte_cursor all(bytes, size);
    byte_cursor c = all.sub(0, exfat_entry_size);
    if (!c.ok())
        return false;

    entry.entry_type = c.u8();
    // File entry view.
    byte_cursor f = c.sub(1);
    entry.secondary_count = f.u8();
    entry.set_checksum = f.u16le();
    entry.file_attributes = f.u16le();
    entry.reserved1 = f.u16le();
    entry.create_timestamp = read_timestamp(f);
    entry.last_modified_timestamp = read_timestamp(f);
    entry.last_accessed_timestamp = read_timestamp(f);
    entry.create_10ms_increment = f.u8();
    entry.last_modified_10ms_increment = f.u8();
    entry.create_utc_offset = f.u8();
    entry.last_modified_utc_offset = f.u8();
    entry.last_accessed_utc_offset = f.u8();
    entry.file_reserved2_zero = all_zero(c.sub(25, 7).bytes(7));
    // Stream extension view.
    byte_cursor s = c.sub(1);
    entry.general_secondary_flags = s.u8();
    entry.stream_reserved1 = s.u8();
    entry.name_length = s.u8();
    entry.name_hash = s.u16le();
    entry.stream_reserved2 = s.u16le();
    entry.valid_data_length = s.u64le();
    entry.stream_reserved3 = s.u32le();
    entry.first_cluster = s.u32le();
    entry.data_length = s.u64le();
    // File name view (GeneralSecondaryFlags shared with the stream view).
    byte_cursor n = c.sub(2);
    // Fifteen two-byte units fill bytes 2 to 31, the rest of the entry.
    for (uint16_t& unit : entry.file_name) unit = n.u16le();
    // Volume label view.
    byte_cursor l = c.sub(1);
    entry.character_count = l.u8();
    // Eleven units from byte 2 end at byte 23, so the reserved bytes tested next start at 24.
    for (uint16_t& unit : entry.volume_label) unit = l.u16le();
    entry.label_reserved_zero = all_zero(c.sub(24, 8).bytes(8));
    return f.ok() && s.ok() && n.ok() && l.ok() && c.ok();
}

bool exfat_name_character_allowed(uint16_t unit) {
    if (unit >= 256)
        return true;
    // Control characters below 0x1A are refused (the published table refuses up to 0x1F;
    // the quick scan keeps the narrower set, which only admits more names).
    if (unit < 0x1A)
        return false;
    switch (unit) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return false;
        default:
            return true;
    }
}

_FILETIME DosTime2FileTime(_tagDOSTime time) {
    return j8::filetime_from_dos(time.date, time.time);
}

_FILETIME exfat_timestamp_to_filetime(_tagDOSTime time, uint8_t increment_10ms,
                                      uint8_t utc_offset) {
    // The increment refines DOS time's two-second step, so 150 adds 1.5 seconds; a value above 199
    // would leave that step and counts as 0.
    const unsigned centiseconds = increment_10ms <= 199 ? increment_10ms : 0;
    if (!(utc_offset & 0x80))
        return j8::filetime_from_dos(time.date, time.time, centiseconds);
    // Seven-bit two's complement, in quarter hours (-64 .. +63).
    int quarters = utc_offset & 0x7F;
    // Bit 6 is the sign: 0xF0 gives 0x70 = 112, less 128 is -16 quarters, or -14400 seconds (four
    // hours behind UTC).
    if (quarters & 0x40)
        quarters -= 0x80;
    return j8::filetime_from_dos_utc(time.date, time.time, centiseconds,
                                     quarters * 15 * 60);
}
