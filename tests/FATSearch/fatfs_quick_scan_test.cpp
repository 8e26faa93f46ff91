// End-to-end quick scans through a volume device, the deleted-files controller and the
// tree builder: volumes made by mkfs.fat and mtools (against mdir and fls), the images of
// the shared make-images.sh (against their manifests) and the DFTT #6 image (against its
// published answer key).

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "FATLib/fatfs_dbr.h"
#include "include/file_filter.h"
#include "include/recovery_controller.h"
#include "tests/FATSearch/fat_search_support.h"
#include "tests/fixtures/recording_sink.h"

namespace {

using vt::recording_sink;

// Runs quick scans over FAT volumes and compares the nodes that reach the sink with independent
// accounts of the same volumes: mdir and fls listings, manifests with digests, and a published
// answer key. quick_scan hands back the sink, the controller and the result code together in a
// scan_result, and the nodes may be used only while that result lives. Tests look nodes up by path
// and, where content matters, read it back from the device through the nodes' data runs, with the
// geometry that data_area takes from sector 0.
struct scan_result {
    std::unique_ptr<recording_sink> sink = std::make_unique<recording_sink>();
    i_data_recovery_controller* controller = nullptr;
    // Stays nonzero when no controller could be made, so the tests' check for code 0 fails instead
    // of going on with an empty sink.
    j8_result code = ~0ull;
    scan_result() = default;
    scan_result(scan_result&&) = default;
    ~scan_result() {
        sink.reset();  // the sink drops its pointers before the nodes go
        j8_release(controller);
    }
};

// The progress object keeps its default stop_after of 0, so it never asks the scan to stop, and it
// lives only for this call.
scan_result quick_scan(i_storage_device_object* device) {
    scan_result result;
    result.controller = create_recovery_controller(RECOVERY_CONTROLLER_DELETED);
    if (!result.controller)
        return result;
    result.controller->intialize(create_filter_object());
    fat_test::test_progress progress;
    result.code = result.controller->start_data_recovery(device, &progress, result.sink.get());
    return result;
}

// First data sector and sectors per cluster from the boot sector (the nodes' runs count
// clusters of the data area).
std::pair<long long, uint32_t> data_area(i_storage_device_object* device) {
    std::vector<uint8_t> sector(device->get_sector_size());
    device->read_sector(sector.data(), 0, 1);
    fatfs_dbr dbr(sector.data(), static_cast<uint32_t>(sector.size()), sector.size());
    // Reserved sectors, then the FAT copies, then the fixed root directory at 32 bytes an entry: 4
    // + 2 * 20 + 512 * 32 / 512 = 76. FAT32 has a root entry count of 0, so the last term vanishes
    // there.
    long long first = dbr.get_resvd_sector_count() +
                      static_cast<long long>(dbr.get_fat_count()) * dbr.get_fat_sector_count() +
                      dbr.get_root_entry_count() * 32ll / static_cast<long long>(sector.size());
    // A run that starts at 0 begins at the first of these sectors, which is cluster 2 in the FAT's
    // own numbering.
    return {first, dbr.get_sector_per_cluster()};
}

// The digest covers no more than the node's file size, because read_through_runs cuts off the
// slack of the last cluster. A run that can't be read yields the digest of the text
// "(unreadable)", which shows up as a mismatch.
std::string content_sha(i_storage_device_object* device, i_file_object* node) {
    auto [first, per_cluster] = data_area(device);
    std::string bytes = fat_test::read_through_runs(device, node, first, per_cluster);
    return vt::sha256_bytes(bytes.data(), bytes.size());
}

class fatfs_quick_scan_test : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool :
             {"mkfs.fat", "mcopy", "mdir", "mdel", "mdeltree", "mattrib", "fls", "python3"})
            VT_REQUIRE_TOOL(tool);
    }
    vt::scratch_dir dir{"fatfs_quick_scan"};
};

