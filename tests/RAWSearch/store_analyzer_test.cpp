// Compound files, databases, mail stores, note books, drawings and word-processor files:
// compound files and drawings made by real writers (libgsf's gsf, ezdxf, assimp) carved from
// an image; the formats no Debian tool writes, from header fixtures, sized per analyzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "RAWSearch/analyzers/store_analyzers.h"
#include "tests/RAWSearch/raw_scan.h"
#include "tests/fixtures/store_file_writer.h"
#include "tests/fixtures/test_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

namespace fs = std::filesystem;
using vt::store::bytes;

// Recognition and sizing are kept apart because a header can be accepted while no length can be
// worked out. When recognition fails, the other members keep their defaults; when only sizing
// fails, the extension is still filled in, so check sized before relying on size.
struct outcome {
    bool recognised = false;
    bool sized = false;
    uint64_t size = 0;
    std::string extension;
};

// Recognition on the first sector, then (when the header did not state the size) sizing
// over a device of the file and fill.
outcome run(i_rawfile_analyzer& analyzer, const bytes& file, int sector_size = 512) {
    bytes image = file;
    // At least 8192 bytes of non-zero fill follow the file, and the total is rounded up to whole
    // sectors. A 700-byte file on 512-byte sectors gives (700 + 8192 + 511) / 512 = 18 sectors, or
    // 9216 bytes. The minimum also means analyze_block, which gets a pointer and no length, can
    // read a full 4096-byte sector however short the file is.
    image.resize((file.size() + 8192 + sector_size - 1) / sector_size * sector_size, 0x5A);
    outcome out;
    file_info_object record;
    out.recognised = analyzer.analyze_block(image.data(), record);
    if (!out.recognised)
        return out;
    // A size of zero after analyze_block means the header gave no length, so the device is
    // consulted; otherwise the header's length is taken as it is and no device is built.
    if (record.size == 0) {
        vt::memory_device device(image, sector_size);
        // A true return with a size still at zero does not count as sized.
        out.sized = analyzer.get_raw_file_size(record, &device) && record.size != 0;
    } else {
        out.sized = true;
    }
    out.size = record.size;
    out.extension = raw_extension_of(record.extension_index);
    return out;
}

// Files laid into one image at sector offsets, random fill between some; the scan's finds
// by offset.
struct laid_out {
    std::vector<uint8_t> image;
    // Names have to be unique within a layout, since a repeated one would overwrite the earlier
    // offset.
    std::map<std::string, long long> offset;  // by file name
};

// The image length is a multiple of the sector at the top of each pass: gaps are whole sectors and
// each file is padded to the next boundary. That keeps every recorded offset sector-aligned. The
// fixed seed gives the same layout on every run.
laid_out lay_out(const std::vector<std::pair<std::string, bytes>>& files, size_t sector = 512) {
    laid_out out;
    std::mt19937 random(11);
    int index = 0;
    for (const auto& [name, content] : files) {
        // Files 0, 2, 4 and so on get a gap of one to five sectors, 512 to 2560 bytes at the
        // default size. The others start at the first sector after their predecessor, so a carve
        // that runs too long would reach into the next file.
        if (index++ % 2 == 0)
            for (size_t i = 0, n = sector * (1 + random() % 5); i < n; ++i)
                out.image.push_back(static_cast<uint8_t>(random()));
        out.offset[name] = static_cast<long long>(out.image.size());
        out.image.insert(out.image.end(), content.begin(), content.end());
        while (out.image.size() % sector) out.image.push_back(static_cast<uint8_t>(random()));
    }
    // 64 KiB is a multiple of both 512 and 4096, so the image still ends on a whole sector at
    // either size.
    for (size_t i = 0; i < 64 * 1024; ++i) out.image.push_back(static_cast<uint8_t>(random()));
    return out;
}

