// The scan coordinator with fake controllers and a fake device selection.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/CJ8FileFilterWapper.h"
#include "tests/fixtures/engine_fakes.h"

namespace {

using vt::fake_node;
using vt::pattern_device;

// A coordinator of its own for each test (the program uses the single instance).
class test_coordinator : public CDataRecoveryControllerWapper {};

// The fakes write here and the tests read from it, because make_fake_controller gives a controller
// only its type and no way back to the test. It is global, so it has to be replaced before each
// test or counts would carry over.
struct controller_log {
    int created = 0;
    std::vector<_RECOVERY_CONTROLLER_TYPE> kinds;
    // Its size doubles as the index of the scan in progress: each start_data_recovery appends one
    // entry just before it returns.
    std::vector<int> status_after_final;  // coordinator status after each final record
    // Compared with the zero-based index of the scan. The default -1 matches no index, so a test
    // that leaves it alone gets no stop.
    int stop_on_device = -1;              // the fake asks for a stop while scanning it
};
controller_log g_controllers;

class fake_controller : public i_data_recovery_controller {
public:
    explicit fake_controller(_RECOVERY_CONTROLLER_TYPE type) : type_(type) {}
    _RECOVERY_CONTROLLER_TYPE get_controller_type() override { return type_; }
    // Returns 1 only when a filter object is handed over, so a coordinator that passed none would
    // see this return 0.
    signed char intialize(i_file_filter_object* filter) override { return filter ? 1 : 0; }
    // Plays a whole scan in one call: one running record, an optional stop, one final record. The
    // device and the tree are ignored, so nothing is read from the pattern devices here.
    j8_result start_data_recovery(i_storage_device_object*, i_progress_wapper* progress,
                                  i_dir_tree_object*) override {
        // The progress object has to be a CJ8UIProgress as well, since stopProgress and GetStatus
        // are reached through this cast.
        auto* coordinator = dynamic_cast<CJ8UIProgress*>(progress);
        const int index = static_cast<int>(g_controllers.status_after_final.size());
        _PROGRESS_INFO running = make_progress_info(PROGRESS_RUNNING, 1, 0);
        progress->update_progress(&running);
        // The stop falls between the two records, so the final record reaches a coordinator that
        // has already been told to stop.
        if (index == g_controllers.stop_on_device)
            coordinator->stopProgress();
        _PROGRESS_INFO done = make_progress_info(PROGRESS_FINISHED, 1, 1);
        progress->update_progress(&done);
        // Read after the final record has been handled, so the entry shows what that record did to
        // the status. Moved above update_progress, it would show the status during the scan
        // instead.
        g_controllers.status_after_final.push_back(coordinator->GetStatus());
        return 0;
    }
    i_data_recovery_wapper* get_data_recovery_interface(_tagSearcherType) const override {
        return nullptr;
    }
    // The object frees itself, so it has to come from new, as in make_fake_controller, and must
    // not be touched after this call.
    void j8_release() override { delete this; }

private:
    _RECOVERY_CONTROLLER_TYPE type_;
};

i_data_recovery_controller* make_fake_controller(_RECOVERY_CONTROLLER_TYPE type) {
    ++g_controllers.created;
    g_controllers.kinds.push_back(type);
    return new fake_controller(type);
}

// Owns its devices and hands out plain pointers, so the selection has to outlive the scan that
// uses them.
class fake_selection : public i_scan_device_source {
public:
    explicit fake_selection(int count) {
        for (int i = 0; i < count; ++i) devices.emplace_back(new pattern_device(100, 512));
    }
    std::vector<i_storage_device_object*> prepare_scan_list(bool deep) override {
        // Kept only so that a test can check which mode the coordinator passed on; the list is the
        // same either way.
        deep_asked = deep;
        std::vector<i_storage_device_object*> list;
        for (auto& d : devices) list.push_back(d.get());
        return list;
    }
    // Appends rather than overwrites, so a test can count one call for each device scanned.
    void set_current_device(i_storage_device_object* device) override { current.push_back(device); }
    std::vector<std::unique_ptr<pattern_device>> devices;
    std::vector<i_storage_device_object*> current;
    bool deep_asked = false;
};

class Coordinator : public ::testing::Test {
protected:
    void SetUp() override {
        // The log and the file filter are shared by the whole program, so both are reset here; the
        // coordinator is a fresh member for each test.
        g_controllers = controller_log();
        coordinator.SetControllerFactory(make_fake_controller);
        CJ8FileFilterWapper::instance().ResetFilter(FILTER_ALL);
    }
    test_coordinator coordinator;
};

TEST_F(Coordinator, ThreeVolumesStayRunningUntilTheLast) {
    fake_selection selection(3);
    coordinator.SetScanDeviceSource(&selection);
    coordinator.SetStatus(STATUS_RUNNING);
    EXPECT_EQ(coordinator.ScanSelectedDevices(), 0u);
    EXPECT_EQ(g_controllers.created, 3);
    EXPECT_EQ(coordinator.GetControllers().size(), 3u);
    // The final records of the first two volumes leave the status at 2, and only the third brings
    // it to 0. If one volume's end finished the whole run, the first entry would already be 0.
    EXPECT_EQ(g_controllers.status_after_final, (std::vector<int>{2, 2, 0}));
    EXPECT_EQ(selection.current.size(), 3u);
    EXPECT_FALSE(selection.deep_asked);
    EXPECT_EQ(g_controllers.kinds,
              (std::vector<_RECOVERY_CONTROLLER_TYPE>(3, RECOVERY_CONTROLLER_DELETED)));
    EXPECT_TRUE(coordinator.isExited());
}

TEST_F(Coordinator, StopDuringTheFirstOfThree) {
    fake_selection selection(3);
    coordinator.SetScanDeviceSource(&selection);
    // The log is empty when the first scan starts, so its index is 0 and the stop fires there.
    g_controllers.stop_on_device = 0;
    coordinator.SetStatus(STATUS_RUNNING);
    coordinator.ScanSelectedDevices();
    EXPECT_EQ(g_controllers.created, 1);
    EXPECT_EQ(g_controllers.status_after_final, (std::vector<int>{0}));
    // Two of the three volumes were not scanned, yet the remaining count has to be 0 after a stop
    // and not 2.
    EXPECT_EQ(coordinator.GetDevicesRemaining(), 0);
}

// The calls build on each other, since the deep and RAW settings persist between scans. In order:
// a quick volume gives DELETED, a deep volume COMPLETE, a deep disk PARTITION. With RAW only set,
// the deep disk and the quick volume both give RAW, so that setting outranks the other two.
TEST_F(Coordinator, ControllerKindByDeviceAndMode) {
    pattern_device disk(100, 512);
    disk.set_type(DEVICE_DISK);
    pattern_device volume(100, 512);
    coordinator.SetStatus(STATUS_RUNNING);
    coordinator.ScanStorageDevice(&volume);
    coordinator.SetDeepScan(1);
    coordinator.ScanStorageDevice(&volume);
    coordinator.ScanStorageDevice(&disk);
    coordinator.SetRAWOnly(1);
    coordinator.ScanStorageDevice(&disk);
    coordinator.SetDeepScan(0);
    coordinator.ScanStorageDevice(&volume);
    EXPECT_EQ(g_controllers.kinds, (std::vector<_RECOVERY_CONTROLLER_TYPE>{
                                       RECOVERY_CONTROLLER_DELETED, RECOVERY_CONTROLLER_COMPLETE,
                                       RECOVERY_CONTROLLER_PARTITION, RECOVERY_CONTROLLER_RAW,
                                       RECOVERY_CONTROLLER_RAW}));
    EXPECT_EQ(result_kind(coordinator.ScanStorageDevice(nullptr)), 1u);
}

// The first promise makes sure that the other thread owns the lock before the scan starts; the
// second keeps it held until the result has been awaited. Without the first, the scan could win
// the race and run normally.
TEST_F(Coordinator, BusyWhenAnotherThreadHoldsTheProgressLock) {
    pattern_device volume(100, 512);
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        autolocker<recursive_mutex_locker> hold(coordinator.progress_lock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto scan =
        std::async(std::launch::async, [&] { return coordinator.ScanStorageDevice(&volume); });
    // The scan runs on its own thread with a time limit, so a coordinator that waits for the lock
    // fails the test instead of hanging it.
    const bool returned = scan.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The release and the join come before the ASSERT, which leaves the function on failure.
    // Destroying a thread that is still joinable would end the program, and the future's
    // destructor would wait for a scan still blocked on the lock.
    release.set_value();
    holder.join();
    ASSERT_TRUE(returned) << "ScanStorageDevice waited for the lock";
    const j8_result result = scan.get();
    EXPECT_EQ(result_module(result), 0x02u);
    EXPECT_EQ(result_kind(result), 1u);
    // The refusal comes before the factory is asked, so no controller is created and then thrown
    // away.
    EXPECT_EQ(g_controllers.created, 0);
}

TEST_F(Coordinator, ContinueWorkSleepsWhilePausedAndStops) {
    coordinator.SetStatus(STATUS_RUNNING);
    EXPECT_EQ(coordinator.continue_work(), 1);
    coordinator.pauseAndResume();
    EXPECT_EQ(coordinator.GetStatus(), STATUS_PAUSED);
    // The paused call blocks its caller, so it runs on another thread while this one checks that
    // it is still waiting after 300 ms, then stops it.
    auto waiting = std::async(std::launch::async, [&] { return coordinator.continue_work(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "continue_work returned while paused";
    coordinator.stopProgress();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(coordinator.isUpdateNeeded(), 1);

    // Of the values listed, only 2 and 5 let work go on. A paused status cannot stand in this
    // table, because continue_work would wait on the only thread that could wake it.
    struct status_case {
        int status;
        signed char go_on;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 0}, {5, 1}};
    for (const status_case& c : cases) {
        coordinator.SetStatus(c.status);
        EXPECT_EQ(coordinator.continue_work(), c.go_on) << c.status;
    }
    // A stop with nothing running must leave the status idle and not turn it into a stopped one.
    coordinator.SetStatus(STATUS_IDLE);
    coordinator.stopProgress();
    EXPECT_EQ(coordinator.GetStatus(), STATUS_IDLE);
}

// A small found tree shown to the coordinator: root ─ DCIM ─ {a.jpg (deleted), b.jpg},
// root ─ c.mp3.
class CoordinatorTables : public Coordinator {
protected:
    void SetUp() override {
        Coordinator::SetUp();
        root.add_children(&dcim);
        dcim.add_children(&a);
        dcim.add_children(&b);
        root.add_children(&c);
        // The times are creation, modification and access, in that order. A zero keeps b out of
        // the creation and access tables, so each of those holds one file while the modification
        // table holds two.
        a.deleted()->size(100)->times(1700000000, 1710000000, 1720000000);
        b.size(50)->times(0, 1710000000, 0);
        c.size(7);
        ASSERT_EQ(coordinator.show_fs_root_object(&root), 1);
        // The folder is passed along with the files, but the totals count only the three files.
        i_file_object* nodes[] = {&dcim, &a, &b, &c};
        ASSERT_EQ(coordinator.show_nodes_2_ui(nodes, 4, 0), 1);
    }
    // The nodes belong to this derived fixture and are destroyed before the coordinator in its
    // base, so the coordinator has to forget them while they still exist.
    void TearDown() override { coordinator.ClearData(); }
    basic_fs_node root{"CARD (FAT/FAT32)", "CARD", SEARCHER_FAT, 2};
    // The last two numbers tie the tree together: a and b end in 5, the number of dcim, while dcim
    // and c end in 2, the number of root.
    fake_node dcim{"DCIM", true, 5, 2};
    fake_node a{"a.jpg", false, 10, 5};
    fake_node b{"B.JPG", false, 11, 5};
    fake_node c{"c.mp3", false, 12, 2};
};

TEST_F(CoordinatorTables, FilesByTypeAndMonth) {
    EXPECT_EQ(coordinator.GetScanFileCnt(), 3u);
    // 100 + 50 + 7; the folder adds nothing.
    EXPECT_EQ(coordinator.GetScanFileSize(), 157u);
    j8_type_table types = coordinator.GetTypeMap();
    EXPECT_EQ(types[FILTER_PICTURE].size(), 2u);
    EXPECT_EQ(types[FILTER_AUDIO].size(), 1u);
    j8_month_table created = coordinator.GetCreateTimeMap();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[2023][11].size(), 1u);  // 2023-11-14 UTC
    j8_month_table modified = coordinator.GetModifyTimeMap();
    EXPECT_EQ(modified[2024][3].size(), 2u);  // 2024-03-09 UTC
    j8_month_table accessed = coordinator.GetAccessTimeMap();
    ASSERT_EQ(accessed.size(), 1u);
    EXPECT_EQ(accessed[2024][7].size(), 1u);  // 2024-07-03 UTC
    // A successful find uses the entry up, so the second call returns 0 until RefreshAllData makes
    // the folder available again.
    EXPECT_EQ(coordinator.FindRemoveData(&dcim), 1);
    EXPECT_EQ(coordinator.FindRemoveData(&dcim), 0);
    coordinator.RefreshAllData();
    EXPECT_EQ(coordinator.FindRemoveData(&dcim), 1);
    // A second showing of the root lists it again.
    coordinator.show_fs_root_object(&root);
    EXPECT_EQ(coordinator.GetFileSystemNode().size(), 2u);
    EXPECT_EQ(coordinator.show_fs_root_object(nullptr), 0);
    EXPECT_EQ(coordinator.show_nodes_2_ui(nullptr, 0, 0), 0);
}

TEST_F(CoordinatorTables, SearchWithAndWithoutDeletedOnly) {
    struct search_case {
        const char* key;
        signed char deleted_only;
        bool a, b, c, dcim;
    } cases[] = {
        {"", 0, true, true, true, true},        {"", 1, true, false, false, true},
        {"JPG", 0, true, true, false, true},    {"b.j", 0, false, true, false, true},
        {"b.j", 1, false, false, false, false}, {"mp3", 0, false, false, true, false},
        {"zzz", 0, false, false, false, false},
    };
    // All rows search the same tree, so each search has to undo the marks of the one before. After
    // "b.j" with deleted only has hidden everything, "mp3" must bring c back.
    for (const search_case& s : cases) {
        coordinator.SetSearchKey(s.key);
        coordinator.SetDeletedOnly(s.deleted_only);
        coordinator.SearchFileNodes();
        const std::string what = std::string(s.key) + (s.deleted_only ? " deleted only" : "");
        EXPECT_EQ(a.is_node_can_be_shown() != 0, s.a) << what;
        EXPECT_EQ(b.is_node_can_be_shown() != 0, s.b) << what;
        EXPECT_EQ(c.is_node_can_be_shown() != 0, s.c) << what;
        // A folder is shown for the sake of what lies below it: "b.j" does not match DCIM, but
        // B.JPG keeps it visible. With deleted only, B.JPG drops out and the folder goes with it.
        EXPECT_EQ(dcim.is_node_can_be_shown() != 0, s.dcim) << what;
        EXPECT_EQ(coordinator.GetStatus(), STATUS_IDLE);
    }
    coordinator.SetSearchKey("");
    EXPECT_EQ(coordinator.GetSearchKey(), nullptr);
    // A null key is ignored and the previous key stays, so null cannot be used to clear the
    // search.
    coordinator.SetSearchKey("x");
    coordinator.SetSearchKey(nullptr);
    EXPECT_STREQ(coordinator.GetSearchKey(), "x");
}

TEST(NameMatch, CaseInsensitiveUtf8) {
    fake_node accented("\xc3\x89t\xc3\xa9.txt", false, 1, 2);  // "Été.txt"
    // Case folding has to work on characters and not bytes: É is C3 89 and é is C3 A9. Accents
    // still count, so "ete" does not match.
    EXPECT_TRUE(CDataRecoveryControllerWapper::is_name_matched(&accented, "\xc3\xa9t\xc3\xa9"));
    EXPECT_TRUE(CDataRecoveryControllerWapper::is_name_matched(&accented, "T\xc3\x89.TXT"));
    EXPECT_FALSE(CDataRecoveryControllerWapper::is_name_matched(&accented, "ete"));
    // FF cannot occur in valid UTF-8. The literal is split because b is a hex digit and would
    // otherwise be read as part of the escape.
    fake_node broken(
        "a\xff"
        "b.txt",
        false, 1, 2);
    EXPECT_TRUE(CDataRecoveryControllerWapper::is_name_matched(&broken,
                                                               "\xff"
                                                               "B"));
    // The invalid byte has to be kept as a character of its own; if it were dropped, the name
    // would contain "ab" and match.
    EXPECT_FALSE(CDataRecoveryControllerWapper::is_name_matched(&broken, "ab"));
}

}  // namespace
