// Recognition and sizing of the archive, help, font, web-page, Flash, MIDI, ASF and MP3
// analyzers: headers laid out after their published formats, and files made at test time
// by Debian tools (gcab, lame) or by the LZH fixture writer, checked with lhasa.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "RAWSearch/analyzers/media_analyzers.h"
#include "tests/RAWSearch/raw_scan.h"
#include "tests/fixtures/lzh_writer.h"
#include "tests/fixtures/test_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Grows the buffer only as far as the write needs, and resize zeroes the gap it opens. So the
// header builders can skip fields, and the filler they add last reaches only bytes past the
// furthest write.
void put16le(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = v & 0xFF; b[at + 1] = (v >> 8) & 0xFF;
}
void put32le(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
// Big-endian twin of put32le: the shift runs 24, 16, 8, 0, so the top byte lands first, as font
// directories need.
void put32be(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (24 - 8 * i)) & 0xFF;
}
void put(bytes& b, size_t at, const std::string& s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    std::memcpy(b.data() + at, s.data(), s.size());
}

// What one analyzer made of one file. When recognised is false the other fields keep their
// defaults, because run returns before filling them in.
struct outcome {
    bool recognised = false;
    bool sized = false;
    uint64_t size = 0;
    uint32_t type = 0;
    std::string name, date;
};

// Recognition on the first sector, then (when the header did not state the size) sizing
// over a device holding the file and random fill after it.
outcome run(i_rawfile_analyzer& analyzer, const bytes& file, size_t fill = 8192) {
    // A fixed seed gives the same fill on every run, so a chance match in the random bytes would
    // fail each time and not now and then.
    std::mt19937 random(11);
    bytes device_bytes = file;
    // Goes on until both conditions hold: at least fill bytes added and a whole number of sectors.
    // A 74-byte file with the default fill passes 8266 bytes and stops at 8704, which is 17
    // sectors.
    while (device_bytes.size() < file.size() + fill || device_bytes.size() % 512)
        device_bytes.push_back(static_cast<uint8_t>(random()));
    // The callers' fill is at least 8192 bytes, so 512 bytes exist here even when the file is
    // shorter than a sector.
    bytes sector(device_bytes.begin(), device_bytes.begin() + 512);
    outcome out;
    file_info_object record;
    out.recognised = analyzer.analyze_block(sector.data(), record);
    if (!out.recognised)
        return out;
    // Size 0 in the record means that the header gave no length. The same record then goes on to
    // the sizing call, so that call can use whatever recognition stored in it.
    if (record.size == 0) {
        vt::memory_device device(device_bytes);
        // A sizing call that reports success but leaves the size at 0 counts as not sized.
        out.sized = analyzer.get_raw_file_size(record, &device) && record.size != 0;
    } else {
        out.sized = true;
    }
    // Copied after sizing, so a name, date or type that the sizing step sets is seen as well as
    // one set by recognition.
    out.size = record.size;
    out.type = record.extension_index;
    out.name = record.name;
    out.date = record.date;
    return out;
}

// A missing sample is reported without stopping the test, since ASSERT macros need a void
// function. It comes back empty, so callers check the size or emptiness before they index into it.
bytes sample(const char* path) {
    const fs::path file = vt::shared_testdata() / "carve" / path;
    EXPECT_TRUE(fs::exists(file)) << "missing sample " << file;
    return fs::exists(file) ? vt::read_file(file) : bytes{};
}

// The last write ends at byte 26, so skipped fields such as bytes 12 to 15 are zero and 0x11 fills
// the sector from byte 26 on.
bytes cab_header(uint16_t version, uint32_t size, uint32_t reserved) {
    bytes b;
    put(b, 0, "MSCF");
    put32le(b, 4, reserved);
    put32le(b, 8, size);
    put32le(b, 16, 44);
    put16le(b, 24, version);
    b.resize(512, 0x11);
    return b;
}