std::map<long long, vt_raw::carved> scan_by_offset(laid_out& layout, int sector_size = 512) {
    // The device is declared before the scan so that it is destroyed after it. The carved entries
    // hold their own strings and numbers, which lets the returned map outlive both.
    vt::memory_device device(layout.image, sector_size);
    vt_raw::raw_scan scan(&device);
    // This has to be an EXPECT: the fatal ASSERT macros return without a value and cannot be used
    // in a function that returns a map. After a failed scan the caller therefore carries on with
    // whatever was found.
    EXPECT_EQ(scan.result, 0u);
    std::map<long long, vt_raw::carved> found;
    for (const vt_raw::carved& c : scan.files()) found[c.offset] = c;
    return found;
}

// The result includes the dot, unlike the extension in outcome, so expectations read ".doc" here
// and "ppt" there.
std::string extension_of(const vt_raw::carved& c) {
    return fs::path(c.name).extension().string();
}

// Compound files written by libgsf: the application from the root storage's names, the
// length from the allocation table, on 512- and 4096-byte sectors. The 8 MiB stream needs
// more FAT sectors than the header lists, so the DIFAT chain is followed.
TEST(RawStoreAnalyzers, CompoundFilesByTheirStreamNamesAndAllocationTables) {
    VT_REQUIRE_TOOL("gsf");
    vt::scratch_dir dir("ole");
    const struct {
        const char* file;
        std::vector<std::pair<std::string, size_t>> streams;  // name, bytes
        const char* extension;
    } cases[] = {
        {"a", {{"WordDocument", 6000}, {"\x05SummaryInformation", 400}, {"1Table", 7000}}, ".doc"},
        {"b", {{"Workbook", 70000}, {"\x01CompObj", 100}}, ".xls"},
        {"c", {{"Book", 3000}}, ".xls"},
        {"d", {{"PowerPoint Document", 5000}, {"Pictures", 30000}, {"Current User", 60}}, ".ppt"},
        {"e", {{"VisioDocument", 9000}}, ".vsd"},
        {"f", {{"Quill", 100}, {"Contents", 5000}}, ".pub"},
        {"g", {{"PerfectOffice_MAIN", 20000}}, ".wpd"},
        {"h", {{"NativeContent_MAIN", 20000}}, ".qpw"},
        {"i", {{"Scene", 4100}, {"Config", 100}}, ".max"},
        {"j", {{"\x05SummaryInformation", 300}, {"Data", 8 << 20}}, ".ole"},
        // The Word stream ranks first whatever the order.
        {"k", {{"ObjectPool", 100}, {"Pictures", 100}, {"WordDocument", 100}}, ".doc"},
        {"l", {{"Unknown", 100}}, ".ole"},
        // Names inside sub-storages (an embedded document's) do not count.
        {"m", {{"Data", 100}, {"ObjectPool/_1/Workbook", 3000}}, ".doc"},
        {"n", {{"Data", 100}, {"Embedded/WordDocument", 3000}}, ".ole"},
    };
    // Filled in the order of cases; the checks below use one index for both.
    std::vector<std::pair<std::string, bytes>> files;
    for (const auto& c : cases) {
        const fs::path folder = dir / c.file;
        fs::create_directories(folder);
        // The compound file is written beside the folder of its streams, as a.cfb next to a/, and
        // is read back from there.
        std::string command = "cd " + vt::shell_quote(folder.string()) + " && gsf createole ../" +
                              c.file + ".cfb";
        // Seeding with the number of streams makes the contents repeatable from run to run.
        std::mt19937 random(c.streams.size());
        std::set<std::string> top;
        for (const auto& [name, size] : c.streams) {
            bytes data(size);
            for (auto& b : data) b = static_cast<uint8_t>(random());
            fs::create_directories((folder / name).parent_path());
            vt::write_file(folder / name, data.data(), data.size());
            // For a plain stream name find returns npos and the whole name is kept. For
            // "ObjectPool/_1/Workbook" only "ObjectPool" is passed to gsf, which takes the
            // directory with everything below it.
            const std::string first = name.substr(0, name.find('/'));
            // The set keeps a top-level name from being passed twice if several streams share a
            // storage. Arguments follow the table's order, which the case with WordDocument listed
            // last depends on.
            if (top.insert(first).second)
                command += " " + vt::shell_quote(first);
        }
        VT_RUN_OK(command + " >/dev/null");
        files.emplace_back(c.file, vt::read_file(dir / (std::string(c.file) + ".cfb")));
    }
    for (size_t sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        // The same compound files are laid out afresh for each sector size, because offsets
        // aligned to 512 need not be aligned to 4096.
        laid_out layout = lay_out(files, sector);
        auto found = scan_by_offset(layout, static_cast<int>(sector));
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].first);
            auto it = found.find(layout.offset[files[i].first]);
            ASSERT_NE(it, found.end()) << "not found";
            EXPECT_EQ(it->second.size, static_cast<long long>(files[i].second.size()));
            EXPECT_EQ(extension_of(it->second), cases[i].extension);
        }
    }
}

