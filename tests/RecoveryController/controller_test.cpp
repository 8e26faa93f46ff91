// The recovery controllers, driven with small fake searchers registered in the searcher
// table for the length of each test.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecoveryController/recovery_controllers.h"
#include "include/data_recovery.h"
#include "include/dir_tree.h"
#include "include/file_filter.h"
#include "include/j8_ptr.h"
#include "include/progress.h"
#include "include/recovery_controller.h"
#include "include/searcher_table.h"
#include "tests/fixtures/engine_fakes.h"

namespace {

using vt::pattern_device;

// What the fake searchers saw, in call order. The parallel block loop calls the searchers
// from workers of their own: every entry is made under the lock.
std::mutex g_log_lock;
// Shared record of what the fakes were asked to do. The controller creates the searchers itself
// through the table's factories, so a test holds no pointer to them and checks this log instead.
// The entries in blocks and analyzed are pushed under g_log_lock; tests read them once
// start_data_recovery has returned.
struct searcher_log {
    std::vector<std::string> calls;
    // Filled by the searcher named "fat" alone, so a block handed to several searchers still gives
    // one entry here.
    std::vector<std::pair<long long, long long>> blocks;
    std::vector<std::string> analyzed;  // "name:first sector" of every analyze_block
    // The first device given to a complete searcher, or the volume given to a deleted searcher.
    // Tests compare the address to tell a wrapped device from the bare one.
    i_storage_device_object* device = nullptr;
    int block_size = 0;
};
searcher_log g_log;

// Stands in for a complete searcher of any file system; the name prefixes its log entries. It
// reports one partition, which is what lets fake_extractor accept it later.
class fake_complete_searcher : public i_fs_complete_searcher {
public:
    // Called at the start of every analyze_block with the searcher's name, when set.
    static inline std::function<void(const std::string&)> on_block;
    explicit fake_complete_searcher(const char* name) : name_(name) {}
    void add_dir_tree_builder(i_dir_tree_builder* builder) override {
        builder_ = builder;
        g_log.calls.push_back(name_ + ":builder");
    }
    // The caller owns the object placed in out[0] and must delete it. With max below 1 nothing is
    // written, yet the count is still 1.
    int get_searched_pt(searched_pt_info** out, int max) override {
        if (max < 1)
            return 1;
        out[0] = new searched_pt_info(512);
        return 1;
    }
    // The log keeps the first device and ignores later ones, while each fake reads through the
    // device it was given itself.
    void add_storage_device(i_storage_device_object* device) override {
        if (!g_log.device)
            g_log.device = device;
        // Reading through the read-ahead device must work during the scan.
        device_ = device;
    }
    void set_block_size(int sectors) override { g_log.block_size = sectors; }
    void init_searcher() override { g_log.calls.push_back(name_ + ":init"); }
    void flush_searched_info() override { g_log.calls.push_back(name_ + ":flush"); }
    // Logs the block, runs the hook, then reads the block's first sector, so a device that cannot
    // serve reads in mid-scan fails the test.
    signed char analyze_block(long long first, long long count) override {
        {
            // The lock covers the two log entries and is released before on_block runs: the hook
            // of the pause test takes g_log_lock itself, and std::mutex is not recursive, so
            // holding it longer would deadlock.
            std::lock_guard<std::mutex> hold(g_log_lock);
            if (name_ == "fat")
                g_log.blocks.emplace_back(first, count);
            g_log.analyzed.push_back(name_ + ":" + std::to_string(first));
        }
        if (on_block)
            on_block(name_);
        // Room for the one sector read below. A device may report a sector size of 0, as one case
        // of BlockEdges does, and then the buffer falls back to 512 bytes instead of being empty.
        std::vector<char> sector(device_->get_sector_size() > 0 ? device_->get_sector_size() : 512);
        EXPECT_TRUE(device_->read_sector(sector.data(), first, 1));
        return 1;
    }

private:
    std::string name_;
    i_dir_tree_builder* builder_ = nullptr;
    i_storage_device_object* device_ = nullptr;
};

// Stands in for a deleted-file searcher. It succeeds but reports no partition, so an extractor
// made for it fails to initialise.
class fake_deleted_searcher : public i_fs_deleted_recovery_searcher {
public:
    explicit fake_deleted_searcher(const char* name) : name_(name) {}
    void add_dir_tree_builder(i_dir_tree_builder*) override {
        g_log.calls.push_back(name_ + ":builder");
    }
    int get_searched_pt(searched_pt_info**, int) override { return 0; }
    j8_result search_deleted_files(i_storage_device_object* volume, i_progress_wapper*) override {
        // Overwritten on every search, unlike the complete fake, so the log holds the volume of
        // the latest one.
        g_log.device = volume;
        g_log.calls.push_back(name_ + ":search");
        return 0;
    }

private:
    std::string name_;
};

// Extractor whose only real behaviour is to accept or refuse a searcher. It deletes itself in
// j8_release, so it has to come from new, as the hook in with_fake_searchers does.
class fake_extractor : public i_data_recovery_wapper {
public:
    j8_result intialize(i_fs_searcher* searcher, i_storage_device_object* device) override {
        searched_pt_info* parts[4] = {};
        // A missing searcher or device counts as zero partitions, so both take the same failure
        // path as a searcher that found nothing.
        int n = searcher && device ? searcher->get_searched_pt(parts, 4) : 0;
        // get_searched_pt hands over ownership, so the partitions are deleted here; only their
        // number matters to the result.
        for (int i = 0; i < n; ++i) delete parts[i];
        return n ? 0 : make_result(j8_module_extract, 1, 0xD01);
    }
    IFileReader* set_file_node(i_file_object*) override { return nullptr; }
    j8_result recover_file_to(const char*, i_progress_wapper*) override { return 0; }
    j8_result recover_file_into(const recovery_file_place*, i_progress_wapper*) override {
        return 0;
    }
    unsigned int read_first_image(char*, unsigned int) override { return 0; }
    void j8_release() override { delete this; }
};

// Registers the fakes for one test and restores the table afterwards.
class with_fake_searchers {
public:
    // Saves the whole table and the extractor hook before touching either, then swaps in factories
    // for the fakes. find_searcher_entry must find each role and type listed here, because its
    // result is used directly.
    with_fake_searchers() {
        for (unsigned int i = 0; i < searcher_table_size(); ++i)
            saved_.push_back(searcher_table()[i]);
        saved_hook_ = data_recovery_object_hook();
        find_searcher_entry(searcher_role_complete, SEARCHER_HFSPLUS)->create_complete =
            []() -> i_fs_complete_searcher* { return new fake_complete_searcher("hfs"); };
        find_searcher_entry(searcher_role_complete, SEARCHER_EXFAT)->create_complete =
            []() -> i_fs_complete_searcher* { return new fake_complete_searcher("exfat"); };
        find_searcher_entry(searcher_role_complete, SEARCHER_FAT)->create_complete =
            []() -> i_fs_complete_searcher* { return new fake_complete_searcher("fat"); };
        find_searcher_entry(searcher_role_complete, SEARCHER_RAW)->create_complete =
            []() -> i_fs_complete_searcher* { return new fake_complete_searcher("raw"); };
        find_searcher_entry(searcher_role_deleted, SEARCHER_EXFAT)->create_deleted =
            []() -> i_fs_deleted_recovery_searcher* { return new fake_deleted_searcher("exfat"); };
        find_searcher_entry(searcher_role_deleted, SEARCHER_FAT)->create_deleted =
            []() -> i_fs_deleted_recovery_searcher* { return new fake_deleted_searcher("fat"); };
        find_searcher_entry(searcher_role_deleted, SEARCHER_HFSPLUS)->create_deleted =
            []() -> i_fs_deleted_recovery_searcher* { return new fake_deleted_searcher("hfs"); };
        data_recovery_object_hook() = []() -> i_data_recovery_wapper* {
            return new fake_extractor();
        };
        // Clears the log as well, so a test that builds one of these in every pass of a loop
        // starts each pass with no entries from the last.
        g_log = searcher_log();
    }
    // Puts back every entry by index, including those a test cleared itself, such as the null
    // factories in the Failures test of the complete controller. Without this the last test in the
    // file would see fakes instead of the registered searchers.
    ~with_fake_searchers() {
        for (unsigned int i = 0; i < searcher_table_size(); ++i) searcher_table()[i] = saved_[i];
        data_recovery_object_hook() = saved_hook_;
    }

private:
    std::vector<searcher_table_entry> saved_;
    data_recovery_object_factory saved_hook_;
};

// Keeps a copy of every progress record, since the caller may reuse its own, and answers
// continue_work from go_on. Setting go_on to 0 before the start asks for a stop at the first
// question.
class recording_progress : public i_progress_wapper {
public:
    unsigned long long update_progress(_PROGRESS_INFO* info) override {
        records.push_back(*info);
        return 0;
    }
    signed char continue_work() override { return go_on; }
    signed char isOperationFinished() override { return 1; }
    void finishOperation(signed char) override {}
    // Percent as the front end shows it (a total of 0 counts as 1).
    static unsigned long long percent(const _PROGRESS_INFO& info) {
        // Integer division rounds down: 80 of 101 gives 8000 / 101 = 79.
        return info.current * 100 / (info.total ? info.total : 1);
    }
    std::vector<_PROGRESS_INFO> records;
    signed char go_on = 1;
};

// Accepts every node and root object and drops it; these tests look at control flow, not at the
// tree.
class null_sink : public i_dir_tree_object {
public:
    signed char show_nodes_2_ui(i_file_object**, unsigned int, signed char) override { return 1; }
    signed char show_fs_root_object(IFilesystemNode*) override { return 1; }
};

using controller_ptr = j8_ptr<i_data_recovery_controller>;

// Creates and initialises a controller. The checks are EXPECT because ASSERT returns without a
// value, which a function with a result cannot do; hence the test for null before the call, and a
// null controller can reach the caller.
controller_ptr make_controller(_RECOVERY_CONTROLLER_TYPE type) {
    controller_ptr controller(create_recovery_controller(type));
    EXPECT_TRUE(controller);
    if (controller) {
        EXPECT_EQ(controller->intialize(create_filter_object()), 1);
    }
    return controller;
}

// 10000 sectors make a full block of 8192 and a rest of 1808. The test follows one scan from
// set-up to the extractor.
TEST(CompleteController, TenThousandSectorsInTwoBlocks) {
    with_fake_searchers fakes;
    pattern_device device(10000, 512, false);
    recording_progress progress;
    null_sink sink;
    controller_ptr controller = make_controller(RECOVERY_CONTROLLER_COMPLETE);
    ASSERT_EQ(controller->start_data_recovery(&device, &progress, &sink), 0u);

    // In sectors, not bytes: 8192 × 512 is 4194304 bytes.
    EXPECT_EQ(g_log.block_size, 8192);
    EXPECT_EQ(g_log.blocks,
              (std::vector<std::pair<long long, long long>>{{0, 8192}, {8192, 1808}}));
    // Each searcher gets its builder and is initialised before the next one is set up; the flushes
    // follow in the same order after the loop. No raw entry appears, because this controller type
    // leaves that searcher out.
    EXPECT_EQ(g_log.calls, (std::vector<std::string>{"hfs:builder", "hfs:init", "exfat:builder",
                                                     "exfat:init", "fat:builder", "fat:init",
                                                     "hfs:flush", "exfat:flush", "fat:flush"}));
    ASSERT_GE(progress.records.size(), 4u);
    EXPECT_EQ(progress.records[0].state, 2);
    const _PROGRESS_INFO& first = progress.records[1];
    EXPECT_EQ(first.state, 0);
    // Two blocks plus one: the extra step belongs to the closing record, so the bar cannot be full
    // while blocks are still being read.
    EXPECT_EQ(first.total, 3u);
    EXPECT_EQ(first.current, 0u);
    const _PROGRESS_INFO& last = progress.records.back();
    EXPECT_EQ(last.state, 3);
    EXPECT_EQ(recording_progress::percent(last), 100u);
    // The searchers read through the read-ahead wrapper, not the device itself.
    EXPECT_NE(g_log.device, &device);

    // FAT took part in the scan and its fake reports a partition, so an extractor comes back,
    // which the caller must release. RAW was not part of this scan, so the same call gives null.
    i_data_recovery_wapper* extractor = controller->get_data_recovery_interface(SEARCHER_FAT);
    EXPECT_NE(extractor, nullptr);
    j8_release(extractor);
    EXPECT_EQ(controller->get_data_recovery_interface(SEARCHER_RAW), nullptr);
}

// The block loop fills the bar to ⌊blocks × 0.8⌋ of its total (one more than the
// blocks), then the final record completes it.
TEST(CompleteController, ProgressReachesEightyPercentInTheLoop) {
    with_fake_searchers fakes;
    const long long blocks = 100;
    pattern_device device(blocks * 8192, 512, false);
    recording_progress progress;
    null_sink sink;
    controller_ptr controller = make_controller(RECOVERY_CONTROLLER_COMPLETE);
    ASSERT_EQ(controller->start_data_recovery(&device, &progress, &sink), 0u);
    // Two records come before the loop, at indexes 0 and 1, then one for each block at 2 to 101,
    // and the closing one at 102: 103 in all.
    ASSERT_EQ(progress.records.size(), 1 + 1 + blocks + 1);
    unsigned long long previous = 0;
    for (long long i = 0; i < blocks; ++i) {
        const _PROGRESS_INFO& record = progress.records[2 + i];
        EXPECT_EQ(record.state, 2);
        EXPECT_EQ(record.total, static_cast<unsigned long long>(blocks + 1));
        // The value may repeat, because rounding down 0.8 of a block count gives the same number
        // for some neighbours, but it must not fall.
        EXPECT_GE(record.current, previous);
        previous = record.current;
    }
    // Index 101 is the record of the last block. Its current is 100 × 0.8 = 80 out of a total of
    // 101, which shows as 79 percent.
    const _PROGRESS_INFO& loop_end = progress.records[1 + blocks];
    EXPECT_EQ(loop_end.current, 80u);
    EXPECT_EQ(recording_progress::percent(loop_end), 79u);
    EXPECT_EQ(progress.records.back().state, 3);
    EXPECT_EQ(recording_progress::percent(progress.records.back()), 100u);
}

// The block is a fixed number of bytes, so its sector count follows the sector size: 4194304 / 512
// = 8192, and 4194304 / 4096 = 1024. The last block is cut to what is left, down to a single
// sector, and an exact fit adds no empty block.
TEST(CompleteController, BlockEdges) {
    struct block_case {
        const char* what;
        long long sectors;
        int sector_size;
        std::vector<std::pair<long long, long long>> blocks;
        int block_size;
    } cases[] = {
        {"last sector alone in a final block", 8193, 512, {{0, 8192}, {8192, 1}}, 8192},
        {"sector size 0 reads as 512", 9000, 0, {{0, 8192}, {8192, 808}}, 8192},
        {"4096-byte sectors", 2048, 4096, {{0, 1024}, {1024, 1024}}, 1024},
        {"exactly one block", 8192, 512, {{0, 8192}}, 8192},
    };
    for (const block_case& c : cases) {
        with_fake_searchers fakes;
        pattern_device device(c.sectors, c.sector_size, false);
        recording_progress progress;
        null_sink sink;
        // The partition type goes through the same block loop, so these cases cover it as well.
        controller_ptr controller = make_controller(RECOVERY_CONTROLLER_PARTITION);
        EXPECT_EQ(controller->get_controller_type(), RECOVERY_CONTROLLER_PARTITION);
        EXPECT_EQ(controller->start_data_recovery(&device, &progress, &sink), 0u) << c.what;
        EXPECT_EQ(g_log.blocks, c.blocks) << c.what;
        EXPECT_EQ(g_log.block_size, c.block_size) << c.what;
    }
}

// A stop is not an error: the result is still 0, the searchers are still flushed and the closing
// record is still sent, although no block was analysed.
TEST(CompleteController, StopBeforeTheFirstBlockStillFlushes) {
    with_fake_searchers fakes;
    pattern_device device(10000, 512, false);
    recording_progress progress;
    progress.go_on = 0;
    null_sink sink;
    controller_ptr controller = make_controller(RECOVERY_CONTROLLER_COMPLETE);
    ASSERT_EQ(controller->start_data_recovery(&device, &progress, &sink), 0u);
    EXPECT_TRUE(g_log.blocks.empty());
    EXPECT_EQ(std::count_if(g_log.calls.begin(), g_log.calls.end(),
                            [](const std::string& c) { return c.ends_with(":flush"); }),
              3);
    ASSERT_FALSE(progress.records.empty());
    EXPECT_EQ(progress.records.back().state, 3);
    // The closing record carries a current of 1 even when no block was counted, so a front end
    // still sees the operation end.
    EXPECT_EQ(progress.records.back().current, 1u);
}

// The device is smaller than one block. The log must name the raw searcher alone, and since FAT
// did not run, asking for its extractor gives null.
TEST(CompleteController, RawControllerRunsOnlyTheRawSearcher) {
    with_fake_searchers fakes;
    pattern_device device(100, 512, false);
    recording_progress progress;
    null_sink sink;
    controller_ptr controller = make_controller(RECOVERY_CONTROLLER_RAW);
    ASSERT_EQ(controller->start_data_recovery(&device, &progress, &sink), 0u);
    EXPECT_EQ(g_log.calls, (std::vector<std::string>{"raw:builder", "raw:init", "raw:flush"}));
    EXPECT_EQ(controller->get_data_recovery_interface(SEARCHER_FAT), nullptr);
}

// set_parallel is reached through the concrete class, so this fits only the controllers derived
// from completed_recovery_controller. A failed ASSERT leaves this helper, not the test that called
// it.
void set_parallel(const controller_ptr& controller, bool parallel) {
    auto* complete = dynamic_cast<completed_recovery_controller*>(controller.get());
    ASSERT_NE(complete, nullptr);
    complete->set_parallel(parallel);
}

// The blocks one searcher saw, in order.
std::vector<std::string> blocks_of(const std::string& name) {
    // Reads the log without the lock, so call it after the scan has returned. The colon is part of
    // the prefix, so a name cannot match a longer one that begins with it.
    std::vector<std::string> seen;
    for (const std::string& entry : g_log.analyzed)
        if (entry.starts_with(name + ":"))
            seen.push_back(entry);
    return seen;
}

TEST(CompleteController, DeepWithRawHandsEveryBlockToAllFourSearchers) {
    // The same scan runs with and without workers. What each searcher sees and the order of the
    // flushes must agree; only the interleaving between searchers may differ.
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "workers" : "one thread");
        with_fake_searchers fakes;
        pattern_device device(10000, 512, false);
        recording_progress progress;
        null_sink sink;
        controller_ptr controller = make_controller(RECOVERY_CONTROLLER_COMPLETE_RAW);
        set_parallel(controller, parallel);
        ASSERT_EQ(controller->start_data_recovery(&device, &progress, &sink), 0u);
        if (!parallel) {
            // In turn, block by block.
            EXPECT_EQ(g_log.analyzed,
                      (std::vector<std::string>{"hfs:0", "exfat:0", "fat:0", "raw:0", "hfs:8192",
                                                "exfat:8192", "fat:8192", "raw:8192"}));
        } else {
            // Each searcher every block in order; between searchers any order.
            EXPECT_EQ(g_log.analyzed.size(), 8u);
            for (const char* name : {"hfs", "exfat", "fat", "raw"})
                EXPECT_EQ(blocks_of(name), (std::vector<std::string>{std::string(name) + ":0",
                                                                      std::string(name) + ":8192"}));
        }
        // One flush for each searcher, so a worker that finishes must not flush on its own in
        // addition to the controller.
        EXPECT_EQ(std::count_if(g_log.calls.begin(), g_log.calls.end(),
                                [](const std::string& c) { return c.ends_with(":flush"); }),
                  4);
        // Flushed in list order after the loop, whichever loop ran.
        EXPECT_EQ(std::vector<std::string>(g_log.calls.end() - 4, g_log.calls.end()),
                  (std::vector<std::string>{"hfs:flush", "exfat:flush", "fat:flush", "raw:flush"}));
        // RAW is the last in the list and FAT comes from the middle; both must still be found by
        // type after either loop.
        for (_tagSearcherType type : {SEARCHER_RAW, SEARCHER_FAT}) {
            j8_ptr<i_data_recovery_wapper> extractor(
                controller->get_data_recovery_interface(type));
            EXPECT_TRUE(extractor) << type;
        }
    }
}

