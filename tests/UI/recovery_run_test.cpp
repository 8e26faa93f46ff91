// The recovery run end to end: FAT volumes made with mkfs.fat and mtools, scanned by the
// quick scan through the coordinator, ticked, and recovered below a destination folder.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/CJ8FileFilterWapper.h"
#include "UI/CUIRecoveryWapper.h"
#include "tests/fixtures/fat_fixtures.h"
#include "tests/fixtures/test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

class recovery_run : public ::testing::Test {
protected:
    CDataRecoveryControllerWapper& coordinator = CDataRecoveryControllerWapper::instance();
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    vt::scratch_dir dir{"recovery-run"};
    fs::path image = dir / "card.img";
    fs::path input = dir / "input";
    std::map<std::string, std::string> digests;  // path below the volume -> sha256
    vt::device_ptr volume;

    void TearDown() override {
        coordinator.ClearData();
        run.RestAll();
        run.ClearRecoveryRootDirectoryInfo();
    }

    // Puts a file made of random bytes on the image at path (folders made beforehand).
    void put(const std::string& path, size_t size, unsigned seed) {
        std::vector<uint8_t> bytes = random_bytes(size, seed);
        fs::path local = input / std::to_string(seed);
        fs::create_directories(input);
        vt::write_file(local, bytes.data(), bytes.size());
        vt::command_result r = vt::mtools(
            "mcopy", image, vt::shell_quote(local.string()) + " " + vt::shell_quote("::" + path));
        ASSERT_EQ(r.status, 0) << r.output;
        digests[path] = vt::sha256_bytes(bytes.data(), bytes.size());
    }

    vt::fat_image_options options = [] {
        vt::fat_image_options o;
        o.fat_bits = 32;
        o.size_kib = 40 * 1024;
        o.sectors_per_cluster = 1;  // FAT32 needs 65525 clusters or more
        return o;
    }();

    void make_card() {
        VT_REQUIRE_TOOL("mkfs.fat");
        VT_REQUIRE_TOOL("mcopy");
        digests.clear();
        vt::command_result made = vt::make_fat_image(image, options);
        ASSERT_EQ(made.status, 0) << made.output;
        ASSERT_EQ(vt::mtools("mmd", image, "::/DCIM ::/DCIM/100CANON ::/Docs").status, 0);
        ASSERT_NO_FATAL_FAILURE(put("/DCIM/100CANON/IMG_0001.JPG", 300000, 1));
        ASSERT_NO_FATAL_FAILURE(put("/DCIM/100CANON/a long name with spaces.jpg", 70000, 2));
        ASSERT_NO_FATAL_FAILURE(put("/Docs/report.pdf", 5 * 1024 * 1024 + 17, 3));
        ASSERT_NO_FATAL_FAILURE(put("/Docs/empty.txt", 0, 4));
        ASSERT_NO_FATAL_FAILURE(put("/Docs/gone but not lost.doc", 123457, 5));
        ASSERT_EQ(
            vt::mtools("mdel", image, vt::shell_quote("::/Docs/gone but not lost.doc")).status, 0);
    }

    void quick_scan() {
        volume = vt::open_volume_image(image, options.fat_bits == 16 ? FS_FAT16 : FS_FAT32,
                                       options.sector_size);
        ASSERT_TRUE(volume);
        coordinator.ClearData();
        coordinator.SetControllerFactory(nullptr);
        coordinator.SetDeepScan(0);
        CJ8FileFilterWapper::instance().ResetFilter(FILTER_ALL);
        coordinator.SetStatus(STATUS_RUNNING);
        ASSERT_EQ(coordinator.ScanStorageDevice(volume.get()), 0u);
        ASSERT_FALSE(coordinator.GetFileSystemNode().empty());
    }

    // The folder of the scanned device below a root folder: its display name.
    std::string device_folder() {
        std::vector<IFilesystemNode*> roots = coordinator.GetFileSystemNode();
        return roots.empty() || !roots[0]->get_vol_name() ? "" : roots[0]->get_vol_name();
    }

    void tick_all() {
        for (IFilesystemNode* root : coordinator.GetFileSystemNode())
            root->set_checked_status(CHECKED_ALL);
    }