// Version 4 files have sectors of 4096 bytes, on devices of either sector size.
TEST(RawStoreAnalyzers, CompoundFilesOfVersionFour) {
    const bytes file = vt::store::cfb_v4("PowerPoint Document", 3 * 4096 + 100);
    // The stream of 12388 bytes fills four sectors of 4096; with the header, one FAT sector and
    // one directory sector that makes seven.
    ASSERT_EQ(file.size(), 7u * 4096);
    for (int sector : {512, 4096}) {
        ole_analyzer analyzer;
        const outcome o = run(analyzer, file, sector);
        EXPECT_TRUE(o.recognised && o.sized) << sector;
        EXPECT_EQ(o.size, file.size()) << sector;
        EXPECT_EQ(o.extension, "ppt") << sector;
    }
}

TEST(RawStoreAnalyzers, BrokenCompoundFilesAreNotSized) {
    VT_REQUIRE_TOOL("gsf");
    vt::scratch_dir dir("ole-broken");
    bytes stream(20000, 0x33);
    vt::write_file(dir / "WordDocument", stream.data(), stream.size());
    VT_RUN_OK("cd " + vt::shell_quote(dir.path().string()) + " && gsf createole t.cfb WordDocument >/dev/null");
    const bytes good = vt::read_file(dir / "t.cfb");
    ole_analyzer analyzer;
    // The untouched file must size correctly first, so that a failure below can be put down to the
    // changed bytes.
    ASSERT_EQ(run(analyzer, good).size, good.size());
    const struct {
        const char* what;
        size_t at;
        std::vector<uint8_t> value;
    } cases[] = {
        {"a FAT sector beyond the file's reach", 76, {0xF0, 0xFF, 0xFF, 0x0F}},
        {"no FAT sector", 44, {0, 0, 0, 0}},
        {"a directory chain that loops", 48, {0xFA, 0xFF, 0xFF, 0xFF}},
        {"sector size 1024 in a version 3 file", 30, {10, 0}},
        {"byte order mark", 28, {0xFF, 0xFE}},
    };
    for (const auto& c : cases) {
        bytes broken = good;
        std::copy(c.value.begin(), c.value.end(), broken.begin() + static_cast<long>(c.at));
        // Being turned down at either stage is accepted: some damage shows in the header, other
        // damage only once the tables are read.
        const outcome o = run(analyzer, broken);
        EXPECT_FALSE(o.recognised && o.sized) << c.what << ": " << o.size;
    }
    // A loop in the directory chain: the directory sector's FAT entry points to itself.
    bytes looped = good;
    // Two bytes of each little-endian number are enough, as a file of about 20000 bytes has far
    // fewer than 65536 sectors.
    const uint32_t directory = looped[48] | looped[49] << 8;
    const uint32_t fat = looped[76] | looped[77] << 8;
    // Sector n starts at (n + 1) * 512 because the header takes the first 512 bytes, and each FAT
    // entry is four bytes. With the FAT in sector 0 and the directory in sector 1, the entry lies
    // at 512 + 4 = 516. This reaches the right entry only while the directory's number is below
    // 128, the entries in one FAT sector.
    vt::store::put32(looped, (fat + 1) * 512 + directory * 4, directory);
    EXPECT_FALSE(run(analyzer, looped).sized);
}