// Takes as parameters the three values the cases vary: the header length at 8, the section tag at
// 96 and the 64-bit size, stored low half first at 104 and 108.
bytes chm_header(uint32_t header_length, uint32_t section_tag, uint64_t size) {
    bytes b;
    put(b, 0, "ITSF");
    put32le(b, 4, 3);
    put32le(b, 8, header_length);
    const uint8_t g1[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                            0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    // memcpy does not grow the vector as the put helpers do, so room for both 16-byte GUIDs, the
    // second ending at byte 56, has to exist first.
    b.resize(56, 0);
    std::memcpy(b.data() + 24, g1, 16);
    std::memcpy(b.data() + 40, g1, 16);
    // The two GUIDs differ only in their first byte, 0x10 against 0x11, so one array serves for
    // both.
    b[40] = 0x11;
    put32le(b, 96, section_tag);
    put32le(b, 100, 0);
    put32le(b, 104, static_cast<uint32_t>(size));
    put32le(b, 108, static_cast<uint32_t>(size >> 32));
    put32le(b, 112, 0);
    put32le(b, 116, 0);
    b.resize(512, 0x22);
    return b;
}

// The directory offset and the file size are the values under test: a case can put the directory
// beyond the stated size or make the size smaller than a sector.
bytes hlp_header(uint32_t directory, uint32_t size) {
    bytes b;
    put32le(b, 0, 0x00035F3F);
    put32le(b, 4, directory);
    put32le(b, 8, 0xFFFFFFFF);
    put32le(b, 12, size);
    b.resize(512, 0x33);
    return b;
}

// The signature is three letters and the version is byte 3, directly behind it. The packed field
// at byte 8 matters to the ZWS case, while for FWS those bytes are already movie data.
bytes swf_header(const char* signature, uint8_t version, uint32_t length, uint32_t packed) {
    bytes b(512, 0x44);
    put(b, 0, signature);
    b[3] = version;
    put32le(b, 4, length);
    put32le(b, 8, packed);
    b.resize(512, 0x44);
    return b;
}

// Builds a 12-byte font header and 16 bytes per table entry. All entries share one offset right
// behind the directory, so the size the cases expect is the directory plus the padded lengths. For
// 4 tables the lengths 10, 11, 12 and 13 pad to 12, 12, 12 and 16, giving 76 + 52 = 128, whereas
// the furthest table end would be only 89.
bytes ttf_directory(uint16_t tables, unsigned unknown_tags) {
    bytes b;
    put32be(b, 0, 0x00010000);
    b.resize(12, 0);
    b[4] = tables >> 8; b[5] = tables & 0xFF;
    const char* known[] = {"cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name"};
    // 31 entries end at byte 508, the most that fit in one sector. For the 32-table case only the
    // count in the header says 32.
    for (uint16_t i = 0; i < tables && i < 31; ++i) {
        const size_t e = 12 + 16 * i;
        // The first unknown_tags entries carry a tag the cases count as unknown, and the rest
        // cycle through the eight known ones. With 4 tables, 2 unknown are still accepted and 3
        // are refused.
        put(b, e, i < unknown_tags ? "GSUB" : known[i % 8]);
        put32be(b, e + 8, 12 + 16 * tables);
        put32be(b, e + 12, 10 + i);  // padded to 12 + i rounded up to 4
    }
    b.resize(512, 0);
    return b;
}

// Each refused row sits next to an accepted one and spoils a single rule, so a failure points at
// that rule. The short hlp row also lowers its directory to 16, because 0x300 would lie past its
// 511 bytes and trip the directory rule instead. In the ZWS row 17 is the 12 header bytes plus 5
// bytes of LZMA properties.
TEST(RawContainerEdges, LengthsStatedInHeaders) {
    const struct {
        const char* what;
        i_rawfile_analyzer* analyzer;
        bytes file;
        bool recognised;
        uint64_t size;
        uint32_t type;
    } cases[] = {
        {"cab 1.3", new cab_analyzer, cab_header(0x0103, 139226, 0), true, 139226, RAW_TYPE_CAB},
        {"cab 1.2", new cab_analyzer, cab_header(0x0102, 139226, 0), false, 0, 0},
        {"cab reserved set", new cab_analyzer, cab_header(0x0103, 139226, 1), false, 0, 0},
        {"cab size 0", new cab_analyzer, cab_header(0x0103, 0, 0), false, 0, 0},
        {"chm", new chm_analyzer, chm_header(96, 0x1FE, 0x12345), true, 0x12345, RAW_TYPE_CHM},
        {"chm version 2 header", new chm_analyzer, chm_header(88, 0x1FE, 0x12345), false, 0, 0},
        {"chm section tag", new chm_analyzer, chm_header(96, 0x1FF, 0x12345), false, 0, 0},
        {"hlp", new hlp_analyzer, hlp_header(0x300, 9000), true, 9000, RAW_TYPE_HLP},
        {"hlp below a sector", new hlp_analyzer, hlp_header(16, 511), false, 0, 0},
        {"hlp directory past the end", new hlp_analyzer, hlp_header(9001, 9000), false, 0, 0},
        {"swf FWS", new swf_analyzer, swf_header("FWS", 8, 21820, 0), true, 21820, RAW_TYPE_SWF},
        {"swf ZWS: properties + LZMA data", new swf_analyzer, swf_header("ZWS", 13, 90000, 4000),
         true, 17 + 4000, RAW_TYPE_SWF},
        {"swf version 0", new swf_analyzer, swf_header("FWS", 0, 21820, 0), false, 0, 0},
        {"swf lower case", new swf_analyzer, swf_header("fws", 8, 21820, 0), false, 0, 0},
        {"ttf 4 tables", new ttf_analyzer, ttf_directory(4, 0), true,
         12 + 64 + 12 + 12 + 12 + 16, RAW_TYPE_TTF},
        {"ttf half the tags unknown", new ttf_analyzer, ttf_directory(4, 2), true,
         12 + 64 + 12 + 12 + 12 + 16, RAW_TYPE_TTF},
        {"ttf most tags unknown", new ttf_analyzer, ttf_directory(4, 3), false, 0, 0},
        {"ttf no tables", new ttf_analyzer, ttf_directory(0, 0), false, 0, 0},
        {"ttf 32 tables", new ttf_analyzer, ttf_directory(32, 0), false, 0, 0},
    };
    for (const auto& c : cases) {
        // Takes over the analyzer that the table row allocated, so it is freed at the end of the
        // pass, also when continue leaves early.
        std::unique_ptr<i_rawfile_analyzer> analyzer(c.analyzer);
        const outcome o = run(*analyzer, c.file);
        EXPECT_EQ(o.recognised, c.recognised) << c.what;
        // Refused rows hold 0 for size and type only as placeholders, and a wrong recognition has
        // already been reported above.
        if (!c.recognised || !o.recognised)
            continue;
        EXPECT_TRUE(o.sized) << c.what;
        EXPECT_EQ(o.size, c.size) << c.what;
        EXPECT_EQ(o.type, c.type) << c.what;
    }
}


// Widens each byte to a code unit with a zero high byte, which is right only for ASCII text. '<'
// becomes 00 3C big-endian and 3C 00 little-endian; the mark is FE FF or FF FE.
bytes utf16(const std::string& s, bool big_endian, bool mark) {
    bytes out;
    if (mark) {
        out.push_back(big_endian ? 0xFE : 0xFF);
        out.push_back(big_endian ? 0xFF : 0xFE);
    }
    for (char ch : s) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if (big_endian) out.push_back(0);
        out.push_back(c);
        if (!big_endian) out.push_back(0);
    }
    return out;
}