// Answers go on until its sixth question, which either stops the scan or waits out a pause
// of 300 ms; notes while it does so.
class pausing_progress : public recording_progress {
public:
    // With pause false the sixth question ends the scan, with pause true it delays it.
    explicit pausing_progress(bool pause) : pause_(pause) {}
    signed char continue_work() override {
        // The counter equals 6 once, so later questions get a yes again. With one question before
        // each block, five blocks pass before the sixth question is answered.
        if (++questions_ != 6)
            return 1;
        if (!pause_) {
            // Set before the answer is returned, so a block that starts after this point is
            // counted by the hook.
            stopped = true;
            return 0;
        }
        paused = true;
        // The pause is nothing but a late answer: the thread that asked is held here, and the
        // other workers must come to rest because of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        paused = false;
        return 1;
    }
    // Atomic because the on_block hook reads the flags from worker threads while continue_work
    // changes them.
    std::atomic<bool> paused{false};
    std::atomic<bool> stopped{false};

private:
    bool pause_;
    int questions_ = 0;
};

// The RAW fake takes 20 ms a block, so the others run ahead of it: a pause or stop must
// still hold it (and them) after the block each one is on.
TEST(CompleteController, PauseAndStopTakeEffectWithinOneBlockOnEveryWorker) {
    struct pause_case {
        const char* what;
        bool parallel;
        bool pause;
    } cases[] = {
        {"stop, one thread", false, false},
        {"stop, workers", true, false},
        {"pause, one thread", false, true},
        {"pause, workers", true, true},
    };
    // At 20 ms a block the raw fake needs at least 800 ms for 40 blocks, so a hold at the sixth
    // question falls well inside the scan.
    const long long blocks = 40;
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.what);
        with_fake_searchers fakes;
        pattern_device device(blocks * 8192, 512, false);
        pausing_progress progress(c.pause);
        null_sink sink;
        // Counts, by searcher, the blocks begun during a pause or after a stop. Workers share the
        // map, so the hook changes it under g_log_lock.
        std::map<std::string, int> started_while_held;
        // The hook is static and captures this pass's locals by reference, so it is cleared as
        // soon as the scan has returned, before they go out of scope.
        fake_complete_searcher::on_block = [&](const std::string& name) {
            if (progress.paused || progress.stopped) {
                std::lock_guard<std::mutex> hold(g_log_lock);
                ++started_while_held[name];
            }
            if (name == "raw")
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        controller_ptr controller = make_controller(RECOVERY_CONTROLLER_COMPLETE_RAW);
        set_parallel(controller, c.parallel);
        ASSERT_EQ(controller->start_data_recovery(&device, &progress, &sink), 0u);
        fake_complete_searcher::on_block = nullptr;
        for (const char* name : {"hfs", "exfat", "fat", "raw"}) {
            // One is allowed, not zero: a worker may have been let through to its next block just
            // before the flag was set. A second would mean it ran on without waiting. A searcher
            // that never started one reads as 0 through operator[].
            EXPECT_LE(started_while_held[name], 1) << name;
            const size_t seen = blocks_of(name).size();
            // A pause must lose nothing, so all 40 blocks arrive; a stop leaves at most the five
            // already let through.
            if (c.pause)
                EXPECT_EQ(seen, static_cast<size_t>(blocks)) << name;
            else
                EXPECT_LE(seen, 5u) << name;  // five blocks were let through before the stop
        }
        // Paused or stopped, the scan ends with the same closing state.
        EXPECT_EQ(progress.records.back().state, 3);
    }
}

