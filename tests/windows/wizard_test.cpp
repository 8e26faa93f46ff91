// The desktop program's root window, driven as a user would: the location wizard over a
// table-driven media registry (three GPT disks: a system disk with an EFI System Partition,
// a FAT32 system volume and an exFAT data volume; a disk holding a Core Storage volume; a
// USB stick), its choices and what they leave in the device controller, a disk-image file,
// the keyboard, the menus, the first-run page and the main-thread notifications.
// Screenshots go to $VORLUNE_TEST_ARTIFACTS (wizard-<scale>.png, ...).

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <set>
#include <thread>

#include "EnumDevice/enum_device.h"
#include "UI/CJ8UIProgress.h"
#include "UI/J8UIController.h"
#include "UI/J8UIFunctions.h"
#include "UI/device_controller.h"
#include "UI/windows/J8AboutWindowController.h"
#include "UI/windows/J8AppDelegate.h"
#include "UI/windows/J8LostFileLocationSelection.h"
#include "UI/windows/J8QtPlatform.h"
#include "UI/windows/J8RootWindowController.h"
#include "dmgReaderLib/image_device_enum.h"
#include "tests/fixtures/enum_fixtures.h"

namespace {

// Records the addresses the program opens in the desktop's browser.
class url_recorder : public QObject {
    Q_OBJECT
public:
    // Kept in the order of opening and never emptied here, so a test clears it before counting
    // what it triggers.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by its name, "open", so it must stay a slot taking one URL.
    void open(const QUrl& url) { opened.push_back(url); }
};

// Stands in for the root window controller as the wizard's delegate: no scan starts.
struct next_recorder : J8LostFileLocationDelegate {
    // Never reset: tests note the value before an action and expect exactly one more afterwards.
    int clicks = 0;
    void nextButtonClick() override { ++clicks; }
};

// A Core Storage volume header (signature "CS", seed all ones, CRC-32C of bytes 8-511).
std::vector<uint8_t> core_storage_sector() {
    // Steps run in a fixed order. The signature bytes 88 and 89 lie inside the checksummed range,
    // so they are set before the CRC is computed. Bytes 0-3 receive the CRC and bytes 4-7 the
    // seed, and neither group is part of the sum.
    std::vector<uint8_t> sector(512, 0);
    // A filler pattern that wraps at 256: byte 255 holds 255, byte 256 holds 0 and byte 300 holds
    // 44.
    for (size_t i = 8; i < 512; ++i) sector[i] = static_cast<uint8_t>(i);
    sector[4] = sector[5] = sector[6] = sector[7] = 0xFF;
    sector[88] = 'C';
    sector[89] = 'S';
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 8; i < 512; ++i) {
        crc ^= sector[i];
        // One bit per turn in reflected order. 0u - (crc & 1) is a mask: all ones when the low bit
        // is set, so the polynomial is applied, and zero otherwise.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    // Stored least significant byte first, without the final inversion that many CRC-32C routines
    // apply.
    for (int i = 0; i < 4; ++i) sector[i] = static_cast<uint8_t>(crc >> (8 * i));
    return sector;
}

// Returns the result instead of asserting, so that the caller's QVERIFY ends the test function
// itself. The command's output is printed only on failure.
bool tool_ok(const std::string& command) {
    vt::command_result result = vt::run(command);
    if (result.status != 0)
        qWarning("command failed: %s\n%s", command.c_str(), result.output.c_str());
    return result.status == 0;
}

// Copies the texts in display order, so a list taken before an action can be compared with the one
// after it.
QStringList items_of(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

}  // namespace

// Qt Test runs the private slots in the order of declaration, between initTestCase and
// cleanupTestCase. All of them share one window, one device controller and one deep-scan flag, so
// a test that changes these either puts them back or is followed by tests that set what they need.
// Moving a slot can break others: the first one expects the untouched start-up choice, and the
// last one swaps the devices for good.
class wizard_test : public QObject {
    Q_OBJECT
private:
    // Members are destroyed in reverse order, so the directory outlives the device objects below
    // it, which describe disk images stored inside it.
    std::unique_ptr<vt::scratch_dir> dir_;
    vt::gpt_disk system_, core_, stick_;
    // Each of these three is built on a raw pointer to the one before it. The order of declaration
    // makes the controller go first, then the manager, then the enumerator.
    std::unique_ptr<device_enumerator2> enumerator_;
    std::unique_ptr<CJ8UIDeviceManager> manager_;
    std::unique_ptr<CJ8DeviceController> controller_;
    J8QtPlatform platform_;
    // Owns the root window. It is released explicitly in cleanupTestCase, while the devices are
    // still in place.
    std::unique_ptr<J8AppDelegate> delegate_;
    url_recorder urls_;
    next_recorder next_;
    QString artifacts_;
    QString scale_;