    j8_result recover_to(const fs::path& destination) {
        run.SetRecoveryPath(destination.c_str());
        run.ClearRecoveryRootDirectoryInfo();
        run.SetStatus(STATUS_RUNNING);
        return run.RecoverData();
    }

    // Every regular file below folder, relative to it, with its sha256.
    static std::map<std::string, std::string> listing(const fs::path& folder) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                files["/" + fs::relative(entry.path(), folder).string()] =
                    vt::sha256_file(entry.path());
        return files;
    }
};

TEST_F(recovery_run, live_and_deleted_files_come_back_byte_identical) {
    ASSERT_NO_FATAL_FAILURE(make_card());
    ASSERT_NO_FATAL_FAILURE(quick_scan());
    tick_all();
    fs::path destination = dir / "out";
    EXPECT_EQ(recover_to(destination), 0u);

    EXPECT_EQ(run.GetStatus(), STATUS_IDLE);

    // The deleted gone.doc was stored contiguously: it comes back whole, under its long name.
    std::map<std::string, std::string> got =
        listing(destination / "recovered_fat_data_01" / device_folder());
    EXPECT_EQ(got, digests);

    // A second run to the same destination takes the next root folder.
    EXPECT_EQ(recover_to(destination), 0u);
    EXPECT_EQ(listing(destination / "recovered_fat_data_02" / device_folder()), digests);
}

TEST_F(recovery_run, hidden_ticked_files_are_not_recovered) {
    ASSERT_NO_FATAL_FAILURE(make_card());
    ASSERT_NO_FATAL_FAILURE(quick_scan());
    tick_all();
    // Hide the PDF (as a search would): though ticked, it is not recovered.
    for (auto& [type, files] : coordinator.GetTypeMap())
        for (i_file_object* file : files)
            if (std::string(file->get_file_name()) == "report.pdf")
                file->set_node_shown(0);
    fs::path destination = dir / "hidden";
    recover_to(destination);
    std::map<std::string, std::string> got =
        listing(destination / "recovered_fat_data_01" / device_folder());
    EXPECT_EQ(got.count("/Docs/report.pdf"), 0u);
    EXPECT_EQ(got.size(), digests.size() - 1);
}

// A run that asks for a stop once the first 4 MiB of a file are written, as a user would
// press stop in the middle of a copy.
class stopping_run : public CUIRecoveryWapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        unsigned long long result = CUIRecoveryWapper::update_progress(info);
        if (info && info->current >= (4u << 20))
            stopProgress();
        return result;
    }
};

TEST_F(recovery_run, stop_leaves_the_cut_file_as_partial) {
    ASSERT_NO_FATAL_FAILURE(make_card());
    ASSERT_NO_FATAL_FAILURE(quick_scan());
    tick_all();
    stopping_run stopping;
    fs::path destination = dir / "stopped";
    stopping.SetRecoveryPath(destination.c_str());
    stopping.SetStatus(STATUS_RUNNING);
    stopping.RecoverData();
    EXPECT_EQ(stopping.GetStatus(), STATUS_IDLE);
    std::map<std::string, std::string> got =
        listing(destination / "recovered_fat_data_01" / device_folder());
    // Pictures come first; the PDF was being written when the stop came, and nothing after it.
    // The cut PDF keeps its ".partial" name; the real name is never used for it.
    EXPECT_EQ(got.count("/DCIM/100CANON/IMG_0001.JPG"), 1u);
    fs::path docs = destination / "recovered_fat_data_01" / device_folder() / "Docs";
    EXPECT_FALSE(fs::exists(docs / "report.pdf"));
    ASSERT_TRUE(fs::exists(docs / "report.pdf.partial"));
    EXPECT_EQ(fs::file_size(docs / "report.pdf.partial"), 4u << 20);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(stopping.GetTotalRecoveredFileCount(), 3u);

    // Every ticked file has its record: two ok, the PDF failed (kept as .partial), the
    // rest skipped.
    std::map<std::string, std::string> status;
    for (const CUIRecoveryWapper::file_record& record : stopping.GetFileRecords())
        status[record.source_path.substr(record.source_path.find('/', 1))] =
            file_recovery_status_name(record.result.status);
    EXPECT_EQ(status, (std::map<std::string, std::string>{
                          {"/DCIM/100CANON/IMG_0001.JPG", "ok"},
                          {"/DCIM/100CANON/a long name with spaces.jpg", "ok"},
                          {"/Docs/report.pdf", "failed"},
                          {"/Docs/empty.txt", "skipped"},
                          {"/Docs/gone but not lost.doc", "skipped"}}));
}