TEST_F(fatfs_quick_scan_test, mtools_volumes_list_as_mdir_and_fls) {
    struct shape {
        int bits;
        uint32_t sector_size, per_cluster;
        uint64_t size_kib;
    };
    // Found from this source file's own path: two steps up from tests/FATSearch/ is tests/, which
    // holds fixtures/.
    std::string script =
        (vt::fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "make_fat_sample.sh")
            .string();
    // The cluster count decides the FAT type, and FAT32 needs at least 65525. 300000 KiB in 4 KiB
    // clusters gives about 75000, while the FAT16 shapes stay near 8192 and 16384.
    for (const shape& s : {shape{16, 512, 4, 16384}, shape{16, 4096, 1, 65536},
                           shape{32, 512, 8, 300000}, shape{32, 4096, 1, 300000}}) {
        SCOPED_TRACE(testing::Message() << "FAT" << s.bits << ", " << s.sector_size
                                        << "-byte sectors, " << s.per_cluster << " per cluster");
        vt::fs::path image = dir / "sample.img";
        VT_RUN_OK("bash " + vt::shell_quote(script) + " " + image.string() + " " +
                  std::to_string(s.bits) + " " + std::to_string(s.sector_size) + " " +
                  std::to_string(s.per_cluster) + " " + std::to_string(s.size_kib));
        vt::device_ptr device =
            vt::open_volume_image(image, s.bits == 16 ? FS_FAT16 : FS_FAT32, s.sector_size);
        ASSERT_TRUE(device);
        scan_result scan = quick_scan(device.get());
        ASSERT_EQ(scan.code, 0u);
        ASSERT_EQ(scan.sink->roots.size(), 1u);
        EXPECT_EQ(scan.sink->roots[0]->get_searcher_type(), SEARCHER_FAT);

        // What the tree builder shows of mdir's listing: every name as it is (leading dots
        // kept), and only folders with files below them (deleted ones count).
        std::map<std::string, fat_test::listed_file> listed = fat_test::mdir_listing(image);
        std::set<std::string> deleted_expected = fat_test::fls_deleted(image);
        std::set<std::string> all_files;
        for (auto& [path, file] : listed)
            if (!file.dir)
                all_files.insert(path);
        // Deleted paths count as content too, so a live folder whose files are all deleted is
        // still expected in the tree.
        all_files.insert(deleted_expected.begin(), deleted_expected.end());
        std::map<std::string, fat_test::listed_file> expected;
        for (auto& [path, file] : listed) {
            bool has_file = false;
            // The added "/" keeps a folder "doc" from being taken for the parent of "docs/a.txt".
            for (const std::string& f : all_files)
                if (f.rfind(path + "/", 0) == 0)
                    has_file = true;
            if (file.dir && !has_file)
                continue;
            expected[path] = file;
        }

        std::map<std::string, i_file_object*> live = scan.sink->by_path(false);
        std::set<std::string> live_paths, expected_paths;
        for (auto& [path, node] : live) live_paths.insert(path);
        for (auto& [path, file] : expected) expected_paths.insert(path);
        // Paths are compared as whole sets first, so a failure prints the missing and the surplus
        // names together.
        EXPECT_EQ(live_paths, expected_paths);
        for (auto& [path, file] : expected) {
            // The set comparison above has already reported a missing path; going on would make
            // live.at throw.
            if (!live.count(path))
                continue;
            SCOPED_TRACE(path);
            EXPECT_EQ(live.at(path)->is_dir() != 0, file.dir);
            EXPECT_EQ(live.at(path)->get_file_size(), file.size);
            // mdir prints no seconds, so times are compared to the minute.
            EXPECT_EQ(fat_test::minute_of(live.at(path)->get_modified_time()), file.modified);
        }
        std::set<std::string> deleted;
        // Turns a lost first character from "#" into the "_" that fls writes: "#OTES.TXT" becomes
        // "_OTES.TXT".
        for (auto& [path, node] : scan.sink->by_path(true))
            deleted.insert(fat_test::fls_form(path));
        EXPECT_EQ(deleted, deleted_expected);
        // These two look up the path as the scan gave it, without fls_form, so a "#" in place of
        // the first letter would fail. Names with spaces are kept in long name entries, whose
        // characters survive deletion.
        EXPECT_TRUE(scan.sink->by_path(true).count("Trash/Old/old notes.txt"));
        EXPECT_TRUE(scan.sink->by_path(true).count("deleted single.txt"));
    }
}

