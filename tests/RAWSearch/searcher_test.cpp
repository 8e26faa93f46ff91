// The signature searcher over whole devices: the carving samples of the shared test data
// embedded at sector-aligned offsets, names and counters, and where in the block stream
// candidates are found and sized.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "tests/RAWSearch/raw_scan.h"
#include "tests/fixtures/test_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

namespace fs = std::filesystem;

// The 16 leading hex digits of each sample's sha256, from the MANIFEST.
std::map<std::string, std::string> manifest_digests() {
    std::map<std::string, std::string> out;
    std::ifstream in(vt::shared_testdata() / "carve" / "MANIFEST.md");
    std::regex row(R"(^\| ([^ |]+) \| (\d+) \| `([0-9a-f]{16}))");
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, row))
            out[m[1]] = m[3];
    return out;
}

struct sample {
    const char* path;        // below carve/
    const char* extension;   // of the carved file
    long long length;        // the file's own length; 0: the whole sample
    const char* why;         // why a carve ends before the sample does
};

// Every sample of the shared carving set that the analyzers recognise.
const sample k_samples[] = {
    {"file-type/fixture.jpg", "jpg", 0, ""},
    {"file-type/fixture.png", "png", 0, ""},
    {"file-type/fixture.gif", "gif", 0, ""},
    {"file-type/fixture.bmp", "bmp", 0, ""},
    {"file-type/fixture.ico", "ico", 0, ""},
    {"file-type/fixture.psd", "psd", 0, ""},
    {"file-type/fixture.eps", "eps", 0, ""},
    {"exiftool/Nikon.nef", "nef", 0, ""},
    {"exiftool/GIF.gif", "gif", 0, ""},
    {"exiftool/PNG.png", "png", 0, ""},
    {"exiftool/BMP.bmp", "bmp", 0, ""},
    {"exiftool/ExifTool.tif", "tif", 0, ""},
    {"exiftool/ExifTool.jpg", "jpg", 22193, "an ExifTool trailer follows the JPEG's end marker"},
    {"exiftool/Photoshop.psd", "psd", 17294, "bytes follow the image data"},
    {"file-type/fixture-little-endian.tif", "tif", 103674, "two pad bytes after the last IFD"},
    {"file-type/fixture-big-endian.tif", "tif", 107262, "two pad bytes after the last IFD"},
    {"exiftool/PDF.pdf", "pdf", 0, ""},
    {"file-type/fixture.pdf", "pdf", 0, ""},  // linearized: two "%%EOF"
    {"exiftool/ZIP.zip", "zip", 0, ""},
    {"file-type/fixture.zip", "zip", 0, ""},
    {"exiftool/OOXML.docx", "docx", 0, ""},
    {"file-type/fixture.docx", "docx", 0, ""},
    {"file-type/fixture.xlsx", "xlsx", 0, ""},  // "[Content_Types].xml" is not its first entry
    {"file-type/fixture.pptx", "pptx", 0, ""},
    {"file-type/fixture.epub", "zip", 0, ""},
    {"file-type/fixture.odt", "zip", 0, ""},
    {"exiftool/OpenDoc.ods", "zip", 0, ""},
    {"file-type/fixture.wav", "wav", 0, ""},
    {"exiftool/RIFF.wav", "wav", 208, "bytes follow the RIFF form"},
    {"file-type/fixture.avi", "avi", 0, ""},
    {"file-type/fixture.webp", "riff", 0, ""},
    {"exiftool/RIFF.webp", "riff", 0, ""},
    {"file-type/fixture.3gp", "3gp", 0, ""},
    {"file-type/fixture.mov", "mov", 0, ""},
    {"file-type/fixture-imovie.mp4", "mov", 0, ""},  // every "ftyp" file but 3GPP is a mov
    {"file-type/fixture.m4a", "mov", 0, ""},
    {"exiftool/QuickTime.m4a", "mov", 0, ""},
    {"exiftool/QuickTime.heic", "mov", 0, ""},
    {"file-type/fixture.gz", "gz", 0, ""},
    {"exiftool/ZIP.gz", "gz", 0, ""},
    {"file-type/fixture.tar", "tar", 0, ""},
    {"file-type/fixture.rtf", "rtf", 0, ""},
    {"exiftool/FlashPix.ppt", "ppt", 0, ""},
    // An encrypted Office Open XML package: no application's stream at the root.
    {"file-type/fixture-password-protected.xls", "ole", 0, ""},
    {"file-type/fixture-sample.pst", "pst", 0, ""},  // Unicode
    {"file-type/fixture.asf", "asf", 0, ""},
    {"file-type/fixture.mp3", "mp3", 0, ""},  // ID3v2.3, frames and an ID3v1 tag
    {"exiftool/Flash.swf", "swf", 0, ""},
    {"file-type/fixture.swf", "swf", 0, ""},
    {"file-type/fixture.rar", "rar", 0, ""},  // RAR 4
    {"exiftool/ZIP.rar", "rar", 0, ""},       // RAR 5
    {"file-type/fixture.cab", "cab", 0, ""},  // signed: the signature follows the cabinet
    {"file-type/fixture.ttf", "ttf", 0, ""},
};