    // Valid only between the launch in initTestCase and the reset in cleanupTestCase, because
    // delegate_ is null outside that span.
    J8RootWindowController* root() { return delegate_->rootWindow(); }
    J8LostFileLocationSelection* wizard() { return root()->wizard(); }
    // Looks a control up by object name and type. The result is never null: a missing control
    // aborts the whole run through qFatal, since QVERIFY cannot be used in a function that returns
    // a value.
    template <typename T>
    T* child(const char* name) {
        T* found = wizard()->findChild<T*>(name);
        if (!found)
            qFatal("the wizard has no %s", name);
        return found;
    }
    // The enumerator's value is the index into the table, so the names must stay in the order of
    // the enum. A new choice needs an entry here, as the index is not checked.
    QRadioButton* radio(J8LostFileLocationSelection::choice id) {
        static const char* names[] = {"lost_not_sure", "lost_from_home", "lost_from_external",
                                      "volume_can_not_found", "lost_from_image"};
        return child<QRadioButton>(names[id]);
    }
    // Writes names such as wizard-100.png, so runs at different scales do not overwrite each
    // other. A failed QVERIFY2 leaves only this helper: the test is marked as failed, but the
    // calling function goes on.
    void save_screenshot(QWidget* window, const QString& name) {
        QDir().mkpath(artifacts_);
        QString path = artifacts_ + "/" + name + "-" + scale_ + ".png";
        QVERIFY2(window->grab().save(path), qPrintable("cannot save " + path));
    }
    std::vector<_DEVICE_INFO> selected() { return controller_->GetSelectedDevices(); }

private slots:
    // Builds everything from the disks up to the window. If a check fails here, Qt Test skips the
    // test slots.
    void initTestCase() {
        // Used only to name the scratch directory and the screenshots; nothing in this class sets
        // the scaling itself.
        scale_ = qEnvironmentVariable("VORLUNE_TEST_SCALE", "100");
        artifacts_ = qEnvironmentVariable("VORLUNE_TEST_ARTIFACTS");
        QVERIFY2(!artifacts_.isEmpty(), "VORLUNE_TEST_ARTIFACTS is not set (run through ctest)");
        QVERIFY2(
            vt::have_tool("sgdisk") && vt::have_tool("mkfs.fat") && vt::have_tool("mkfs.exfat"),
            "sgdisk, mkfs.fat and mkfs.exfat are needed (.ci/packages installs them)");
        dir_ = std::make_unique<vt::scratch_dir>("windows-" + scale_.toStdString());
        for (const char* sub : {"system", "core", "stick"})
            vt::fs::create_directories(dir_->path() / sub);
        // The disks: made by sgdisk, mkfs.fat and mkfs.exfat (vt::make_gpt_disk).
        vt::make_gpt_disk(
            dir_->path() / "system", 131072,
            {vt::gpt_part(1, 2048, 2048, vt::gpt_type::efi_system),
             vt::gpt_part(2, 4096, 81920, vt::gpt_type::basic_data, "fat32", "SYSTEM"),
             vt::gpt_part(3, 86016, 40960, vt::gpt_type::basic_data, "exfat", "DATA")},
            system_);
        // Two partitions of 8192 sectors placed back to back: 2048 + 8192 = 10240. The first is
        // overwritten below, and the second stays an ordinary volume on the same disk.
        vt::make_gpt_disk(dir_->path() / "core", 32768,
                          {vt::gpt_part(1, 2048, 8192),
                           vt::gpt_part(2, 10240, 8192, vt::gpt_type::basic_data, "", "Backup")},
                          core_);
        vt::make_gpt_disk(dir_->path() / "stick", 16384,
                          {vt::gpt_part(1, 2048, 8192, vt::gpt_type::basic_data, "", "STICK")},
                          stick_);
        // The disk helper reports through GoogleTest assertions, which Qt Test does not notice.
        // Failures made outside a GoogleTest test gather in the ad hoc result, so it is checked
        // here before the disks are used.
        QVERIFY2(::testing::UnitTest::GetInstance()->ad_hoc_test_result().Passed(),
                 "making the disks failed (see the messages above)");
        QCOMPARE(system_.partition_files.size(), size_t(3));
        // The first partition of the second disk holds a Core Storage volume.
        std::vector<uint8_t> header = core_storage_sector();
        // The header goes into the partition's own file first. That file is then brought to the
        // full partition size, 8192 * 512 = 4194304 bytes, and copied into the disk image, so both
        // views of the partition agree.
        vt::write_file(core_.partition_files[0], header.data(), header.size());
        QVERIFY(tool_ok("truncate -s " + std::to_string(8192 * 512) + " " +
                        vt::shell_quote(core_.partition_files[0].string())));
        // seek=2048 is the partition's first sector in units of bs=512. Without conv=notrunc, dd
        // would cut off the image behind the copied part and lose the second partition and the
        // backup GPT.
        QVERIFY(tool_ok("dd if=" + vt::shell_quote(core_.partition_files[0].string()) +
                        " of=" + vt::shell_quote(core_.image.string()) +
                        " bs=512 seek=2048 conv=notrunc status=none"));

        // Row 0 is the whole disk and row n its partition n, so rows[2] is disk0s2. The last
        // argument is the base of the minor numbers: with 32 for the third disk, its first
        // partition becomes 7:33.
        std::vector<vt::fake_medium> rows = vt::gpt_disk_rows(system_, "disk0", 0);
        rows[2].mount_path = "/";            // the system volume: the home folder's
        rows[3].mount_path = "/media/data";  // mounted read-write
        for (const vt::fake_medium& row : vt::gpt_disk_rows(core_, "disk1", 16))
            rows.push_back(row);
        std::vector<vt::fake_medium> stick = vt::gpt_disk_rows(stick_, "disk2", 32);
        stick[0].media_name = "USB Stick";
        stick[1].mount_path = "/media/stick";  // mounted read-only
        rows.insert(rows.end(), stick.begin(), stick.end());
        // The mounts: 7:2 is disk0s2, 7:3 disk0s3, 7:33 disk2s1.
        vt::fs::path mounts = *dir_ / "mountinfo";
        // The options before the dash decide whether a volume counts as read-write. The stick has
        // ro there and rw only at the end of its line, and the wizard is expected to leave it
        // unmarked.
        const char* mountinfo =
            "20 1 7:2 / / rw,relatime - vfat /dev/disk0s2 rw\n"
            "21 20 7:3 / /media/data rw,nosuid - exfat /dev/disk0s3 rw\n"
            "22 20 7:33 / /media/stick ro,nosuid - vfat /dev/disk2s1 rw\n";
        vt::write_file(mounts, mountinfo, std::strlen(mountinfo));
        J8UIController::SetMountInfoPath(mounts.string());

        // The rows are moved into the registry, so the local vector must not be used after this.
        enumerator_ = std::make_unique<device_enumerator2>(
            std::make_unique<vt::fake_media_registry>(std::move(rows)));
        manager_ = std::make_unique<CJ8UIDeviceManager>(enumerator_.get());
        controller_ = std::make_unique<CJ8DeviceController>(manager_.get());
        // Hands over raw pointers while this object keeps the ownership, which is why
        // cleanupTestCase sets them back to null before the members are destroyed.
        J8UIController::UseDevices(manager_.get(), controller_.get());
        // With 1 the wizard hides its notice about administrator rights; the test without devices
        // uses 0 to bring it up.
        J8UIController::OverrideAdministratorRights(1);

        // Set before the application starts, so that no help page reaches the real browser. The
        // handler refers to urls_ and is removed in cleanupTestCase, before that member goes.
        QDesktopServices::setUrlHandler("file", &urls_, "open");
        platform_.install();
        delegate_ = std::make_unique<J8AppDelegate>();
        // Start-up: the device list is read before the first window.
        J8UIController::RedoDiskInitialize();
        QCOMPARE(manager_->GetInitState(), int(CJ8UIDeviceManager::initialised));
        delegate_->applicationDidFinishLaunching();
        // Replaces the delegate after the launch, so a click on the start button is only counted
        // from here on.
        wizard()->setDelegate(&next_);
        // The visibility checks and screenshots need a window that is really on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(root()));
    }