// A destination that fills up: the run pauses with code 0xD03; once room is made and the
// run resumed, the file is complete.
TEST_F(recovery_run, full_destination_pauses_until_resumed) {
    ASSERT_NO_FATAL_FAILURE(make_card());
    ASSERT_NO_FATAL_FAILURE(quick_scan());
    for (auto& [type, files] : coordinator.GetTypeMap())
        for (i_file_object* file : files)
            if (std::string(file->get_file_name()) == "report.pdf")
                file->set_checked_status(CHECKED_ALL);

    fs::path small = dir / "small";
    fs::create_directories(small);
    vt::require_loop_device_lock("mounting a tmpfs");
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=7m"), 0)
        << "mounting a small tmpfs was refused (tests run as root): " << std::strerror(errno);
    struct unmount {
        std::string path;
        ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount_at_end{small.string()};
    std::vector<char> filler(4 << 20, 'f');
    vt::write_file(small / "filler", filler.data(), filler.size());

    run.SetRecoveryPath(small.c_str());
    run.ClearRecoveryRootDirectoryInfo();
    run.SetStatus(STATUS_RUNNING);
    std::thread worker([&] { run.RecoverData(); });
    // Wait (bounded) for the pause that the short write causes.
    bool paused = false;
    for (int i = 0; i < 1000 && !paused; ++i) {
        paused = run.GetStatus() == STATUS_PAUSED;
        if (!paused)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(paused);
    if (!paused)
        run.stopProgress();
    EXPECT_EQ(run.GetProgressInfo().code & 0xFFFFFFFFu, 0xD03u);
    fs::remove(small / "filler");
    run.pauseAndResume();
    worker.join();
    EXPECT_EQ(run.GetStatus(), STATUS_IDLE);
    EXPECT_EQ(
        vt::sha256_file(small / "recovered_fat_data_01" / device_folder() / "Docs" / "report.pdf"),
        digests["/Docs/report.pdf"]);
}

// A destination that fills up while the writer threads hold small files: each refused
// write pauses the run with code 0xD03; once room is made and the run resumed, every copy
// is complete.
TEST_F(recovery_run, full_destination_pauses_the_writers_until_resumed) {
    ASSERT_NO_FATAL_FAILURE(make_card());
    ASSERT_NO_FATAL_FAILURE(quick_scan());
    std::map<std::string, std::string> small_ones;  // path below the volume -> sha256
    for (auto& [type, files] : coordinator.GetTypeMap())
        for (i_file_object* file : files)
            if (std::string(file->get_file_name()) != "report.pdf")
                file->set_checked_status(CHECKED_ALL);
    for (const auto& [path, digest] : digests)
        if (path != "/Docs/report.pdf")
            small_ones[path] = digest;

    fs::path small = dir / "small";
    fs::create_directories(small);
    vt::require_loop_device_lock("mounting a tmpfs");
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m"), 0)
        << "mounting a small tmpfs was refused (tests run as root): " << std::strerror(errno);
    struct unmount {
        std::string path;
        ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount_at_end{small.string()};
    std::vector<char> filler((2 << 20) - (32 << 10), 'f');
    vt::write_file(small / "filler", filler.data(), filler.size());

    run.SetRecoveryPath(small.c_str());
    run.ClearRecoveryRootDirectoryInfo();
    run.SetStatus(STATUS_RUNNING);
    std::thread worker([&] { run.RecoverData(); });
    bool paused = false;
    for (int i = 0; i < 1000 && !paused; ++i) {
        paused = run.GetStatus() == STATUS_PAUSED;
        if (!paused)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(paused);
    if (!paused)
        run.stopProgress();
    EXPECT_EQ(run.GetProgressInfo().code & 0xFFFFFFFFu, 0xD03u);
    fs::remove(small / "filler");
    run.pauseAndResume();
    worker.join();
    EXPECT_EQ(run.GetStatus(), STATUS_IDLE);
    EXPECT_EQ(listing(small / "recovered_fat_data_01" / device_folder()), small_ones);
    for (const CUIRecoveryWapper::file_record& record : run.GetFileRecords())
        EXPECT_EQ(file_recovery_status_name(record.result.status), std::string("ok"))
            << record.source_path << ": " << record.result.message;
}

// Small files are written by writer threads, large ones by the run itself: on a card of
// many files in a few folders (every 7th deleted, two deleted short names that become one
// once their first letter is gone, a file too large for the writers among them) one writer
// and four give the same tree, byte for byte, and the same report.json apart from its
// times.
TEST_F(recovery_run, one_writer_and_four_give_the_same_tree_and_report) {
    VT_REQUIRE_TOOL("mkfs.fat");
    VT_REQUIRE_TOOL("mcopy");
    vt::command_result made = vt::make_fat_image(image, options);
    ASSERT_EQ(made.status, 0) << made.output;
    fs::path tree = dir / "tree";
    std::mt19937 sizes(7);
    std::string gone;
    std::map<std::string, std::string> live;  // path below the root folder -> sha256
    for (int i = 0; i < 1200; ++i) {
        fs::path folder = tree / ("dir" + std::to_string(i % 4));
        fs::create_directories(folder);
        std::string name = std::to_string(i) + "_file.bin";
        size_t size = i == 600 ? (3u << 20) + 5 : sizes() % 20000;
        std::vector<uint8_t> bytes = random_bytes(size, static_cast<unsigned>(i + 100));
        vt::write_file(folder / name, bytes.data(), bytes.size());
        if (i % 7 == 3)
            gone += " " + vt::shell_quote("::/dir" + std::to_string(i % 4) + "/" + name);
        else
            live["/dir" + std::to_string(i % 4) + "/" + name] =
                vt::sha256_bytes(bytes.data(), bytes.size());
    }
    std::set<std::string> twin_digests;
    for (const char* twin : {"ATWIN.TXT", "BTWIN.TXT"}) {  // 8.3 names: no long name kept
        std::vector<uint8_t> bytes = random_bytes(5000, static_cast<unsigned>(twin[0]));
        vt::write_file(tree / "dir0" / twin, bytes.data(), bytes.size());
        gone += std::string(" ::/dir0/") + twin;
        twin_digests.insert(vt::sha256_bytes(bytes.data(), bytes.size()));
    }
    std::string sources;
    for (int d = 0; d < 4; ++d) sources += " " + vt::shell_quote((tree / ("dir" + std::to_string(d))).string());
    vt::command_result copied = vt::mtools("mcopy", image, "-s" + sources + " ::/");
    ASSERT_EQ(copied.status, 0) << copied.output;
    vt::command_result deleted = vt::mtools("mdel", image, gone);
    ASSERT_EQ(deleted.status, 0) << deleted.output;
    ASSERT_NO_FATAL_FAILURE(quick_scan());
    tick_all();

    struct writers_back {
        CUIRecoveryWapper& run;
        ~writers_back() { run.SetWriterThreads(4); }
    } reset{run};
    std::map<std::string, std::string> trees[2];
    nlohmann::json reports[2];
    for (int pass = 0; pass < 2; ++pass) {
        run.SetWriterThreads(pass == 0 ? 1 : 4);
        fs::path out = dir / ("out" + std::to_string(pass));
        EXPECT_EQ(recover_to(out), 0u);
        fs::path root = out / "recovered_fat_data_01";
        trees[pass] = listing(root);
        std::vector<uint8_t> text = vt::read_file(root / "report.json");
        reports[pass] = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        ASSERT_FALSE(reports[pass].is_discarded());
        reports[pass].erase("started");
        reports[pass].erase("finished");
        trees[pass].erase("/report.json");  // compared without its times below
    }
    std::vector<std::string> differ;  // paths whose copies are not the same in both runs
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& [path, digest] : trees[pass]) {
            auto other = trees[1 - pass].find(path);
            if ((other == trees[1 - pass].end() || other->second != digest) && differ.size() < 20)
                differ.push_back(std::to_string(pass) + ": " + path);
        }
    EXPECT_TRUE(differ.empty()) << ::testing::PrintToString(differ);
    EXPECT_EQ(trees[0].size(), trees[1].size());
    EXPECT_TRUE(reports[0] == reports[1])
        << nlohmann::json::diff(reports[0], reports[1]).dump().substr(0, 2000);
    // Every live file is back as it was; the deleted twins took one name and its _0001.
    size_t back = 0;
    for (const auto& [path, digest] : live) {
        auto found = trees[1].find("/" + device_folder() + path);
        back += found != trees[1].end() && found->second == digest;
    }
    EXPECT_EQ(back, live.size());
    std::set<std::string> twins;
    for (const auto& [path, digest] : trees[1])
        if (path.find("TWIN") != std::string::npos) {
            twins.insert(digest);
            EXPECT_TRUE(path.find("TWIN.TXT") != std::string::npos ||
                        path.find("TWIN_0001.TXT") != std::string::npos)
                << path;
        }
    EXPECT_EQ(twins, twin_digests);
    EXPECT_EQ(reports[1]["summary"]["ok"], trees[1].size());
    EXPECT_EQ(reports[1]["files"].size(), trees[1].size());
}

// The published answer key of DFTT #6 (FAT16, made on Windows XP): deleted files stored
// contiguously come back with their correct MD5; fragmented ones are recovered by
// contiguity from their first cluster, which gives the key's "contiguous" MD5s.
TEST_F(recovery_run, dftt_fat16_answer_key) {
    fs::path dftt = vt::shared_testdata() / "fat" / "dftt-06-fat-undel.dd";
    ASSERT_TRUE(fs::exists(dftt)) << "missing test image " << dftt;
    VT_REQUIRE_TOOL("md5sum");
    image = dftt;
    volume = vt::open_volume_image(image, FS_FAT16);
    ASSERT_TRUE(volume);
    coordinator.ClearData();
    coordinator.SetControllerFactory(nullptr);
    CJ8FileFilterWapper::instance().ResetFilter(FILTER_ALL);
    coordinator.SetStatus(STATUS_RUNNING);
    ASSERT_EQ(coordinator.ScanStorageDevice(volume.get()), 0u);
    for (auto& [type, files] : coordinator.GetTypeMap())
        for (i_file_object* file : files)
            if (file->is_deleted())
                file->set_checked_status(CHECKED_ALL);
    fs::path destination = dir / "dftt";
    recover_to(destination);

    struct {
        const char* name;  // as found below the volume folder
        const char* md5;
    } key[] = {
        {"sing.dat", "59b20779f69ff9f0ac5fcd2c38835a79"},
        {"mult1.dat", "ffd27bd782bdce67750b6b9ee069d2ef"},
        {"mult2.dat", "59cf0e9cd107bc1e75afb7374f6e05bb"},
        {"frag1.dat", "c4f3b9a0f17d464f4fc61b94ecf6cc21"},  // contiguous guess, not the original
        {"frag2.dat", "965370acfa85aa7e26ab04bbd45cdcae"},
        {"frag3.dat", "a7a14ac62f79fdea4056ed5e8bcf97ef"},
    };
    std::map<std::string, std::vector<std::string>> found;  // name -> md5 of each copy
    for (const auto& entry : fs::recursive_directory_iterator(destination))
        if (entry.is_regular_file()) {
            vt::command_result sum = vt::run("md5sum " + vt::shell_quote(entry.path().string()));
            std::string name = entry.path().filename().string();
            found[name.substr(1)].push_back(sum.output.substr(0, 32));
        }
    for (const auto& k : key) {
        SCOPED_TRACE(k.name);
        // Deleted names lose their first character on disk; compare from the second on.
        auto copies = found.find(std::string(k.name).substr(1));
        ASSERT_NE(copies, found.end());
        for (const std::string& md5 : copies->second) EXPECT_EQ(md5, k.md5);
    }
}

}  // namespace