// Whole-page rows expect the line end after the closing tag to belong to the file. In the row with
// the long comment, <html> starts at byte 528, outside the single sector that recognition is
// given, so the page is refused.
TEST(RawContainerEdges, HtmlPagesEndAtTheirClosingTag) {
    const std::string body = "<head><title>t</title></head><body>" + std::string(3000, 'x') + "</body>";
    const struct {
        const char* what;
        std::string page;
        bool recognised;
        size_t size;  // 0: the whole page
    } cases[] = {
        {"upper case, line end", "<HTML>" + body + "</HTML>\r\n", true, 0},
        {"doctype, lower case", "<!DOCTYPE html>\n<html lang=\"en\">" + body + "</html>\n", true, 0},
        {"comment, then <html>", "<!-- saved page -->\n<html>" + body + "</html>", true, 0},
        {"<html> after 505 bytes", "<!--" + std::string(520, '-') + "-->\n<html>" + body + "</html>",
         false, 0},
        {"no closing tag: 1 MiB", "<html>" + body, true, html_analyzer::search_limit + 1},
        {"a tag other than <html>", "<htmlx>" + body + "</html>", false, 0},
        {"<html lang> without a declaration", "<html lang=\"en\">" + body + "</html>", false, 0},
    };
    for (const auto& c : cases) {
        html_analyzer analyzer;
        const bytes file(c.page.begin(), c.page.end());
        // The page without a closing tag is measured up to the search limit. 2 MiB of fill keeps
        // the device longer than that limit, so the limit stops the search and not the device's
        // end.
        const outcome o = run(analyzer, file, 2 << 20);
        EXPECT_EQ(o.recognised, c.recognised) << c.what;
        if (!o.recognised || !c.recognised)
            continue;
        EXPECT_EQ(o.size, c.size ? c.size : file.size()) << c.what;
        EXPECT_EQ(o.type, RAW_TYPE_HTM) << c.what;
        // UTF-16 text is another analyzer's.
        html_unicode_analyzer unicode;
        // Only recognition matters here, so the default fill is enough.
        EXPECT_FALSE(run(unicode, file).recognised) << c.what;
    }
    const std::string page = "<!DOCTYPE HTML>\r\n<HTML>" + body + "</HTML>\r\n";
    for (bool big_endian : {false, true})
        for (bool mark : {true, false}) {
            SCOPED_TRACE(std::string(big_endian ? "big" : "little") + (mark ? " with mark" : ""));
            // The expected size is the encoded length: two bytes per character, the final line end
            // included, plus two for the mark when there is one.
            const bytes file = utf16(page, big_endian, mark);
            html_unicode_analyzer analyzer;
            const outcome o = run(analyzer, file);
            ASSERT_TRUE(o.recognised);
            EXPECT_EQ(o.size, file.size());
            EXPECT_EQ(o.type, RAW_TYPE_HTM);
            // The refusal has to work both ways: a page taken by both analyzers would be carved
            // twice.
            html_analyzer single;
            EXPECT_FALSE(run(single, file).recognised);
        }
}