    // The windows go first, while the devices they show still exist. Only then are the global
    // pointers and the URL handler withdrawn.
    void cleanupTestCase() {
        delegate_.reset();
        J8UIController::UseDevices(nullptr, nullptr);
        J8UIController::OverrideAdministratorRights(-1);
        QDesktopServices::unsetUrlHandler("file");
    }

    // Must run before any test that picks a choice, since it checks the start-up state. Sizes are
    // decimal megabytes: 131072 sectors of 512 bytes are 67108864 bytes, shown as 67.11 MB.
    void lists_disks_and_volumes_with_their_labels() {
        QCOMPARE(root()->windowTitle(), QString("Vorlune"));
        QVERIFY(radio(J8LostFileLocationSelection::from_home)->isChecked());
        QCOMPARE(radio(J8LostFileLocationSelection::from_home)->text(),
                 QString("In my h&ome folder: /home/tester"));
        // Core Storage disks come last in the disk chooser.
        QCOMPARE(items_of(child<QComboBox>("disks")),
                 QStringList({"Test Disk disk0    67.11 MB    /dev/disk0",
                              "USB Stick    8.39 MB    /dev/disk2",
                              "Test Disk disk1    16.78 MB    /dev/disk1"}));
        // Volumes: no EFI System Partition, no Core Storage volume; read-write mounts marked.
        QCOMPARE(items_of(child<QComboBox>("volumes")),
                 QStringList({"SYSTEM    41.94 MB, FAT32    /dev/disk0s2  — mounted read-write",
                              "DATA    20.97 MB, exFAT    /dev/disk0s3  — mounted read-write",
                              "Backup    4.19 MB, Unknown Filesystem    /dev/disk1s2",
                              "STICK    4.19 MB, Unknown Filesystem    /dev/disk2s1"}));
        QCOMPARE(child<QComboBox>("disks")->currentIndex(), 0);
        QCOMPARE(child<QComboBox>("volumes")->currentIndex(), 0);
        // Only the chosen choice's chooser is enabled.
        QVERIFY(!child<QComboBox>("volumes")->isEnabled());
        // At this point the home choice is checked, which uses neither chooser.
        QVERIFY(!child<QComboBox>("disks")->isEnabled());
        radio(J8LostFileLocationSelection::from_external)->setChecked(true);
        QVERIFY(child<QComboBox>("volumes")->isEnabled());
        QVERIFY(!child<QComboBox>("disks")->isEnabled());
        QLabel* hint = child<QLabel>("volumeHint");
        QVERIFY(hint->isVisible());
        QVERIFY(hint->text().contains("/"));
        QVERIFY(hint->text().contains("unmount it before the scan"));
        // Entry 3 is STICK, mounted read-only, so there is nothing to unmount and the hint
        // disappears. Entry 1 is DATA, mounted read-write, which brings it back with its own mount
        // path.
        child<QComboBox>("volumes")->setCurrentIndex(3);
        QVERIFY(!hint->isVisible());
        child<QComboBox>("volumes")->setCurrentIndex(1);
        QVERIFY(hint->text().contains("/media/data"));
        QVERIFY(!child<QWidget>("adminNotice")->isVisible());
        save_screenshot(root(), "wizard");
        radio(J8LostFileLocationSelection::lost_volume)->setChecked(true);
        QVERIFY(child<QComboBox>("disks")->isEnabled());
        QVERIFY(!child<QComboBox>("volumes")->isEnabled());
    }