// One controller takes all the bad calls in turn, so a refused start must leave it able to report
// the next error. Each cause has a kind of its own: 0x403 for a missing device and 0x402 when no
// searcher can be created.
TEST(CompleteController, Failures) {
    with_fake_searchers fakes;
    pattern_device device(100, 512, false);
    recording_progress progress;
    null_sink sink;
    controller_ptr controller = make_controller(RECOVERY_CONTROLLER_COMPLETE);
    EXPECT_EQ(result_kind(controller->start_data_recovery(nullptr, &progress, &sink)), 0x403u);
    EXPECT_EQ(result_module(controller->start_data_recovery(&device, nullptr, &sink)), 0x04u);
    // A value outside the known types gives null instead of a default controller.
    EXPECT_EQ(create_recovery_controller(static_cast<_RECOVERY_CONTROLLER_TYPE>(5)), nullptr);
    // No searcher registered at all.
    for (unsigned int i = 0; i < searcher_table_size(); ++i)
        searcher_table()[i].create_complete = nullptr;
    EXPECT_EQ(result_kind(controller->start_data_recovery(&device, &progress, &sink)), 0x402u);
}

// The file system type in the volume information picks the searcher, and the three FAT types share
// one. An unsupported type must fail before any searcher is set up.
TEST(DeletedController, PicksTheSearcherOfTheFileSystem) {
    struct fs_case {
        uint32_t fs_type;
        const char* searcher;  // null: unsupported
    } cases[] = {
        {FS_EXFAT, "exfat"}, {FS_FAT16, "fat"},  {FS_FAT32, "fat"},     {FS_FAT12, "fat"},
        {FS_HFSPLUS, "hfs"}, {FS_NTFS, nullptr}, {FS_UNKNOWN, nullptr},
    };
    for (const fs_case& c : cases) {
        with_fake_searchers fakes;
        pattern_device device(100, 512);
        auto* info = new _tagVOLUME_INFORMATION();
        info->fs_type = c.fs_type;
        copy_record_text(info->fs_label, "CARD");
        // The controller learns the file system from this user data, not from the sectors; the
        // label read back below comes from the same record.
        device.set_user_data(create_volume_info_wapper(info));
        EXPECT_STREQ(get_device_desc(&device), "CARD");
        recording_progress progress;
        null_sink sink;
        controller_ptr controller = make_controller(RECOVERY_CONTROLLER_DELETED);
        j8_result result = controller->start_data_recovery(&device, &progress, &sink);
        if (c.searcher) {
            EXPECT_EQ(result, 0u) << c.fs_type;
            EXPECT_EQ(g_log.calls, (std::vector<std::string>{std::string(c.searcher) + ":builder",
                                                             std::string(c.searcher) + ":search"}));
            // Unlike the complete scan, the searcher gets the device itself and not a read-ahead
            // wrapper.
            EXPECT_EQ(g_log.device, &device);
        } else {
            EXPECT_EQ(result_kind(result), 0x401u) << c.fs_type;
            // A refused volume leaves no searcher calls behind, yet the closing record is still
            // sent, so a front end waiting for the end is released.
            EXPECT_TRUE(g_log.calls.empty());
            ASSERT_FALSE(progress.records.empty());
            EXPECT_EQ(progress.records.back().state, 3);
            EXPECT_EQ(progress.records.back().current, 1u);
            EXPECT_EQ(controller->get_data_recovery_interface(SEARCHER_FAT), nullptr);
        }
    }
}