// Samples of formats no analyzer recognises: nothing may be carved from them. When an
// analyzer for one of them is added, its sample moves to the table above.
const char* const k_unrecognised[] = {
    "exiftool/AIFF.aif",        "file-type/fixture.aif",    "exiftool/FLAC.flac",
    "file-type/fixture.flac",   "exiftool/Vorbis.ogg",      "file-type/fixture.ogg",
    "exiftool/Matroska.mkv",    "file-type/fixture.mkv",    "file-type/fixture.webm",
    "exiftool/Flash.flv",       "file-type/fixture.flv",    "file-type/fixture.mpg",
    "file-type/fixture.mj2",    "file-type/fixture.7z",     "file-type/fixture.bz2",
    "file-type/fixture.tar.xz", "file-type/fixture.sqlite", "file-type/fixture.otf",
    "file-type/fixture.ttc",    "file-type/fixture.woff",   "file-type/fixture.woff2",
    "exiftool/Font.pfb",        "file-type/fixture.icns",   "exiftool/InDesign.indd",
    "file-type/fixture.ps",     "exiftool/BigTIFF.btf",     "exiftool/FujiFilm.raf",
    "file-type/fixture.raf",    "exiftool/Minolta.mrw",     "exiftool/Sigma.x3f",
    "file-type/fixture.orf",    "file-type/fixture.rw2",
};

TEST(RawSearcher, CarvingSamplesAtSectorOffsetsAreFoundWithTheirLengths) {
    const auto digests = manifest_digests();
    ASSERT_FALSE(digests.empty()) << "no carve/MANIFEST.md in " << vt::shared_testdata();
    std::mt19937 random(7);
    std::vector<uint8_t> image;
    auto fill = [&](size_t n, bool random_bytes) {
        for (size_t i = 0; i < n; ++i)
            image.push_back(random_bytes ? static_cast<uint8_t>(random()) : 0);
    };
    struct placed {
        const sample* s;
        long long offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<placed> placed_samples;
    int index = 0;
    for (const sample& s : k_samples) {
        const fs::path file = vt::shared_testdata() / "carve" / s.path;
        ASSERT_TRUE(fs::exists(file)) << "missing sample " << file;
        std::vector<uint8_t> bytes = vt::read_file(file);
        const std::string name = file.filename().string();
        ASSERT_TRUE(digests.count(name)) << name << " is not in the MANIFEST";
        ASSERT_EQ(vt::sha256_bytes(bytes.data(), bytes.size()).substr(0, 16), digests.at(name))
            << name << " differs from the MANIFEST";
        // Random fill before every other sample; the rest follow the previous one at the
        // next sector.
        if (index++ % 2 == 0)
            fill(512 * (1 + random() % 9), true);
        placed_samples.push_back({&s, static_cast<long long>(image.size()), bytes});
        image.insert(image.end(), bytes.begin(), bytes.end());
        fill((512 - image.size() % 512) % 512, true);
    }
    fill(64 * 1024, true);
    vt::memory_device device(image);
    vt_raw::raw_scan scan(&device);
    ASSERT_EQ(scan.result, 0u);

    std::map<long long, vt_raw::carved> by_offset;
    for (const vt_raw::carved& c : scan.files()) by_offset[c.offset] = c;
    for (const placed& p : placed_samples) {
        SCOPED_TRACE(p.s->path);
        auto it = by_offset.find(p.offset);
        ASSERT_NE(it, by_offset.end()) << "not found";
        const long long want = p.s->length ? p.s->length : static_cast<long long>(p.bytes.size());
        EXPECT_EQ(it->second.size, want) << p.s->why;
        EXPECT_EQ(fs::path(it->second.name).extension().string(), std::string(".") + p.s->extension);
        EXPECT_EQ(vt::sha256_bytes(image.data() + p.offset, static_cast<size_t>(it->second.size)),
                  vt::sha256_bytes(p.bytes.data(), static_cast<size_t>(want)));
        by_offset.erase(it);
    }
    // Nothing else: no thumbnail inside a JPEG and nothing in the fill.
    // A file stored in a tar starts on one of its 512-byte blocks: the JPEG in the tar.
    for (const placed& p : placed_samples)
        if (std::string(p.s->path) == "file-type/fixture.tar") {
            auto nested = by_offset.find(p.offset + 512);
            ASSERT_NE(nested, by_offset.end()) << "the tar's JPEG";
            EXPECT_EQ(fs::path(nested->second.name).extension().string(), ".jpg");
            by_offset.erase(nested);
        }
    for (const auto& [offset, c] : by_offset) {
        std::string inside;
        for (const placed& p : placed_samples)
            if (offset >= p.offset && offset < p.offset + static_cast<long long>(p.bytes.size()))
                inside = std::string(" inside ") + p.s->path;
        ADD_FAILURE() << "extra " << c.name << " at " << offset << inside;
    }
}

TEST(RawSearcher, SamplesOfUnrecognisedFormatsAreNotFound) {
    const auto digests = manifest_digests();
    ASSERT_FALSE(digests.empty()) << "no carve/MANIFEST.md in " << vt::shared_testdata();
    std::mt19937 random(5);
    std::vector<uint8_t> image;
    std::vector<std::pair<long long, long long>> spans;  // offset, length
    for (const char* path : k_unrecognised) {
        const fs::path file = vt::shared_testdata() / "carve" / path;
        ASSERT_TRUE(fs::exists(file)) << "missing sample " << file;
        const std::vector<uint8_t> bytes = vt::read_file(file);
        ASSERT_EQ(vt::sha256_bytes(bytes.data(), bytes.size()).substr(0, 16),
                  digests.at(file.filename().string()))
            << path << " differs from the MANIFEST";
        for (size_t i = 0, n = 512 * (1 + random() % 3); i < n; ++i)
            image.push_back(static_cast<uint8_t>(random()));
        spans.emplace_back(static_cast<long long>(image.size()), static_cast<long long>(bytes.size()));
        image.insert(image.end(), bytes.begin(), bytes.end());
        while (image.size() % 512) image.push_back(static_cast<uint8_t>(random()));
    }
    image.resize(image.size() + 64 * 1024, 0);
    vt::memory_device device(image);
    vt_raw::raw_scan scan(&device);
    ASSERT_EQ(scan.result, 0u);
    for (const vt_raw::carved& c : scan.files()) {
        std::string inside = " in the fill";
        for (size_t i = 0; i < spans.size(); ++i)
            if (c.offset >= spans[i].first && c.offset < spans[i].first + spans[i].second)
                inside = std::string(" in ") + k_unrecognised[i];
        ADD_FAILURE() << "found " << c.name << " (" << c.size << " bytes)" << inside;
    }
}

std::vector<uint8_t> sample_bytes(const char* path) {
    const fs::path file = vt::shared_testdata() / "carve" / path;
    EXPECT_TRUE(fs::exists(file)) << "missing sample " << file;
    return vt::read_file(file);
}

void place(std::vector<uint8_t>& image, size_t offset, const std::vector<uint8_t>& bytes) {
    if (image.size() < offset + bytes.size())
        image.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(offset));
}