TEST(RawContainerEdges, ArchivesMadeByToolsAreMeasuredExactly) {
    ASSERT_TRUE(vt::have_tool("gcab")) << "gcab (Debian package gcab) is needed";
    ASSERT_TRUE(vt::have_tool("lha")) << "lha (Debian package lhasa) is needed";
    vt::scratch_dir dir("container_edges");
    std::mt19937 random(5);
    // The generator is captured by reference and moves on with each call, so successive random
    // payloads differ from one another yet repeat from run to run.
    auto payload = [&](size_t n, bool compressible) {
        bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = compressible ? "abcabd\n"[i % 7] : static_cast<uint8_t>(random());
        return b;
    };
    // The temporary vector lives until the end of the full expression, so its data pointer stays
    // valid throughout the write.
    vt::write_file(dir / "one.bin", payload(70000, false).data(), 70000);
    vt::write_file(dir / "two.txt", payload(150000, true).data(), 150000);
    // The file's own length is the expected size, so a row needs no separate number.
    struct made {
        std::string what;
        std::unique_ptr<i_rawfile_analyzer> analyzer;
        bytes file;
        uint32_t type;
    };
    std::vector<made> files;
    // Once with gcab's default and once with -z, which compresses the members. The flag also goes
    // into the file name, giving a.cab and a-z.cab, so the second run does not overwrite the
    // first.
    for (const char* flags : {"", "-z"}) {
        const fs::path cab = dir / (std::string("a") + flags + ".cab");
        const auto r = vt::run("cd " + vt::shell_quote(dir.path().string()) + " && gcab -c -n " + flags + " " +
                               vt::shell_quote(cab.string()) + " one.bin two.txt");
        ASSERT_EQ(r.status, 0) << r.output;
        files.push_back({std::string("gcab ") + flags, std::make_unique<cab_analyzer>(), vt::read_file(cab),
                         RAW_TYPE_CAB});
    }
    // LZH archives of stored entries, levels 0 and 2; lhasa lists and tests them.
    for (int level : {0, 2}) {
        // The empty third entry has a header but no data, so the walk has to step over a
        // zero-length body and still find the end of the archive.
        const bytes archive = vt::write_lzh({{"first.txt", payload(3000, true), level},
                                             {"second.bin", payload(1234, false), level},
                                             {"empty", {}, level}});
        const fs::path file = dir / ("l" + std::to_string(level) + ".lzh");
        vt::write_file(file, archive.data(), archive.size());
        // Checked by an independent tool before the analyzer sees it, so a faulty fixture is not
        // mistaken for a sizing error.
        const auto r = vt::run("lha t " + vt::shell_quote(file.string()));
        ASSERT_EQ(r.status, 0) << "lhasa rejects the level " << level << " archive: " << r.output;
        files.push_back({"lzh level " + std::to_string(level), std::make_unique<lzh_analyzer>(), archive,
                         RAW_TYPE_LZH});
    }
    // A compressed Flash movie: the uncompressed sample's body as a zlib stream.
    const bytes fws = sample("file-type/fixture.swf");
    ASSERT_GT(fws.size(), 8u);
    // packed_size works both ways: compress2 reads it as the room available and writes back the
    // bytes used. The buffer is therefore sized by the upper bound first and trimmed after the
    // call.
    uLongf packed_size = compressBound(fws.size() - 8);
    bytes cws(8 + packed_size);
    // The first 8 bytes stay uncompressed in a CWS file, so the length field still states the
    // unpacked size. Only the first letter changes.
    std::copy(fws.begin(), fws.begin() + 8, cws.begin());
    cws[0] = 'C';
    ASSERT_EQ(compress2(cws.data() + 8, &packed_size, fws.data() + 8, fws.size() - 8, 9), Z_OK);
    cws.resize(8 + packed_size);
    files.push_back({"swf CWS", std::make_unique<swf_analyzer>(), cws, RAW_TYPE_SWF});
    {
        // A stream cut short does not end: the stated (uncompressed) length stands in.
        swf_analyzer analyzer;
        // run puts random bytes behind the cut, so the zlib stream breaks off in data that does
        // not continue it.
        const bytes cut(cws.begin(), cws.begin() + static_cast<long>(cws.size() / 2));
        const outcome o = run(analyzer, cut);
        EXPECT_TRUE(o.sized);
        EXPECT_EQ(o.size, fws.size()) << "swf CWS cut short";
    }
    // A system font (Debian fonts-dejavu-core).
    const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    ASSERT_TRUE(fs::exists(font)) << font << " (Debian package fonts-dejavu-core) is needed";
    files.push_back({"DejaVuSans.ttf", std::make_unique<ttf_analyzer>(), vt::read_file(font), RAW_TYPE_TTF});
    // A format 1 MIDI file with two tracks (Standard MIDI Files 1.0): the header chunk and
    // both track chunks.
    bytes midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96};
    for (const bytes& events : {bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00},
                                bytes{0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}}) {
        // The chunk length fits in its last byte because the tracks are only 11 and 12 bytes long.
        // The whole file is 14 + 8 + 11 + 8 + 12 = 53 bytes.
        const bytes head = {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(events.size())};
        midi.insert(midi.end(), head.begin(), head.end());
        midi.insert(midi.end(), events.begin(), events.end());
    }
    files.push_back({"midi, two tracks", std::make_unique<mid_analyzer>(), midi, RAW_TYPE_MID});
    // An ASF file without its index ends after its data object.
    bytes asf = sample("file-type/fixture.asf");
    // The cut below is a fixed offset into this very sample, so a replaced sample must fail here.
    // It takes off the last 248 bytes.
    ASSERT_EQ(asf.size(), 143037u);
    asf.resize(142789);
    files.push_back({"asf without index", std::make_unique<asf_analyzer>(), asf, RAW_TYPE_ASF});

    // Random fill follows each file on the device, so an analyzer that reads on past the true end
    // gives a size that is too large.
    for (made& m : files) {
        const outcome o = run(*m.analyzer, m.file);
        EXPECT_TRUE(o.recognised) << m.what;
        EXPECT_TRUE(o.sized) << m.what;
        EXPECT_EQ(o.size, m.file.size()) << m.what;
        EXPECT_EQ(o.type, m.type) << m.what;
    }
}