// Refusals of the deleted scan: a whole disk is turned away by its device type, a volume by what
// is known of its file system.
TEST(DeletedController, Failures) {
    with_fake_searchers fakes;
    recording_progress progress;
    null_sink sink;
    controller_ptr controller = make_controller(RECOVERY_CONTROLLER_DELETED);
    pattern_device disk(100, 512);
    disk.set_type(DEVICE_DISK);
    EXPECT_EQ(result_kind(controller->start_data_recovery(&disk, &progress, &sink)), 0x404u);
    // Without user data the description is an empty string, not null, so callers may use it as
    // text directly.
    EXPECT_EQ(get_device_desc(&disk), std::string());
    pattern_device bare(100, 512);
    // A volume with no information attached gives the same kind as one with an unsupported file
    // system.
    EXPECT_EQ(result_kind(controller->start_data_recovery(&bare, &progress, &sink)), 0x401u);
    EXPECT_EQ(result_kind(controller->start_data_recovery(&bare, nullptr, &sink)), 1u);
    EXPECT_EQ(controller->intialize(nullptr), 0);
    // The extractor of a searcher that found no partition is refused.
    auto* info = new _tagVOLUME_INFORMATION();
    info->fs_type = FS_FAT32;
    bare.set_user_data(create_volume_info_wapper(info));
    // The scan itself succeeds here. The extractor is refused because fake_deleted_searcher
    // reports zero partitions, which makes fake_extractor's intialize fail.
    ASSERT_EQ(controller->start_data_recovery(&bare, &progress, &sink), 0u);
    EXPECT_EQ(controller->get_data_recovery_interface(SEARCHER_FAT), nullptr);
}

}  // namespace

// The complete searchers a deep scan runs in this build, as registered in the searcher
// table: the list changes when another file system's complete searcher lands.
TEST(CompleteController, RunsTheRegisteredCompleteSearchers) {
    // Deriving from the controller gives access to create_searcher and searchers_, so the list can
    // be read without a device or a scan. No fakes are installed in this test, so the factories
    // are the registered ones.
    struct probe : completed_recovery_controller {
        std::vector<_tagSearcherType> types() {
            create_searcher();
            std::vector<_tagSearcherType> out;
            for (const _SEARCHER_INFO& info : searchers_) out.push_back(info.type);
            return out;
        }
    };
    for (_RECOVERY_CONTROLLER_TYPE kind : {RECOVERY_CONTROLLER_COMPLETE, RECOVERY_CONTROLLER_PARTITION}) {
        controller_ptr made = make_controller(kind);
        EXPECT_NE(dynamic_cast<completed_recovery_controller*>(made.get()), nullptr);
    }
    // The order counts too: it is the order in which searchers are set up, handed blocks on one
    // thread and flushed.
    EXPECT_EQ(probe().types(),
              (std::vector<_tagSearcherType>{SEARCHER_HFSPLUS, SEARCHER_EXFAT, SEARCHER_FAT}));
}
