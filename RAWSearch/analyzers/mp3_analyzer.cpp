/*
 * Recognises MP3 files by their leading tag and measures them by stepping from one audio frame to
 * the next. The tag's frames are read first, for the title and year; the audio walk then starts
 * right behind the tag and moves the end forward with each frame it accepts. The first accepted
 * frame fixes the stream's properties, and later ones must match it. A closing ID3v1 tag is
 * included in the size and fills in text the first tag lacked. The title and year stay in the
 * analyzer's members, so each measurement clears them before it reads anything.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "RAWSearch/analyzers/media_analyzers.h"
#include "Utility/byte_cursor.h"

// MPEG audio (ISO/IEC 11172-3, 13818-3 and the MPEG 2.5 extension) behind an ID3v2.3 or
// ID3v2.4 tag (id3.org "ID3 tag version 2.3.0" and "2.4.0-structure"): the tag's
// synchsafe size, its frames (TIT2 title, TPE1 artist, TYER / TDRC year), then the audio
// frames, each as long as its header's bit rate, sample rate and padding say. The audio
// may end with a 128-byte ID3v1 tag ("TAG"); a file that follows starts with its own
// ID3v2 tag.

namespace {

// One MPEG audio frame header.
struct CMPAHeader {
    unsigned version = 0;      // 0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1
    unsigned layer = 0;        // 1, 2 or 3
    unsigned sample_rate = 0;  // Hz
    uint32_t length = 0;       // bytes, the header included

    // False for anything that is not a frame header with a stated bit rate.
    bool parse(const uint8_t* h) {
        // Eleven set bits mark a frame's start. They also turn up by chance in other data, hence
        // the checks on the remaining fields below.
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
            return false;
        version = (h[1] >> 3) & 3;
        const unsigned layer_bits = (h[1] >> 1) & 3;
        const unsigned bitrate_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3;
        const unsigned padding = (h[2] >> 1) & 1;
        // Besides reserved values, this refuses bit rate index 0, which states no rate and so
        // gives no length. It also keeps the table lookups below in range: the bit rate rows have
        // 15 columns, the sample rate table has 3 entries, and layer bits of 0 would give layer 4.
        if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 ||
            rate_index == 3 || (h[3] & 3) == 2)
            return false;
        layer = 4 - layer_bits;
        static const unsigned rates[3] = {44100, 48000, 32000};
        // MPEG 2 halves the MPEG 1 rates and MPEG 2.5 quarters them: 44100 becomes 22050 or 11025.
        sample_rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        static const uint16_t mpeg1[3][15] = {
            {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
            {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
            {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
        // The lower versions share one row between layers 2 and 3, so there are two rows here and
        // three above.
        static const uint16_t mpeg2[2][15] = {
            {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
            {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
        const uint32_t bitrate = 1000u * (version == 3 ? mpeg1[layer - 1][bitrate_index]
                                                       : mpeg2[layer == 1 ? 0 : 1][bitrate_index]);
        // Layer 1 counts in slots of four bytes, so its padding adds four; elsewhere padding adds
        // one. The header FF FB 90 00 is MPEG 1 layer 3 at 128 kbit/s and 44100 Hz: 144 * 128000 /
        // 44100 gives 417 bytes, or 418 with the padding bit set.
        if (layer == 1)
            length = (12 * bitrate / sample_rate + padding) * 4;
        else if (layer == 3 && version != 3)
            length = 72 * bitrate / sample_rate + padding;
        else
            length = 144 * bitrate / sample_rate + padding;
        return length >= 4;
    }
    // The bit rate is left out on purpose: it may change from frame to frame in a variable bit
    // rate file.
    bool same_stream(const CMPAHeader& other) const {
        return version == other.version && layer == other.layer && sample_rate == other.sample_rate;
    }
};

// A synchsafe integer: four bytes of seven bits each.
bool synchsafe(const uint8_t* p, uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        // A set top bit means that the field is not synchsafe. Otherwise 00 00 02 01 gives 2 * 128
        // + 1 = 257.
        if (p[i] & 0x80)
            return false;
        value = value << 7 | p[i];
    }
    return true;
}

// An ID3v2.3 or 2.4 tag header at h: its whole length (header and footer included).
bool id3v2_header(const uint8_t* h, uint64_t& length) {
    uint32_t size = 0;
    if (std::memcmp(h, "ID3", 3) != 0 || (h[3] != 3 && h[3] != 4) || h[4] == 0xFF ||
        !synchsafe(h + 6, size))
        return false;
    // The stored size leaves out the 10-byte header and, in version 2.4, the optional 10-byte
    // footer that flag 0x10 announces. A size of 257 thus gives 267 bytes, or 277 with a footer.
    length = 10 + uint64_t{size} + ((h[3] == 4 && (h[5] & 0x10)) ? 10 : 0);
    return true;
}

// Surrogates must be combined or dropped by the caller, since nothing here refuses them.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A Latin-1 byte is its own code point, so E9 becomes C3 A9. Stopping at a zero or after n bytes
// suits both terminated text and the fixed-width ID3v1 fields.
std::string latin1(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && p[i]; ++i) append_utf8(out, p[i]);
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// A text frame's value in UTF-8: its encoding byte, then ISO-8859-1, UTF-16 with a byte
// order mark, UTF-16BE or UTF-8 text, ended by its terminator or the frame's end.
std::string text_value(const uint8_t* p, size_t n) {
    if (n == 0)
        return "";
    const uint8_t encoding = p[0];
    ++p, --n;
    if (encoding == 0)
        return trimmed(latin1(p, n));
    if (encoding == 3) {
        size_t k = 0;
        while (k < n && p[k]) ++k;
        return trimmed(std::string(reinterpret_cast<const char*>(p), k));
    }
    if (encoding != 1 && encoding != 2)
        return "";
    // Encoding 1 without a byte order mark is read as little-endian.
    bool big = encoding == 2;
    if (encoding == 1 && n >= 2) {
        if (p[0] == 0xFF && p[1] == 0xFE)
            big = false, p += 2, n -= 2;
        else if (p[0] == 0xFE && p[1] == 0xFF)
            big = true, p += 2, n -= 2;
    }
    std::string out;
    // A single byte left over at the end is ignored.
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint32_t unit = big ? (p[i] << 8 | p[i + 1]) : (p[i + 1] << 8 | p[i]);
        if (unit == 0)
            break;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < n) {
            const uint32_t low = big ? (p[i + 2] << 8 | p[i + 3]) : (p[i + 3] << 8 | p[i + 2]);
            if (low >= 0xDC00 && low < 0xE000) {
                // The pair D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // step of i skips the low half, which would otherwise be met again as an unpaired
                // surrogate.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (unit >= 0xD800 && unit < 0xE000)
            continue;  // an unpaired surrogate
        append_utf8(out, unit);
    }
    return trimmed(out);
}

// Limits how much of a text frame is read into memory; the walk still skips the frame's full size.
constexpr size_t value_limit = 1024;

}  // namespace

bool mp3_analyzer::analyze_block(unsigned char* sector, file_info_object& record) {
    uint64_t length = 0;
    if (!id3v2_header(sector, length))
        return false;
    record.extension_index = RAW_TYPE_MP3;
    return true;
}

bool mp3_analyzer::get_raw_file_size(file_info_object& record, i_storage_device_object* device) {
    title_.clear();
    year_.clear();
    file_buffer_object file(device, static_cast<uint64_t>(record.start));
    uint8_t head[10];
    uint64_t tag_length = 0;
    if (!file.copy(0, head, sizeof head) || !id3v2_header(head, tag_length))
        return false;
    const uint8_t version = head[3];

    // The tag's frames.
    uint64_t pos = 10;
    // The end of the frame area, without the footer: for a size of 257 this is 267 with or without
    // one.
    const uint64_t tag_end = 10 + (tag_length - 10 - ((version == 4 && (head[5] & 0x10)) ? 10 : 0));
    if (head[5] & 0x40) {  // an extended header
        uint8_t ext[4];
        uint32_t size = 0;
        if (!file.copy(pos, ext, 4))
            return false;
        // In version 2.4 the synchsafe size counts its own four bytes; in 2.3 it is a plain
        // integer that does not. A size of 6 moves pos to 16 in the first case and to 20 in the
        // second.
        if (version == 4) {
            if (!synchsafe(ext, size))
                return false;
            pos += size;
        } else {
            size = byte_cursor(ext, 4).u32be();
            pos += 4 + uint64_t{size};
        }
    }
    std::string artist;
    while (pos + 10 <= tag_end) {
        uint8_t frame[10];
        // A zero where a frame's name should be is the padding that fills up the tag.
        if (!file.copy(pos, frame, sizeof frame) || frame[0] == 0)
            break;
        uint32_t size = 0;
        if (version == 4) {
            if (!synchsafe(frame + 4, size))
                break;
        } else {
            size = byte_cursor(frame + 4, 4).u32be();
        }
        // The loop condition guarantees pos + 10 <= tag_end, so the subtraction cannot wrap. A bad
        // size ends the text search but not the measurement, because the audio's start comes from
        // the tag header.
        if (size == 0 || size > tag_end - pos - 10)
            break;
        std::string* into = nullptr;
        if (std::memcmp(frame, "TIT2", 4) == 0)
            into = &title_;
        else if (std::memcmp(frame, "TPE1", 4) == 0)
            into = &artist;
        else if (std::memcmp(frame, "TYER", 4) == 0 || std::memcmp(frame, "TDRC", 4) == 0)
            into = &year_;
        if (into) {
            std::string value(std::min<size_t>(size, value_limit), '\0');
            if (!file.copy(pos + 10, value.data(), value.size()))
                break;
            *into = text_value(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        }
        pos += 10 + uint64_t{size};
    }

    // The audio frames.
    const uint32_t sector = file.get_sector_size();
    const uint64_t audio_start = tag_length;
    uint64_t end = audio_start;
    bool have_stream = false;
    CMPAHeader stream;
    bool done = false;
    // Before a stream is fixed any valid header passes; afterwards it must match, which weeds out
    // chance sync patterns.
    auto frame_at = [&](uint64_t at, CMPAHeader& h) {
        const uint8_t* b = file.bytes(at, 4);
        return b && h.parse(b) && (!have_stream || h.same_stream(stream));
    };
    while (!done && end < walk_limit) {
        bool moved = false;
        // Each round looks for the next frame or tag from the current end, at most gap_limit bytes
        // ahead. Skipped bytes join the file only if something is accepted behind them, so
        // trailing junk is not counted.
        for (uint64_t off = 0; off < gap_limit && !moved && !done; ++off) {
            const uint64_t p = end + off;
            const uint8_t* b = file.bytes(p, 4);
            if (!b) {
                done = true;
                break;
            }
            CMPAHeader h;
            if (b[0] == 0xFF && frame_at(p, h)) {
                // Frames follow one another; after a gap a frame counts only when the
                // next one follows it.
                CMPAHeader next;
                const uint8_t* t = nullptr;
                if (off == 0 || frame_at(p + h.length, next) ||
                    ((t = file.bytes(p + h.length, 3)) && std::memcmp(t, "TAG", 3) == 0)) {
                    if (!have_stream) {
                        stream = h;
                        have_stream = true;
                    }
                    end = p + h.length;
                    moved = true;
                }
            } else if (b[0] == 'T' && b[1] == 'A' && b[2] == 'G') {
                uint8_t v1[128];
                if (!file.copy(p, v1, sizeof v1))
                    continue;
                const uint64_t tag_end_at = p + sizeof v1;
                // "TAG" can occur by chance, so its position must support it: directly behind a
                // frame, ending on a sector boundary, or followed by zeros up to the next
                // boundary. With 512-byte sectors, a tag ending at 1000 needs 24 zero bytes, up to
                // 1024.
                bool accepted = (off == 0 && have_stream) || tag_end_at % sector == 0;
                if (!accepted) {
                    accepted = true;
                    const uint64_t sector_end = (tag_end_at / sector + 1) * sector;
                    for (uint64_t z = tag_end_at; z < sector_end && accepted; ++z) {
                        uint8_t c = 1;
                        // A failed read counts against the tag, just as a nonzero byte does.
                        accepted = file.u8(z, c) && c == 0;
                    }
                }
                if (accepted) {
                    // ID3v1 fields are cut to a fixed width, so they serve only where the ID3v2
                    // tag gave nothing.
                    if (title_.empty())
                        title_ = trimmed(latin1(v1 + 3, 30));
                    if (artist.empty())
                        artist = trimmed(latin1(v1 + 33, 30));
                    if (year_.empty())
                        year_ = trimmed(latin1(v1 + 93, 4));
                    end = tag_end_at;
                    done = true;
                }
            } else if (b[0] == 'I' && p % sector == 0) {
                uint8_t next[10];
                uint64_t next_length = 0;
                if (file.copy(p, next, sizeof next) && id3v2_header(next, next_length))
                    done = true;  // the next file's tag
            }
        }
        if (!moved)
            done = true;
    }
    // A tag with nothing accepted behind it is no file.
    if (end <= audio_start)
        return false;
    record.extension_index = RAW_TYPE_MP3;
    record.size = std::min(end, walk_limit);
    record.name = title_;
    record.date = year_;
    return true;
}