TEST(RawContainerEdges, RarBlockWalks) {
    const bytes rar4 = sample("file-type/fixture.rar");
    const bytes rar5 = sample("exiftool/ZIP.rar");
    // The offsets used below are tied to these two samples, which is why their exact sizes are
    // asserted.
    ASSERT_EQ(rar4.size(), 2196u);
    ASSERT_EQ(rar5.size(), 74u);
    // RAR 4 without its end-of-archive block (writers before 2.9 leave it out): the walk
    // ends where no block follows.
    bytes rar4_open(rar4.begin(), rar4.end() - 7);
    // RAR 5 whose second header fails its CRC32: the archive ends before it.
    bytes rar5_bad = rar5;
    // Byte 12 holds the main header's size, a variable-length number that takes one byte here. The
    // sum is therefore where the second header begins, and also the size expected once that header
    // is damaged.
    const size_t second = 8 + 4 + 1 + rar5[12];  // signature, CRC, size field, main header
    // Flips one bit in the stored CRC and leaves the header's content alone.
    rar5_bad[second] ^= 0x01;
    // RAR 4 whose archive header is not the first block: no archive.
    bytes rar4_headless = rar4;
    // Byte 9 is the type of the block after the 7-byte signature, behind its 2-byte CRC. 0x74
    // marks a file header where the archive header 0x73 belongs.
    rar4_headless[9] = 0x74;
    const struct {
        const char* what;
        // A reference, so the vectors above must outlive the table.
        const bytes& file;
        bool sized;
        size_t size;
    } cases[] = {
        {"rar 4", rar4, true, rar4.size()},
        {"rar 4 without its end block", rar4_open, true, rar4_open.size()},
        {"rar 5", rar5, true, rar5.size()},
        {"rar 5 with a damaged second header", rar5_bad, true, second},
        {"rar 4 without its archive header", rar4_headless, false, 0},
    };
    for (const auto& c : cases) {
        rar_analyzer analyzer;
        const outcome o = run(analyzer, c.file);
        // Recognition succeeds in all five rows because the signature is intact. The headless
        // archive is turned down only when it is sized.
        ASSERT_TRUE(o.recognised) << c.what;
        EXPECT_EQ(o.sized, c.sized) << c.what;
        if (c.sized) {
            EXPECT_EQ(o.size, c.size) << c.what;
            EXPECT_EQ(o.type, RAW_TYPE_RAR) << c.what;
        }
    }
}

