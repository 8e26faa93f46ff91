// The results window over a quick scan of a FAT16 image made by mkfs.fat and mtools (two
// photos in DCIM, two texts in Docs, one of them deleted with mdel): the four views and
// their counts, ticking and its propagation, the search and the deleted-only switch, and
// the recovery of the ticked files; then a deep scan over slowed reads (the image is served
// through the failing-file FUSE program) is paused, continued and stopped. Screenshots of each view go to
// $VORLUNE_TEST_ARTIFACTS (results-<view>-<scale>.png).

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

#include "CDataRecoveryControllerWapper.h"
#include "J8AppDelegate.h"
#include "J8DataRecoveryWindow.h"
#include "J8FileListModel.h"
#include "J8QtPlatform.h"
#include "J8RootWindowController.h"
#include "J8UIController.h"
#include "fixtures/failing_image.h"
#include "fixtures/test_support.h"

namespace {

bool tool_ok(const std::string& command) {
    vt::command_result result = vt::run(command);
    if (result.status != 0)
        qWarning("command failed: %s\n%s", command.c_str(), result.output.c_str());
    return result.status == 0;
}

QStringList texts_below(QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i) texts << item->child(i)->text(0);
    return texts;
}

QTreeWidgetItem* child_named(QTreeWidgetItem* item, const QString& prefix) {
    for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->text(0).startsWith(prefix))
            return item->child(i);
    return nullptr;
}

QStringList listed_names(J8FileListModel* model) {
    QStringList names;
    for (int row = 0; row < model->rowCount(); ++row)
        names << model->data(model->index(row, J8FileListModel::name_column), Qt::DisplayRole)
                     .toString();
    names.sort();
    return names;
}

}  // namespace

class results_test : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<vt::scratch_dir> dir_;
    std::unique_ptr<vt::failing_image> served_;  // the image the window scans
    J8QtPlatform platform_;
    std::unique_ptr<J8AppDelegate> delegate_;
    QString artifacts_, scale_;
    QTimer answerer_;
    QString answer_;  // the button of the next modal box to press; empty: the first one
    QStringList boxes_;

    J8DataRecoveryWindow* window() { return delegate_->resultsWindow(); }
    QTreeWidget* tree() { return window()->tree(); }
    void save_screenshot(const QString& name) {
        QDir().mkpath(artifacts_);
        QString path = artifacts_ + "/results-" + name + "-" + scale_ + ".png";
        QVERIFY2(window()->grab().save(path), qPrintable(path));
    }
    void answer_modal_boxes() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* open = qobject_cast<QMessageBox*>(top); open && open->isVisible())
                    box = open;
        }
        if (!box)
            return;
        boxes_ << box->text();
        QList<QAbstractButton*> buttons = box->buttons();
        QAbstractButton* press = buttons.isEmpty() ? nullptr : buttons.front();
        for (QAbstractButton* button : buttons)
            if (!answer_.isEmpty() && button->text() == answer_)
                press = button;
        answer_.clear();
        if (press)
            press->click();
    }

