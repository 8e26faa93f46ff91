// The exFAT quick scan against volumes that no one on the team wrote: volumes made by
// mkfs.exfat and filled through exfat-fuse at test time, and the shared exFAT images. The
// Sleuth Kit's fls is the oracle for names, sizes, times and deleted marks; contents are
// read back through the nodes' data runs and compared with what was written (or icat).

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExFat/exfatfs_deleted_recovery_searcher.h"
#include "include/data_recovery.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/j8_log.h"
#include "include/j8_ptr.h"
#include "include/recovery_controller.h"
#include "tests/ExFat/scan_recorder.h"
#include "tests/fixtures/disk_image_devices.h"
#include "tests/fixtures/recording_sink.h"
#include "tests/fixtures/test_devices.h"
#include "tests/fixtures/test_support.h"

namespace {

using vt::recording_sink;

namespace fs = std::filesystem;

struct listed {
    bool dir = false;
    bool deleted = false;
    long long size = 0;
    long long mtime = 0;  // seconds since 1970
};

// fls -r -p -m: "md5|path|inode|mode|uid|gid|size|atime|mtime|ctime|crtime". The file
// system's own metadata files ($...) and the volume label entry are left out.
std::map<std::string, listed> fls_listing(const fs::path& image, long long offset) {
    // With -m / the paths start with a slash, which is removed below so that they match the scan's
    // relative paths. The offset counts sectors from the start of the image and is left out when
    // 0, for an image that is the volume itself.
    std::string command = "fls -r -p -m / ";
    if (offset)
        command += "-o " + std::to_string(offset) + " ";
    vt::command_result result = vt::run(command + vt::shell_quote(image.string()));
    // ASSERT works only in functions that return void, so a failing fls is recorded here and
    // parsing goes on.
    EXPECT_EQ(result.status, 0) << result.output;
    std::map<std::string, listed> out;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '|')) fields.push_back(field);
        if (fields.size() < 11)
            continue;
        std::string path = fields[1];
        if (path.rfind("/", 0) == 0)
            path.erase(0, 1);
        if (path.empty() || path[0] == '$' ||
            path.find("(Volume Label Entry)") != std::string::npos)
            continue;
        listed entry;
        // The mark counts only at the very end of the path, so a file with such text inside its
        // name keeps it. Thus "a/del.txt (deleted)" becomes a/del.txt with deleted set, the path
        // under which the scan has its node.
        for (const char* mark : {" (deleted)", " (deleted-realloc)"}) {
            size_t at = path.rfind(mark);
            if (at != std::string::npos && at + std::string(mark).size() == path.size()) {
                path.erase(at);
                entry.deleted = true;
            }
        }
        entry.dir = fields[3].rfind("d/", 0) == 0;
        entry.size = std::stoll(fields[6]);
        entry.mtime = std::stoll(fields[8]);
        out[path] = entry;
    }
    return out;
}

// Result of one scan. The nodes are borrowed pointers from the builder, which is kept beside them
// for that reason; the partition record is owned and deleted here. The unique_ptr member makes the
// struct impossible to copy, so the record is not deleted twice.
struct scanned {
    std::unique_ptr<vt::recording_builder> builder;
    std::map<std::string, i_file_object*> nodes;
    searched_pt_info* partition = nullptr;
    ~scanned() { delete partition; }
};

// The order matters: the builder has to be attached before the search that fills it, and the
// partition and the nodes are fetched when the search is over. The searcher and the progress
// object end with this function, while the nodes are used for longer through the builder.
std::unique_ptr<scanned> quick_scan(i_storage_device_object* device) {
    auto result = std::make_unique<scanned>();
    result->builder = std::make_unique<vt::recording_builder>();
    vt::recording_progress progress;
    std::unique_ptr<i_fs_deleted_recovery_searcher> searcher(
        create_exfatfs_deleted_recovery_searcher());
    searcher->add_dir_tree_builder(result->builder.get());
    EXPECT_EQ(searcher->search_deleted_files(device, &progress), 0u);
    searcher->get_searched_pt(&result->partition, 1);
    result->nodes = result->builder->by_path();
    return result;
}

