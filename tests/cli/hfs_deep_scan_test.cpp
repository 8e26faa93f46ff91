// vorlune-cli scan --deep / recover --deep on HFS+ and HFSX volumes lost in the common
// ways: each volume (written by the HFS+ fixture writer, or a real image of the shared test
// data) is put at a sector of a larger zero- or noise-filled disk, its partition map and
// headers damaged as the case says; the found volume must start where it was put and its
// files must come back under their paths, byte-identical.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "tests/cli/cli_test_support.h"
#include "tests/fixtures/hfs_image_writer.h"

using vt::shell_quote;
using vt_cli::cli_result;
using vt_cli::run_cli;

namespace {

using bytes = std::vector<uint8_t>;

struct wanted_file {
    std::string path;  // below the volume folder
    std::string sha256;
    bool deleted = false;
};

struct placed_volume {
    long long start;  // sector
    std::vector<wanted_file> files;
};

struct disk_case {
    std::string name;
    std::vector<placed_volume> volumes;
    bytes disk;
};

bytes pattern(size_t size, uint32_t seed) {
    bytes out(size);
    std::mt19937 random(seed);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

std::string sha(const bytes& b) {
    return vt::sha256_bytes(b.data(), b.size());
}

bytes make_disk(size_t sectors, bool noise) {
    return noise ? pattern(sectors * 512, 77) : bytes(sectors * 512, 0);
}

void place(bytes& disk, long long sector, const bytes& volume) {
    std::copy(volume.begin(), volume.end(), disk.begin() + sector * 512);
}

void wipe_headers(bytes& volume, bool primary, bool alternate) {
    if (primary)
        std::fill(volume.begin() + 1024, volume.begin() + 1536, 0);
    if (alternate)
        std::fill(volume.end() - 1024, volume.end() - 512, 0);
}

// A fixture volume: a folder tree, a 12-extent file (four extents in overflow records), a
// small and an empty file.
bytes fixture_volume(std::vector<wanted_file>& files, bool hfsx, uint32_t seed) {
    vt::hfs::volume_options options;
    options.total_blocks = 1024;
    options.hfsx = hfsx;
    options.compare_type = hfsx ? 0xBC : 0xCF;
    vt::hfs::image_writer writer(options);
    const uint32_t docs = writer.add_folder(2, u"Docs");
    const uint32_t deep = writer.add_folder(docs, u"Deep");
    auto add = [&](uint32_t parent, const std::u16string& name, const std::string& path,
                   bytes content, unsigned fragments) {
        vt::hfs::file_spec file;
        file.parent = parent;
        file.name = name;
        file.data.bytes = content;
        file.data.fragments = fragments;
        writer.add_file(file);
        files.push_back({path, sha(content)});
    };
    add(2, u"hello.txt", "hello.txt", bytes{'h', 'e', 'l', 'l', 'o', '\n'}, 1);
    add(docs, u"twelve.bin", "Docs/twelve.bin", pattern(12 * 4096 + 100, seed), 12);
    add(deep, u"note.txt", "Docs/Deep/note.txt", pattern(5000, seed + 1), 2);
    if (hfsx) {
        add(2, u"Case.txt", "Case.txt", pattern(700, seed + 2), 1);
        add(2, u"case.txt", "case.txt", pattern(900, seed + 3), 1);
    }
    return writer.build();
}

// A real image of the shared test data, unpacked, with the manifest's files (TSK oracle).
bytes shared_volume(const std::string& image, std::vector<wanted_file>& files,
                    const vt::fs::path& work) {
    const vt::fs::path source = vt::shared_testdata() / "hfsplus" / image;
    EXPECT_TRUE(vt::fs::exists(source)) << "missing " << source;
    const vt::fs::path raw = work / "volume.raw";
    vt::command_result unpacked = vt::run("xz -dc " + shell_quote(source.string()) + " > " +
                                          shell_quote(raw.string()));
    EXPECT_EQ(unpacked.status, 0) << unpacked.output;
    std::ifstream manifest(vt::shared_testdata() / "hfsplus" /
                           (image.substr(0, image.size() - 3) + ".manifest.tsv"));
    EXPECT_TRUE(manifest.good()) << "missing manifest of " << image;
    std::string line;
    std::getline(manifest, line);
    while (std::getline(manifest, line)) {
        std::vector<std::string> f;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) f.push_back(field);
        if (f.size() < 4)
            continue;
        files.push_back({f[1].substr(1), f[3], f[0] == "deleted"});
    }
    return vt::read_file(raw);
}

// Recovers the image with --deep (status 0 expected): "start:path" -> sha256 of every
// file written; the run's output stays in recover for the messages.
std::map<std::string, std::string> recovered_by_start(const vt::scratch_dir& work,
                                                      const std::string& image,
                                                      cli_result& recover) {
    vt_cli::deep_recovery recovery = vt_cli::recover_deep(work, work / "out", image);
    recover = recovery.run;
    EXPECT_EQ(recover.status, 0) << recover.err;
    std::map<std::string, std::string> got;
    for (const vt_cli::recovered_file& f : recovery.files)
        got[f.start + ":" + f.relative] = f.sha256;
    return got;
}

}  // namespace