// The file with k zero bytes more of padding inside its ID3v2 tag.
bytes pad_id3v2(const bytes& file, size_t k) {
    // The tag stores its size in four bytes of 7 bits each, highest first, and leaves out its own
    // 10-byte header. Bytes 00 00 02 01 give 2 * 128 + 1 = 257. The file must begin with an ID3v2
    // tag.
    uint32_t size = 0;
    for (int i = 6; i < 10; ++i) size = size << 7 | file[i];
    bytes out(file.begin(), file.begin() + 10 + size);
    const uint32_t padded = size + static_cast<uint32_t>(k);
    // Writes the new size back in the same form: 257 plus 300 bytes of padding is 557, stored as
    // 00 00 04 2D. Without this a reader would look for the first frame inside the padding.
    for (int i = 0; i < 4; ++i) out[6 + i] = (padded >> (21 - 7 * i)) & 0x7F;
    out.resize(out.size() + k, 0);
    out.insert(out.end(), file.begin() + 10 + size, file.end());
    return out;
}

// An MP3 made by lame from noise, with the tags asked for.
bytes lame_mp3(vt::scratch_dir& dir, const std::string& name, const std::string& tag_flags,
               size_t pcm_bytes = 88200) {
    // Seeded from the name's length, so a given call feeds lame the same noise on every run. The
    // default 88200 bytes are one second of 16-bit mono sound at 44.1 kHz.
    std::mt19937 random(static_cast<unsigned>(name.size()));
    bytes pcm(pcm_bytes);
    for (uint8_t& b : pcm) b = static_cast<uint8_t>(random() >> 3);
    const fs::path raw = dir / (name + ".raw"), mp3 = dir / (name + ".mp3");
    vt::write_file(raw, pcm.data(), pcm.size());
    // tag_flags goes into the command unquoted because it holds several options, so a caller has
    // to quote any value that needs it. Error output is merged in, so the failure message below
    // can show it.
    const auto r = vt::run("lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m m " +
                           tag_flags + " " + vt::shell_quote(raw.string()) + " " +
                           vt::shell_quote(mp3.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return fs::exists(mp3) ? vt::read_file(mp3) : bytes{};
}

TEST(RawContainerEdges, Mp3FilesByTheirTags) {
    ASSERT_TRUE(vt::have_tool("lame")) << "lame (Debian package lame) is needed";
    vt::scratch_dir dir("mp3_edges");
    bytes titled = lame_mp3(dir, "intro", "--tt Intro --ty 2001 --id3v2-only");
    // The outer remainder turns a full 512 into 0 when the file already ends on a sector. With 100
    // bytes in the last sector, 412 are added.
    titled = pad_id3v2(titled, (512 - titled.size() % 512) % 512);  // ends on a sector
    const bytes second = lame_mp3(dir, "second", "--tt Second --id3v2-only", 44100);
    const bytes with_v1 = lame_mp3(dir, "v1", "--tt Both --add-id3v2");
    const bytes v1_only = lame_mp3(dir, "v1only", "--tt Old --id3v1-only");
    // A title of 300 characters of two bytes each in UTF-8.
    std::string long_title;
    for (int i = 0; i < 300; ++i) long_title += "\xC3\xA9";
    const bytes long_named = lame_mp3(dir, "long", "--tt " + vt::shell_quote(long_title) + " --id3v2-only --id3v2-utf16", 22050);
    ASSERT_FALSE(titled.empty());
    ASSERT_EQ(titled.size() % 512, 0u);
    ASSERT_FALSE(with_v1.empty());
    ASSERT_EQ(std::memcmp(with_v1.data() + with_v1.size() - 128, "TAG", 3), 0);

    // Through the searcher: the title names the file. Two MP3s back to back, the second on
    // the sector after the first: the first ends where the second's tag begins. One without
    // an ID3v2 tag is not found.
    std::vector<uint8_t> image(512 * 8, 0);
    std::mt19937 random(3);
    // The image starts at a whole number of sectors and is filled up after each file, so each
    // offset returned is a sector boundary, where the scan can find a file.
    auto at_sector = [&](const bytes& file) {
        const size_t offset = image.size();
        image.insert(image.end(), file.begin(), file.end());
        while (image.size() % 512) image.push_back(static_cast<uint8_t>(random()));
        return static_cast<long long>(offset);
    };
    const long long first_at = at_sector(titled);
    const long long second_at = at_sector(second);
    // More than the 64 KiB within which a frame continues the file before the next.
    image.resize(image.size() + 512 * 137, 0x5A);
    const long long fourth_at = at_sector(v1_only);
    image.resize(image.size() + 512 * 137, 0x5A);
    const long long fifth_at = at_sector(long_named);
    image.resize(image.size() + 65536, 0);
    vt::memory_device device(image);
    vt_raw::raw_scan scan(&device);
    std::map<long long, vt_raw::carved> found;
    for (const auto& c : scan.files()) found[c.offset] = c;
    // Checked before indexing, because operator[] on the map would insert an empty entry and upset
    // the count of files at the end.
    ASSERT_TRUE(found.count(first_at));
    // The title is followed by a five-digit number that rises with each file found. The MP3
    // without an ID3v2 tag uses none up, so the long-titled one gets 00002.
    EXPECT_EQ(found[first_at].name, "Intro00000.mp3");
    EXPECT_EQ(found[first_at].folder, "Music");
    ASSERT_EQ(second_at, first_at + static_cast<long long>(titled.size()));
    EXPECT_EQ(found[first_at].size, second_at - first_at) << "the first ends at the second's tag";
    ASSERT_TRUE(found.count(second_at));
    EXPECT_EQ(found[second_at].name, "Second00001.mp3");
    EXPECT_EQ(found[second_at].size, static_cast<long long>(second.size()));
    // A file off a sector boundary could be missed for that reason alone, so alignment is asserted
    // before its absence is taken as a refusal.
    ASSERT_EQ(fourth_at % 512, 0);
    ASSERT_EQ(fifth_at % 512, 0);
    EXPECT_EQ(found.count(fourth_at), 0u) << "an MP3 without an ID3v2 tag";
    // A long title is cut between characters so that the name stays within 255 bytes.
    ASSERT_TRUE(found.count(fifth_at));
    const std::string long_name = found[fifth_at].name;
    // 200 bytes are 100 characters of two bytes each, and with the number and extension the name
    // comes to 209 bytes.
    EXPECT_EQ(long_name, long_title.substr(0, 200) + "00002.mp3");
    EXPECT_EQ(found.size(), 3u);

    // The ID3v1 tag: the file is padded inside its ID3v2 tag so that the ID3v1 tag ends 100
    // bytes before a sector boundary. Right after the last frame it is the file's end
    // whatever follows; after bytes that are no frame, only when zero bytes fill the rest
    // of its sector.
    uint32_t tag_size = 0;
    for (int i = 6; i < 10; ++i) tag_size = tag_size << 7 | with_v1[i];
    // Where the first frame starts: the tag's size does not count its 10-byte header.
    const size_t audio = 10 + tag_size;
    const bytes frames(with_v1.begin() + static_cast<long>(audio), with_v1.end() - 128);
    const bytes v1(with_v1.end() - 128, with_v1.end());
    const struct {
        const char* what;
        size_t junk;        // bytes between the last frame and the ID3v1 tag
        bool zero_after;    // zero bytes from the tag's end to its sector's end
        bool tag_counts;
    } cases[] = {
        {"after the last frame, zero bytes after", 0, true, true},
        {"after the last frame, other bytes after", 0, false, true},
        {"after a gap, zero bytes after", 37, true, true},
        {"after a gap, other bytes after", 37, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t body = frames.size() + c.junk + 128;
        // Chosen so that tag, padding, body and 100 more bytes fill whole sectors. If the sum
        // without padding leaves 300 over, (2048 - 300) % 512 gives 212, and 300 + 212 = 512.
        const size_t padding = (512 * 4 - (audio + body + 100) % 512) % 512;
        bytes file = pad_id3v2(bytes(with_v1.begin(), with_v1.begin() + static_cast<long>(audio)), padding);
        file.insert(file.end(), frames.begin(), frames.end());
        // The 37 values run from 0x20 to 0x44, so no 0xFF occurs that could begin a frame header.
        for (size_t i = 0; i < c.junk; ++i) file.push_back(static_cast<uint8_t>(0x20 + i));
        file.insert(file.end(), v1.begin(), v1.end());
        ASSERT_EQ((file.size() + 100) % 512, 0u);
        bytes device_bytes = file;
        // resize fills only the bytes it adds. The first call sets the 100 bytes up to the
        // sector's end, the second puts 0x5A after them in every row.
        device_bytes.resize(file.size() + 100, c.zero_after ? 0 : 0x5A);
        device_bytes.resize(device_bytes.size() + 8192, 0x5A);
        mp3_analyzer analyzer;
        file_info_object record;
        ASSERT_TRUE(analyzer.analyze_block(device_bytes.data(), record));
        vt::memory_device one(device_bytes);
        ASSERT_TRUE(analyzer.get_raw_file_size(record, &one));
        // When the tag does not count, the file ends at its last frame, so the gap is dropped
        // along with the tag: 128 + 37 = 165 bytes less.
        EXPECT_EQ(record.size, c.tag_counts ? file.size() : file.size() - 128 - c.junk);
        EXPECT_EQ(record.name, "Both");
    }
}

TEST(RawContainerEdges, SamplesOutsideTheRecognitionRulesAreNotCarved) {
    // An ID3v2.2 tag (version byte 2), an Apple "true" TrueType font and an ASF file of
    // its header object alone (no data object follows): nothing is carved from them. When
    // a rule is widened to take one, its sample moves to the searcher's table.
    const char* const samples[] = {"exiftool/MP3.mp3", "exiftool/Font.ttf", "exiftool/ASF.wmv"};
    std::mt19937 random(9);
    bytes image;
    for (const char* path : samples) {
        const bytes file = sample(path);
        ASSERT_FALSE(file.empty()) << path;
        // 1024 bytes are two sectors, so each sample still starts on a sector boundary, where it
        // would be found if a rule accepted it.
        for (int i = 0; i < 1024; ++i) image.push_back(static_cast<uint8_t>(random()));
        image.insert(image.end(), file.begin(), file.end());
        while (image.size() % 512) image.push_back(static_cast<uint8_t>(random()));
    }
    image.resize(image.size() + 65536, 0);
    vt::memory_device device(image);
    vt_raw::raw_scan scan(&device);
    // A scan that failed would list no files either, so its result is checked before an empty list
    // counts as success.
    ASSERT_EQ(scan.result, 0u);
    for (const vt_raw::carved& c : scan.files())
        ADD_FAILURE() << "carved " << c.name << " (" << c.size << " bytes) at " << c.offset;
}

}  // namespace