// The file's bytes through its data runs, in clusters of the partition.
std::string read_through_runs(i_storage_device_object* device, const searched_pt_info& pt,
                              i_file_object* node) {
    std::string bytes;
    const long long sector_size = device->get_sector_size();
    std::vector<char> buffer;
    i_data_run_container* runs = node->get_data_run_list();
    // A node without a run container counts as a file without contents: the loop is not entered,
    // and the size check below decides.
    for (DataRun* run = runs ? runs->get_first() : nullptr; run; run = runs->get_next()) {
        long long sectors = run->count * pt.sectors_per_cluster;
        buffer.assign(static_cast<size_t>(sectors * sector_size), 0);
        // Run starts count from the first cluster of the heap, which lies at first_data_sector.
        // With 8 sectors per cluster, a run at start 8 begins 64 sectors after it, where cluster
        // 10 is.
        long long first = pt.first_data_sector + run->start * pt.sectors_per_cluster;
        if (device->read_sector(buffer.data(), first, sectors) != 1)
            return "<read failed>";
        bytes.append(buffer.data(), buffer.size());
    }
    // Runs cover whole clusters, so they may be longer than the file but not shorter. A file of 3
    // * 4096 + 7 = 12295 bytes in clusters of 4096 yields 16384 bytes, and the resize cuts off the
    // 4089 bytes after its end.
    if (static_cast<long long>(bytes.size()) < node->get_file_size())
        return "<runs too short>";
    bytes.resize(static_cast<size_t>(node->get_file_size()));
    return bytes;
}

int run_count(i_file_object* node) {
    int count = 0;
    i_data_run_container* runs = node->get_data_run_list();
    for (DataRun* run = runs->get_first(); run; run = runs->get_next()) ++count;
    return count;
}

// Every entry fls lists is found with its kind, size, deleted mark and modification time,
// and nothing else is found. The times agree within a second and a whole number of quarter
// hours: the quick scan adds the whole 10-ms increment (up to 1.99 s) and applies a valid
// UtcOffset, as the exFAT specification (7.4.8-7.4.10) and the Linux driver do; fls keeps
// only the increment's part below a second and ignores the offset.
void expect_matches_fls(const std::map<std::string, listed>& oracle, const scanned& scan,
                        const std::string& label) {
    for (const auto& [path, want] : oracle) {
        auto found = scan.nodes.find(path);
        if (found == scan.nodes.end()) {
            ADD_FAILURE() << label << ": not found: " << path;
            continue;
        }
        i_file_object* node = found->second;
        EXPECT_EQ(node->is_dir() != 0, want.dir) << label << ": " << path;
        EXPECT_EQ(node->is_deleted() != 0, want.deleted) << label << ": " << path;
        if (!want.dir) {
            EXPECT_EQ(node->get_file_size(), want.size) << label << ": " << path;
        }
        long long mtime = j8::filetime_to_unix(node->get_modified_time());
        const long long apart = want.mtime - mtime;
        // Rounds to the nearest quarter hour. Division truncates towards zero, so half of 900 is
        // added with the sign of the difference. For 7201 seconds this gives 7651 / 900 = 8,
        // leaving 1 second; for -3599 it gives -4049 / 900 = -4, which is off by 1 as well.
        const long long quarters = (apart + (apart >= 0 ? 450 : -450)) / 900;
        EXPECT_LE(std::llabs(quarters), 56) << label << ": " << path;  // offsets are -16:00 .. +15:45
        EXPECT_LE(std::llabs(apart - quarters * 900), 1) << label << ": " << path;
    }
    // The other direction: without it a scan that invents files would still pass.
    for (const auto& [path, node] : scan.nodes)
        EXPECT_TRUE(oracle.count(path)) << label << ": found but not listed by fls: " << path;
}