TEST(CliHfsDeepScan, LostVolumesAreFoundAtTheirStartAndTheirFilesRecoverByteIdentical) {
    ASSERT_TRUE(vt::have_tool("xz")) << "missing tool xz (see .ci/packages)";
    vt::scratch_dir unpack("cli-hfs-deep-unpack");
    std::vector<disk_case> cases;
    {
        disk_case c{"header-intact-in-noise", {}, make_disk(16384, true)};
        placed_volume v{2048, {}};
        place(c.disk, v.start, fixture_volume(v.files, false, 1));
        c.volumes.push_back(v);
        cases.push_back(std::move(c));
    }
    {
        // Only the alternate header is left.
        disk_case c{"primary-header-wiped", {}, make_disk(16384, true)};
        placed_volume v{3001, {}};
        bytes volume = fixture_volume(v.files, false, 2);
        wipe_headers(volume, true, false);
        place(c.disk, v.start, volume);
        c.volumes.push_back(v);
        cases.push_back(std::move(c));
    }
    {
        // A GPT disk whose tables are gone but for the protective MBR: the first volume
        // starts at sector 40.
        disk_case c{"protective-mbr-at-40", {}, make_disk(12288, false)};
        c.disk[450] = 0xEE;
        c.disk[510] = 0x55;
        c.disk[511] = 0xAA;
        placed_volume v{40, {}};
        place(c.disk, v.start, fixture_volume(v.files, false, 3));
        c.volumes.push_back(v);
        cases.push_back(std::move(c));
    }
    {
        disk_case c{"two-volumes", {}, make_disk(24576, true)};
        placed_volume first{2048, {}}, second{2048 + 8192 + 512, {}};
        place(c.disk, first.start, fixture_volume(first.files, false, 4));
        place(c.disk, second.start, fixture_volume(second.files, false, 5));
        c.volumes = {first, second};
        cases.push_back(std::move(c));
    }
    {
        disk_case c{"hfsx", {}, make_disk(16384, false)};
        placed_volume v{4096, {}};
        place(c.disk, v.start, fixture_volume(v.files, true, 6));
        c.volumes.push_back(v);
        cases.push_back(std::move(c));
    }
    {
        // A Linux-written volume behind an MBR that was wiped, both headers gone.
        disk_case c{"both-headers-and-partition-map-wiped", {}, make_disk(32768, true)};
        std::fill(c.disk.begin(), c.disk.begin() + 512, 0);
        placed_volume v{2048, {}};
        bytes volume = shared_volume("linux-hfsplus-deleted.img.xz", v.files, unpack.path());
        wipe_headers(volume, true, true);
        place(c.disk, v.start, volume);
        // Only the allocated files and the deleted ones whose catalog record survives in
        // a leaf (the volume's other deleted records were overwritten).
        std::erase_if(v.files, [](const wanted_file& f) {
            return f.deleted && f.path != "filler2.bin" && f.path != "filler6.bin";
        });
        c.volumes.push_back(v);
        cases.push_back(std::move(c));
    }
    {
        disk_case c{"hfsx-linux-header-intact", {}, make_disk(24576, false)};
        placed_volume v{8192, {}};
        bytes volume = shared_volume("linux-hfsx-casesensitive.img.xz", v.files, unpack.path());
        place(c.disk, v.start, volume);
        std::erase_if(v.files, [](const wanted_file& f) { return f.deleted; });
        c.volumes.push_back(v);
        cases.push_back(std::move(c));
    }

    for (const disk_case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::scratch_dir work("cli-hfs-deep-" + c.name);
        const std::string image = (work / "disk.img").string();
        vt::write_file(image, c.disk.data(), c.disk.size());

        const std::string json = (work / "scan.json").string();
        cli_result scan = run_cli(work, "scan --deep --progress none --json " +
                                            shell_quote(json) + " " + shell_quote(image));
        ASSERT_EQ(scan.status, 0) << scan.err;
        nlohmann::json document;
        std::ifstream(json) >> document;
        std::map<long long, std::map<std::string, bool>> listed;  // start -> path -> deleted
        for (const auto& tree : document["trees"]) {
            if (tree["searcher"] != "hfs+")
                continue;
            ASSERT_TRUE(tree.contains("start_sector"));
            const std::string root = tree["root"].get<std::string>();
            for (const auto& node : tree["nodes"]) {
                std::string path = node["path"].get<std::string>();
                const size_t cut = path.find('/', 1);
                listed[tree["start_sector"].get<long long>()][path.substr(cut + 1)] =
                    node["deleted"].get<bool>();
            }
        }
        std::string listing = run_cli(work, "scan --deep --progress none " + shell_quote(image)).out;
        for (const placed_volume& v : c.volumes) {
            ASSERT_TRUE(listed.count(v.start)) << "no HFS+ volume at " << v.start << "\n"
                                               << listing;
            for (const wanted_file& f : v.files) {
                auto it = listed[v.start].find(f.path);
                ASSERT_NE(it, listed[v.start].end()) << f.path << " not listed\n" << listing;
                EXPECT_EQ(it->second, f.deleted) << f.path;
            }
        }

        cli_result recover;
        std::map<std::string, std::string> got = recovered_by_start(work, image, recover);
        for (const placed_volume& v : c.volumes)
            for (const wanted_file& f : v.files) {
                if (f.deleted)
                    continue;  // listed above; their blocks may hold other data by now
                const std::string key = std::to_string(v.start) + ":" + f.path;
                ASSERT_TRUE(got.count(key)) << key << " not recovered\n" << recover.out;
                EXPECT_EQ(got[key], f.sha256) << key;
            }
    }
}

