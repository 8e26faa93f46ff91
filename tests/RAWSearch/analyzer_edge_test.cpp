// Recognition and sizing edge cases of the picture analyzers, on small files laid out
// after their published formats (BMP, ICO, PNG, GIF89a, JPEG/JFIF/EXIF, TIFF 6.0, CIFF).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RAWSearch/analyzers/document_analyzers.h"
#include "RAWSearch/analyzers/media_analyzers.h"
#include "RAWSearch/analyzers/picture_analyzers.h"
#include "tests/fixtures/test_devices.h"

namespace {

using bytes = std::vector<uint8_t>;

// Grows the buffer with zeros when the field lies past its end, so a write at b.size() appends and
// a gap reads as zero. A write inside the buffer overwrites in place, and bits above the low 16
// are dropped. The other put helpers keep the same rule, and the builders below lean on it to
// extend headers.
void put16le(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = v & 0xFF; b[at + 1] = (v >> 8) & 0xFF;
}
void put32le(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
// Big-endian twin of put16le: 0x1234 is stored as 12 34 instead of 34 12.
void put16be(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = (v >> 8) & 0xFF; b[at + 1] = v & 0xFF;
}
void put32be(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    // The shift falls from 24 to 0, so the highest byte lands first: 512 is stored as 00 00 02 00.
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (24 - 8 * i)) & 0xFF;
}
void append(bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// Takes literal bytes, including zeros, which a C string literal passed to the string overload
// would cut off at the first one.
void append(bytes& b, std::initializer_list<uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

// What one pass through run() gave. When recognition fails the rest keeps these defaults, so a
// test that only compares size with a nonzero value also covers recognition.
struct outcome {
    bool recognised = false;
    bool sized = false;
    uint64_t size = 0;
    uint32_t type = 0;
    std::string name;
};

// Recognition on the first sector, then (when the header did not state the size) sizing
// over a device holding the file followed by fill bytes.
outcome run(i_rawfile_analyzer& analyzer, bytes file, size_t fill = 4096, uint8_t fill_byte = 0x5A) {
    bytes device_bytes = file;
    // The fill stands for whatever follows the file on a disk. It must not look like a
    // continuation of the format under test, which is why some callers pass zero bytes or 'Z'
    // instead of the default.
    device_bytes.resize(file.size() + fill, fill_byte);
    // Rounds up to whole 512-byte sectors, so even a fill of 0 can leave some padding: a file of
    // 3057 bytes gives a device of 3072. It also ensures that a short file yields the full first
    // sector copied next.
    device_bytes.resize((device_bytes.size() + 511) / 512 * 512, fill_byte);
    bytes sector(device_bytes.begin(), device_bytes.begin() + 512);
    outcome out;
    file_info_object record;
    // The analyzer gets one sector here and no device, so whatever decides recognition has to lie
    // in the first 512 bytes.
    out.recognised = analyzer.analyze_block(sector.data(), record);
    if (!out.recognised)
        return out;
    // A size of 0 after recognition means the header did not state one. Only then is the device
    // built and searched.
    if (record.size == 0) {
        vt::memory_device device(device_bytes);
        // Success with a size of 0 still counts as not sized.
        out.sized = analyzer.get_raw_file_size(record, &device) && record.size != 0;
    } else {
        out.sized = true;
    }
    // Copied even when sizing failed, so tests can check the name or type of an unsized file and
    // see what size was left in the record.
    out.size = record.size;
    out.type = record.extension_index;
    out.name = record.name;
    return out;
}

// Only the two headers are built: the file size at 2, the pixel offset at 10 and the length of the
// second header at 14. With dib 40 that is 54 bytes, and the size is merely declared.
bytes bmp(uint32_t dib, uint32_t size) {
    bytes b = {'B', 'M'};
    put32le(b, 2, size);
    put32le(b, 10, 14 + dib);
    put32le(b, 14, dib);
    b.resize(14 + dib, 0);
    return b;
}

TEST(RawPictureEdges, BitmapHeaderSizes) {
    const struct { uint32_t dib; uint32_t size; bool recognised; } cases[] = {
        {40, 1000054, true}, {124, 5000, true}, {108, 5000, false}, {12, 5000, false},
        {40, 20, false},  // a size below the two headers
    };
    // The 1000054-byte case runs on a device of 4608 bytes (54 + 4096, rounded up), so its
    // expected size can only come from the header field.
    for (const auto& c : cases) {
        bmp_analyzer analyzer;
        outcome o = run(analyzer, bmp(c.dib, c.size));
        EXPECT_EQ(o.recognised, c.recognised) << c.dib << " " << c.size;
        if (c.recognised) {
            EXPECT_EQ(o.size, c.size);
        }
    }
}

// Builds the 6-byte header and count directory entries of 16 bytes each. The image data is
// declared but not written, so run()'s fill takes its place.
bytes icon(uint16_t kind, uint16_t count, uint32_t data_size, uint8_t reserved = 0) {
    bytes b;
    put16le(b, 0, 0);
    put16le(b, 2, kind);
    put16le(b, 4, count);
    for (uint16_t i = 0; i < count; ++i) {
        size_t e = 6 + 16 * i;
        b.resize(e + 16, 0);
        b[e] = 32; b[e + 1] = 32; b[e + 3] = reserved;
        put16le(b, e + 4, 1);
        put16le(b, e + 6, 32);
        put32le(b, e + 8, data_size);
        // Images are declared back to back behind the directory. With two entries of 1000 bytes
        // they start at 38 and 1038.
        put32le(b, e + 12, 6 + 16 * count + i * data_size);
    }
    return b;
}

TEST(RawPictureEdges, IconDirectories) {
    // In the first case 4286 - 22 takes off the header and one entry, giving a file of 4286 bytes
    // in all. The counts 16 and 17 stand on either side of the accepted limit.
    const struct { uint16_t kind, count; uint32_t data; uint8_t reserved; bool ok; uint32_t type; } cases[] = {
        {1, 1, 4286 - 22, 0, true, RAW_TYPE_ICO},
        {2, 2, 1000, 0, true, RAW_TYPE_CUR},
        {1, 16, 100, 0, true, RAW_TYPE_ICO},
        {1, 17, 100, 0, false, 0},          // more than 16 images
        {1, 0, 100, 0, false, 0},
        {1, 2, 0x80000, 0, false, 0},       // entries add up to more than 1 MiB
        {1, 1, 100, 1, false, 0},           // reserved byte set
        {3, 1, 100, 0, false, 0},
    };
    for (const auto& c : cases) {
        icon_analyzer analyzer;
        outcome o = run(analyzer, icon(c.kind, c.count, c.data, c.reserved));
        EXPECT_EQ(o.recognised, c.ok) << c.kind << " " << c.count << " " << c.data;
        if (c.ok) {
            // The 6-byte header plus, per image, its 16-byte entry and its data: 16 images of 100
            // bytes give 6 + 16 * 116 = 1862.
            EXPECT_EQ(o.size, 6u + uint64_t{c.count} * (c.data + 16));
            EXPECT_EQ(o.type, c.type);
        }
    }
}

bytes png_chunk(const std::string& type, size_t length) {
    bytes b;
    put32be(b, 0, static_cast<uint32_t>(length));
    append(b, type);
    // Adds the data and the 4-byte CRC as one run of 0x11. The CRC is not computed, so the sized
    // cases below expect a walk that goes by chunk lengths and types.
    b.resize(b.size() + length + 4, 0x11);
    return b;
}

bytes png(uint32_t width, uint32_t height, size_t idat_bytes, bool with_end = true) {
    bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bytes ihdr = png_chunk("IHDR", 13);
    // Chunk data starts at 8, after the length and the type, so width is at 8 and height at 12 of
    // the IHDR chunk.
    put32be(ihdr, 8, width);
    put32be(ihdr, 12, height);
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    // IDAT in chunks of at most 1 MiB, as encoders split them.
    while (idat_bytes > 0) {
        // 3000 bytes give a single chunk, while 19 << 20 gives nineteen. Each chunk adds 12 bytes
        // of length, type and CRC to the file.
        size_t n = std::min<size_t>(idat_bytes, 1 << 20);
        bytes idat = png_chunk("IDAT", n);
        b.insert(b.end(), idat.begin(), idat.end());
        idat_bytes -= n;
    }
    if (with_end) {
        bytes end = png_chunk("IEND", 0);
        b.insert(b.end(), end.begin(), end.end());
    }
    return b;
}

TEST(RawPictureEdges, PngChunkWalk) {
    const struct { const char* what; bytes file; bool sized; } cases[] = {
        {"plain", png(16, 16, 3000), true},
        {"width 0", png(0, 16, 3000), false},
        {"height 0", png(16, 0, 3000), false},
        {"19 MiB", png(800, 600, 19 << 20), true},
        {"21 MiB: past the walk's bound", png(800, 600, 21 << 20), false},
        {"no IEND: cut where the walk meets no chunk", png(16, 16, 3000, false), true},
    };
    for (const auto& c : cases) {
        png_analyzer analyzer;
        // With a fill of 0 only the sector padding follows the file. The case without IEND has 8 +
        // 25 + 3012 = 3045 bytes, so the walk next meets 27 bytes of 0x5A and the file should end
        // right there.
        outcome o = run(analyzer, c.file, 0);
        ASSERT_TRUE(o.recognised) << c.what;
        EXPECT_EQ(o.sized, c.sized) << c.what;
        if (c.sized) {
            EXPECT_EQ(o.size, c.file.size()) << c.what;
        }
    }
}

bytes gif89a_with_comment_between_images() {
    // The whole file is 59 bytes: 19 up to the end of the colour table, 15 for each image, 9 for
    // the comment and 1 for the trailer. The second image proves that the walk goes on after an
    // extension block.
    bytes b;
    append(b, "GIF89a");
    append(b, {2, 0, 2, 0, 0x80, 0, 0});        // screen 2x2, global table of 2 colours
    append(b, {0, 0, 0, 0xFF, 0xFF, 0xFF});
    // Descriptor and data are 15 bytes. The zero that ends the sub-blocks has to be there, or the
    // next block's first byte would be read as a sub-block length.
    auto image = [&] {
        append(b, {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});  // descriptor, no local table
        append(b, {2, 2, 0x44, 0x01, 0});              // code size, one sub-block, end
    };
    image();
    append(b, {0x21, 0xFE, 5});                  // comment extension
    append(b, "hello");
    append(b, {0});
    image();
    append(b, {0x3B});
    return b;
}

TEST(RawPictureEdges, GifBlockWalk) {
    gif_analyzer analyzer;
    bytes file = gif89a_with_comment_between_images();
    outcome o = run(analyzer, file);
    ASSERT_TRUE(o.sized);
    EXPECT_EQ(o.size, file.size());
    bytes not_gif(file);
    // Index 4 is the '9' of "GIF89a". The rest of the file stays valid, so a refusal can only come
    // from the signature.
    not_gif[4] = '8';  // "GIF88a"
    EXPECT_FALSE(run(analyzer, not_gif).recognised);
}

// A JPEG: SOI, an APP0 JFIF or APP1 EXIF segment, a frame header, a scan and EOI.
bytes jpeg(const std::string& app, uint8_t frame_marker, const bytes& exif = {}) {
    bytes b = {0xFF, 0xD8};
    // The segment length 16 counts its own two bytes, the four letters and the ten bytes after
    // them. The letters are written as given, which lets the lower-case case through the same
    // branch.
    if (app == "JFIF" || app == "jfif") {
        append(b, {0xFF, 0xE0, 0, 16});
        append(b, app);
        append(b, {0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    } else if (!app.empty()) {
        append(b, {0xFF, 0xE1});
        // The length field includes itself, hence the 2. Writing at b.size() appends it.
        put16be(b, b.size(), static_cast<uint32_t>(exif.size() + 2));
        b.insert(b.end(), exif.begin(), exif.end());
    } else {
        // With no application segment the file opens with a quantisation table: length 67 is 2 for
        // itself, 1 for the table's id and 64 values.
        append(b, {0xFF, 0xDB, 0, 67, 0});
        b.resize(b.size() + 64, 1);
    }
    append(b, {0xFF, 0xC4, 0, 4, 0, 0});                  // a (short) DHT
    // Precision 8, then height 32 and width 32, then three components. The bound for a file
    // without an end marker is worked out from these dimensions.
    append(b, {0xFF, frame_marker, 0, 17, 8, 0, 32, 0, 32, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    append(b, {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
    // 900 bytes of scan data in which each triple ends in FF 00, a stuffed byte and not a marker.
    // At i = 73 the first byte is FF as well (511 cut to 8 bits), yet FF D9 does not occur before
    // the real end marker.
    for (int i = 0; i < 300; ++i) append(b, {static_cast<uint8_t>(i * 7), 0xFF, 0x00});
    append(b, {0xFF, 0xD9});
    return b;
}

// "Exif\0\0" and a TIFF header in the given byte order with Make and Model in IFD0.
bytes exif_segment(bool big_endian, const std::string& make, const std::string& model,
                   const std::string& mark = "") {
    bytes t;
    // A given mark replaces only the two order letters. The numbers are still written in the order
    // big_endian asks for, so "XX" spoils nothing else.
    append(t, mark.empty() ? std::string(big_endian ? "MM" : "II") : mark);
    auto p16 = [&](size_t at, uint32_t v) { big_endian ? put16be(t, at, v) : put16le(t, at, v); };
    auto p32 = [&](size_t at, uint32_t v) { big_endian ? put32be(t, at, v) : put32le(t, at, v); };
    p16(2, 42);
    p32(4, 8);
    p16(8, 2);
    // Header 8, entry count 2, two entries of 12 and the next-IFD link 4 put the strings at 38.
    // Offsets count from the TIFF header, not from "Exif". With "Canon" the make takes 38 to 43
    // and the model starts at 44.
    const uint32_t data = 8 + 2 + 2 * 12 + 4;
    // Type 2 is text and its count includes the closing zero. TIFF keeps values of up to 4 bytes
    // inside the entry, so these offsets hold only for strings of at least 4 characters; "X100"
    // with its zero takes 5.
    p16(10, 0x010F); p16(12, 2); p32(14, static_cast<uint32_t>(make.size() + 1)); p32(18, data);
    p16(22, 0x0110); p16(24, 2); p32(26, static_cast<uint32_t>(model.size() + 1));
    p32(30, static_cast<uint32_t>(data + make.size() + 1));
    p32(34, 0);
    t.resize(data);
    append(t, make); t.push_back(0);
    append(t, model); t.push_back(0);
    bytes b;
    append(b, "Exif");
    append(b, {0, 0});
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

TEST(RawPictureEdges, JpegPaths) {
    // In the 12-bit case the changed index 30 is the frame's precision byte: 2 for SOI, 18 for
    // APP0, 6 for the DHT, then 4 for marker and length. That file should still be recognised but
    // not sized.
    const struct { const char* what; bytes file; bool sized; const char* name; } cases[] = {
        {"JFIF baseline", jpeg("JFIF", 0xC0), true, ""},
        {"JFIF progressive", jpeg("JFIF", 0xC2), true, ""},
        {"jfif in lower case", jpeg("jfif", 0xC0), true, ""},
        {"EXIF little-endian", jpeg("Exif", 0xC0, exif_segment(false, "Canon", "X100")), true, "X100"},
        {"EXIF big-endian", jpeg("Exif", 0xC0, exif_segment(true, "NIKON", "NIKON D90")), true, "NIKON D90"},
        {"EXIF progressive", jpeg("Exif", 0xC2, exif_segment(false, "Canon", "X100")), true, "X100"},
        {"model with '<': the make", jpeg("Exif", 0xC0, exif_segment(false, "Maker", "<unknown>")), true, "Maker"},
        {"bad byte-order mark: no name", jpeg("Exif", 0xC0, exif_segment(false, "Canon", "X100", "XX")), true, ""},
        {"quantisation table first", jpeg("", 0xC0), true, ""},
        {"12-bit precision", [] { bytes b = jpeg("JFIF", 0xC0); b[2 + 18 + 6 + 4] = 12; return b; }(), false, ""},
    };
    for (const auto& c : cases) {
        jpeg_analyzer analyzer;
        // Zero bytes after the file hold no FF, so nothing behind the end marker can pass for
        // another marker.
        outcome o = run(analyzer, c.file, 8192, 0x00);
        ASSERT_TRUE(o.recognised) << c.what;
        EXPECT_EQ(o.sized, c.sized) << c.what;
        if (c.sized) {
            EXPECT_EQ(o.size, c.file.size()) << c.what;
        }
        EXPECT_EQ(o.name, c.name) << c.what;
    }
    // Without an end marker the file is cut at its bound: 32 x 32 x 3 bytes of image data.
    bytes cut = jpeg("JFIF", 0xC0);
    cut.resize(cut.size() - 2);
    // Takes off the 900 bytes of scan data, leaving 59 bytes of segments. The expected cut is 59 +
    // 3072 = 3131, beyond the 959 bytes really written.
    const size_t data_start = cut.size() - 900;
    {
        jpeg_analyzer analyzer;
        outcome o = run(analyzer, cut, 8192, 0x00);
        ASSERT_TRUE(o.sized);
        EXPECT_EQ(o.size, data_start + 32 * 32 * 3);
        // ... but never at the device's end.
        EXPECT_FALSE(run(analyzer, cut, 512, 0x00).sized);
    }
    // "EXIF" in capitals takes the EXIF path.
    bytes upper = jpeg("Exif", 0xC0, exif_segment(false, "Canon", "X100"));
    // The identifier is at 6, after SOI, the APP1 marker and the segment length.
    std::memcpy(upper.data() + 6, "EXIF", 4);
    jpeg_analyzer analyzer;
    EXPECT_TRUE(run(analyzer, upper).recognised);
    // An APP1 that is neither JFIF nor EXIF is refused.
    bytes other = jpeg("Exif", 0xC0, exif_segment(false, "Canon", "X100"));
    std::memcpy(other.data() + 6, "ABCD", 4);
    EXPECT_FALSE(run(analyzer, other).recognised);
}

// A TIFF with one strip and, when model is given, Make and Model.
bytes tiff(bool big_endian, const std::string& model, uint32_t strip_bytes) {
    bytes b;
    append(b, big_endian ? "MM" : "II");
    auto p16 = [&](size_t at, uint32_t v) { big_endian ? put16be(b, at, v) : put16le(b, at, v); };
    auto p32 = [&](size_t at, uint32_t v) { big_endian ? put32be(b, at, v) : put32le(b, at, v); };
    p16(2, 42);
    p32(4, 8);
    const uint16_t entries = model.empty() ? 2 : 4;
    p16(8, entries);
    // First byte behind the IFD: 38 with two entries, 62 with four. The 64 bytes from here hold
    // the make and, 8 further on, the model.
    const uint32_t values = 8 + 2 + 12 * entries + 4;
    const uint32_t strip = values + 64;
    size_t e = 10;
    // Writes one 12-byte entry and moves e to the next, so the calls must follow rising tag
    // numbers as TIFF wants them. After the last call e is where the next-IFD link goes.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        p16(e, tag); p16(e + 2, type); p32(e + 4, count); p32(e + 8, value); e += 12;
    };
    if (!model.empty()) {
        entry(271, 2, 6, values);
        entry(272, 2, static_cast<uint32_t>(model.size() + 1), values + 8);
    }
    entry(273, 4, 1, strip);
    entry(279, 4, 1, strip_bytes);
    p32(e, 0);
    b.resize(values, 0);
    append(b, "NIKON"); b.resize(values + 8, 0);
    // The resize to strip would cut a model longer than the 56 bytes left for it.
    append(b, model); b.resize(strip, 0);
    b.resize(strip + strip_bytes, 0x77);
    return b;
}

TEST(RawPictureEdges, TiffAndNef) {
    // The make is "NIKON" in each file that has a model, so the "Canon EOS" case shows that the
    // make alone must not turn a TIFF into a NEF or supply a name.
    const struct { bool big; const char* model; uint32_t type; const char* name; } cases[] = {
        {false, "", RAW_TYPE_TIF, ""},
        {true, "", RAW_TYPE_TIF, ""},
        {false, "NIKON D90", RAW_TYPE_NEF, "NIKON D90"},
        {true, "NIKON D90", RAW_TYPE_NEF, "NIKON D90"},
        {false, "Canon EOS", RAW_TYPE_TIF, ""},
    };
    for (const auto& c : cases) {
        tif_analyzer analyzer;
        bytes file = tiff(c.big, c.model, 5000);
        outcome o = run(analyzer, file);
        ASSERT_TRUE(o.sized) << c.model;
        EXPECT_EQ(o.size, file.size()) << c.model;
        EXPECT_EQ(o.type, c.type) << c.model;
        EXPECT_EQ(o.name, c.name) << c.model;
    }
    bytes far = tiff(false, "", 100);
    // 0x9000000 is 144 MiB, written over the first-IFD offset at 4.
    put32le(far, 4, 0x9000000);  // first IFD past 128 MiB
    tif_analyzer analyzer;
    EXPECT_FALSE(run(analyzer, far).sized);
    // An IFD that links to itself is walked once.
    bytes looped = tiff(false, "", 100);
    // Offset 34 is the link after the two entries. Pointing it at 8 leads back to the same IFD,
    // and the size must still come out as for the unlinked file.
    put32le(looped, 8 + 2 + 12 * 2, 8);
    outcome o = run(analyzer, looped);
    ASSERT_TRUE(o.sized);
    EXPECT_EQ(o.size, looped.size());
}

TEST(RawPictureEdges, CrwWithoutItsTextGetsTheBound) {
    bytes file = {0x49, 0x49, 0x1A, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R', 2, 0};
    file.resize(6000, 0x33);
    crw_analyzer analyzer;
    // The fill makes the device larger than 20 MiB, so the bound lies inside it and can be given
    // as the size.
    outcome o = run(analyzer, file, (20 << 20) + 1024);
    ASSERT_TRUE(o.sized);
    EXPECT_EQ(o.size, 20u << 20);
    // With the description record at 4000 the file ends with that sector.
    bytes described = file;
    // Overwrites in place and does not grow the buffer, so each text must end within the 6000
    // bytes.
    auto text = [&](size_t at, const std::string& t) {
        std::copy(t.begin(), t.end(), described.begin() + static_cast<long>(at));
    };
    text(4000, "High definition CCD image");
    text(4032, "CRW:High definition CCD image");
    text(4122, "Canon");
    text(4128, "Canon PowerShot");
    o = run(analyzer, described);
    ASSERT_TRUE(o.sized);
    // Offset 4000 lies in the sector from 3584 to 4095, which ends at 4096. The texts at 4122 and
    // 4128 belong to the same record but do not move the end.
    EXPECT_EQ(o.size, 4096u);
    // Near the device's end and without the text: not sized, never cut at the end.
    EXPECT_FALSE(run(analyzer, file, 4096).sized);
}

TEST(RawPictureEdges, HeaderSizedMetafilesAndEps) {
    bytes wmf;
    put32le(wmf, 0, 0x00090001);
    put16le(wmf, 4, 0x0300);
    // The size is counted in 16-bit words: 1234 words are 2468 bytes.
    put32le(wmf, 6, 1234);
    put16le(wmf, 16, 0);
    wmf.resize(2468, 3);
    wmf_analyzer w;
    EXPECT_EQ(run(w, wmf).size, 2468u);

    bytes emf(64, 0);
    put32le(emf, 0, 1);
    std::memcpy(emf.data() + 40, " EMF", 4);
    // The size in bytes is at 48. The buffer holds just 64 bytes, so 777 can only come from this
    // field.
    put32le(emf, 48, 777);
    emf_analyzer e;
    EXPECT_EQ(run(e, emf).size, 777u);

    // PostScript right after the header and no previews: the PostScript's end.
    bytes eps = {0xC5, 0xD0, 0xD3, 0xC6};
    // PostScript offset 30 and length 1000, which end at 1030. The preview fields up to 28 stay
    // zero, and the two bytes FF FF after them put "%!" at 30, where the offset points.
    put32le(eps, 4, 30);
    put32le(eps, 8, 1000);
    eps.resize(28, 0);
    append(eps, {0xFF, 0xFF, '%', '!'});
    eps_analyzer p;
    EXPECT_EQ(run(p, eps).size, 1030u);
    // A TIFF preview after the PostScript: its end.
    put32le(eps, 20, 1030);
    put32le(eps, 24, 500);
    EXPECT_EQ(run(p, eps).size, 1530u);
    // Breaks the "%!" that the PostScript offset points to while the header itself stays intact.
    eps[30] = 'X';
    EXPECT_FALSE(run(p, eps).recognised);
}

// PDF (ISO 32000-1 §7.5): the last "%%EOF" that an incremental update follows.
TEST(RawDocumentEdges, PdfEnds) {
    const std::string body = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\nxref\n0 1\ntrailer\n<<>>\n";
    const std::string update = "2 0 obj\n<<>>\nendobj\nxref\n0 1\ntrailer\n<<>>\nstartxref\n9\n";
    const struct {
        const char* what;
        std::string file;
        // Bytes placed directly after the file and not counted in size. They test what the
        // analyzer makes of the data behind a possible end.
        std::string fill;
        bool sized;
        uint64_t size;
        uint32_t type;
    } cases[] = {
        {"one %%EOF and CR LF", body + "%%EOF\r\n", "ZZZZ", true, body.size() + 7, RAW_TYPE_PDF},
        {"an incremental update", body + "%%EOF\n" + update + "%%EOF\r", "ZZ", true,
         body.size() + 6 + update.size() + 6, RAW_TYPE_PDF},
        {"a linearized first part", body + "%%EOF\r\n      \r\n" + update + "%%EOF\n", "Z", true,
         body.size() + 15 + update.size() + 6, RAW_TYPE_PDF},
        {"digits after %%EOF are no update", body + "%%EOF\n", "12 Z", true, body.size() + 6,
         RAW_TYPE_PDF},
        {"an embedded %PDF- ends the file before it", body + "%PDF-1.3\n", "%%EOF\n", true,
         body.size(), RAW_TYPE_PDF},
        {"a second PDF after the first", body + "%%EOF\n", "%PDF-1.5\n%%EOF\n", true,
         body.size() + 6, RAW_TYPE_PDF},
        {"Illustrator", body + "%!PS-Adobe-3.0\n%%EOF\n", "Z", true, body.size() + 21, RAW_TYPE_AI},
        {"no %%EOF on the device", body, "ZZZ", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes file;
        append(file, c.file);
        append(file, c.fill);
        pdf_analyzer analyzer;
        const outcome out = run(analyzer, file, 0x800, 'Z');
        ASSERT_TRUE(out.recognised);
        EXPECT_EQ(out.sized, c.sized);
        if (c.sized) {
            EXPECT_EQ(out.size, c.size);
            EXPECT_EQ(out.type, c.type);
        }
    }
}

// A ZIP after APPNOTE 6.3: local headers, the central directory and the end record.
struct zip_entry {
    std::string name;
    std::string data;
    bool streamed = false;  // flag bit 3: sizes in a data descriptor
};

bytes zip_file(const std::vector<zip_entry>& entries, const std::string& comment,
               uint16_t method = 0) {
    // The central directory is collected beside the local entries, because it must follow all of
    // them and needs the offset at which each one began.
    bytes b, central;
    for (const zip_entry& e : entries) {
        const size_t at = b.size();
        const uint32_t size = static_cast<uint32_t>(e.data.size());
        put32le(b, at, 0x04034B50);
        put16le(b, at + 4, 20);
        put16le(b, at + 6, e.streamed ? 8 : 0);
        put16le(b, at + 8, method);
        // Streamed entries state sizes of 0 here, so their length has to be found from the
        // descriptor or the central directory.
        put32le(b, at + 18, e.streamed ? 0 : size);
        put32le(b, at + 22, e.streamed ? 0 : size);
        put16le(b, at + 26, static_cast<uint32_t>(e.name.size()));
        // Besides storing the extra length 0, this write stretches the header to its full 30
        // bytes, so the name appended next falls in the right place. The fields not set, such as
        // the CRC, are zero from the same growth.
        put16le(b, at + 28, 0);
        append(b, e.name);
        append(b, e.data);
        if (e.streamed) {
            const size_t d = b.size();
            // The descriptor takes 16 bytes: signature, a CRC left at zero, and both sizes. The
            // sizes are equal because the data is stored as it is.
            put32le(b, d, 0x08074B50);
            put32le(b, d + 8, size);
            put32le(b, d + 12, size);
        }
        const size_t c = central.size();
        put32le(central, c, 0x02014B50);
        put16le(central, c + 8, e.streamed ? 8 : 0);
        put32le(central, c + 20, size);
        put32le(central, c + 24, size);
        put16le(central, c + 28, static_cast<uint32_t>(e.name.size()));
        // Points back to the local header and completes the 46 bytes of the central one, so it
        // must come before the name is appended.
        put32le(central, c + 42, static_cast<uint32_t>(at));
        append(central, e.name);
    }
    const size_t directory = b.size();
    b.insert(b.end(), central.begin(), central.end());
    const size_t end = b.size();
    put32le(b, end, 0x06054B50);
    put16le(b, end + 8, static_cast<uint32_t>(entries.size()));
    put16le(b, end + 10, static_cast<uint32_t>(entries.size()));
    put32le(b, end + 12, static_cast<uint32_t>(central.size()));
    put32le(b, end + 16, static_cast<uint32_t>(directory));
    // Completes the 22-byte end record. The comment counts towards the file: the first case below
    // has 80 bytes of entries, 102 of directory, 22 of end record and 9 of comment, 213 in all.
    put16le(b, end + 20, static_cast<uint32_t>(comment.size()));
    append(b, comment);
    return b;
}

TEST(RawDocumentEdges, ZipLengthsAndPackageTypes) {
    const zip_entry types{"[Content_Types].xml", "<Types/>"};
    // Package types rest on the entry names. The parts of a docx without [Content_Types].xml
    // remain a plain zip, but that entry need not come first. In the streamed case the second
    // entry's data is "PK", the letters each signature starts with.
    const struct {
        const char* what;
        std::vector<zip_entry> entries;
        std::string comment;
        uint32_t type;
    } cases[] = {
        {"a plain zip with a comment", {{"a.txt", "hello"}, {"b.txt", "world"}}, "a comment",
         RAW_TYPE_ZIP},
        {"docx", {types, {"word/_rels/document.xml.rels", "<r/>"}}, "", RAW_TYPE_DOCX},
        {"the docx parts without [Content_Types].xml",
         {{"word/_rels/document.xml.rels", "<r/>"}, {"word/document.xml", "<d/>"}}, "",
         RAW_TYPE_ZIP},
        {"[Content_Types].xml not first", {{"docProps/", ""}, types,
          {"xl/_rels/workbook.xml.rels", "<r/>"}}, "", RAW_TYPE_XLSX},
        {"pptx", {types, {"ppt/_rels/presentation.xml.rels", "<r/>"}}, "", RAW_TYPE_PPTX},
        {"CorelDRAW", {{"content/riffData.cdr", "RIFF"}, {"META-INF/x", "1"}}, "", RAW_TYPE_CDR},
        {"streamed entries", {{"a.bin", std::string(3000, 'q'), true}, {"b.bin", "PK", true}},
         "z", RAW_TYPE_ZIP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes file = zip_file(c.entries, c.comment);
        zip_analyzer analyzer;
        const outcome out = run(analyzer, file, 4096, 0x5A);
        ASSERT_TRUE(out.recognised);
        ASSERT_TRUE(out.sized);
        EXPECT_EQ(out.size, file.size());
        EXPECT_EQ(out.type, c.type);
    }
    // An unknown compression method in the first header is no ZIP.
    zip_analyzer analyzer;
    EXPECT_FALSE(run(analyzer, zip_file({{"a", "b"}}, "", 200)).recognised);
}

TEST(RawMediaEdges, RiffFormsAreSortedAndSizedFromTheHeader) {
    // Form and first chunk count together: WAVE followed by LIST is only a RIFF. Lower case is
    // accepted for "wave" but not for "cdra".
    const struct { const char* form; const char* chunk; uint32_t type; } cases[] = {
        {"WAVE", "fmt ", RAW_TYPE_WAV}, {"wave", "FMT ", RAW_TYPE_WAV},
        {"AVI ", "LIST", RAW_TYPE_AVI}, {"ACON", "anih", RAW_TYPE_ANI},
        {"CARC", "vrsn", RAW_TYPE_CLK}, {"CSL2", "vrsn", RAW_TYPE_CSL},
        {"CDRA", "vrsn", RAW_TYPE_CDR}, {"cdra", "vrsn", RAW_TYPE_RIFF},
        {"WAVE", "LIST", RAW_TYPE_RIFF}, {"WEBP", "VP8 ", RAW_TYPE_RIFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + "/" + c.chunk);
        bytes b;
        append(b, "RIFF");
        // The RIFF size leaves out the tag and the size field themselves, so 5000 stands for a
        // file of 5008 bytes.
        put32le(b, 4, 5000);
        append(b, c.form);
        append(b, c.chunk);
        riff_analyzer analyzer;
        const outcome out = run(analyzer, b);
        ASSERT_TRUE(out.recognised);
        EXPECT_EQ(out.size, 5008u);
        EXPECT_EQ(out.type, c.type);
    }
}

// Top-level boxes of ISO/IEC 14496-12, each a big-endian size and a type.
bytes boxes(std::initializer_list<std::pair<const char*, uint64_t>> list) {
    bytes b;
    for (const auto& [type, size] : list) {
        const size_t at = b.size();
        put32be(b, at, static_cast<uint32_t>(size));
        append(b, type);
        // The size covers the 8-byte box header. A size of 0, or one of 1 MiB and more, is written
        // without a body.
        if (size >= 8 && size < 0x100000) b.resize(at + size, 0x11);
    }
    return b;
}

TEST(RawMediaEdges, BoxWalks) {
    // The 64-bit form: size field 1, the size after the type.
    bytes large = boxes({{"ftyp", 24}});
    // Extends the buffer from 24 to 28 bytes, so the type appended next lands at 28 and the two
    // halves of the 64-bit size at 32 and 36. The 2016 includes this 16-byte header, which gives
    // 24 + 2016 = 2040.
    put32be(large, 24, 1);
    append(large, "mdat");
    put32be(large, 32, 0);
    put32be(large, 36, 2016);
    large.resize(24 + 2016, 0x22);
    const struct {
        const char* what;
        bytes file;
        bool sized;
        uint64_t size;
    } cases[] = {
        {"ftyp, moov, mdat", boxes({{"ftyp", 24}, {"moov", 100}, {"mdat", 3000}}), true, 3124},
        {"an unknown box ends the walk", boxes({{"ftyp", 24}, {"mdat", 40}, {"junk", 40}}), true, 64},
        {"a box of size 0 ends it", boxes({{"ftyp", 24}, {"mdat", 40}, {"moov", 0}}), true, 64},
        {"a 64-bit mdat size", large, true, 2040},
        {"heif meta", boxes({{"ftyp", 28}, {"meta", 500}, {"mdat", 26}}), true, 554},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mov_analyzer analyzer;
        // The zero fill reads as a box of size 0, which ends the walk right behind the last real
        // box.
        const outcome out = run(analyzer, c.file, 4096, 0);
        ASSERT_TRUE(out.recognised);
        EXPECT_EQ(out.sized, c.sized);
        EXPECT_EQ(out.size, c.size);
    }
}

TEST(RawMediaEdges, IsoBrandsPickTheAnalyzer) {
    // The scan's list asks file_3gp_analyzer, then mov_analyzer, which takes every other
    // "ftyp" file: an MP4 is filed as mov.
    const struct { const char* brand; uint32_t type; } cases[] = {
        {"3gp4", RAW_TYPE_3GP}, {"3g2a", RAW_TYPE_3GP}, {"isom", RAW_TYPE_MOV},
        {"mp42", RAW_TYPE_MOV}, {"qt  ", RAW_TYPE_MOV}, {"heic", RAW_TYPE_MOV},
    };
    file_analyzer_manager& manager = file_analyzer_manager::get_instance();
    manager.BuildRawFileAnalyserListByRawFileType(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brand);
        // One box that fills a whole sector, since analyze_block is called directly here without
        // run()'s padding. The brand goes to 8, after size and type.
        bytes b = boxes({{"ftyp", 512}});
        std::memcpy(b.data() + 8, c.brand, 4);
        file_info_object record;
        i_rawfile_analyzer* winner = nullptr;
        // The candidates are looked up by the sector's first byte, which is 0, the top byte of the
        // box size 512. The first analyzer to accept wins, so the list order decides the type.
        for (i_rawfile_analyzer* a : manager.analyzers_for(b[0]))
            if (a->analyze_block(b.data(), record)) { winner = a; break; }
        ASSERT_NE(winner, nullptr);
        EXPECT_EQ(record.extension_index, c.type);
    }
    // mp4_analyzer itself knows its brands.
    bytes b = boxes({{"ftyp", 512}});
    std::memcpy(b.data() + 8, "ISOM", 4);
    mp4_analyzer mp4;
    EXPECT_EQ(run(mp4, b).type, RAW_TYPE_MP4);
}

TEST(RawDocumentEdges, RtfBraces) {
    // Sized cases end with the file.
    const struct { const char* what; std::string file; bool sized; } cases[] = {
        {"balanced", "{\\rtf1{\\fonttbl{\\f0 A;}}text}", true},
        {"escaped braces are text", "{\\rtf1 a \\{ b \\} c \\\\}", true},
        {"binary data is skipped", "{\\rtf1 {\\pict\\bin3 }}{}}", true},
        {"unbalanced, into zero bytes", "{\\rtf1{\\b text}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes file;
        append(file, c.file);
        rtf_analyzer analyzer;
        const outcome out = run(analyzer, file, 4096, 0);
        ASSERT_TRUE(out.recognised);
        EXPECT_EQ(out.sized, c.sized);
        // An unsized file must leave the size at 0, since run() copies it from the record even
        // then.
        EXPECT_EQ(out.size, c.sized ? c.file.size() : 0u);
    }
}

TEST(RawMediaEdges, SunAudioHeader) {
    // The size is header plus data: 24 + 8000 = 8024. A header below the 24 bytes of fixed fields
    // is refused, and so is 0xFFFFFFFF, which the format uses for an unknown length.
    const struct { uint32_t header, data; bool recognised; uint64_t size; } cases[] = {
        {24, 8000, true, 8024}, {32, 0, true, 32}, {24, 0xFFFFFFFF, false, 0}, {16, 100, false, 0},
    };
    for (const auto& c : cases) {
        bytes b;
        append(b, ".snd");
        put32be(b, 4, c.header);
        put32be(b, 8, c.data);
        // The encoding is the last field written. The sample rate and channel count at 16 and 20
        // are left to run()'s fill.
        put32be(b, 12, 1);
        au_analyzer analyzer;
        const outcome out = run(analyzer, b);
        EXPECT_EQ(out.recognised, c.recognised) << c.header << "/" << c.data;
        EXPECT_EQ(out.size, c.size) << c.header << "/" << c.data;
    }
}

}  // namespace