// A mounted exfat-fuse file system, unmounted (and its daemon gone) when the object ends.
class fuse_mount {
public:
    fuse_mount(const std::string& device, const fs::path& dir, const fs::path& log) : dir_(dir) {
        fs::create_directories(dir);
        // -d keeps the daemon from moving to the background by itself, so $! is the number of the
        // daemon and not of a parent that has already ended. Its messages go to the log, which
        // leaves that number as the command's output.
        vt::command_result started = vt::run("mount.exfat-fuse -d " + vt::shell_quote(device) +
                                             " " + vt::shell_quote(dir.string()) + " >" +
                                             vt::shell_quote(log.string()) + " 2>&1 & echo $!");
        pid_ = std::atoi(started.output.c_str());
        // Mounting takes a moment after the start, so this polls up to 100 times with 50 ms
        // between, about five seconds. On a timeout mounted() stays false and the test decides
        // what to do.
        for (int i = 0; i < 100 && !mounted_; ++i) {
            mounted_ = vt::run("mountpoint -q " + vt::shell_quote(dir.string())).status == 0;
            if (!mounted_)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~fuse_mount() { unmount(); }
    bool mounted() const { return mounted_; }
    // Unmounts and waits for the daemon to write everything out and end.
    void unmount() {
        if (mounted_)
            vt::run("umount " + vt::shell_quote(dir_.string()));
        mounted_ = false;
        // Signal 0 is not delivered; kill then just tells whether the process exists. The wait, at
        // most about 200 * 50 ms = 10 seconds, is needed because umount can return while the
        // daemon is still finishing, and the image is read right afterwards.
        for (int i = 0; pid_ > 0 && i < 200 && ::kill(pid_, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // With mounted_ false and pid_ 0 a second call does nothing, so the tests can unmount
        // early and the destructor may follow.
        pid_ = 0;
    }

private:
    fs::path dir_;
    int pid_ = 0;
    bool mounted_ = false;
};

// The bytes depend on size and seed alone, so a failure can be repeated. Different seeds keep the
// files apart, which shows up a scan that reads another file's clusters.
std::string pattern_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        // Bits 23 to 30 are used because the low bits of this kind of generator repeat after a few
        // steps.
        c = static_cast<char>(x >> 23);
    }
    return bytes;
}

void write_file(const fs::path& path, const std::string& bytes, bool append = false) {
    // The stream closes when the function returns, so the data of one call reaches the file system
    // before the next call; the growing of two files in turn in populate depends on that.
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Fills the mounted volume; returns the contents of the live files by path.
std::map<std::string, std::string> populate(const fs::path& m, uint32_t cluster) {
    std::map<std::string, std::string> live;
    // Writes a file that stays and notes its contents for the later comparison. Folders must exist
    // already, since opening a file does not create them. Files that get deleted are written with
    // write_file instead and do not appear in the result.
    auto put = [&](const std::string& path, const std::string& bytes) {
        write_file(m / path, bytes);
        live[path] = bytes;
    };
    fs::create_directories(m / "a/b/c/d");
    fs::create_directories(m / "many");
    fs::create_directories(m / "dir \xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac");  // dir é/日本
    fs::create_directories(m / "trash/x");
    put("a/b/c/d/deep.txt", "deep content\n");
    fs::create_directories(m / "emptydir/inner");
    fs::create_directories(m / ".dotdir");
    put(".hidden", "hidden\n");
    put(".dotdir/in.txt", pattern_bytes(321, 12));
    put("empty1.txt", "");
    put("a/empty2", "");
    put(std::string(200, 'L') + ".txt", pattern_bytes(5000, 1));
    put("caf\xc3\xa9.txt", pattern_bytes(100, 2));
    put("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4"
        "\xe3\x83\xab.txt",
        pattern_bytes(777, 3));                              // 日本語のファイル.txt
    put("na\xc3\xafve \xc3\xbf.txt", pattern_bytes(64, 4));  // naïve ÿ.txt
    put("dir \xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/inner.bin", pattern_bytes(3 * cluster + 7, 5));
    put("big.bin", pattern_bytes(40 * cluster + 123, 6));
    // Names of 20 characters need a file, a stream and two name entries, 128 bytes per file. The
    // folder thus needs 15360 bytes of entries, 30 clusters of 512 bytes or 4 of 4096, so with
    // small clusters the scan has to follow a folder from cluster to cluster.
    for (int i = 0; i < 120; ++i)
        put("many/file-number-" + std::to_string(1000 + i) + ".dat", pattern_bytes(10 + i, 7 + i));
    // Two files grown in turn end up in interleaved clusters.
    std::string frag1, frag2;
    // In each round frag1 grows by a cluster and 100 bytes and frag2 by half a cluster and 50
    // bytes, so both need new clusters more than once, after the other has taken some. put() would
    // not do here, since it replaces the file.
    for (int round = 0; round < 4; ++round) {
        std::string part1 = pattern_bytes(cluster + 100, 200 + round);
        std::string part2 = pattern_bytes(cluster / 2 + 50, 300 + round);
        write_file(m / "frag1.bin", part1, true);
        write_file(m / "frag2.bin", part2, true);
        frag1 += part1;
        frag2 += part2;
    }
    live["frag1.bin"] = frag1;
    live["frag2.bin"] = frag2;
    // Deleted files and folders.
    write_file(m / "a/del.txt", pattern_bytes(3000, 9));
    write_file(m / "trash/x/y.txt", pattern_bytes(1500, 10));
    write_file(m / "trash/z.txt", pattern_bytes(10, 11));
    // Deleting comes last. Files written afterwards could take over the freed entries and
    // clusters, and the tests expect to find these names again. Only times are changed from here
    // on.
    fs::remove(m / "a/del.txt");
    fs::remove_all(m / "trash");
    // Even seconds: the DOS time of the entries holds them exactly.
    vt::run("find " + vt::shell_quote(m.string()) + " -type f -exec touch -m -d @1714557602 {} +");
    vt::run("touch -m -d @1600000000 " + vt::shell_quote((m / "a/b/c/d/deep.txt").string()));
    return live;
}

// cluster_option is the text for mkfs.exfat and cluster_bytes the same size as a number, which
// populate uses to choose file sizes; the two must agree.
struct made_case {
    const char* cluster_option;
    uint32_t cluster_bytes;
    int sector_size;
};

TEST(exfat_real_images, volumes_filled_through_exfat_fuse) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fls", "mountpoint"})
        VT_REQUIRE_TOOL(tool);
    const made_case cases[] = {
        {"512", 512, 512},     {"4K", 4096, 512},    {"32K", 32768, 512},
        {"128K", 131072, 512}, {"16K", 16384, 4096},
    };
    for (const made_case& c : cases) {
        const std::string label = std::string("cluster ") + c.cluster_option + ", sector " +
                                  std::to_string(c.sector_size);
        vt::scratch_dir dir("exfat-fuse");
        const fs::path image = dir / "volume.img";
        VT_RUN_OK("truncate -s 64M " + vt::shell_quote(image.string()));
        std::map<std::string, std::string> live;
        {
            // The inner block ends the mount before the loop device, in reverse order of
            // declaration, and both are gone before the image is read. live is declared outside
            // because it is needed afterwards.
            vt::loop_device loop(image, c.sector_size);
            ASSERT_FALSE(loop.path().empty()) << loop.error();
            VT_RUN_OK(std::string("mkfs.exfat -L FUSEVOL -c ") + c.cluster_option + " " +
                      loop.path());
            fuse_mount mount(loop.path(), dir / "mnt", dir / "fuse.log");
            ASSERT_TRUE(mount.mounted()) << label << ": exfat-fuse did not mount";
            live = populate(dir / "mnt", c.cluster_bytes);
            mount.unmount();
        }
        const std::map<std::string, listed> oracle = fls_listing(image, 0);
        // populate leaves 133 live files, so an empty or broken listing fails here instead of
        // matching too little.
        ASSERT_GT(oracle.size(), 130u) << label;

        std::unique_ptr<i_storage_device_object> device =
            vt::open_volume_image(image, c.sector_size);
        ASSERT_TRUE(device) << label;
        std::unique_ptr<scanned> scan = quick_scan(device.get());
        expect_matches_fls(oracle, *scan, label);
        // Checked by name because the comparison above asks just for what fls lists, and would not
        // notice if these deletions were missing from both.
        for (const char* gone : {"a/del.txt", "trash", "trash/x", "trash/x/y.txt"}) {
            ASSERT_TRUE(scan->nodes.count(gone)) << label << ": " << gone;
            EXPECT_TRUE(scan->nodes.at(gone)->is_deleted()) << label << ": " << gone;
        }

        ASSERT_NE(scan->partition, nullptr);
        for (const auto& [path, bytes] : live) {
            ASSERT_TRUE(scan->nodes.count(path)) << label << ": " << path;
            i_file_object* node = scan->nodes.at(path);
            EXPECT_EQ(
                vt::sha256_bytes(read_through_runs(device.get(), *scan->partition, node).data(),
                                 bytes.size()),
                vt::sha256_bytes(bytes.data(), bytes.size()))
                << label << ": " << path;
        }
        // Makes sure that growing the files in turn did fragment this one; with a single run the
        // test would say nothing about files in several pieces.
        EXPECT_GE(run_count(scan->nodes.at("frag1.bin")), 2) << label << ": not fragmented";
    }
}

// What the tree builder shows of an fls listing: everything, names beginning with a dot
// included, except folders without a file below.
std::map<std::string, listed> as_shown(const std::map<std::string, listed>& oracle) {
    std::map<std::string, listed> out;
    for (const auto& [path, entry] : oracle) {
        if (entry.dir) {
            bool has_file = false;
            // One file below is enough, at whatever depth and also a deleted one. The slash after
            // the path keeps folder a from matching abc/x. emptydir has just the folder inner
            // below it, so both are dropped.
            for (const auto& [other, e] : oracle)
                if (!e.dir && other.rfind(path + "/", 0) == 0)
                    has_file = true;
            if (!has_file)
                continue;
        }
        out[path] = entry;
    }
    return out;
}

// The whole quick scan: the deleted-files controller picks this searcher from the
// volume's record, the tree builder links the nodes, and the extractor copies every live
// file out byte for byte.
TEST(exfat_real_images, quick_scan_and_recovery_through_the_engine) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fls", "mountpoint"})
        VT_REQUIRE_TOOL(tool);
    vt::scratch_dir dir("exfat-engine");
    const fs::path image = dir / "volume.img";
    VT_RUN_OK("truncate -s 64M " + vt::shell_quote(image.string()));
    std::map<std::string, std::string> live;
    {
        vt::loop_device loop(image, 512);
        ASSERT_FALSE(loop.path().empty()) << loop.error();
        VT_RUN_OK("mkfs.exfat -L ENGINE -c 4K " + loop.path());
        fuse_mount mount(loop.path(), dir / "mnt", dir / "fuse.log");
        ASSERT_TRUE(mount.mounted()) << "exfat-fuse did not mount";
        live = populate(dir / "mnt", 4096);
        mount.unmount();
    }
    const std::map<std::string, listed> expected = as_shown(fls_listing(image, 0));
    // These test the oracle itself: the volume must really contain names with a leading dot, and a
    // folder without files must have been left out.
    ASSERT_TRUE(expected.count(".dotdir/in.txt"));
    ASSERT_TRUE(expected.count(".hidden"));
    ASSERT_FALSE(expected.count("emptydir"));

    std::unique_ptr<i_storage_device_object> device = vt::open_volume_image(image, 512);
    ASSERT_TRUE(device);
    // The volume record hangs on the device as user data. The controller picks the searcher by it,
    // hence the fs_type, and its label returns in the root's name below, ENGINE (ExFat).
    auto* record = dynamic_cast<i_volume_info_wapper*>(device->get_user_data());
    ASSERT_NE(record, nullptr);
    record->get_vol_info()->fs_type = FS_EXFAT;
    std::strcpy(record->get_vol_info()->fs_label, "ENGINE");

    i_file_filter_object* filter = create_filter_object();
    filter->set_filter_types(127);
    j8_ptr<i_data_recovery_controller> controller(
        create_recovery_controller(RECOVERY_CONTROLLER_DELETED));
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->intialize(filter), 1);
    recording_sink sink;
    vt::recording_progress progress;
    EXPECT_EQ(controller->start_data_recovery(device.get(), &progress, &sink), 0u);
    ASSERT_EQ(sink.roots.size(), 1u);
    EXPECT_EQ(sink.roots[0]->get_searcher_type(), SEARCHER_EXFAT);
    EXPECT_STREQ(sink.roots[0]->get_file_name(), "ENGINE (ExFat)");

