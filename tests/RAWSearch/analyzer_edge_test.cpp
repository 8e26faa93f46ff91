// Recognition and sizing edge cases of the picture analyzers, on small files laid out
// after their published formats (BMP, ICO, PNG, GIF89a, JPEG/JFIF/EXIF, TIFF 6.0, CIFF).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RAWSearch/analyzers/picture_analyzers.h"
#include "fixtures/memory_device.h"

namespace {

using bytes = std::vector<uint8_t>;

void put16le(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = v & 0xFF; b[at + 1] = (v >> 8) & 0xFF;
}
void put32le(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void put16be(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = (v >> 8) & 0xFF; b[at + 1] = v & 0xFF;
}
void put32be(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (24 - 8 * i)) & 0xFF;
}
void append(bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
void append(bytes& b, std::initializer_list<uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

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
    device_bytes.resize(file.size() + fill, fill_byte);
    device_bytes.resize((device_bytes.size() + 511) / 512 * 512, fill_byte);
    bytes sector(device_bytes.begin(), device_bytes.begin() + 512);
    outcome out;
    file_info_object record;
    out.recognised = analyzer.analyze_block(sector.data(), record);
    if (!out.recognised)
        return out;
    if (record.size == 0) {
        vt::memory_device device(device_bytes);
        out.sized = analyzer.get_raw_file_size(record, &device) && record.size != 0;
    } else {
        out.sized = true;
    }
    out.size = record.size;
    out.type = record.extension_index;
    out.name = record.name;
    return out;
}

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
    for (const auto& c : cases) {
        bmp_analyzer analyzer;
        outcome o = run(analyzer, bmp(c.dib, c.size));
        EXPECT_EQ(o.recognised, c.recognised) << c.dib << " " << c.size;
        if (c.recognised) {
            EXPECT_EQ(o.size, c.size);
        }
    }
}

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
        put32le(b, e + 12, 6 + 16 * count + i * data_size);
    }
    return b;
}

TEST(RawPictureEdges, IconDirectories) {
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
            EXPECT_EQ(o.size, 6u + uint64_t{c.count} * (c.data + 16));
            EXPECT_EQ(o.type, c.type);
        }
    }
}

bytes png_chunk(const std::string& type, size_t length) {
    bytes b;
    put32be(b, 0, static_cast<uint32_t>(length));
    append(b, type);
    b.resize(b.size() + length + 4, 0x11);
    return b;
}

bytes png(uint32_t width, uint32_t height, size_t idat_bytes, bool with_end = true) {
    bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bytes ihdr = png_chunk("IHDR", 13);
    put32be(ihdr, 8, width);
    put32be(ihdr, 12, height);
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    // IDAT in chunks of at most 1 MiB, as encoders split them.
    while (idat_bytes > 0) {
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
        outcome o = run(analyzer, c.file, 0);
        ASSERT_TRUE(o.recognised) << c.what;
        EXPECT_EQ(o.sized, c.sized) << c.what;
        if (c.sized) {
            EXPECT_EQ(o.size, c.file.size()) << c.what;
        }
    }
}

bytes gif89a_with_comment_between_images() {
    bytes b;
    append(b, "GIF89a");
    append(b, {2, 0, 2, 0, 0x80, 0, 0});        // screen 2x2, global table of 2 colours
    append(b, {0, 0, 0, 0xFF, 0xFF, 0xFF});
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
    not_gif[4] = '8';  // "GIF88a"
    EXPECT_FALSE(run(analyzer, not_gif).recognised);
}