// Drawings by real writers: DXF from ezdxf with its LF lines and converted to CR LF, 3DS
// from assimp (its files leave out the version chunk).
TEST(RawStoreAnalyzers, DrawingsOfRealWritersAreCarvedWhole) {
    VT_REQUIRE_TOOL("assimp");
    VT_REQUIRE_TOOL("python3");
    vt::scratch_dir dir("drawings");
    const std::string d = vt::shell_quote(dir.path().string());
    // The newlines are real ones inside the shell's single quotes, so Python receives a program of
    // several lines. The "eof" texts put the letters of the end marker into the drawing's content,
    // where they must not end the carve. The sed step adds a CR before each LF.
    VT_RUN_OK("cd " + d + " && /usr/bin/python3 -c 'import ezdxf\n"
              "for v in (\"R12\", \"R2000\"):\n"
              "    doc = ezdxf.new(v); m = doc.modelspace()\n"
              "    for i in range(40): m.add_line((i, 0), (10, i)); m.add_text(\"eof %d\" % i)\n"
              "    doc.saveas(v + \".dxf\")' 2>&1 && "
              "sed 's/$/\\r/' R2000.dxf > crlf.dxf");
    // The backslashes are doubled so that printf, not the compiler, makes the line breaks. The
    // mesh is two triangles sharing an edge.
    VT_RUN_OK("cd " + d + " && printf 'v 0 0 0\\nv 1 0 0\\nv 0 1 0\\nv 1 1 1\\nf 1 2 3\\nf 2 3 4\\n' "
              "> t.obj && assimp export t.obj t.3ds >/dev/null");
    std::vector<std::pair<std::string, bytes>> files;
    for (const char* name : {"R12.dxf", "R2000.dxf", "crlf.dxf", "t.3ds"}) {
        ASSERT_TRUE(fs::exists(dir / name)) << name << " was not written";
        files.emplace_back(name, vt::read_file(dir / name));
    }
    laid_out layout = lay_out(files);
    auto found = scan_by_offset(layout);
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        auto it = found.find(layout.offset[name]);
        ASSERT_NE(it, found.end()) << "not found";
        EXPECT_EQ(it->second.size, static_cast<long long>(content.size()));
        EXPECT_EQ(extension_of(it->second), fs::path(name).extension().string());
    }
}