    std::map<std::string, i_file_object*> shown = sink.by_path();
    // This node is no entry of the volume, so fls has no line for it and the check for extra paths
    // would report it.
    shown.erase("Lost files");
    for (const auto& [path, want] : expected) {
        auto found = shown.find(path);
        if (found == shown.end()) {
            ADD_FAILURE() << "not shown: " << path;
            continue;
        }
        EXPECT_EQ(found->second->is_deleted() != 0, want.deleted) << path;
        EXPECT_EQ(found->second->is_dir() != 0, want.dir) << path;
        if (!want.dir) {
            EXPECT_EQ(found->second->get_file_size(), want.size) << path;
        }
    }
    for (const auto& [path, node] : shown) EXPECT_TRUE(expected.count(path)) << "extra: " << path;

    // The extractor prints each file's runs; keep the test's output readable.
    j8::set_log_stream(nullptr);
    j8_ptr<i_data_recovery_wapper> extractor(
        controller->get_data_recovery_interface(SEARCHER_EXFAT));
    ASSERT_TRUE(extractor);
    int recovered = 0;
    for (const auto& [path, bytes] : live) {
        const std::string& shown_path = path;
        // Empty files have no bytes to copy, and files that were not shown have been reported
        // above already.
        if (bytes.empty() || !shown.count(shown_path))
            continue;
        j8_ptr<IFileReader> reader(extractor->set_file_node(shown.at(shown_path)));
        ASSERT_TRUE(reader) << path;
        const fs::path out = dir / ("out-" + std::to_string(recovered++));
        vt::recording_progress copy_progress;
        ASSERT_EQ(extractor->recover_file_to(out.c_str(), &copy_progress), 0u) << path;
        EXPECT_EQ(vt::sha256_file(out), vt::sha256_bytes(bytes.data(), bytes.size())) << path;
    }
    j8::set_log_stream(stdout);
    // Of the 133 live files two are empty, which leaves 131 to copy.
    EXPECT_GT(recovered, 125);
    extractor.reset();  // before the controller whose nodes it reads
    sink.shown.clear();
    controller.reset();
}