// Rows of a make-images.sh manifest: state, path, size, sha256, note.
std::vector<std::vector<std::string>> manifest_rows(const vt::fs::path& file) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        // The first four fields are required, the note is not: getline yields no field after a
        // trailing tab, so a row with an empty note has only four.
        if (fields.size() >= 4)
            rows.push_back(fields);
    }
    return rows;
}

// Compares path by path because a deleted node may lack its first letter: "#EPORT.TXT" is accepted
// for "REPORT.TXT". If several nodes match, the first in path order is returned; if none does,
// nullptr.
i_file_object* find_node(const recording_sink& sink, const std::string& path, bool deleted) {
    for (auto& [found, node] : sink.by_path(deleted))
        if (fat_test::same_path(found, path))
            return node;
    return nullptr;
}

TEST_F(fatfs_quick_scan_test, shared_generated_images_scan_as_their_manifests_say) {
    // Only this test asks for the partitioning tools, so the others don't depend on them.
    for (const char* tool : {"sfdisk", "sgdisk", "parted"}) VT_REQUIRE_TOOL(tool);
    vt::fs::path script = vt::shared_testdata() / "make-images.sh";
    ASSERT_TRUE(vt::fs::exists(script)) << script;
    vt::fs::path out = dir / "generated";
    VT_RUN_OK("bash " + vt::shell_quote(script.string()) + " " + vt::shell_quote(out.string()) +
              " 1 >/dev/null");

    // Whole volumes: every file in its state, allocated and intact deleted ones by content.
    for (auto [name, kind] : {std::pair{"fat16.img", FS_FAT16}, std::pair{"fat32.img", FS_FAT32}}) {
        SCOPED_TRACE(name);
        vt::device_ptr device = vt::open_volume_image(out / name, kind);
        ASSERT_TRUE(device);
        scan_result scan = quick_scan(device.get());
        ASSERT_EQ(scan.code, 0u);
        int checked = 0;
        for (const auto& row : manifest_rows(out / (std::string(name) + ".manifest.tsv"))) {
            const std::string& state = row[0];
            // Manifest paths begin with "/", node paths don't.
            std::string path = row[1].substr(1);
            SCOPED_TRACE(path);
            if (state == "deleted-overwritten")
                continue;
            // Every state other than "allocated" that gets this far is looked up among the deleted
            // nodes.
            i_file_object* node = find_node(*scan.sink, path, state != "allocated");
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->get_file_size(), std::stoll(row[2]));
            // Deletion clears the file's chain in the FAT, so the places of its later fragments
            // are no longer recorded. Such files are checked for presence and size, not for
            // content.
            bool fragmented_then_deleted =
                row.size() > 4 && row[4].find("fragmented before delete") != std::string::npos;
            if (!fragmented_then_deleted && node->get_file_size() > 0) {
                EXPECT_EQ(content_sha(device.get(), node), row[3]);
            }
            ++checked;
        }
        // Without a lower bound, a missing or nearly empty manifest would let the loop pass having
        // checked next to nothing.
        EXPECT_GE(checked, 15);
    }

    // Partitioned images: each FAT partition, scanned as a volume, holds the named file.
    const std::regex partition_note("contains (/[^ ]+) \\(sha256 ([0-9a-f]+)\\)");
    for (const char* name : {"mbr-ebr.img", "gpt.img", "apm.img"}) {
        std::vector<uint8_t> disk = vt::read_file(out / name);
        for (const auto& row : manifest_rows(out / (std::string(name) + ".manifest.tsv"))) {
            if (row[0] != "partition")
                continue;
            SCOPED_TRACE(std::string(name) + " " + row[1]);
            // The number after "=" is a start sector, while the size field is used as bytes: a
            // start of 2048 becomes byte 1048576.
            size_t start = std::stoull(row[1].substr(row[1].find('=') + 1)) * 512;
            size_t size = std::stoull(row[2]);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(row[4], m, partition_note));
            // Must come before the slice below, whose iterators may not run past the end of the
            // disk.
            ASSERT_LE(start + size, disk.size());
            std::vector<uint8_t> bytes(disk.begin() + start, disk.begin() + start + size);
            // With the partition copied out, its boot sector becomes sector 0, which is where
            // data_area reads it.
            vt::memory_volume volume(std::move(bytes), 512, FS_FAT16);
            scan_result scan = quick_scan(&volume);
            ASSERT_EQ(scan.code, 0u);
            i_file_object* node = find_node(*scan.sink, m[1].str().substr(1), false);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(content_sha(&volume, node), m[2].str());
        }
    }
}