TEST(RawStoreAnalyzers, MailStoresAndNoteBooksByTheirHeaders) {
    using namespace vt::store;
    const uint8_t messages[4] = {0xC5, 0xFD, 0x74, 0x6F};
    const uint8_t offline[4] = {0x30, 0x9D, 0xFE, 0x26};
    // Differs from the messages class in its first byte alone, so a match on the remaining bytes
    // is not enough.
    const uint8_t other[4] = {0xC8, 0xFD, 0x74, 0x6F};
    const struct {
        const char* what;
        // Each row needs an analyzer of its own, since the loop hands the pointer to a unique_ptr
        // that deletes it.
        i_rawfile_analyzer* analyzer;
        bytes file;
        bool recognised;
        // May exceed the data supplied: the 2000-byte PST of unknown version sits on a device of
        // 10240 bytes, yet 0x100000 (1 MiB) is expected. Such fallback lengths are not cut to the
        // device.
        uint64_t size;
        // One analyzer can give several extensions: wpd_analyzer yields wpd, wpg or shw depending
        // on the header values.
        const char* extension;
    } cases[] = {
        {"ANSI PST", new pst_analyzer, pst(14, 20000, 20000), true, 20000, "pst"},
        {"ANSI PST, wVer 15", new pst_analyzer, pst(15, 9000, 9000), true, 9000, "pst"},
        {"Unicode PST", new pst_analyzer, pst(23, 30000, 30000), true, 30000, "pst"},
        {"Unicode OST of 4 KiB pages", new pst_analyzer, pst(36, 40960, 40960), true, 40960, "pst"},
        {"unknown version", new pst_analyzer, pst(9, 20000, 2000), true, 0x100000, "pst"},
        {"end below the header", new pst_analyzer, pst(23, 100, 2000), true, 0x100000, "pst"},
        {"OneNote", new one_analyzer, onenote(12345, 12345), true, 12345, "one"},
        {"OneNote without a length", new one_analyzer, onenote(0, 4096), true, 0x300000, "one"},
        {"OneNote beyond 1 GiB", new one_analyzer, onenote(0x40000001, 4096), true, 0x300000, "one"},
        {"DBX messages", new dbx_analyzer, dbx(messages, 70000, 70000), true, 70000, "dbx"},
        {"DBX offline", new dbx_analyzer, dbx(offline, 9000, 9000), true, 9000, "dbx"},
        {"DBX of another class", new dbx_analyzer, dbx(other, 9000, 9000), false, 0, ""},
        {"WordPerfect document", new wpd_analyzer, wordperfect(0x01020A01, 0x00050200, 3000, 3000), true, 3000, "wpd"},
        {"WordPerfect graphic", new wpd_analyzer, wordperfect(0x00021601, 0x00030000, 700, 700), true, 700, "wpg"},
        {"Presentations show", new wpd_analyzer, wordperfect(0x00010F0F, 0x00030000, 5000, 5000), true, 5000, "shw"},
        {"WordPerfect of another kind", new wpd_analyzer, wordperfect(0x01020A02, 0x00050200, 3000, 3000), false, 0, ""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<i_rawfile_analyzer> analyzer(c.analyzer);
        const outcome o = run(*analyzer, c.file);
        // Only EXPECT checks are used in this loop; a fatal one would leave it before the
        // remaining analyzers had an owner.
        EXPECT_EQ(o.recognised, c.recognised) << c.what;
        if (!c.recognised)
            continue;
        EXPECT_TRUE(o.sized) << c.what;
        EXPECT_EQ(o.size, c.size) << c.what;
        EXPECT_EQ(o.extension, c.extension) << c.what;
    }
}

TEST(RawStoreAnalyzers, DatabasesEndAtTheirFirstFreePage) {
    using namespace vt::store;
    mdb_analyzer analyzer;
    const struct {
        const char* what;
        bytes file;
        // Number of pages times page size, so 7 * 4096 = 28672 for Jet 4 but 5 * 2048 = 10240 for
        // Jet 3.
        uint64_t size;
        const char* extension;
    } cases[] = {
        {"Jet 4", jet(false, 1, 7), 7 * 4096, "mdb"},
        {"Jet 3: pages of 2 KiB", jet(false, 0, 5), 5 * 2048, "mdb"},
        {"ACE", jet(true, 2, 3), 3 * 4096, "accdb"},
        {"only the header page", jet(false, 1, 1), 4096, "mdb"},
    };
    for (const auto& c : cases) {
        const outcome o = run(analyzer, c.file);
        ASSERT_TRUE(o.recognised && o.sized) << c.what;
        EXPECT_EQ(o.size, c.size) << c.what;
        EXPECT_EQ(o.extension, c.extension) << c.what;
    }
    // A money file is an MSISAM database of a fixed length.
    bytes money = jet(false, 1, 3);
    // Copies the 15 characters without the terminating zero, leaving the byte after the name as it
    // was.
    std::memcpy(money.data() + 4, "MSISAM Database", 15);
    mny_analyzer mny;
    file_info_object record;
    // The ordinary database analyzer must refuse this name, or both analyzers would claim the same
    // file.
    EXPECT_FALSE(analyzer.analyze_block(money.data(), record));
    const outcome o = run(mny, money);
    EXPECT_TRUE(o.sized);
    // The three pages built here are only 12288 bytes; the expected length does not depend on
    // them.
    EXPECT_EQ(o.size, 0x100000u);
    EXPECT_EQ(o.extension, "mny");
}

TEST(RawStoreAnalyzers, DrawingLengthsByVersion) {
    using namespace vt::store;
    dwg_analyzer analyzer;
    const struct {
        const char* what;
        bytes file;
        bool sized;
        // Locators are start and length pairs, and the furthest end counts wherever it stands in
        // the list: 5000 + 1234 = 6234 is the middle entry of the first row. The marker rows
        // expect 9000 + 108 and 9000 + 1024, so what follows the marker depends on the version.
        uint64_t size;
    } cases[] = {
        {"R2000: the furthest locator", dwg_r2000("AC1015", 3000, {{100, 2000}, {5000, 1234}, {2200, 100}}, 6234), true, 6234},
        {"R14", dwg_r2000("AC1014", 600, {{100, 400}, {700, 900}}, 1600), true, 1600},
        {"R2000 without the image sentinel", dwg_r2000("AC1015", 3000, {{100, 2000}, {5000, 1234}}, 6234, false), false, 0},
        {"R2000 with no locator", dwg_r2000("AC1015", 3000, {}, 6234), false, 0},
        {"R2000 whose furthest section is empty", dwg_r2000("AC1015", 600, {{100, 400}, {700, 0}}, 1600), false, 0},
        {"R2004: the marker again", dwg_marker("AC1018", 9000, 9108), true, 9108},
        {"R2007: the marker again", dwg_marker("AC1021", 9000, 10024), true, 10024},
        {"R11/R12", dwg_marker("AC1009", 9000, 10024), false, 0},
    };
    for (const auto& c : cases) {
        const outcome o = run(analyzer, c.file);
        // Recognition is required of the rows without a length too; they fail at sizing, not at
        // the header.
        ASSERT_TRUE(o.recognised) << c.what;
        EXPECT_EQ(o.sized, c.sized) << c.what;
        if (c.sized) {
            EXPECT_EQ(o.size, c.size) << c.what;
            EXPECT_EQ(o.extension, "dwg") << c.what;
        }
    }
    // Without the repeated marker the file runs to the device's readable end.
    const bytes lone = dwg_marker("AC1018", 0, 3000);
    file_info_object record;
    bytes image = lone;
    // The 3000 bytes are padded to exactly 4096, which is then the whole device and the length
    // expected below.
    image.resize(4096, 0x11);
    // This call has to come first, as it fills the record that get_raw_file_size goes on to
    // complete.
    ASSERT_TRUE(analyzer.analyze_block(image.data(), record));
    vt::memory_device device(image);
    ASSERT_TRUE(analyzer.get_raw_file_size(record, &device));
    EXPECT_EQ(record.size, 4096u);
}

TEST(RawStoreAnalyzers, EarlyWordAndThreeDStudioHeaders) {
    using namespace vt::store;
    bytes word = body(1024);
    put32(word, 0, 0x002DA5DB);
    // The two values add up to 800, and the expected 1024 is the next multiple of 512.
    put32(word, 292, 700);
    put32(word, 296, 100);
    doc_analyzer doc;
    outcome o = run(doc, word);
    EXPECT_TRUE(o.sized);
    EXPECT_EQ(o.size, 1024u);
    EXPECT_EQ(o.extension, "doc");
    put32(word, 0, 0x002EA694);
    EXPECT_EQ(run(doc, word).size, 1024u);
    // The low half, A694, is the same as in the accepted value before it, so the first two bytes
    // alone must not decide.
    put32(word, 0, 0x002FA694);
    EXPECT_FALSE(run(doc, word).recognised);

    file_3ds_analyzer mesh;
    // Each chunk starts with a two-byte id and a four-byte length that counts this header. The
    // main chunk spans all 900 bytes; the version chunk at 6 is 10 long, so the editor chunk
    // starts at 16 and ends at 16 + 800 = 816, inside the file.
    bytes with_version = body(900);
    put16(with_version, 0, 0x4D4D);
    put32(with_version, 2, 900);
    put16(with_version, 6, 0x0002);
    put32(with_version, 8, 10);
    put32(with_version, 12, 3);
    put16(with_version, 16, 0x3D3D);
    put32(with_version, 18, 800);
    o = run(mesh, with_version);
    EXPECT_TRUE(o.sized);
    EXPECT_EQ(o.size, 900u);
    EXPECT_EQ(o.extension, "3ds");
    put32(with_version, 18, 950);  // the editor chunk cannot be longer than the file
    // The oversized chunk must already be refused on the first sector, before any sizing.
    EXPECT_FALSE(run(mesh, with_version).recognised);
}

}  // namespace