// Inode numbers of the files fls lists (live and deleted) by path.
std::map<std::string, std::string> fls_inodes(const fs::path& image, long long offset) {
    vt::command_result listing =
        vt::run("fls -r -p -F " + (offset ? "-o " + std::to_string(offset) + " " : std::string()) +
                vt::shell_quote(image.string()));
    EXPECT_EQ(listing.status, 0) << listing.output;
    std::map<std::string, std::string> out;
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        // "r/r 515:\t0_SIMPLE/FILE.TXT", "r/r * 771:\t2_DELETED/FILE5.TXT"
        size_t colon = line.find(':');
        size_t tab = line.find('\t');
        if (colon == std::string::npos || tab == std::string::npos || colon < 4)
            continue;
        // The inode starts at column 4, after the type and a space, and ends at the first colon;
        // later colons may belong to the name. For a deleted file the star and space are stripped,
        // so "* 771" becomes 771. The text after the tab is the path and serves as the key.
        std::string inode = line.substr(4, colon - 4);
        if (!inode.empty() && inode[0] == '*')
            inode.erase(0, inode.find_first_not_of("* "));
        out[line.substr(tab + 1)] = inode;
    }
    return out;
}

// The pipe hashes the contents directly, so binary data does not pass through the captured output.
// sha256sum prints the digest first, 64 hexadecimal digits, then a file name that is cut off.
std::string icat_sha256(const fs::path& image, long long offset, const std::string& inode) {
    vt::command_result content =
        vt::run("icat " + (offset ? "-o " + std::to_string(offset) + " " : std::string()) +
                vt::shell_quote(image.string()) + " " + inode + " | sha256sum");
    return content.output.substr(0, 64);
}