TEST(RawSearcher, NamesCountPerExtensionAndStartAgainWithEveryScan) {
    std::vector<uint8_t> image(512 * 240, 0);
    place(image, 512 * 1, sample_bytes("exiftool/PNG.png"));
    place(image, 512 * 10, sample_bytes("exiftool/GIF.gif"));
    place(image, 512 * 30, sample_bytes("file-type/fixture.png"));
    place(image, 512 * 150, sample_bytes("exiftool/BMP.bmp"));
    // Camera files are named after their model: EXIF JPEGs and Nikon's TIFF raw files.
    place(image, 512 * 160, sample_bytes("exiftool/Nikon.nef"));
    place(image, 512 * 180, sample_bytes("exiftool/ExifTool.jpg"));
    image.resize(image.size() + 4096, 0);
    vt::memory_device device(image);
    for (int round = 0; round < 2; ++round) {
        vt_raw::raw_scan scan(&device);
        std::map<long long, std::string> names;
        for (const vt_raw::carved& c : scan.files()) {
            names[c.offset / 512] = c.folder + "/" + c.name;
        }
        EXPECT_EQ(names, (std::map<long long, std::string>{{1, "Pictures/rawfile_00000.png"},
                                                            {10, "Pictures/rawfile_00000.gif"},
                                                            {30, "Pictures/rawfile_00001.png"},
                                                            {150, "Pictures/rawfile_00000.bmp"},
                                                            {160, "Pictures/NIKON D7000000.nef"},
                                                            {180, "Pictures/FinePix2400Zoom00000.jpg"}}))
            << "round " << round;
    }
}

TEST(RawSearcher, CandidatesAcrossTheBlockStream) {
    // 4 KiB sectors: blocks of 1024 sectors (4 MiB), the ring 20 of them.
    constexpr size_t sector = 4096, block = 4 << 20;
    const std::vector<uint8_t> png = sample_bytes("file-type/fixture.png");
    std::vector<uint8_t> image(block * 23, 0);
    // A sector starting with four zero bytes, then the PNG at the next sector.
    image[sector * 5 + 4] = 0x89;
    place(image, sector * 6, png);
    // One across a block boundary, one read through the ring, one in the last block.
    place(image, block * 3 - sector, png);
    place(image, block * 10, png);
    place(image, block * 22 + sector, png);
    // A PNG running into a block whose read fails, then one after it.
    place(image, block * 15 - sector, png);
    place(image, block * 17, png);
    vt::memory_device device(image, static_cast<int>(sector));
    device.fail_sector(static_cast<long long>(block * 15 / sector) + 3);
    vt_raw::raw_scan scan(&device);
    std::vector<long long> found;
    for (const vt_raw::carved& c : scan.files()) {
        EXPECT_EQ(c.size, static_cast<long long>(png.size())) << c.offset;
        found.push_back(c.offset);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<long long>{sector * 6, block * 3 - sector, block * 10,
                                             block * 17, block * 22 + sector}));
}

}  // namespace