// A JPEG: SOI, an APP0 JFIF or APP1 EXIF segment, a frame header, a scan and EOI.
bytes jpeg(const std::string& app, uint8_t frame_marker, const bytes& exif = {}) {
    bytes b = {0xFF, 0xD8};
    if (app == "JFIF" || app == "jfif") {
        append(b, {0xFF, 0xE0, 0, 16});
        append(b, app);
        append(b, {0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    } else if (!app.empty()) {
        append(b, {0xFF, 0xE1});
        put16be(b, b.size(), static_cast<uint32_t>(exif.size() + 2));
        b.insert(b.end(), exif.begin(), exif.end());
    } else {
        append(b, {0xFF, 0xDB, 0, 67, 0});
        b.resize(b.size() + 64, 1);
    }
    append(b, {0xFF, 0xC4, 0, 4, 0, 0});                  // a (short) DHT
    append(b, {0xFF, frame_marker, 0, 17, 8, 0, 32, 0, 32, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    append(b, {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
    for (int i = 0; i < 300; ++i) append(b, {static_cast<uint8_t>(i * 7), 0xFF, 0x00});
    append(b, {0xFF, 0xD9});
    return b;
}

// "Exif\0\0" and a TIFF header in the given byte order with Make and Model in IFD0.
bytes exif_segment(bool big_endian, const std::string& make, const std::string& model,
                   const std::string& mark = "") {
    bytes t;
    append(t, mark.empty() ? std::string(big_endian ? "MM" : "II") : mark);
    auto p16 = [&](size_t at, uint32_t v) { big_endian ? put16be(t, at, v) : put16le(t, at, v); };
    auto p32 = [&](size_t at, uint32_t v) { big_endian ? put32be(t, at, v) : put32le(t, at, v); };
    p16(2, 42);
    p32(4, 8);
    p16(8, 2);
    const uint32_t data = 8 + 2 + 2 * 12 + 4;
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
    const uint32_t values = 8 + 2 + 12 * entries + 4;
    const uint32_t strip = values + 64;
    size_t e = 10;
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
    append(b, model); b.resize(strip, 0);
    b.resize(strip + strip_bytes, 0x77);
    return b;
}

TEST(RawPictureEdges, TiffAndNef) {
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
    put32le(far, 4, 0x9000000);  // first IFD past 128 MiB
    tif_analyzer analyzer;
    EXPECT_FALSE(run(analyzer, far).sized);
    // An IFD that links to itself is walked once.
    bytes looped = tiff(false, "", 100);
    put32le(looped, 8 + 2 + 12 * 2, 8);
    outcome o = run(analyzer, looped);
    ASSERT_TRUE(o.sized);
    EXPECT_EQ(o.size, looped.size());
}

TEST(RawPictureEdges, CrwWithoutItsTextGetsTheBound) {
    bytes file = {0x49, 0x49, 0x1A, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R', 2, 0};
    file.resize(6000, 0x33);
    crw_analyzer analyzer;
    outcome o = run(analyzer, file, (20 << 20) + 1024);
    ASSERT_TRUE(o.sized);
    EXPECT_EQ(o.size, 20u << 20);
    // With the description record at 4000 the file ends with that sector.
    bytes described = file;
    auto text = [&](size_t at, const std::string& t) {
        std::copy(t.begin(), t.end(), described.begin() + static_cast<long>(at));
    };
    text(4000, "High definition CCD image");
    text(4032, "CRW:High definition CCD image");
    text(4122, "Canon");
    text(4128, "Canon PowerShot");
    o = run(analyzer, described);
    ASSERT_TRUE(o.sized);
    EXPECT_EQ(o.size, 4096u);
    // Near the device's end and without the text: not sized, never cut at the end.
    EXPECT_FALSE(run(analyzer, file, 4096).sized);
}

TEST(RawPictureEdges, HeaderSizedMetafilesAndEps) {
    bytes wmf;
    put32le(wmf, 0, 0x00090001);
    put16le(wmf, 4, 0x0300);
    put32le(wmf, 6, 1234);
    put16le(wmf, 16, 0);
    wmf.resize(2468, 3);
    wmf_analyzer w;
    EXPECT_EQ(run(w, wmf).size, 2468u);

    bytes emf(64, 0);
    put32le(emf, 0, 1);
    std::memcpy(emf.data() + 40, " EMF", 4);
    put32le(emf, 48, 777);
    emf_analyzer e;
    EXPECT_EQ(run(e, emf).size, 777u);

    // PostScript right after the header and no previews: the PostScript's end.
    bytes eps = {0xC5, 0xD0, 0xD3, 0xC6};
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
    eps[30] = 'X';
    EXPECT_FALSE(run(p, eps).recognised);
}

}  // namespace