struct shared_case {
    const char* file;
    const char* unpack;  // command that writes the image to standard output
    long long offset;    // first sector of the exFAT volume
    long long sectors;   // its length (0: to the end)
    std::vector<std::string> must_find;
};

// The shared images: read as volumes from the partition's first sector; every live file's
// runs give the bytes icat gives.
TEST(exfat_real_images, shared_test_data) {
    for (const char* tool : {"fls", "icat", "xz", "gzip"}) VT_REQUIRE_TOOL(tool);
    const shared_case cases[] = {
        {"leavatail-exfat.img.xz",
         "xz -dc",
         0,
         0,
         {"0_SIMPLE/FILE.TXT",
          "1_FILENAME/\xe3\x81\x82\xe3\x81\x84\xe3\x81\x86\xe3\x81\x88\xe3\x81\x8a",
          "2_DELETED/FILE5.TXT", "3_NOFATCHAIN/FILE4.TXT", "4_FATCHAIN/FILE3.TXT"}},
        {"node-exfat-macos-gpt.img.gz",
         "gzip -dc",
         2048,
         59392,
         {".fseventsd/fseventsd-uuid", "untitled folder/test.txt", "kinematics.html",
          ".Trashes/501/bagde.png"}},
    };
    for (const shared_case& c : cases) {
        const fs::path packed = vt::shared_testdata() / "exfat" / c.file;
        ASSERT_TRUE(fs::exists(packed)) << "missing shared image " << packed;
        vt::scratch_dir dir("exfat-shared");
        const fs::path image = dir / "image.img";
        VT_RUN_OK(std::string(c.unpack) + " " + vt::shell_quote(packed.string()) + " > " +
                  vt::shell_quote(image.string()));
        const std::map<std::string, listed> oracle = fls_listing(image, c.offset);

        std::vector<uint8_t> bytes = vt::read_file(image);
        // fls gets the whole image and an offset, but the scan expects the volume at sector 0, so
        // the partition is cut out. For the second image it starts at 2048 * 512 = 1048576 bytes
        // and is 59392 * 512 = 30408704 long; a length of 0 takes the rest.
        size_t from = static_cast<size_t>(c.offset * 512);
        size_t length = c.sectors ? static_cast<size_t>(c.sectors * 512) : bytes.size() - from;
        ASSERT_LE(from + length, bytes.size());
        vt::memory_device device(
            std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + length));
        std::unique_ptr<scanned> scan = quick_scan(&device);
        expect_matches_fls(oracle, *scan, c.file);
        for (const std::string& path : c.must_find) EXPECT_TRUE(scan->nodes.count(path)) << path;

        // Contents of the live files against icat.
        int compared = 0;
        for (const auto& [path, inode] : fls_inodes(image, c.offset)) {
            auto found = scan->nodes.find(path);
            // Deleted files are left out because their clusters may since belong to other files.
            // Paths beginning with $ are skipped as in fls_listing.
            if (path[0] == '$' || found == scan->nodes.end() || found->second->is_deleted())
                continue;
            std::string mine = read_through_runs(&device, *scan->partition, found->second);
            EXPECT_EQ(icat_sha256(image, c.offset, inode),
                      vt::sha256_bytes(mine.data(), mine.size()))
                << c.file << ": " << path;
            ++compared;
        }
        EXPECT_GE(compared, 4) << c.file;
    }
}

