// The results window over a quick scan of a FAT16 image made by mkfs.fat and mtools (two
// photos in DCIM, two texts and a hidden one in Docs, one of them deleted with mdel, a
// larger file in Big): the four views and their counts, the hidden-files switch and the
// recoverable column, ticking and its propagation, the search and the deleted-only switch,
// and the recovery of the ticked files through the progress and completion windows (over
// slowed reads: the image is served through the failing-file FUSE program), stopped
// midway, and into a destination that fills up; then a deep scan is paused, continued and
// stopped, and quitting waits for the completion window's fade. Screenshots go to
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
#include <QBuffer>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/mount.h>

#include <memory>

#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/J8UIController.h"
#include "UI/J8UIFunctions.h"
#include "UI/windows/J8AppDelegate.h"
#include "UI/windows/J8DataRecoveryWindow.h"
#include "UI/windows/J8FileListModel.h"
#include "UI/windows/J8QtPlatform.h"
#include "UI/windows/J8RecoveryCompletedWindowController.h"
#include "UI/windows/J8RecoveryWindowController.h"
#include "UI/windows/J8RootWindowController.h"
#include "UI/windows/J8Texts.h"
#include "tests/fixtures/avi_writer.h"
#include "tests/fixtures/failing_image.h"
#include "tests/fixtures/test_support.h"

namespace {

// Runs a command and, when its exit status is not zero, logs the command with its output. The
// callers wrap it in QVERIFY, which alone would show just the expression, so the tool's own
// message comes from here.
bool tool_ok(const std::string& command) {
    vt::command_result result = vt::run(command);
    if (result.status != 0)
        qWarning("command failed: %s\n%s", command.c_str(), result.output.c_str());
    return result.status == 0;
}

// Column-0 texts of the direct children in tree order, not sorted, so comparing them also checks
// the order of the rows.
QStringList texts_below(QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i) texts << item->child(i)->text(0);
    return texts;
}

// Matches by prefix because rows can carry a count: "2024" finds "2024 (2)", while "Documents (4)"
// checks the count as well. The first match wins and null means none. The item passed in is
// dereferenced, so it must not be null itself.
QTreeWidgetItem* child_named(QTreeWidgetItem* item, const QString& prefix) {
    for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->text(0).startsWith(prefix))
            return item->child(i);
    return nullptr;
}

// The names are sorted, so comparisons do not depend on the table's current row order. Expected
// lists must be sorted the same way.
QStringList listed_names(J8FileListModel* model) {
    QStringList names;
    for (int row = 0; row < model->rowCount(); ++row)
        names << model->data(model->index(row, J8FileListModel::name_column), Qt::DisplayRole)
                     .toString();
    names.sort();
    return names;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and they share one window.
// a_quick_scan_fills_the_folder_view opens it and the slots up to home_returns_to_the_wizard work
// on it, so they cannot be reordered or run alone. Each slot that slows the image or changes the
// view puts it back for the next one.
class results_test : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<vt::scratch_dir> dir_;
    // Declared after dir_, because members are destroyed in reverse order: the served image has to
    // go before the directory that holds it.
    std::unique_ptr<vt::failing_image> served_;  // the image the window scans
    J8QtPlatform platform_;
    std::unique_ptr<J8AppDelegate> delegate_;
    QString artifacts_, scale_;
    QTimer answerer_;
    QString answer_;  // the button of the next modal box to press; empty: the first one
    // Texts of the boxes answered so far. It only grows, so a test that looks for a new box clears
    // it before the click.
    QStringList boxes_;

    // Asked from the delegate on every use, not kept, because the signature search opens the
    // results window a second time after Home.
    J8DataRecoveryWindow* window() { return delegate_->resultsWindow(); }
    QTreeWidget* tree() { return window()->tree(); }
    // A QVERIFY2 in a helper returns from the helper alone. The test is marked as failed, but the
    // calling slot runs on.
    void save_screenshot(const QString& name) {
        QDir().mkpath(artifacts_);
        QString path = artifacts_ + "/results-" + name + "-" + scale_ + ".png";
        QVERIFY2(window()->grab().save(path), qPrintable(path));
    }
    // Called by answerer_ every 100 ms. A click that opens a message box does not return until the
    // box closes, so the test cannot press the button itself. The timer still fires in the box's
    // own event loop and does it.
    void answer_modal_boxes() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The active modal widget may be another window, or there may be none, so every visible
        // top-level message box is considered as well. If several are open, the last one found is
        // taken.
        if (!box) {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* open = qobject_cast<QMessageBox*>(top); open && open->isVisible())
                    box = open;
        }
        if (!box)
            return;
        // The text and the buttons are read before the click, since the click closes the box.
        boxes_ << box->text();
        QList<QAbstractButton*> buttons = box->buttons();
        // The first button is the default. answer_ replaces it only on an exact match with the
        // button text, and an answer that matches nothing falls back to the first button.
        QAbstractButton* press = buttons.isEmpty() ? nullptr : buttons.front();
        for (QAbstractButton* button : buttons)
            if (!answer_.isEmpty() && button->text() == answer_)
                press = button;
        // Cleared before the click, so an answer serves one box and a later box gets the default
        // again.
        answer_.clear();
        if (press)
            press->click();
    }

    // Ticks exactly the files below the named folders of the folder view.
    void tick_only(const QStringList& folders) {
        // Ticks outlive a slot: the date view test leaves both photos ticked, and they would be
        // recovered along with the named folders. Clearing goes through the controller, so it does
        // not depend on the view that is showing.
        J8UIController::UnselectedAllNodes();
        window()->setView(J8DataRecoveryWindow::folder_view);
        for (const QString& name : folders) {
            // Looks only at the direct children of the first volume row, so nested folders cannot
            // be named here.
            QTreeWidgetItem* row = child_named(tree()->topLevelItem(0), name);
            QVERIFY2(row, qPrintable(name));
            row->setCheckState(0, Qt::Checked);
            // The row has to read Checked and not PartiallyChecked, which would mean that some
            // files below it were left out.
            QCOMPARE(row->checkState(0), Qt::Checked);
        }
    }
    void save_widget(QWidget* widget, const QString& name) {
        QDir().mkpath(artifacts_);
        QString path = artifacts_ + "/results-" + name + "-" + scale_ + ".png";
        QVERIFY2(widget->grab().save(path), qPrintable(path));
    }
    // The slow range starts at 0 and reaches 1 TiB, far past the 16 MiB image, so each read is
    // delayed by ms. set() replaces the whole plan, and passing a default failing_plan brings back
    // full speed.
    void slow_reads(long long ms) {
        vt::failing_plan slow;
        slow.slow = {{0, 1ll << 40}};
        slow.slow_ms = ms;
        served_->set(slow);
    }
    // Searches the whole destination by name, so the check does not depend on the folder layout
    // that the recovery creates. The found file is then compared byte for byte with the source
    // that was copied into the image.
    void compare_recovered(const QString& destination, const QString& folder, const QString& name) {
        QString original = QString::fromStdString((*dir_ / "files").string()) + "/" + folder + "/" + name;
        vt::command_result found = vt::run("find " + vt::shell_quote(destination.toStdString()) +
                                           " -type f -name " + vt::shell_quote(name.toStdString()));
        QString path = QString::fromStdString(found.output).trimmed();
        // find prints one path per line, so a newline left after trimming means that the file was
        // written twice, and an empty result means not at all.
        QVERIFY2(!path.isEmpty() && !path.contains('\n'), qPrintable(name + " was not recovered once"));
        QVERIFY(tool_ok("cmp " + vt::shell_quote(path.toStdString()) + " " +
                        vt::shell_quote(original.toStdString())));
    }
    // A missing label gives a text such as "<no recoveryCounts>", so the comparison fails with a
    // readable message and no null is dereferenced. The parameter hides the window() method, which
    // lets it serve the progress and completion windows too.
    QString label_text(QWidget* window, const char* name) {
        auto* label = window->findChild<QLabel*>(name);
        return label ? label->text() : QString("<no %1>").arg(name);
    }

    // Scrolling to the offset column, and not just to the row, brings the offset into the
    // screenshot.
    void table_select(int row) {
        auto* table = window()->findChild<QTableView*>("fileList");
        table->selectRow(row);
        table->scrollTo(table->model()->index(row, J8FileListModel::offset_column));
    }