private slots:
    void initTestCase() {
        scale_ = qEnvironmentVariable("VORLUNE_TEST_SCALE", "100");
        artifacts_ = qEnvironmentVariable("VORLUNE_TEST_ARTIFACTS");
        QVERIFY2(!artifacts_.isEmpty(), "VORLUNE_TEST_ARTIFACTS is not set (run through ctest)");
        QVERIFY2(vt::have_tool("mkfs.fat") && vt::have_tool("mcopy"),
                 "mkfs.fat and mtools are needed (.ci/packages installs them)");
        dir_ = std::make_unique<vt::scratch_dir>("results-" + scale_.toStdString());
        std::string image = (*dir_ / "card.img").string();
        std::string files = (*dir_ / "files").string();
        QVERIFY(tool_ok("mkdir -p " + files + "/DCIM " + files + "/Docs"));
        // A real JPEG (Qt's libjpeg writer) for the preview; the other photo is noise.
        QImage photo(160, 120, QImage::Format_RGB32);
        for (int y = 0; y < photo.height(); ++y)
            for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, qRgb(x, y, 255 - x));
        QVERIFY(photo.save(QString::fromStdString(files + "/DCIM/IMG_0001.JPG"), "JPEG"));
        QVERIFY(tool_ok("head -c 50000 /dev/urandom > " + files +
                        "/DCIM/IMG_0002.JPG && "
                        "seq 1 2000 > " +
                        files +
                        "/Docs/report.txt && "
                        "seq 1 300 > " +
                        files + "/Docs/notes.txt"));
        QVERIFY(tool_ok("touch -d '2024-05-01 10:00:00' " + files +
                        "/DCIM/*.JPG && "
                        "touch -d '2023-11-20 09:00:00' " +
                        files + "/Docs/*.txt"));
        QVERIFY(
            tool_ok("mkfs.fat -F 16 -n CARD -C " + vt::shell_quote(image) + " 16384 >/dev/null"));
        QVERIFY(tool_ok("MTOOLS_SKIP_CHECK=1 mcopy -s -m -i " + vt::shell_quote(image) + " " +
                        files + "/DCIM " + files + "/Docs ::/"));
        QVERIFY(tool_ok("MTOOLS_SKIP_CHECK=1 mdel -i " + vt::shell_quote(image) +
                        " ::/Docs/notes.txt"));

        served_ = std::make_unique<vt::failing_image>(image, *dir_ / "served");
        QVERIFY2(served_->error().empty(), served_->error().c_str());

        platform_.install();
        delegate_ = std::make_unique<J8AppDelegate>();
        std::string reason;
        QVERIFY2(J8UIController::InitDiskFromImage(served_->path().c_str(), &reason),
                 reason.c_str());
        connect(&answerer_, &QTimer::timeout, this, [this] { answer_modal_boxes(); });
        answerer_.start(100);
    }

    void cleanupTestCase() {
        answerer_.stop();
        J8UIController::WaitForOperation();
        delegate_.reset();
        served_.reset();
    }

    void a_quick_scan_fills_the_folder_view() {
        J8UIController::CleanSavedDevice();
        QVERIFY(J8UIController::SaveSelectedDevice(0, -1));
        delegate_->openResultsWindow(QRect(100, 100, 600, 400));
        QVERIFY(window());
        QTRY_VERIFY_WITH_TIMEOUT(window()->findChild<QPushButton*>("homeButton")->isEnabled(),
                                 20000);
        QTRY_VERIFY(boxes_.contains("The quick scan is complete."));
        QCOMPARE(tree()->topLevelItemCount(), 1);
        QTreeWidgetItem* root = tree()->topLevelItem(0);
        QVERIFY2(root->text(0).contains("FAT"), qPrintable(root->text(0)));
        QCOMPARE(texts_below(root), QStringList({"DCIM", "Docs"}));
        window()->chooseRow(child_named(root, "DCIM"));
        QCOMPARE(listed_names(window()->fileList()), QStringList({"IMG_0001.JPG", "IMG_0002.JPG"}));
        // A picture previews as an image, a text document as its text.
        for (i_file_object* file : window()->fileList()->files()) {
            bool real_picture = std::string(file->get_file_name()) == "IMG_0001.JPG";
            QCOMPARE(window()->previewFile(file), real_picture);
            if (real_picture) {
                QLabel* image = window()->findChild<QLabel*>("previewImage");
                QVERIFY(!image->pixmap().isNull());
                QVERIFY(image->pixmap().width() > image->pixmap().height());
                save_screenshot("preview");
            }
        }
        window()->chooseRow(child_named(root, "Docs"));
        bool text_shown = false;
        for (i_file_object* file : window()->fileList()->files()) {
            if (std::string(file->get_file_name()) != "report.txt")
                continue;
            QVERIFY(window()->previewFile(file));
            QVERIFY(window()
                        ->findChild<QPlainTextEdit*>("previewText")
                        ->toPlainText()
                        .startsWith("1\n2\n3\n"));
            text_shown = true;
        }
        QVERIFY(text_shown);
        QStringList docs = listed_names(window()->fileList());
        QCOMPARE(docs.size(), 2);
        QVERIFY(docs.contains("report.txt"));
        save_screenshot("folders");
    }

    void ticking_a_file_partly_ticks_its_folders_in_every_view() {
        QTreeWidgetItem* root = tree()->topLevelItem(0);
        QTreeWidgetItem* dcim = child_named(root, "DCIM");
        tree()->setCurrentItem(dcim);
        J8FileListModel* list = window()->fileList();
        QCOMPARE(list->rowCount(), 2);
        QVERIFY(list->setData(list->index(0, 0), Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(dcim->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(child_named(root, "Docs")->checkState(0), Qt::Unchecked);

        window()->setView(J8DataRecoveryWindow::type_view);
        QStringList classes;
        for (int i = 0; i < tree()->topLevelItemCount(); ++i)
            classes << tree()->topLevelItem(i)->text(0);
        QCOMPARE(classes, QStringList({"Pictures (2)", "Documents (2)"}));
        QCOMPARE(tree()->topLevelItem(0)->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(tree()->topLevelItem(1)->checkState(0), Qt::Unchecked);
        save_screenshot("types");

        window()->setView(J8DataRecoveryWindow::modified_view);
        QTreeWidgetItem* top = tree()->topLevelItem(0);
        QCOMPARE(top->text(0), QString("Modified Date (4)"));
        QCOMPARE(texts_below(top), QStringList({"2023 (2)", "2024 (2)"}));
        QTreeWidgetItem* may = child_named(child_named(top, "2024"), "05");
        QVERIFY(may);
        QCOMPARE(may->text(0), QString("05 (2)"));
        QCOMPARE(may->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(child_named(top, "2024")->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(child_named(top, "2023")->checkState(0), Qt::Unchecked);
        tree()->expandAll();
        tree()->setCurrentItem(may);
        save_screenshot("modified");
        window()->setView(J8DataRecoveryWindow::created_view);
        QVERIFY(tree()->topLevelItem(0)->text(0).startsWith("Created Date"));
        save_screenshot("created");

        // Ticking the month ticks both of its files; again unticks them.
        window()->setView(J8DataRecoveryWindow::modified_view);
        top = tree()->topLevelItem(0);
        may = child_named(child_named(top, "2024"), "05");
        may->setCheckState(0, Qt::Checked);
        QCOMPARE(may->checkState(0), Qt::Checked);
        QCOMPARE(child_named(top, "2024")->checkState(0), Qt::Checked);
        QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
        unsigned long long count = 0, size = 0;
        J8UIController::GetSelectedFilesAmout(count, size);
        QCOMPARE(count, 2ull);
        qint64 photo_size =
            QFileInfo(QString::fromStdString((*dir_ / "files" / "DCIM" / "IMG_0001.JPG").string()))
                .size();
        QCOMPARE(size, 50000ull + static_cast<unsigned long long>(photo_size));
        window()->setView(J8DataRecoveryWindow::folder_view);
    }

    void search_and_deleted_only_narrow_the_lists() {
        auto* search = window()->findChild<QLineEdit*>("searchField");
        QVERIFY(search->isEnabled());
        search->setText("  REPORT ");
        QTest::keyClick(search, Qt::Key_Return);
        QTRY_VERIFY(tree()->topLevelItemCount() == 1 &&
                    texts_below(tree()->topLevelItem(0)) == QStringList({"Docs"}));
        window()->chooseRow(child_named(tree()->topLevelItem(0), "Docs"));
        QCOMPARE(listed_names(window()->fileList()), QStringList({"report.txt"}));
        save_screenshot("search");

        search->clear();
        window()->findChild<QCheckBox*>("deletedOnly")->setChecked(true);
        // The deleted-only result: Docs with the deleted text alone.
        auto docs_listing = [this] {
            QTreeWidgetItem* docs = tree()->topLevelItemCount()
                                        ? child_named(tree()->topLevelItem(0), "Docs")
                                        : nullptr;
            if (docs)
                window()->chooseRow(docs);
            return docs ? window()->fileList()->files() : std::vector<i_file_object*>{};
        };
        QTRY_VERIFY(docs_listing().size() == 1 && docs_listing()[0]->is_deleted());
        QCOMPARE(texts_below(tree()->topLevelItem(0)), QStringList({"Docs"}));
        window()->findChild<QCheckBox*>("deletedOnly")->setChecked(false);
        QTRY_COMPARE(texts_below(tree()->topLevelItem(0)), QStringList({"DCIM", "Docs"}));
        QTRY_COMPARE(docs_listing().size(), size_t(2));
    }

    void recover_writes_the_ticked_files_to_the_chosen_folder() {
        QString destination = QString::fromStdString((*dir_ / "out").string());
        QDir().mkpath(destination);
        J8DataRecoveryWindow::SetFolderChooser([destination](QWidget*) { return destination; });
        QTreeWidgetItem* dcim = child_named(tree()->topLevelItem(0), "DCIM");
        QVERIFY(dcim);
        dcim->setCheckState(0, Qt::Checked);
        QCOMPARE(dcim->checkState(0), Qt::Checked);
        auto* recover = window()->findChild<QPushButton*>("recoverButton");
        QVERIFY(recover->isEnabled());
        boxes_.clear();
        QTest::mouseClick(recover, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(boxes_.contains("Recovery complete."), 20000);
        QStringList written;
        for (const char* photo_name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
            const QString photo = photo_name;
            QString original =
                QString::fromStdString((*dir_ / "files" / "DCIM").string()) + "/" + photo;
            vt::command_result found =
                vt::run("find " + vt::shell_quote(destination.toStdString()) + " -name " +
                        photo.toStdString());
            QString path = QString::fromStdString(found.output).trimmed();
            QVERIFY2(!path.isEmpty(), qPrintable(photo + " was not recovered"));
            QVERIFY(tool_ok("cmp " + vt::shell_quote(path.toStdString()) + " " +
                            vt::shell_quote(original.toStdString())));
        }
        vt::command_result all = vt::run("find " + vt::shell_quote(destination.toStdString()) +
                                         " -type f -name '*.txt'");
        QVERIFY2(QString::fromStdString(all.output).trimmed().isEmpty(),
                 "only the ticked files are written");
        J8DataRecoveryWindow::SetFolderChooser(nullptr);
    }

    void preview_text_follows_the_byte_order_mark() {
        struct {
            QByteArray data;
            QString text;
        } cases[] = {
            {QByteArray("\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F", 9), QString::fromUtf8("grüß")},
            {QByteArray("\xFE\xFF\x00h\x00i", 6), "hi"},
            {QByteArray("\xFF\xFEh\x00i\x00", 6), "hi"},
            {QByteArray("plain\tascii\r\n"), "plain\tascii\r\n"},
            {QByteArray("caf\xC3\xA9"), QString::fromUtf8("café")},
        };
        for (const auto& c : cases)
            QCOMPARE(J8DataRecoveryWindow::DecodePreviewText(c.data), c.text);
    }

    void pause_continue_and_stop_a_deep_scan_midway() {
        // Every read of the image now waits, so the deep scan lasts long enough to be
        // paused, continued and stopped while it runs.
        vt::failing_plan slow;
        slow.slow = {{0, 1ll << 40}};
        slow.slow_ms = 300;
        served_->set(slow);
        auto* deep = window()->findChild<QPushButton*>("deepScanButton");
        auto* pause = window()->findChild<QPushButton*>("pauseButton");
        auto* stop = window()->findChild<QPushButton*>("stopButton");
        auto* progress = window()->findChild<QLabel*>("percent");
        QVERIFY(deep->isEnabled());
        boxes_.clear();
        QTest::mouseClick(deep, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window()->isScanning() && pause->isEnabled(), 5000);
        QVERIFY(!window()->findChild<QPushButton*>("homeButton")->isEnabled());
        QVERIFY(!window()->findChild<QPushButton*>("recoverButton")->isEnabled());

        // Pause: the title turns to Continue, the scan holds still, then goes on.
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(J8UIController::isScanningPuased());
        QCOMPARE(pause->text().remove('&'), QString("Continue"));
        int percent = 0;
        unsigned long long found = 0;
        std::string remaining;
        QTest::qWait(700);  // a read under way when pausing ends first
        J8UIController::GetScanProgress(percent, found, remaining);
        const QString shown = progress->text();
        QTest::qWait(1000);
        int percent_later = 0;
        J8UIController::GetScanProgress(percent_later, found, remaining);
        QCOMPARE(percent_later, percent);
        QCOMPARE(progress->text(), shown);
        QVERIFY(window()->isScanning());
        save_screenshot("paused");
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(!J8UIController::isScanningPuased());
        QCOMPARE(pause->text().remove('&'), QString("Pause"));

        // Stop asks first; Continue keeps the scan running, Stop ends it.
        answer_ = "Continue";
        QTest::mouseClick(stop, Qt::LeftButton);
        QVERIFY(boxes_.contains("Stop the scan?"));
        QVERIFY(window()->isScanning());
        QVERIFY(!J8UIController::isScanningPuased());
        QVERIFY(pause->isEnabled() && stop->isEnabled());
        boxes_.clear();
        answer_ = "Stop";
        QTest::mouseClick(stop, Qt::LeftButton);
        QVERIFY(boxes_.contains("Stop the scan?"));
        QVERIFY(!pause->isEnabled() && !stop->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window()->isScanning(), 20000);
        QTRY_COMPARE(window()->findChild<QLabel*>("scanDevice")->text(), QString("Scan stopped"));
        QTRY_VERIFY(window()->findChild<QPushButton*>("homeButton")->isEnabled());
        QVERIFY(!boxes_.contains("The quick scan is complete."));
        // What was found before the stop stays listed.
        J8UIController::GetScanProgress(percent, found, remaining);
        QVERIFY(found == 0 || tree()->topLevelItemCount() >= 1);
        save_screenshot("stopped");
        served_->set(vt::failing_plan());
    }

    void home_returns_to_the_wizard() {
        QTest::mouseClick(window()->findChild<QPushButton*>("homeButton"), Qt::LeftButton);
        QVERIFY(delegate_->rootWindow());
        QTRY_VERIFY(delegate_->rootWindow()->isVisible());
        QVERIFY(CDataRecoveryControllerWapper::instance().GetFileSystemNode().empty());
    }
};

QTEST_MAIN(results_test)
#include "results_test.moc"