TEST_F(fatfs_quick_scan_test, dftt_6_answer_key) {
    vt::fs::path image = vt::shared_testdata() / "fat" / "dftt-06-fat-undel.dd";
    ASSERT_TRUE(vt::fs::exists(image)) << image;
    VT_REQUIRE_TOOL("md5sum");
    vt::device_ptr device = vt::open_volume_image(image, FS_FAT16);
    ASSERT_TRUE(device);
    scan_result scan = quick_scan(device.get());
    ASSERT_EQ(scan.code, 0u);
    std::map<std::string, i_file_object*> deleted = scan.sink->by_path(true);
    // Every deleted entry of the answer key, under fls's spelling of its lost first letter.
    std::set<std::string> found;
    for (auto& [path, node] : deleted) found.insert(fat_test::fls_form(path));
    for (const char* path :
         {"_rag1.dat", "_rag2.dat", "_ing.dat", "_ult1.dat", "_ir1", "_ir1/mult2.dat"})
        EXPECT_TRUE(found.count(path)) << path << " in " << testing::PrintToString(found);
    // dir2's cluster also starts a deleted restore folder under System Volume Information;
    // both folders carry that cluster as their id, and the tree builder links frag3.dat
    // below one of them (the other, holding no file, is not shown).
    const std::string restore =
        "System Volume Information/_restore{A25F48CA-6632-4143-8EF8-3586A84AB5AF}/_P1";
    // Either place is accepted, since both folders have the same id and the link can go to only
    // one of them.
    EXPECT_TRUE(found.count("_ir1/dir2/frag3.dat") || found.count(restore + "/frag3.dat"))
        << testing::PrintToString(found);
    // Nothing that fls does not list as deleted.
    std::set<std::string> fls = fat_test::fls_deleted(image);
    // Checked in one direction only: an entry that fls lists and the scan lacks isn't reported
    // here, unlike the set comparison of the mtools volumes.
    for (const std::string& path : found) EXPECT_TRUE(fls.count(path)) << path;
    // The contiguous files read back with the answer key's digests.
    auto md5 = [&](const std::string& fls_path) {
        // The deleted map is keyed by the scan's own spelling, so the fls spelling has to be
        // searched for; the first match is hashed.
        for (auto& [path, node] : deleted)
            if (fat_test::fls_form(path) == fls_path) {
                auto [first, per_cluster] = data_area(device.get());
                std::string bytes =
                    fat_test::read_through_runs(device.get(), node, first, per_cluster);
                vt::write_file(dir / "content", bytes.data(), bytes.size());
                vt::command_result sum = vt::run("md5sum " + (dir / "content").string());
                // md5sum prints the 32 hex digits first and the file name after them.
                return sum.output.substr(0, 32);
            }
        // No digest can equal this text, so a file that wasn't found fails its comparison with a
        // readable reason.
        return std::string("(missing)");
    };
    EXPECT_EQ(md5("_ing.dat"), "59b20779f69ff9f0ac5fcd2c38835a79");
    EXPECT_EQ(md5("_ult1.dat"), "ffd27bd782bdce67750b6b9ee069d2ef");
    EXPECT_EQ(md5("_ir1/mult2.dat"), "59cf0e9cd107bc1e75afb7374f6e05bb");
}

}  // namespace