// A volume written by the Linux kernel's exFAT driver (Debian forensics-samples-exfat),
// whose folders ending in "2" were deleted after copying: every file, live or deleted,
// reads back through its runs as the original file (forensics-samples-files).
TEST(exfat_real_images, kernel_volume_with_deleted_folders) {
    VT_REQUIRE_TOOL("fls");
    VT_REQUIRE_TOOL("xz");
    const fs::path packed = "/usr/share/forensics-samples/fs.exfat.xz";
    const fs::path originals = "/usr/share/forensics-samples/original-files";
    ASSERT_TRUE(fs::exists(packed)) << packed << " missing: install forensics-samples-exfat";
    ASSERT_TRUE(fs::exists(originals)) << originals << " missing: install forensics-samples-files";
    vt::scratch_dir dir("exfat-kernel");
    const fs::path image = dir / "fs.img";
    VT_RUN_OK("xz -dc " + vt::shell_quote(packed.string()) + " > " +
              vt::shell_quote(image.string()));
    const std::map<std::string, listed> oracle = fls_listing(image, 2048);
    ASSERT_GT(oracle.size(), 40u);

    std::vector<uint8_t> bytes = vt::read_file(image);
    const size_t from = 2048 * 512, length = 100352 * 512;
    ASSERT_LE(from + length, bytes.size());
    vt::memory_device device(
        std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + length));
    std::unique_ptr<scanned> scan = quick_scan(&device);
    expect_matches_fls(oracle, *scan, "fs.exfat");

    const std::map<std::string, std::string> inodes = fls_inodes(image, 2048);
    int deleted = 0, compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(originals)) {
        if (!entry.is_regular_file())
            continue;
        // The originals have the folder layout of the volume, so the relative path is the key in
        // the scan and in the inode map.
        std::string path = fs::relative(entry.path(), originals).string();
        auto found = scan->nodes.find(path);
        if (found == scan->nodes.end()) {
            ADD_FAILURE() << "original not found: " << path;
            continue;
        }
        if (found->second->is_deleted())
            ++deleted;
        std::string mine = read_through_runs(&device, *scan->partition, found->second);
        std::string sha = vt::sha256_bytes(mine.data(), mine.size());
        ASSERT_TRUE(inodes.count(path)) << path;
        EXPECT_EQ(sha, icat_sha256(image, 2048, inodes.at(path))) << path;
        // Debian's packaging rewrites the metadata chunks of the installed PNG originals;
        // for those icat alone is the reference.
        if (entry.path().extension() != ".png") {
            EXPECT_EQ(sha, vt::sha256_file(entry.path())) << path;
        }
        ++compared;
    }
    // Minimum counts, so that an empty folder of originals or a scan without deletions cannot
    // pass.
    EXPECT_GE(compared, 30);
    EXPECT_GE(deleted, 15);
    EXPECT_TRUE(scan->nodes.at("pic2")->is_deleted());
}

}  // namespace