    // Runs each choice through a real click on the start button and compares what the controller
    // holds afterwards.
    void each_choice_fills_the_device_controller() {
        using C = J8LostFileLocationSelection;
        struct {
            const char* name;
            C::choice choice;
            // Both choosers are set in every case, even where the choice ignores them. The home
            // case puts both on entry 2 and still expects the root volume, which shows that they
            // have no influence there.
            int volume_index, disk_index;  // chooser positions
            // Pairs of disk and partition, both counted from 0 in registry order, with -1 for a
            // whole disk. So {0, 1} is disk0s2. The disk chooser lists disk0, disk2, disk1, hence
            // its entry 2 gives {1, -1}.
            std::vector<_DEVICE_INFO> expected;
            bool deep;
        } cases[] = {
            {"not sure: every disk of the disk chooser, whole",
             C::not_sure,
             0,
             0,
             {{0, -1}, {2, -1}, {1, -1}},
             false},
            {"home: the root volume", C::from_home, 2, 2, {{0, 1}}, false},
            {"external: the chosen volume", C::from_external, 1, 0, {{0, 2}}, false},
            {"external: a volume of the Core Storage disk",
             C::from_external,
             2,
             0,
             {{1, 1}},
             false},
            {"lost volume: the chosen disk, deep", C::lost_volume, 0, 2, {{1, -1}}, true},
        };
        for (const auto& c : cases) {
            // Cleared before each case, so a true value afterwards can only come from the choice
            // under test.
            J8UIController::setDeepScan(false);
            radio(c.choice)->setChecked(true);
            child<QComboBox>("volumes")->setCurrentIndex(c.volume_index);
            child<QComboBox>("disks")->setCurrentIndex(c.disk_index);
            int clicks = next_.clicks;
            QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
            QCOMPARE(next_.clicks, clicks + 1);
            std::vector<_DEVICE_INFO> got = selected();
            // The case name is the failure message, because the line number is the same for every
            // case.
            QVERIFY2(got == c.expected, c.name);
            QVERIFY2(J8UIController::isDeepScan() == c.deep, c.name);
            // The flag is kept in two places, and the click must leave them in agreement.
            QVERIFY2((controller_->IsDeepScan() != 0) == c.deep, c.name);
        }
        // What a quick scan of "not sure" reads: the supported volumes of every disk.
        J8UIController::setDeepScan(false);
        radio(C::not_sure)->setChecked(true);
        QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
        // Turns the selected whole disks into the list of devices to scan. The three disks have
        // six partitions, of which five are expected.
        controller_->PrepareforScan();
        QCOMPARE(controller_->GetScanDevices().size(), size_t(5));
        // The saved devices and the deep-scan flag outlive this function, so they are cleared for
        // the tests that follow.
        J8UIController::CleanSavedDevice();
        J8UIController::setDeepScan(false);
    }

