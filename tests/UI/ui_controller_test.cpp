// The desktop program's window-less helpers: size and file-system texts, the first-run
// page, the scan settings and the refresh thread's notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/J8UIController.h"
#include "UI/J8UIFunctions.h"
#include "UI/J8UtilitesFunction.h"
#include "UI/device_controller.h"

namespace {

// The table runs both ways: the byte count is turned into text and that text is read back. The
// text keeps two decimals, so the way back may give another number: 1499 is shown as "1.50 KB",
// which reads as 1500. The unit follows the exact count and not the rounded one, so 999999 stays
// in KB as "1000.00 KB" instead of moving up to "1.00 MB".
TEST(capacity_texts, read_in_decimal_units_and_back) {
    struct {
        uint64_t bytes;
        const char* text;
        uint64_t back;  // what the text reads as
    } cases[] = {
        {0, "0 byte", 0},
        {999, "999 byte", 0},  // "byte" texts have no reverse
        {1000, "1.00 KB", 1000},
        {1499, "1.50 KB", 1500},
        {999999, "1000.00 KB", 1000000},
        {1000000, "1.00 MB", 1000000},
        {2500000, "2.50 MB", 2500000},
        {1000000000, "1.00 GB", 1000000000},
        {999999999999ull, "1000.00 GB", 1000000000000ull},
        {1500000000000ull, "1.50 TB", 1500000000000ull},
        {18446744073709551615ull, "18446744.00 TB", 18446744000000000000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(J8UtilitesFunction::getCapacityDescString(c.bytes), c.text);
        EXPECT_EQ(J8UtilitesFunction::getCapacityFromDesc(c.text), c.back);
    }
    // Texts the formatter need not have written. The blank before the unit may be missing, but the
    // unit is case-sensitive and nothing may follow it. 99999999.00 TB is about 1.0e20 bytes, more
    // than 64 bits hold, and gives 0. A result of 0 therefore stands for an empty, unreadable or
    // too large text alike.
    struct {
        const char* text;
        uint64_t bytes;
    } reverse[] = {{"", 0},
                   {"KB", 0},
                   {"x KB", 0},
                   {"-1.00 KB", 0},
                   {"1.00 kb", 0},
                   {"1.00 PB", 0},
                   {"2 GB", 2000000000},
                   {"1.5TB", 1500000000000ull},
                   {"99999999.00 TB", 0},
                   {"1.00 KB x", 0}};
    for (const auto& r : reverse) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(J8UtilitesFunction::getCapacityFromDesc(r.text), r.bytes);
    }
}

TEST(file_system_texts, name_every_kind) {
    const char* names[] = {"FAT12",
                           "FAT16",
                           "FAT32",
                           "NTFS",
                           "Ext2",
                           "Ext3",
                           "RAW",
                           "exFAT",
                           "HFS+ (OS X Extended)",
                           "Unknown Filesystem"};
    // The type code is the index into names, so the order of that array is the expected mapping.
    for (int fs = 0; fs < 10; ++fs)
        EXPECT_EQ(J8UtilitesFunction::getFilesystmeDescFromType(fs), names[fs]);
    // Codes just below and just above the range give the empty text.
    EXPECT_EQ(J8UtilitesFunction::getFilesystmeDescFromType(-1), "");
    EXPECT_EQ(J8UtilitesFunction::getFilesystmeDescFromType(10), "");
    const char* roots[] = {"recovered_hfs_plus_data_", "recovered_fat_data_",
                           "recovered_exfat_data_", "recovered_raw_files_", ""};
    // Searcher codes start at 31 here, so subtracting 31 gives the index into roots; 35 is
    // expected to have no folder name.
    for (int searcher = 31; searcher <= 35; ++searcher)
        EXPECT_EQ(J8UIFunctions::GetRecoveryRootFolderName(searcher), roots[searcher - 31]);
}

// The expected texts follow elapsed * total / current - elapsed. Half way after 60 s that is 1000
// * 60 / 500 - 60 = 60 s, shown as 00:01:00. Where no estimate is given, the placeholder with
// dashes is expected.
TEST(remaining_time, is_shown_from_one_percent_up_to_a_hundred_hours) {
    struct {
        unsigned long long total, current;
        long elapsed;
        const char* text;
    } cases[] = {
        {1000, 5, 10, "-:-:-"},           // 0.5 %
        {1000, 10, 10, "00:16:30"},       // 1 %: 1000 s in all, 10 gone
        {1000, 500, 60, "00:01:00"},      // half way
        {1000, 1000, 60, "00:00:00"},     // done
        {1000, 2000, 60, "00:00:00"},     // beyond the total: nothing left, not negative
        {1000, 500, 0, "-:-:-"},          // no time has passed
        {1000, 0, 60, "-:-:-"},           // nothing done
        {0, 1, 1, "00:00:00"},            // no total counts as 1
        {100, 1, 3636, "99:59:24"},       // 1 %: 359 964 s left
        {10000, 100, 3673, "-:-:-"},      // 363 627 s left: beyond 100:59:59
        {10000, 100, 3672, "100:58:48"},  // 363 528 s left
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + "/" + std::to_string(c.total) + " after " +
                     std::to_string(c.elapsed) + " s");
        EXPECT_EQ(J8UIController::RemainingTimeText(c.total, c.current, c.elapsed), c.text);
    }
}