// One file's name with a character exFAT forbids (U+0001, '/', ':'), patched into a volume
// made by mkfs.exfat and exfat-fuse: that entry set is skipped, the folder and its other
// files are kept (fls lists them too).
TEST(exfat_real_images, a_bad_name_character_costs_its_entry_set_only) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fls", "mountpoint"})
        VT_REQUIRE_TOOL(tool);
    for (uint16_t bad : {uint16_t{0x0001}, uint16_t{'/'}, uint16_t{':'}}) {
        SCOPED_TRACE(bad);
        vt::scratch_dir dir("exfat-bad-name");
        const fs::path image = dir / "volume.img";
        VT_RUN_OK("truncate -s 16M " + vt::shell_quote(image.string()));
        {
            vt::loop_device loop(image, 512);
            ASSERT_FALSE(loop.path().empty()) << loop.error();
            VT_RUN_OK("mkfs.exfat " + loop.path() + " >/dev/null");
            fuse_mount mount(loop.path(), dir / "mnt", dir / "fuse.log");
            ASSERT_TRUE(mount.mounted());
            fs::create_directories(dir / "mnt" / "DIR");
            // bxd.txt is the one to be patched. The third argument writes four bytes of the name
            // as contents, so the file holds "bxd." in single bytes and the UTF-16 search below
            // cannot hit it.
            for (const char* name : {"first.txt", "bxd.txt", "last.txt"})
                vt::write_file(dir / "mnt" / "DIR" / name, name, 4);
            mount.unmount();
        }
        std::vector<uint8_t> bytes = vt::read_file(image);
        const uint8_t utf16[] = {'b', 0, 'x', 0, 'd', 0, '.', 0, 't', 0};
        // Names in directory entries are UTF-16 little-endian, two bytes per character. Bytes 2
        // and 3 of the match are therefore the x, and '/' is written over it as 2F 00.
        auto at = std::search(bytes.begin(), bytes.end(), std::begin(utf16), std::end(utf16));
        ASSERT_NE(at, bytes.end());
        at[2] = static_cast<uint8_t>(bad);
        at[3] = static_cast<uint8_t>(bad >> 8);
        vt::write_file(image, bytes.data(), bytes.size());

        std::map<std::string, listed> oracle = fls_listing(image, 0);
        EXPECT_TRUE(oracle.count("DIR/first.txt") && oracle.count("DIR/last.txt"));
        std::unique_ptr<i_storage_device_object> device = vt::open_volume_image(image, 512);
        ASSERT_TRUE(device);
        std::unique_ptr<scanned> scan = quick_scan(device.get());
        std::set<std::string> files;
        for (const auto& [path, node] : scan->nodes)
            if (path.rfind("DIR/", 0) == 0)
                files.insert(path);
        // An exact set: the patched file must be absent under whatever name, and the entries
        // before and after it present.
        EXPECT_EQ(files, (std::set<std::string>{"DIR/first.txt", "DIR/last.txt"}));
    }
}