// The macOS-made volumes of the shared test data, both volume headers wiped, between noise:
// the start comes from the catalog's header node and the allocation file, and every file
// the manifest lists (TSK's icat digests) comes back byte-identical.
TEST(CliHfsDeepScan, MacVolumesWithBothHeadersWipedRecoverAsTskReadsThem) {
    ASSERT_TRUE(vt::have_tool("xz") && vt::have_tool("gzip")) << "missing xz or gzip";
    const vt::fs::path folder = vt::shared_testdata() / "hfsplus";
    std::ifstream manifest(folder / "MANIFEST.md");
    ASSERT_TRUE(manifest.good()) << "missing " << folder / "MANIFEST.md";
    // "## IMAGE ..." opens an image's section; its "| r/r | allocated | ..." rows list files.
    std::map<std::string, std::vector<wanted_file>> expected;
    std::string section;
    for (std::string line; std::getline(manifest, line);) {
        if (line.rfind("## ", 0) == 0) {
            section = line.substr(3, line.find(' ', 3) - 3);
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream split(line);
        for (std::string cell; std::getline(split, cell, '|');) {
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        // Hidden and private-data entries and empty files are left out.
        if (cells.size() >= 7 && cells[1] == "r/r" && cells[2] == "allocated" &&
            cells[5] != "0" && !cells[6].empty() && cells[4][0] != '.' && cells[4][0] != '^')
            expected[section].push_back({cells[4], cells[6]});
    }
    const struct {
        std::string image, unpack;
    } rows[] = {
        {"dfvfs-hfsplus.raw", "cat"},
        {"gofs-hfsplus.img.gz", "gzip -dc"},
        {"securityronin-hfs_plus_volume.bin", "cat"},
        {"nps-2009-hfsjtest1-image.gen1.img.xz", "xz -dc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.image);
        ASSERT_FALSE(expected[row.image].empty()) << "no files listed for " << row.image;
        vt::scratch_dir work("cli-hfs-deep-mac");
        const vt::fs::path raw = work / "volume.raw";
        vt::command_result unpacked =
            vt::run(row.unpack + " " + shell_quote((folder / row.image).string()) + " > " +
                    shell_quote(raw.string()));
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
        bytes volume = vt::read_file(raw);
        wipe_headers(volume, true, true);
        const long long start = 6007;
        bytes disk = pattern(static_cast<size_t>(start) * 512 + volume.size() + 1024 * 512, 9);
        place(disk, start, volume);
        const std::string image = (work / "disk.img").string();
        vt::write_file(image, disk.data(), disk.size());

        cli_result recover;
        std::map<std::string, std::string> got = recovered_by_start(work, image, recover);
        for (const wanted_file& f : expected[row.image]) {
            const std::string key = std::to_string(start) + ":" + f.path;
            ASSERT_TRUE(got.count(key)) << key << " not recovered\n" << recover.out;
            EXPECT_EQ(got[key], f.sha256) << key;
        }
    }
}