// Stands in for the desktop platform with plain memory: settings live in a map, and opened links
// are written down so that a test can check them.
struct fake_platform : i_j8_ui_platform {
    std::map<std::string, std::string> settings;
    std::vector<std::string> links;
    std::string localise(const char* key) override { return std::string("<") + key + ">"; }
    // Reading a key that was not set adds it with an empty text and returns that, so an unset
    // setting reads as "".
    std::string getValueFromKey(const std::string& key) override { return settings[key]; }
    // The value comes first and the key second. Both are strings, so swapped arguments would
    // compile and store the pair the wrong way round.
    void updateValue(const std::string& value, const std::string& key) override {
        settings[key] = value;
    }
    void open_link(const char* key) override { links.push_back(key); }
    void quit() override {}
};

TEST(ui_controller, setup_page_is_skipped_once_the_setting_says_complete) {
    fake_platform platform;
    // The setting has to be in place before setupHelp runs, since that call decides whether the
    // page is opened.
    platform.settings["setup"] = "complete";
    J8UIController::SetPlatform(&platform);
    J8UIController::setupHelp();
    EXPECT_TRUE(platform.links.empty());
    // The fake lives on this test's stack, so the controller's pointer to it is taken back before
    // the test returns.
    J8UIController::SetPlatform(nullptr);
}

TEST(ui_controller, deep_and_raw_only_exclude_each_other) {
    CJ8UIDeviceManager manager(nullptr);
    CJ8DeviceController controller(&manager);
    J8UIController::UseDevices(&manager, &controller);
    // RAW-only is switched on first so that the deep setting has something to switch off.
    J8UIController::setSearchRAWOnly(true);
    J8UIController::setDeepScan(true);
    EXPECT_TRUE(J8UIController::isDeepScan());
    EXPECT_FALSE(J8UIController::isSearchRAWOnly());
    // The setting must also reach the device controller, which reports it as a number.
    EXPECT_EQ(controller.IsDeepScan(), 1);
    J8UIController::setSearchRAWOnly(true);
    EXPECT_FALSE(J8UIController::isDeepScan());
    EXPECT_EQ(controller.IsDeepScan(), 0);
    // Deep is already off at this point, because RAW-only replaced it above. Switching it off
    // again must not touch the other setting.
    J8UIController::setDeepScan(false);
    EXPECT_TRUE(J8UIController::isSearchRAWOnly()) << "switching deep off leaves RAW-only";
    // The settings belong to the controller and not to this test, so RAW-only is cleared for the
    // tests that follow, while the local device objects are still in use.
    J8UIController::setSearchRAWOnly(false);
    J8UIController::UseDevices(nullptr, nullptr);
}

// Guards g_posted, because posts can come from the refresh thread while the test reads the list.
std::mutex g_posted_lock;
std::vector<std::string> g_posted;
// A plain function, as the poster is handed over by its address; it copies the name into a string,
// so the list does not depend on the caller's pointer.
void record_post(const char* name) {
    std::lock_guard<std::mutex> hold(g_posted_lock);
    g_posted.push_back(name);
}

// An empty choice scans nothing, and the scan still ends: status idle, one last refresh.
TEST(ui_controller, a_scan_with_no_device_ends_and_posts_its_last_refresh) {
    CJ8UIDeviceManager manager(nullptr);
    CJ8DeviceController controller(&manager);
    J8UIController::UseDevices(&manager, &controller);
    // The poster is installed before the scan starts, so that no notification is missed.
    J8UIFunctions::SetMainThreadPoster(&record_post);
    J8UIController::CleanSavedDevice();
    J8UIController::start_data_recovery(true, "NormalScranValue");
    // Without this wait the checks below would race with the scan and its closing refresh.
    J8UIController::WaitForOperation();
    EXPECT_FALSE(J8UIController::isDeviceScanRunning());
    {
        // The inner block gives the lock back before CleanAll. record_post takes the same
        // non-recursive mutex, so a post made while it was still held here would block.
        std::lock_guard<std::mutex> hold(g_posted_lock);
        // This is an assertion that stops the test, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(g_posted.empty());
        EXPECT_EQ(g_posted.back(), "NormalScranValue");
    }
    // The first argument of start_data_recovery switched the deep scan on, and the end of the scan
    // leaves it on until CleanAll.
    EXPECT_TRUE(J8UIController::isDeepScan());
    J8UIController::CleanAll();
    EXPECT_FALSE(J8UIController::isDeepScan());
    // The poster and the devices are taken back, since the device objects end with this test.
    J8UIFunctions::SetMainThreadPoster(nullptr);
    J8UIController::UseDevices(nullptr, nullptr);
}

}  // namespace