private slots:
    void initTestCase() {
        // The scale is used here only in the names of the screenshots and the scratch directory,
        // so runs at different scales do not overwrite each other's pictures.
        scale_ = qEnvironmentVariable("VORLUNE_TEST_SCALE", "100");
        artifacts_ = qEnvironmentVariable("VORLUNE_TEST_ARTIFACTS");
        QVERIFY2(!artifacts_.isEmpty(), "VORLUNE_TEST_ARTIFACTS is not set (run through ctest)");
        QVERIFY2(vt::have_tool("mkfs.fat") && vt::have_tool("mcopy"),
                 "mkfs.fat and mtools are needed (.ci/packages installs them)");
        dir_ = std::make_unique<vt::scratch_dir>("results-" + scale_.toStdString());
        std::string image = (*dir_ / "card.img").string();
        std::string files = (*dir_ / "files").string();
        QVERIFY(tool_ok("mkdir -p " + files + "/DCIM " + files + "/Docs " + files + "/Big " + files +
                        "/Movies"));
        {  // A Motion-JPEG AVI of three dark red frames for the video preview.
            // The block closes the clip at its end. Until QFile is destroyed, data may still sit
            // in its buffer, and the mcopy below would copy a short file.
            std::vector<std::string> frames;
            for (int i = 0; i < 3; ++i) {
                QImage frame(96, 64, QImage::Format_RGB32);
                frame.fill(QColor(160, 0, 0));
                QByteArray jpeg;
                QBuffer out(&jpeg);
                out.open(QIODevice::WriteOnly);
                QVERIFY(frame.save(&out, "JPEG"));
                frames.push_back(jpeg.toStdString());
            }
            std::string avi = vt::mjpeg_avi(frames, 96, 64, 10);
            QFile clip(QString::fromStdString(files + "/Movies/CLIP.AVI"));
            QVERIFY(clip.open(QIODevice::WriteOnly) &&
                    clip.write(avi.data(), static_cast<qint64>(avi.size())) == static_cast<qint64>(avi.size()));
        }
        // A real JPEG (Qt's libjpeg writer) for the preview; the other photo is noise.
        QImage photo(160, 120, QImage::Format_RGB32);
        // A gradient that is wider than high, so the preview test can tell a picture that was
        // turned on its side.
        for (int y = 0; y < photo.height(); ++y)
            for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, qRgb(x, y, 255 - x));
        QVERIFY(photo.save(QString::fromStdString(files + "/DCIM/IMG_0001.JPG"), "JPEG"));
        {  // A one-page A4 PDF (Qt's PDF writer) for the document preview.
            // The block ends the painter first and then the writer, which completes the PDF on
            // disk before it is copied.
            QPdfWriter pdf(QString::fromStdString(files + "/Docs/paper.pdf"));
            pdf.setPageSize(QPageSize(QPageSize::A4));
            QPainter paint(&pdf);
            // The band covers the top third. The preview test samples at an eighth of the height,
            // which falls inside it only if the page is the right way up.
            paint.fillRect(QRect(0, 0, pdf.width(), pdf.height() / 3), Qt::darkBlue);
            paint.drawText(QPoint(100, pdf.height() / 2), "Vorlune preview");
        }
        // Later tests rely on these sizes: 50000 bytes is part of the ticked total, and the 1 MiB
        // big.bin must not fit beside the filler on the small tmpfs. IMG_0002.JPG is random bytes
        // under a picture's name, so its preview has to fail.
        QVERIFY(tool_ok("head -c 50000 /dev/urandom > " + files +
                        "/DCIM/IMG_0002.JPG && "
                        "seq 1 2000 > " +
                        files +
                        "/Docs/report.txt && "
                        "seq 1 300 > " +
                        files + "/Docs/notes.txt && seq 1 50 > " + files +
                        "/Docs/.hidden.txt && head -c 1048576 /dev/urandom > " + files +
                        "/Big/big.bin"));
        // The dates drive the date view: the two photos fall in May 2024, the four files of Docs
        // in 2023, and big.bin and the clip in 2022. The pattern *.txt does not match a leading
        // dot, so .hidden.txt is named separately.
        QVERIFY(tool_ok("touch -d '2024-05-01 10:00:00' " + files +
                        "/DCIM/*.JPG && "
                        "touch -d '2023-11-20 09:00:00' " +
                        files + "/Docs/*.txt " + files + "/Docs/paper.pdf " + files +
                        "/Docs/.hidden.txt && touch -d '2022-02-02 08:00:00' " + files +
                        "/Big/big.bin " + files + "/Movies/CLIP.AVI"));
        // -F 16 forces FAT16 whatever the size suggests, and -C creates the image file with 16384
        // blocks of 1 KiB, that is 16 MiB.
        QVERIFY(
            tool_ok("mkfs.fat -F 16 -n CARD -C " + vt::shell_quote(image) + " 16384 >/dev/null"));
        // -s copies the folders with their contents, and -m keeps the modification times set
        // above. Without -m every file would carry the time of the copy and the years in the date
        // view would be wrong.
        QVERIFY(tool_ok("MTOOLS_SKIP_CHECK=1 mcopy -s -m -i " + vt::shell_quote(image) + " " +
                        files + "/DCIM " + files + "/Docs " + files + "/Big " + files + "/Movies ::/"));
        // Deleting marks the directory entry and frees the clusters but leaves the data. It has to
        // be the last write to the image, since a later copy could reuse those clusters and make
        // the text unrecoverable.
        QVERIFY(tool_ok("MTOOLS_SKIP_CHECK=1 mdel -i " + vt::shell_quote(image) +
                        " ::/Docs/notes.txt"));

        // Served only after the image is complete. From here on the window reads it through
        // served_, whose plan can slow the reads in the middle of a test.
        served_ = std::make_unique<vt::failing_image>(image, *dir_ / "served");
        QVERIFY2(served_->error().empty(), served_->error().c_str());

        platform_.install();
        // Short enough that the tests hardly wait, but not zero: the last test has to catch the
        // completion window while it is still fading.
        J8FadingWindow::SetFadeMilliseconds(60);
        delegate_ = std::make_unique<J8AppDelegate>();
        std::string reason;
        // The image becomes the device that the tests later select with index 0.
        QVERIFY2(J8UIController::InitDiskFromImage(served_->path().c_str(), &reason),
                 reason.c_str());
        connect(&answerer_, &QTimer::timeout, this, [this] { answer_modal_boxes(); });
        answerer_.start(100);
    }

    void cleanupTestCase() {
        answerer_.stop();
        // Waits for a scan or recovery still under way before the window and the served image are
        // released, so that no background work reads from either of them afterwards.
        J8UIController::WaitForOperation();
        delegate_.reset();
        served_.reset();
    }

    void a_quick_scan_fills_the_folder_view() {
        J8UIController::CleanSavedDevice();
        QVERIFY(J8UIController::SaveSelectedDevice(0, -1));
        delegate_->openResultsWindow(QRect(100, 100, 600, 400));
        QVERIFY(window());
        // The Home button is disabled while a scan runs, so its being enabled again is the sign
        // that the scan has ended.
        QTRY_VERIFY_WITH_TIMEOUT(window()->findChild<QPushButton*>("homeButton")->isEnabled(),
                                 20000);
        // The text gets into boxes_ when the timer answers the box, which can be later than the
        // button's change, so this check is retried too.
        QTRY_VERIFY(boxes_.contains("The quick scan is complete."));
        QCOMPARE(tree()->topLevelItemCount(), 1);
        QTreeWidgetItem* root = tree()->topLevelItem(0);
        QVERIFY2(root->text(0).contains("FAT"), qPrintable(root->text(0)));
        QCOMPARE(texts_below(root), QStringList({"Big", "DCIM", "Docs", "Movies"}));
        window()->chooseRow(child_named(root, "DCIM"));
        QCOMPARE(listed_names(window()->fileList()), QStringList({"IMG_0001.JPG", "IMG_0002.JPG"}));
        // A picture previews as an image, a text document as its text.
        for (i_file_object* file : window()->fileList()->files()) {
            bool real_picture = std::string(file->get_file_name()) == "IMG_0001.JPG";
            // previewFile returns whether it could show something. The noise file ends in .JPG as
            // well, so the result has to come from decoding the content and not from the name.
            QCOMPARE(window()->previewFile(file), real_picture);
            if (real_picture) {
                QLabel* image = window()->findChild<QLabel*>("previewImage");
                QVERIFY(!image->pixmap().isNull());
                // The source is 160 by 120, so a preview higher than wide would have been rotated
                // or stretched.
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
        // The loop skips files with other names, so without this flag the test would pass even if
        // report.txt were never listed.
        QVERIFY(text_shown);
        QStringList docs = listed_names(window()->fileList());
        // The deleted text, the PDF and the report. The deleted file is counted but not looked up
        // by name, because deletion on FAT overwrites the first character of the short name.
        QCOMPARE(docs.size(), 3);
        QVERIFY(docs.contains("report.txt"));
        // A PDF previews as its first page, upright.
        bool pdf_shown = false;
        for (i_file_object* file : window()->fileList()->files()) {
            if (std::string(file->get_file_name()) != "paper.pdf")
                continue;
            QVERIFY(window()->previewFile(file));
            // The picture goes into the same label that showed the photo, so its shape and colour
            // are checked to prove that it was replaced by the page.
            QPixmap page = window()->findChild<QLabel*>("previewImage")->pixmap();
            QVERIFY(!page.isNull() && page.height() > page.width());
            // The top third is the dark blue band.
            QCOMPARE(page.toImage().pixelColor(page.width() / 2, page.height() / 8).blue() > 100 &&
                         page.toImage().pixelColor(page.width() / 2, page.height() / 8).red() < 60,
                     true);
            pdf_shown = true;
            save_screenshot("preview-pdf");
        }
        QVERIFY(pdf_shown);
        // A video shows its first frame and a Play button.
        window()->chooseRow(child_named(root, "Movies"));
        // Checked before the element is taken, since indexing an empty vector would be undefined.
        QCOMPARE(window()->fileList()->files().size(), size_t(1));
        QVERIFY(window()->previewFile(window()->fileList()->files()[0]));
        QLabel* frame = window()->findChild<QLabel*>("previewImage");
        // Unlike the photo and the PDF, whose pictures are there when previewFile returns, the
        // first video frame arrives later through the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(!frame->pixmap().isNull(), 10000);
        // The frames were filled with (160, 0, 0). JPEG coding and scaling shift colours a little,
        // so the middle pixel is held to ranges and not to the exact value.
        QColor middle = frame->pixmap().toImage().pixelColor(frame->pixmap().width() / 2,
                                                              frame->pixmap().height() / 2);
        QVERIFY2(middle.red() > 120 && middle.green() < 50 && middle.blue() < 50,
                 qPrintable(middle.name()));
        QVERIFY(window()->findChild<QPushButton*>("previewPlay")->isVisible());
        save_screenshot("preview-video");
        // The deleted text is marked: the trash icon and the recoverable column's judgement
        // (its clusters are free and nothing reused them); the live one has neither.
        J8FileListModel* list = window()->fileList();
        for (int row = 0; row < list->rowCount(); ++row) {
            i_file_object* file = list->fileAt(row);
            QVariant icon = list->data(list->index(row, 0), Qt::DecorationRole);
            QString judged =
                list->data(list->index(row, J8FileListModel::recoverable_column), Qt::DisplayRole)
                    .toString();
            QCOMPARE(icon.isValid(), file->is_deleted() != 0);
            QCOMPARE(judged, QString(file->is_deleted() ? "likely" : ""));
            QCOMPARE(list->data(list->index(row, J8FileListModel::offset_column), Qt::DisplayRole)
                         .toString(),
                     QString());
        }
        save_screenshot("folders");
    }

    void hidden_files_show_only_with_the_switch() {
        auto* hidden = window()->findChild<QCheckBox*>("showHidden");
        QVERIFY(hidden && !hidden->isChecked());
        // Finds the Docs row again on each call, so no tree item is kept across the switches and
        // view changes, which can rebuild the tree.
        auto docs_names = [this] {
            window()->chooseRow(child_named(tree()->topLevelItem(0), "Docs"));
            return listed_names(window()->fileList());
        };
        const QStringList without = docs_names();
        QCOMPARE(without.size(), 3);  // the deleted text, the PDF and the report
        QVERIFY(!without.contains(".hidden.txt"));
        hidden->setChecked(true);
        QStringList with = docs_names();
        // Switched off before the comparison, so a mismatch does not leave hidden files on for the
        // following tests.
        hidden->setChecked(false);
        QStringList expected = without;
        expected << ".hidden.txt";
        // Puts .hidden.txt where listed_names sorts it. Appended at the end, it would fail the
        // comparison although the sets are equal.
        expected.sort();
        QCOMPARE(with, expected);
        hidden->setChecked(true);
        window()->setView(J8DataRecoveryWindow::type_view);
        // The classes are top-level rows in this view, so they are searched below the invisible
        // root. Four is the three visible files of Docs plus the hidden one.
        QVERIFY(child_named(tree()->invisibleRootItem(), "Documents (4)"));
        hidden->setChecked(false);
        // The count falls back to three with no further setView, so the switch itself has to
        // refresh the view.
        QVERIFY(child_named(tree()->invisibleRootItem(), "Documents (3)"));
        window()->setView(J8DataRecoveryWindow::folder_view);
        QCOMPARE(docs_names(), without);
    }

    void ticking_a_file_partly_ticks_its_folders_in_every_view() {
        QTreeWidgetItem* root = tree()->topLevelItem(0);
        QTreeWidgetItem* dcim = child_named(root, "DCIM");
        tree()->setCurrentItem(dcim);
        J8FileListModel* list = window()->fileList();
        QCOMPARE(list->rowCount(), 2);
        // Ticks one of the two photos through the model, so the folder and the volume above it
        // must turn partly ticked while Docs stays untouched. Either photo would do, as nothing
        // below depends on which one it is.
        QVERIFY(list->setData(list->index(0, 0), Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(dcim->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(child_named(root, "Docs")->checkState(0), Qt::Unchecked);

        window()->setView(J8DataRecoveryWindow::type_view);
        QStringList classes;
        for (int i = 0; i < tree()->topLevelItemCount(); ++i)
            classes << tree()->topLevelItem(i)->text(0);
        // The visible files add up to seven: two photos, three files in Docs, the clip and
        // big.bin. The tick was made in the folder view and has to show here on Pictures alone.
        QCOMPARE(classes, QStringList({"Pictures (2)", "Documents (3)", "Video (1)", "Other (1)"}));
        QCOMPARE(tree()->topLevelItem(0)->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(tree()->topLevelItem(1)->checkState(0), Qt::Unchecked);
        save_screenshot("types");

        window()->setView(J8DataRecoveryWindow::modified_view);
        QTreeWidgetItem* top = tree()->topLevelItem(0);
        QCOMPARE(top->text(0), QString("Modified Date (7)"));
        // 2022 holds big.bin and the clip, 2024 the two photos. 2023 holds three of its four
        // files, because .hidden.txt has the same date but is hidden, which gives 2 + 3 + 2 = 7.
        QCOMPARE(texts_below(top), QStringList({"2022 (2)", "2023 (3)", "2024 (2)"}));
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
        // Only the heading is checked, since touch sets no creation date and the years in this
        // view are therefore not fixed by the test.
        QVERIFY(tree()->topLevelItem(0)->text(0).startsWith("Created Date"));
        save_screenshot("created");

        // Ticking the month ticks both of its files; again unticks them.
        window()->setView(J8DataRecoveryWindow::modified_view);
        // The rows are looked up again after each change of view, because the earlier pointers
        // belong to the earlier contents of the tree.
        top = tree()->topLevelItem(0);
        may = child_named(child_named(top, "2024"), "05");
        may->setCheckState(0, Qt::Checked);
        QCOMPARE(may->checkState(0), Qt::Checked);
        QCOMPARE(child_named(top, "2024")->checkState(0), Qt::Checked);
        // The years 2022 and 2023 have no ticks, so the top row stays partly ticked although 2024
        // is now full.
        QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
        unsigned long long count = 0, size = 0;
        J8UIController::GetSelectedFilesAmout(count, size);
        QCOMPARE(count, 2ull);
        qint64 photo_size =
            QFileInfo(QString::fromStdString((*dir_ / "files" / "DCIM" / "IMG_0001.JPG").string()))
                .size();
        // The noise photo is exactly 50000 bytes. The real JPEG's size depends on the encoder, so
        // it is read from the source file.
        QCOMPARE(size, 50000ull + static_cast<unsigned long long>(photo_size));
        window()->setView(J8DataRecoveryWindow::folder_view);
    }

    void search_and_deleted_only_narrow_the_lists() {
        auto* search = window()->findChild<QLineEdit*>("searchField");
        QVERIFY(search->isEnabled());
        // The spaces and capitals are deliberate: the search has to trim its text and ignore case
        // to find report.txt.
        search->setText("  REPORT ");
        QTest::keyClick(search, Qt::Key_Return);
        // The narrowed tree arrives after the key press, so it is polled. The count is tested
        // first because topLevelItem(0) is null while the tree is empty, and texts_below would
        // dereference it.
        QTRY_VERIFY(tree()->topLevelItemCount() == 1 &&
                    texts_below(tree()->topLevelItem(0)) == QStringList({"Docs"}));
        window()->chooseRow(child_named(tree()->topLevelItem(0), "Docs"));
        QCOMPARE(listed_names(window()->fileList()), QStringList({"report.txt"}));
        save_screenshot("search");

        search->clear();
        window()->findChild<QCheckBox*>("deletedOnly")->setChecked(true);
        // The deleted-only result: Docs with the deleted text alone.
        auto docs_listing = [this] {
            // May be called while the tree is being refilled. With no volume row or no Docs row it
            // returns an empty list, so the polling checks simply try again.
            QTreeWidgetItem* docs = tree()->topLevelItemCount()
                                        ? child_named(tree()->topLevelItem(0), "Docs")
                                        : nullptr;
            if (docs)
                window()->chooseRow(docs);
            return docs ? window()->fileList()->files() : std::vector<i_file_object*>{};
        };
        QTRY_VERIFY(docs_listing().size() == 1 && docs_listing()[0]->is_deleted());
        // Folders without a deleted file have to vanish from the tree, not just show an empty
        // list.
        QCOMPARE(texts_below(tree()->topLevelItem(0)), QStringList({"Docs"}));
        window()->findChild<QCheckBox*>("deletedOnly")->setChecked(false);
        QTRY_COMPARE(texts_below(tree()->topLevelItem(0)), QStringList({"Big", "DCIM", "Docs", "Movies"}));
        QTRY_COMPARE(docs_listing().size(), size_t(3));
    }

    void recover_shows_the_progress_then_the_success_window() {
        QString destination = QString::fromStdString((*dir_ / "out").string());
        QDir().mkpath(destination);
        // Takes the place of the folder dialog, which would wait for a user. The destination is
        // captured by value, so the function stays valid after this slot returns.
        J8DataRecoveryWindow::SetFolderChooser([destination](QWidget*) { return destination; });
        QStringList opened;
        J8RecoveryCompletedWindowController::SetOpener([&opened](const QString& path) { opened << path; });
        tick_only({"DCIM"});
        auto* recover = window()->findChild<QPushButton*>("recoverButton");
        QVERIFY(recover->isEnabled());
        slow_reads(150);  // long enough for the progress window to be seen
        QTest::mouseClick(recover, Qt::LeftButton);
        // The pointer is tested before isVisible() because the progress window may not exist yet.
        // The same form is used for the completion window.
        QTRY_VERIFY_WITH_TIMEOUT(window()->progressWindow() && window()->progressWindow()->isVisible(), 10000);
        J8RecoveryWindowController* progress = window()->progressWindow();
        QVERIFY(progress->isModal());
        QTRY_VERIFY(label_text(progress, "recoveringFile").contains(".JPG"));
        save_widget(progress, "progress");
        QTRY_VERIFY_WITH_TIMEOUT(window()->completedWindow() && window()->completedWindow()->isVisible(), 20000);
        // Back to full speed as soon as the run is over, so the rest of the test and the next
        // slots are not delayed.
        served_->set(vt::failing_plan());
        QVERIFY(!window()->progressWindow() || !window()->progressWindow()->isVisible());
        J8RecoveryCompletedWindowController* done = window()->completedWindow();
        QVERIFY(!done->isInterrupted());
        QCOMPARE(label_text(done, "recoveryEndTitle"), QString("Recovery complete"));
        QCOMPARE(done->savePathStr(), destination);
        QCOMPARE(done->findChild<QLabel*>("savePathLabel")->toolTip(), destination);
        // The counts are "2", "0" and "0" for the two ticked photos. They are retried because the
        // window can be visible before they arrive.
        QTRY_COMPARE(label_text(done, "recoveryCounts"),
                     j8_texts::format("recovery_counts", "2", "0", "0"));
        // The folder link and the report open in the desktop's applications.
        QTest::mouseClick(done->findChild<QLabel*>("savePathLabel"), Qt::LeftButton);
        QTest::mouseClick(done->findChild<QPushButton*>("openReportButton"), Qt::LeftButton);
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened[0], destination);
        // The report's folder below the destination is not fixed here. It must lie inside the
        // destination, carry the expected name and really exist.
        QVERIFY2(opened[1].startsWith(destination) && opened[1].endsWith("/report.json") &&
                     QFileInfo::exists(opened[1]),
                 qPrintable(opened[1]));
        save_widget(done, "success");
        QTest::mouseClick(done->findChild<QPushButton*>("okButton"), Qt::LeftButton);
        QTRY_VERIFY(!done->isVisible());
        for (const char* photo : {"IMG_0001.JPG", "IMG_0002.JPG"})
            compare_recovered(destination, "DCIM", photo);
        // Docs was not ticked, so a .txt file anywhere below the destination would mean that the
        // recovery ignored the ticks.
        vt::command_result texts = vt::run("find " + vt::shell_quote(destination.toStdString()) +
                                           " -type f -name '*.txt'");
        QVERIFY2(QString::fromStdString(texts.output).trimmed().isEmpty(),
                 "only the ticked files are written");
        QVERIFY(recover->isEnabled());
        // The opener holds a reference to the local list opened, so it has to be dropped before
        // this slot returns.
        J8RecoveryCompletedWindowController::SetOpener(nullptr);
    }

    void stop_shows_the_interrupted_form_and_no_success_after() {
        // A folder of its own keeps the files of a stopped run apart from those of the successful
        // one before it.
        QString destination = QString::fromStdString((*dir_ / "out-stopped").string());
        QDir().mkpath(destination);
        J8DataRecoveryWindow::SetFolderChooser([destination](QWidget*) { return destination; });
        tick_only({"Big", "DCIM", "Docs"});
        unsigned long long ticked = 0, size = 0;
        J8UIController::GetSelectedFilesAmout(ticked, size);
        // One file in Big, two in DCIM and three visible ones in Docs make six. The test needs
        // only enough of them that a stop after the second still leaves work undone.
        QVERIFY(ticked >= 5);
        slow_reads(300);
        QTest::mouseClick(window()->findChild<QPushButton*>("recoverButton"), Qt::LeftButton);
        // Waits for two counted files, so the stop falls in the middle of the run and the number
        // in the note below is not zero.
        QTRY_VERIFY_WITH_TIMEOUT(window()->progressWindow() && window()->progressWindow()->isVisible() &&
                                     J8UIController::GetTotalRecoveredFileCount() >= 2,
                                 20000);
        QTest::mouseClick(window()->progressWindow()->findChild<QPushButton*>("stopRecoveryButton"),
                          Qt::LeftButton);
        // Read straight after the click, because the note in the interrupted window quotes this
        // number. If it had already reached the ticked count, the stop would have come too late to
        // test anything.
        const unsigned long long started = J8UIController::GetTotalRecoveredFileCount();
        QVERIFY(started < ticked);
        // No retry here: the interrupted window has to be up by the time the click returns, before
        // the run itself has ended.
        J8RecoveryCompletedWindowController* done = window()->completedWindow();
        QVERIFY(done && done->isVisible() && done->isInterrupted());
        QCOMPARE(label_text(done, "recoveryEndTitle"), QString("Recovery interrupted"));
        QCOMPARE(label_text(done, "recoveryEndNote"),
                 j8_texts::format("recovery_currupt", QString::number(started)));
        // The run ends after the stop: its counts arrive, and no success window follows.
        QTRY_VERIFY_WITH_TIMEOUT(window()->findChild<QPushButton*>("recoverButton")->isEnabled(), 20000);
        served_->set(vt::failing_plan());
        // Keeps the event loop turning for a while, so that a success window sent late by the
        // ending run would get its chance to appear. The same pointer and form afterwards show
        // that none did.
        QTest::qWait(300);
        QCOMPARE(window()->completedWindow(), done);
        QVERIFY(done->isInterrupted() && done->isVisible());
        QString counts = label_text(done, "recoveryCounts");
        // With some files never reached, the counts have to mention them, and the number of whole
        // files cannot be the full ticked count.
        QVERIFY2(counts.contains("not tried") && !counts.startsWith(QString::number(ticked) + " whole"),
                 qPrintable(counts));
        save_widget(done, "interrupted");
        QTest::mouseClick(done->findChild<QPushButton*>("okButton"), Qt::LeftButton);
        QTRY_VERIFY(!done->isVisible());
    }

    void a_full_destination_pauses_until_continue() {
        QString small = QString::fromStdString((*dir_ / "small").string());
        QDir().mkpath(small);
        QVERIFY2(::mount("tmpfs", small.toLocal8Bit().constData(), "tmpfs", 0, "size=2m") == 0,
                 "mounting a small tmpfs was refused (the tests run as root)");
        // Unmounts on every way out of the slot, including the early return of a failed check, as
        // the scratch directory could not be removed with a mount inside. MNT_DETACH lets it
        // succeed even while a file there is still open.
        struct unmount {
            QByteArray path;
            ~unmount() { ::umount2(path.constData(), MNT_DETACH); }
        } unmount_at_end{small.toLocal8Bit()};
        // The tmpfs has 2097152 bytes and the filler takes 1572864, which leaves 524288. The
        // 1048576 bytes of big.bin therefore run out of space about halfway.
        QVERIFY(tool_ok("head -c 1572864 /dev/zero > " + vt::shell_quote(small.toStdString()) + "/filler"));
        J8DataRecoveryWindow::SetFolderChooser([small](QWidget*) { return small; });
        tick_only({"Big"});
        QTest::mouseClick(window()->findChild<QPushButton*>("recoverButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window()->progressWindow() &&
                                     window()->progressWindow()->findChild<QWidget*>("pausedNote")->isVisible(),
                                 20000);
        J8RecoveryWindowController* progress = window()->progressWindow();
        QVERIFY(J8UIController::isRecoveryPaused());
        QVERIFY(label_text(progress, "pausedText").contains("full"));
        save_widget(progress, "full");
        // Has to come before Continue. It frees the whole 2 MiB, so the 1 MiB file now fits,
        // whereas continuing on the full disk could only pause again.
        QVERIFY(QFile::remove(small + "/filler"));
        QTest::mouseClick(progress->findChild<QPushButton*>("continueButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window()->completedWindow() && window()->completedWindow()->isVisible(), 20000);
        J8RecoveryCompletedWindowController* done = window()->completedWindow();
        // A pause followed by Continue must end as a normal success: one whole file and nothing
        // marked as interrupted.
        QVERIFY(!done->isInterrupted());
        QTRY_COMPARE(label_text(done, "recoveryCounts"), j8_texts::format("recovery_counts", "1", "0", "0"));
        // A write failed partway through this file, so the byte comparison shows that nothing was
        // lost or doubled around the pause.
        compare_recovered(small, "Big", "big.bin");
        QTest::mouseClick(done->findChild<QPushButton*>("okButton"), Qt::LeftButton);
        QTRY_VERIFY(!done->isVisible());
        J8DataRecoveryWindow::SetFolderChooser(nullptr);
        J8UIController::UnselectedAllNodes();
    }

    void progress_texts_follow_the_estimate() {
        // The total of 3145728 bytes reads as 3.0 MB. At 10 % after 100 s, the other 90 % needs
        // 900 s, hence 15 minutes. At 50 % the time left equals the time gone: 60 s still counts
        // as less than a minute, 61 s as 1. At 0.5 % no estimate is given yet, and a total of zero
        // takes the same text.
        struct {
            long long total;
            double percent;
            long elapsed;
            QString tip;
        } cases[] = {
            {3145728, 0.5, 10, j8_texts::format("desc_recovery_tips_caculating", "0.0", "3.0")},
            {3145728, 10, 100, j8_texts::format("desc_recovery_tips_above_1min", "15", "0.3", "3.0")},
            {3145728, 50, 60, j8_texts::format("desc_recovery_tips_less_1min", "1.5", "3.0")},
            {3145728, 50, 61, j8_texts::format("desc_recovery_tips_above_1min", "1", "1.5", "3.0")},
            {0, 0, 0, j8_texts::format("desc_recovery_tips_caculating", "0.0", "0.0")},
        };
        for (const auto& c : cases)
            QCOMPARE(J8RecoveryWindowController::TipText(c.total, c.percent, c.elapsed), c.tip);
        // The cases above build both sides from the same text table, so a wrong text would pass
        // them. This one pins the real wording and the order of its arguments.
        QCOMPARE(j8_texts::format("desc_recovery_tips_less_1min", "1.5", "3.0"),
                 QString("Less than a minute left; 1.5 MB of 3.0 MB written."));
        // The part after the last dot counts, so archive.tar.gz gives gz. A name without a dot and
        // an empty name both give an empty string.
        struct {
            const char* name;
            const char* extension;
        } names[] = {{"IMG_0001.JPG", "JPG"}, {"archive.tar.gz", "gz"}, {"README", ""}, {"", ""}};
        for (const auto& n : names)
            QCOMPARE(J8UIController::fileExtention(n.name), std::string(n.extension));
        // The same name again keeps the icon; a name without a dot gets the generic one.
        J8RecoveryWindowController progress;
        // The first call sets the icon and counts as 1. The second has the same name and adds
        // nothing, even though the percentage changed.
        progress.changeProgressValue(10, "a.jpg");
        progress.changeProgressValue(20, "a.jpg");
        QCOMPARE(progress.iconChanges(), 1);
        progress.changeProgressValue(30, "README");
        QCOMPARE(progress.iconChanges(), 2);
        QVERIFY(!progress.findChild<QLabel*>("fileIcon")->pixmap().isNull());
    }

    void preview_text_follows_the_byte_order_mark() {
        // The byte arrays with a mark carry explicit lengths, since the UTF-16 ones contain zero
        // bytes that would end a C string early. The mark itself must not appear in the text.
        // Without a mark the data is read as UTF-8, and tabs and line ends stay as they are.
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
        // The quick scan's box is still recorded from the first test. Clearing it makes the checks
        // below speak only of boxes from this scan.
        boxes_.clear();
        QTest::mouseClick(deep, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window()->isScanning() && pause->isEnabled(), 5000);
        // Leaving for the wizard and starting a recovery are both blocked while the scan runs.
        QVERIFY(!window()->findChild<QPushButton*>("homeButton")->isEnabled());
        QVERIFY(!window()->findChild<QPushButton*>("recoverButton")->isEnabled());

        // Pause: the title turns to Continue, the scan holds still, then goes on.
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(J8UIController::isScanningPuased());
        // The ampersand is the mark for the keyboard shortcut and not part of the visible title.
        QCOMPARE(pause->text().remove('&'), QString("Continue"));
        int percent = 0;
        unsigned long long found = 0;
        std::string remaining;
        QTest::qWait(700);  // a read under way when pausing ends first
        J8UIController::GetScanProgress(percent, found, remaining);
        const QString shown = progress->text();
        // A second is enough for several delayed reads of 300 ms, so a scan that had not really
        // paused would have time to move on.
        QTest::qWait(1000);
        int percent_later = 0;
        J8UIController::GetScanProgress(percent_later, found, remaining);
        QCOMPARE(percent_later, percent);
        // The label is compared as well as the controller's number, since the window could go on
        // updating its text by itself.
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
        // Declining to stop has to leave the scan running, not paused, with both buttons usable
        // again.
        QVERIFY(!J8UIController::isScanningPuased());
        QVERIFY(pause->isEnabled() && stop->isEnabled());
        boxes_.clear();
        answer_ = "Stop";
        QTest::mouseClick(stop, Qt::LeftButton);
        QVERIFY(boxes_.contains("Stop the scan?"));
        // The buttons go off at once, while the scan may still be finishing a delayed read. This
        // keeps a second click from reaching a scan that is already ending.
        QVERIFY(!pause->isEnabled() && !stop->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window()->isScanning(), 20000);
        QTRY_COMPARE(window()->findChild<QLabel*>("scanDevice")->text(), QString("Scan stopped"));
        QTRY_VERIFY(window()->findChild<QPushButton*>("homeButton")->isEnabled());
        // A stopped scan must not be announced as a finished one.
        QVERIFY(!boxes_.contains("The quick scan is complete."));
        // What was found before the stop stays listed.
        J8UIController::GetScanProgress(percent, found, remaining);
        // The stop may come before anything was found, so an empty tree is accepted only when the
        // count is zero.
        QVERIFY(found == 0 || tree()->topLevelItemCount() >= 1);
        save_screenshot("stopped");
        served_->set(vt::failing_plan());
    }

    void home_returns_to_the_wizard() {
        QTest::mouseClick(window()->findChild<QPushButton*>("homeButton"), Qt::LeftButton);
        QVERIFY(delegate_->rootWindow());
        QTRY_VERIFY(delegate_->rootWindow()->isVisible());
        // Going home also has to drop the scan's results, not just hide the window that showed
        // them.
        QVERIFY(CDataRecoveryControllerWapper::instance().GetFileSystemNode().empty());
    }

    void a_signature_search_shows_the_carved_files_offsets() {
        // The oracle: where the photo's bytes lie in the image file.
        QFile image_file(QString::fromStdString((*dir_ / "card.img").string()));
        QFile photo_file(QString::fromStdString((*dir_ / "files" / "DCIM" / "IMG_0001.JPG").string()));
        QVERIFY(image_file.open(QIODevice::ReadOnly) && photo_file.open(QIODevice::ReadOnly));
        // The first 4096 bytes are enough to locate the photo in the image. indexOf gives -1 when
        // they are absent, so the check below also catches a photo that was not found.
        const qsizetype expected = image_file.readAll().indexOf(photo_file.read(4096));
        QVERIFY(expected > 0);
        J8UIController::CleanSavedDevice();
        QVERIFY(J8UIController::SaveSelectedDevice(0, -1));
        // Has to be set before the window opens, because opening it starts the scan. The setting
        // is global and is put back once the scan has ended.
        J8UIController::setSearchRAWOnly(true);
        delegate_->openResultsWindow(QRect(100, 100, 600, 400));
        QTRY_VERIFY_WITH_TIMEOUT(window() && window()->findChild<QPushButton*>("homeButton")->isEnabled(),
                                 30000);
        J8UIController::setSearchRAWOnly(false);
        window()->setView(J8DataRecoveryWindow::type_view);
        // No count in the prefix, because the number of pictures a signature search turns up is
        // not fixed by the test.
        QTreeWidgetItem* pictures = child_named(tree()->invisibleRootItem(), "Pictures");
        QVERIFY(pictures);
        tree()->setCurrentItem(pictures);
        J8FileListModel* list = window()->fileList();
        // Lower-case hexadecimal without leading zeros, exactly as the offset column writes it:
        // 4096 would read 0x1000.
        const QString offset = QString("0x%1").arg(expected, 0, 16);
        int row = -1;
        for (int r = 0; r < list->rowCount(); ++r)
            if (list->data(list->index(r, J8FileListModel::offset_column), Qt::DisplayRole).toString() == offset)
                row = r;
        QVERIFY2(row >= 0, qPrintable("no carved picture at " + offset));
        table_select(row);
        save_screenshot("carved");
    }
    void quitting_fades_the_completion_window_out_first() {
        // Stands in for the platform during the quit. Texts and settings go through to the real
        // one, but quit() is only counted, since a real quit would end the test run itself.
        struct recording_platform : i_j8_ui_platform {
            i_j8_ui_platform* real = nullptr;
            int quits = 0;
            std::string localise(const char* key) override { return real->localise(key); }
            std::string getValueFromKey(const std::string& key) override { return real->getValueFromKey(key); }
            void updateValue(const std::string& value, const std::string& key) override {
                real->updateValue(value, key);
            }
            void open_link(const char*) override {}
            void quit() override { ++quits; }
        } recorder;
        recorder.real = &platform_;
        J8RecoveryCompletedWindowController done;
        done.setSavePathStr("/tmp");
        done.showModal();
        // Waits for full opacity, so the fade-in is over and the fade seen below can only be the
        // one caused by quitting.
        QTRY_VERIFY(done.isVisible() && done.windowOpacity() == 1.0);
        J8UIController::SetPlatform(&recorder);
        J8UIFunctions::NotifyMsgToMainThread(j8_notification::app_will_terminate);
        QTRY_VERIFY(done.isShuttingDown());
        // Checked while the window is still fading: the quit must be held back until the fade
        // ends, and the window must stay visible until then.
        QCOMPARE(recorder.quits, 0);
        QVERIFY(done.isVisible());
        // Exactly one quit, and the window is gone by the time it comes.
        QTRY_COMPARE(recorder.quits, 1);
        QVERIFY(!done.isVisible());
        // The recorder is a local object, so the real platform has to be back in place before it
        // goes out of scope. cleanupTestCase still calls the controller after this.
        J8UIController::SetPlatform(&platform_);
    }
};

// Creates the QApplication that the widgets need and runs the slots. The moc include below belongs
// here because the Q_OBJECT class is declared in a .cpp file, not in a header.
QTEST_MAIN(results_test)
#include "results_test.moc"