    // Tab skips disabled controls, and the choosers and the image path depend on the choice. No
    // single round can reach them all, so the test makes one round per choice and collects the
    // controls.
    void keyboard_alone_reaches_every_control() {
        QApplication::setActiveWindow(root());
        // Without an active window there is no focus widget, and the key clicks below would have
        // no target.
        QVERIFY(QTest::qWaitForWindowActive(root()));
        radio(J8LostFileLocationSelection::not_sure)->setChecked(true);
        radio(J8LostFileLocationSelection::not_sure)->setFocus();
        std::set<QWidget*> reached;
        // Arrow keys move among the choices (checking each); Tab goes round the controls.
        for (int choice = 0; choice < 5; ++choice) {
            QWidget* focused = QApplication::focusWidget();
            QVERIFY(focused);
            // A round ends when the focus is back where it began. The limit of 16 steps stops the
            // loop if Tab never returns, and the comparison after it then fails.
            for (int step = 0; step < 16; ++step) {
                // Recorded before Tab is pressed, so the starting radio button counts as reached
                // too.
                reached.insert(QApplication::focusWidget());
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                if (QApplication::focusWidget() == focused)
                    break;
            }
            QCOMPARE(QApplication::focusWidget(), focused);
            // Four presses lead from the first choice to the fifth. There is none after the last
            // round, so the image choice stays checked for the next comparison.
            if (choice < 4)
                QTest::keyClick(focused, Qt::Key_Down);
        }
        QCOMPARE(wizard()->currentChoice(), J8LostFileLocationSelection::image_file);
        const char* controls[] = {"lost_not_sure",
                                  "lost_from_home",
                                  "lost_from_external",
                                  "volume_can_not_found",
                                  "lost_from_image",
                                  "volumes",
                                  "disks",
                                  "imagePath",
                                  "browseButton",
                                  "startButton"};
        for (const char* name : controls) QVERIFY2(reached.count(child<QWidget>(name)), name);
        // Mnemonics: Alt and the underlined letter choose (a button's click animates for
        // 100 ms before it checks).
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::AltModifier);
        // The choice changes only after the animation, so this keeps processing events until it
        // does; a plain comparison would come too early.
        QTRY_COMPARE(wizard()->currentChoice(), J8LostFileLocationSelection::lost_volume);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::AltModifier);
        QTRY_COMPARE(wizard()->currentChoice(), J8LostFileLocationSelection::from_home);
        // Return presses the default button.
        int clicks = next_.clicks;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(next_.clicks, clicks + 1);
        // The home choice is in force here, which selects one volume.
        QCOMPARE(selected().size(), size_t(1));
    }

    void menus_have_their_shortcuts_and_about_opens_modally() {
        QMenuBar* bar = root()->menuBar();
        QStringList titles;
        for (QAction* menu : bar->actions()) titles << menu->text();
        QCOMPARE(titles, QStringList({"&File", "&Window", "&Help"}));
        QAction* quit = root()->findChild<QAction*>("actionQuit");
        QVERIFY(quit);
        QCOMPARE(quit->shortcut(), QKeySequence(QKeySequence::Quit));
        QAction* help = root()->findChild<QAction*>("actionOnlineHelp");
        QVERIFY(help);
        urls_.opened.clear();
        help->trigger();
        QCOMPARE(urls_.opened.size(), 1);
        // Checks that the page exists on disk, since a recorded address alone would not show that.
        QVERIFY2(QFileInfo(urls_.opened[0].toLocalFile()).isFile(),
                 qPrintable(urls_.opened[0].toString()));
        QVERIFY(urls_.opened[0].toLocalFile().endsWith("/help/onlinehelp.html"));

        QString title;
        bool closed = false;
        // Has to be scheduled before the action is triggered: the modal window runs its own event
        // loop, and trigger() returns only once it is closed. The references to local variables
        // stay valid for the same reason.
        QTimer::singleShot(400, this, [&] {
            QWidget* about = QApplication::activeModalWidget();
            if (!about)
                return;
            title = about->windowTitle();
            save_screenshot(about, "about");
            QTest::keyClick(about, Qt::Key_Escape);
            // Set only when a modal window was found, so a missing window makes the check after
            // the trigger fail.
            closed = true;
        });
        root()->findChild<QAction*>("actionAbout")->trigger();
        QVERIFY(closed);
        QCOMPARE(title, QString("Vorlune"));
    }

    void first_run_page_opens_once_and_is_remembered() {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Vorlune", "version");
        // Removes the mark of an earlier run and writes that out, so that setupHelp starts from a
        // first run.
        settings.remove("setup");
        settings.sync();
        QVERIFY2(settings.fileName().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")),
                 qPrintable(settings.fileName()));
        urls_.opened.clear();
        J8UIController::setupHelp();
        QCOMPARE(urls_.opened.size(), 1);
        QVERIFY(urls_.opened[0].toLocalFile().endsWith("/help/setup.html"));
        QVERIFY(QFileInfo(urls_.opened[0].toLocalFile()).isFile());
        // Picks up what setupHelp stored through a settings object of its own.
        settings.sync();
        QCOMPARE(settings.value("setup").toString(), QString("complete"));
        J8UIController::setupHelp();
        // Still one address: the second call found the mark and opened nothing.
        QCOMPARE(urls_.opened.size(), 1);
    }

    void notifications_arrive_on_the_main_thread() {
        QThread* main_thread = QThread::currentThread();
        QStringList names;
        bool all_on_main = true;
        auto connection =
            connect(delegate_.get(), &J8AppDelegate::notified, this, [&](const QString& name) {
                names << name;
                all_on_main &= QThread::currentThread() == main_thread;
            });
        std::thread poster([] { J8UIFunctions::NotifyMsgToMainThread("RefreshTableView"); });
        // After the join the message has surely been posted. No event loop has run since, so an
        // empty list proves that delivery waits for the main thread.
        poster.join();
        QVERIFY(names.isEmpty());  // posted, not delivered while the main thread is busy
        // Runs the event loop until the posted message arrives.
        QTRY_COMPARE(names, QStringList({"RefreshTableView"}));

        // The refresh thread posts while the worker works and once after it ended.
        static CJ8UIProgress progress;
        // Set before the worker starts; the worker itself switches it to exited after its last
        // round. The progress object is static, so the lambda can use it without capturing it and
        // it outlives the thread.
        progress.SetStatus(STATUS_RUNNING);
        J8UIController::startOperation(&progress, "NormalScranValue", [] {
            // Three rounds of 250 ms keep the worker busy for about 750 ms, long enough for
            // several refreshes.
            for (int i = 0; i < 3; ++i) {
                progress.notifyUpdateUI(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            progress.SetStatus(STATUS_EXITED);
            progress.notifyUpdateUI(1);
        });
        // The list already holds RefreshTableView, so four entries mean at least three from this
        // operation. The wait also processes the events that deliver them.
        QTRY_VERIFY_WITH_TIMEOUT(names.size() >= 4, 5000);
        J8UIController::WaitForOperation();
        QVERIFY(all_on_main);
        QVERIFY(names.count("NormalScranValue") >= 3);
        // The lambda refers to local variables of this function, so it must not be called after
        // the function returns.
        disconnect(connection);
    }

    // Builds wizard pages of its own on a device manager without an enumerator, leaving the shared
    // root window alone.
    void without_devices_the_window_explains_and_offers_the_launcher() {
        CJ8UIDeviceManager empty(nullptr);
        CJ8DeviceController nothing(&empty);
        J8UIController::UseDevices(&empty, &nothing);
        J8UIController::OverrideAdministratorRights(0);
        QString launcher = QCoreApplication::applicationDirPath() + "/launcher";
        // Clears a leftover from an earlier run, because the first case needs the launcher to be
        // absent.
        QFile::remove(launcher);
        // A failed check returns at once: the later tests still get the fixture's devices
        // back, never this function's.
        struct restore_devices {
            // A local class may use the private members of the class around it, which gives the
            // destructor access to the fixture's devices. The object is declared after the empty
            // manager and controller, so it is destroyed first and the global pointers never refer
            // to dead objects.
            wizard_test* test;
            QString launcher;
            ~restore_devices() {
                QFile::remove(launcher);
                J8UIController::OverrideAdministratorRights(1);
                J8UIController::UseDevices(test->manager_.get(), test->controller_.get());
            }
        } restore{this, launcher};
        struct {
            // The case without the launcher has to come first, as the second one creates the file
            // and it stays until the function ends.
            bool launcher_beside;
        } cases[] = {{false}, {true}};
        for (const auto& c : cases) {
            if (c.launcher_beside) {
                QFile file(launcher);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("#!/bin/sh\nexit 0\n");
                file.close();
                file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            }
            // A new page for each case, so nothing carries over from the previous one.
            J8LostFileLocationSelection page;
            page.resize(700, 600);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            auto* notice = page.findChild<QWidget*>("adminNotice");
            QVERIFY(notice && notice->isVisible());
            QString text = page.findChild<QLabel*>("adminNoticeText")->text();
            QVERIFY2(text.contains("administrator rights"), qPrintable(text));
            QCOMPARE(page.findChild<QPushButton*>("restartButton")->isVisible(), c.launcher_beside);
            // The text names pkexec only when there is no launcher and therefore no restart button
            // to offer.
            QCOMPARE(text.contains("pkexec"), !c.launcher_beside);
            if (c.launcher_beside)
                save_screenshot(&page, "wizard-no-rights");
            // A deep scan of the lost volume still starts, with no device.
            next_recorder next;
            page.setDelegate(&next);
            page.findChild<QRadioButton*>("volume_can_not_found")->setChecked(true);
            QTest::mouseClick(page.findChild<QPushButton*>("startButton"), Qt::LeftButton);
            QCOMPARE(next.clicks, 1);
            QVERIFY(nothing.GetSelectedDevices().empty());
            QVERIFY(J8UIController::isDeepScan());
            // The click switched the shared flag on; it is reset for the next case and the tests
            // that follow.
            J8UIController::setDeepScan(false);
        }
    }

    // Last: the image replaces the registry's devices for the rest of the process.
    void an_image_file_chosen_is_opened_and_listed() {
        vt::fs::path image = *dir_ / "card.img";
        // -C creates the file with 16384 blocks of 1024 bytes, which is 16777216 bytes and appears
        // as 16.78 MB below.
        QVERIFY(tool_ok("mkfs.fat -F 16 -n CARD -C " + vt::shell_quote(image.string()) +
                        " 16384 >/dev/null"));
        radio(J8LostFileLocationSelection::image_file)->setChecked(true);
        QLineEdit* path = child<QLineEdit>("imagePath");
        QVERIFY(path->isEnabled());
        // A file that cannot be opened leaves the lists as they were.
        QStringList disks_before = items_of(child<QComboBox>("disks"));
        path->setText(QString::fromStdString((*dir_ / "missing.img").string()));
        // Return in the path field is what tries to open the image; setting the text alone is not
        // relied on.
        QTest::keyClick(path, Qt::Key_Return);
        QVERIFY(child<QLabel>("imageStatus")->text().contains("could not be opened"));
        QCOMPARE(items_of(child<QComboBox>("disks")), disks_before);
        int clicks = next_.clicks;
        QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
        // With an image that failed to open, the start button must not move on.
        QCOMPARE(next_.clicks, clicks);

        // Selects the failed path so that the typed characters replace it instead of being added
        // to it.
        path->selectAll();
        QTest::keyClicks(path, QString::fromStdString(image.string()));
        QTest::keyClick(path, Qt::Key_Return);
        // A successful opening exchanges the manager's enumerator, so the type of the current one
        // shows that the swap took place.
        QVERIFY(dynamic_cast<CDMGDeviceEnum*>(manager_->GetEnumerator()));
        QCOMPARE(QString::fromStdString(J8UIController::CurrentImagePath()),
                 QString::fromStdString(image.string()));
        QStringList disks = items_of(child<QComboBox>("disks"));
        QCOMPARE(disks.size(), 1);
        QVERIFY2(disks[0].endsWith(QString::fromStdString(image.string())), qPrintable(disks[0]));
        QStringList volumes = items_of(child<QComboBox>("volumes"));
        // The image has no partition table: the file system fills the whole file, so the same data
        // appears once as a disk and once as a volume.
        QCOMPARE(volumes.size(), 1);
        QVERIFY2(volumes[0].contains("16.78 MB, FAT16"), qPrintable(volumes[0]));
        QVERIFY(!volumes[0].contains("mounted"));
        save_screenshot(root(), "wizard-image");
        QTest::mouseClick(child<QPushButton>("startButton"), Qt::LeftButton);
        QCOMPARE(next_.clicks, clicks + 1);
        // The image is now the only disk, so its number is 0, and it is selected whole.
        QVERIFY(selected() == std::vector<_DEVICE_INFO>({{0, -1}}));
        controller_->PrepareforScan();
        QCOMPARE(controller_->GetScanDevices().size(), size_t(1));
        J8UIController::CleanSavedDevice();
    }
};

// Creates the QApplication and runs the slots. The generated file is included after it because the
// classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(wizard_test)
#include "wizard_test.moc"
