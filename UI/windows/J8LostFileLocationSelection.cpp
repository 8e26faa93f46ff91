/*
 * Builds the page that asks where the files were lost and turns the answer into saved disk and
 * volume indexes. reloadDevices copies the controller's device tree, sorts it into disks_ and
 * volumes_, and fills the combo boxes in the same order, so a combo index is also an index into
 * its vector. The checked radio button decides which controls are enabled and which branch
 * startClicked takes. Opening a disk image goes through the controller and then through the same
 * reload. startClicked clears the old selection, saves the new one and only then calls the
 * delegate.
 */
#include "UI/windows/J8LostFileLocationSelection.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

#include "UI/J8UtilitesFunction.h"
#include "UI/windows/J8Texts.h"

namespace {

QString capacity_text(uint64_t bytes) {
    return QString::fromStdString(J8UtilitesFunction::getCapacityDescString(bytes));
}

// The launcher is looked for beside the running program. update_notice tests this same path before
// it offers the button that starts it.
QString launcher_path() {
    return QCoreApplication::applicationDirPath() + "/launcher";
}

// A chooser row: its label, then the control, indented below the choice.
QWidget* chooser_row(QWidget* parent, const char* label_key, QWidget* control,
                     QWidget* extra = nullptr) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(j8_texts::text(label_key), row);
    // The buddy link lets a mnemonic in the label text move the focus to the control.
    label->setBuddy(control);
    layout->addWidget(label);
    layout->addWidget(control, 1);
    if (extra)
        layout->addWidget(extra);
    return row;
}

}  // namespace

// Every control has to exist before the first radio button is checked, because checking one runs
// choiceChanged, which uses the combo boxes, the hint, the path field and the browse button
// without null tests.
J8LostFileLocationSelection::J8LostFileLocationSelection(QWidget* parent) : QWidget(parent) {
    setObjectName("selectLostFileLocation");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 20);
    // The window never gets smaller than the wizard needs, also when a hint appears.
    outer->setSizeConstraint(QLayout::SetMinimumSize);
    outer->setSpacing(10);

    auto* heading = new QLabel(
        j8_texts::format("welcome_to_j8datarecovery", j8_texts::text("product_name")), this);
    heading->setObjectName("heading");
    QFont heading_font = heading->font();
    // Sizes are multiples of the widget's own font, so they follow the desktop's setting: a 10
    // point font gives a 17 point heading.
    heading_font.setPointSizeF(heading_font.pointSizeF() * 1.7);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    outer->addWidget(heading);
    auto* question = new QLabel(j8_texts::text("how_files_lost"), this);
    QFont question_font = question->font();
    question_font.setPointSizeF(question_font.pointSizeF() * 1.2);
    question->setFont(question_font);
    outer->addWidget(question);

    // The frame holds the text for an empty device list. Its text and visibility are set by
    // update_notice, which runs at the end of each reload, so nothing is filled in here.
    notice_ = new QFrame(this);
    notice_->setObjectName("adminNotice");
    notice_->setFrameShape(QFrame::StyledPanel);
    auto* notice_layout = new QHBoxLayout(notice_);
    auto* notice_icon = new QLabel(notice_);
    int icon_size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    notice_icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(icon_size));
    notice_text_ = new QLabel(notice_);
    notice_text_->setObjectName("adminNoticeText");
    notice_text_->setWordWrap(true);
    restart_ = new QPushButton(j8_texts::text("button_restart_admin"), notice_);
    restart_->setObjectName("restartButton");
    notice_layout->addWidget(notice_icon, 0, Qt::AlignTop);
    notice_layout->addWidget(notice_text_, 1);
    notice_layout->addWidget(restart_, 0, Qt::AlignVCenter);
    outer->addWidget(notice_);
    connect(restart_, &QPushButton::clicked, this, [] {
        // The new process is detached and outlives this one. The program closes only when the
        // start succeeded; otherwise the window stays as it is.
        if (QProcess::startDetached(launcher_path(), {}))
            J8UIController::CloseApp();
    });

    // Column 0 is a 24 pixel indent. Radio buttons span both columns, while descriptions and
    // choosers sit in column 1 and so appear indented below their choice.
    grid_ = new QGridLayout();
    grid_->setColumnMinimumWidth(0, 24);
    grid_->setColumnStretch(1, 1);
    grid_->setVerticalSpacing(4);
    outer->addLayout(grid_);
    choices_ = new QButtonGroup(this);
    choices_->setExclusive(true);

    const char* home = std::getenv("HOME");
    // A single "&" in button text marks a mnemonic and would not be drawn, so it is doubled:
    // "/home/a&b" is passed as "/home/a&&b" and shows as "/home/a&b". Without HOME the path part
    // is empty.
    QString home_title = j8_texts::text("lost_from_home") + ": " +
                         QString::fromLocal8Bit(home ? home : "").replace("&", "&&");
    add_choice(not_sure, "lost_not_sure", j8_texts::text("lost_not_sure"), "search_every_path");
    add_choice(from_home, "lost_from_home", home_title, "search_home_folder");

    add_choice(from_external, "lost_from_external", j8_texts::text("lost_from_external"),
               "search_external_path");
    volumes_box_ = new QComboBox(this);
    volumes_box_->setObjectName("volumes");
    volumes_box_->setAccessibleName(j8_texts::text("label_volume"));
    volumes_box_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    grid_->addWidget(chooser_row(this, "label_volume", volumes_box_), grid_row_++, 1);
    volume_hint_ = new QLabel(this);
    volume_hint_->setObjectName("volumeHint");
    // Plain text keeps a mount point with markup characters in it from being read as rich text.
    volume_hint_->setTextFormat(Qt::PlainText);
    grid_->addWidget(volume_hint_, grid_row_++, 1);
    // Connected after volume_hint_ is created, because volumeChanged writes to the hint and the
    // signal also fires while reloadDevices clears and fills the box.
    connect(volumes_box_, &QComboBox::currentIndexChanged, this,
            &J8LostFileLocationSelection::volumeChanged);

    add_choice(lost_volume, "volume_can_not_found", j8_texts::text("volume_can_not_found"),
               "search_lost_volume");
    disks_box_ = new QComboBox(this);
    disks_box_->setObjectName("disks");
    disks_box_->setAccessibleName(j8_texts::text("label_disk"));
    disks_box_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    grid_->addWidget(chooser_row(this, "label_disk", disks_box_), grid_row_++, 1);

    add_choice(image_file, "lost_from_image", j8_texts::text("lost_from_image"),
               "search_image_file");
    image_path_ = new QLineEdit(this);
    image_path_->setObjectName("imagePath");
    image_path_->setAccessibleName(j8_texts::text("label_image"));
    // The filter sees key presses before the line edit does, which lets Return open the image
    // instead of starting the recovery.
    image_path_->installEventFilter(this);
    browse_ = new QPushButton(j8_texts::text("button_browse"), this);
    browse_->setObjectName("browseButton");
    grid_->addWidget(chooser_row(this, "label_image", image_path_, browse_), grid_row_++, 1);
    image_status_ = new QLabel(this);
    image_status_->setObjectName("imageStatus");
    image_status_->setTextFormat(Qt::PlainText);
    grid_->addWidget(image_status_, grid_row_++, 1);
    connect(browse_, &QPushButton::clicked, this, &J8LostFileLocationSelection::browseImage);

    outer->addStretch(1);
    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    start_ = new QPushButton(j8_texts::text("button_start_recovery"), this);
    start_->setObjectName("startButton");
    // Qt gives a default button its Return key only inside a QDialog. This page is a plain
    // QWidget, so keyPressEvent does that work.
    start_->setDefault(true);
    start_->setAutoDefault(true);
    bottom->addWidget(start_);
    outer->addLayout(bottom);
    connect(start_, &QPushButton::clicked, this, &J8LostFileLocationSelection::startClicked);

    // Changing the choice toggles two buttons, one off and one on. Reacting only to the one
    // switched on runs choiceChanged once, with the new id already checked.
    connect(choices_, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on)
            choiceChanged();
    });
    choices_->button(from_home)->setChecked(true);
    // An image opened before the window (named on the command line) is the choice.
    if (!J8UIController::CurrentImagePath().empty()) {
        // The path is decoded with the local 8-bit encoding, the reverse of what openImage does.
        // As opened_image_ and the field then hold the same text, startClicked does not open the
        // image a second time.
        opened_image_ = QString::fromLocal8Bit(J8UIController::CurrentImagePath().c_str());
        image_path_->setText(opened_image_);
        image_status_->setText(
            j8_texts::format("image_listed", QFileInfo(opened_image_).fileName()));
        choices_->button(image_file)->setChecked(true);
    }
    reloadDevices();
    choiceChanged();
}

// Appends a radio button and its description at grid_row_, the cursor that the constructor also
// advances for chooser rows. The first choice takes rows 0 and 1; the second takes row 2 as a gap,
// 3 for the button and 4 for the description. Calls must therefore be made in display order, with
// a choice's chooser added straight after it.
QRadioButton* J8LostFileLocationSelection::add_choice(choice id, const char* title_key,
                                                      const QString& title,
                                                      const char* description_key) {
    auto* radio = new QRadioButton(title, this);
    radio->setObjectName(title_key);
    QFont font = radio->font();
    font.setPointSizeF(font.pointSizeF() * 1.1);
    font.setBold(true);
    radio->setFont(font);
    choices_->addButton(radio, id);
    // The gap is an empty row of 6 pixels, left out above the first choice.
    if (grid_row_ > 0)
        grid_->setRowMinimumHeight(grid_row_++, 6);
    grid_->addWidget(radio, grid_row_++, 0, 1, 2);
    auto* description = new QLabel(j8_texts::text(description_key), this);
    description->setObjectName(QString(description_key));
    description->setEnabled(false);  // drawn in the palette's quieter text colour
    description->setBuddy(radio);
    grid_->addWidget(description, grid_row_++, 1);
    return radio;
}

QString J8LostFileLocationSelection::diskLabel(const J8DeviceDataWapper& disk) {
    QString label = QString::fromStdString(disk.name) + "    " + capacity_text(disk.capacity);
    if (!disk.node.empty())
        label += "    " + QString::fromStdString(disk.node);
    return label;
}

// Name, capacity and file system are always present; the device node is added only when known. The
// mark for a volume mounted read-write goes with the longer hint that volumeChanged shows for the
// same flag.
QString J8LostFileLocationSelection::volumeLabel(const J8DeviceDataWapper& volume) {
    QString label =
        QString::fromStdString(volume.name) + "    " + capacity_text(volume.capacity) + ", " +
        QString::fromStdString(J8UtilitesFunction::getFilesystmeDescFromType(volume.fileSystem));
    if (!volume.node.empty())
        label += "    " + QString::fromStdString(volume.node);
    if (volume.mountedReadWrite)
        label += "  — " + j8_texts::text("mark_mounted_rw");
    return label;
}

// The vectors are completed before the boxes are touched, because filling a box emits index
// changes that make volumeChanged read volumes_. References from diskRows or volumeRows to single
// rows do not survive this call.
void J8LostFileLocationSelection::reloadDevices() {
    all_disks_.clear();
    J8UIController::GetDevicesInformation(all_disks_);
    disks_.clear();
    volumes_.clear();
    std::vector<J8DeviceDataWapper> core_disks;
    // A disk with at least one Core Storage child is set aside and appended after the others:
    // disks A, B, C with such a child on A become B, C, A. The child itself gets no volume row,
    // but its ordinary siblings do.
    for (const J8DeviceDataWapper& disk : all_disks_) {
        bool holds_core_storage = false;
        for (const J8DeviceDataWapper& volume : disk.children) {
            if (volume.isCoreDevice())
                holds_core_storage = true;
            else
                volumes_.push_back(volume);
        }
        (holds_core_storage ? core_disks : disks_).push_back(disk);
    }
    disks_.insert(disks_.end(), core_disks.begin(), core_disks.end());

    QIcon drive = style()->standardIcon(QStyle::SP_DriveHDIcon);
    volumes_box_->clear();
    for (const J8DeviceDataWapper& volume : volumes_)
        volumes_box_->addItem(drive, volumeLabel(volume));
    disks_box_->clear();
    for (const J8DeviceDataWapper& disk : disks_) disks_box_->addItem(drive, diskLabel(disk));
    // Selecting row 0 gives startClicked a valid index whenever the list has rows; an empty box
    // stays at -1.
    if (volumes_box_->count())
        volumes_box_->setCurrentIndex(0);
    if (disks_box_->count())
        disks_box_->setCurrentIndex(0);
    // Called directly as well, because a box that was empty and stays empty emits no index change
    // and the hint would keep its old state.
    volumeChanged();
    update_notice();
}

// The notice appears only when there are no devices and no image is open. With administrator
// rights it says that no disk was found. Without them it names the missing rights and offers the
// restart button if the launcher is executable, or else adds that the launcher is missing.
void J8LostFileLocationSelection::update_notice() {
    bool no_devices = all_disks_.empty() && J8UIController::CurrentImagePath().empty();
    if (!no_devices) {
        notice_->hide();
        return;
    }
    bool can_restart =
        !J8UIController::HasAdministratorRights() && QFileInfo(launcher_path()).isExecutable();
    QString text = J8UIController::HasAdministratorRights() ? j8_texts::text("no_disk_found")
                                                            : j8_texts::text("no_admin_rights");
    if (!J8UIController::HasAdministratorRights() && !can_restart)
        text += " " + j8_texts::text("no_admin_launcher_missing");
    notice_text_->setText(text);
    restart_->setVisible(can_restart);
    notice_->show();
}

bool J8LostFileLocationSelection::eventFilter(QObject* watched, QEvent* event) {
    // In the image path field Return opens the image, so that its volumes are listed
    // before anything starts.
    if (watched == image_path_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            openImage(image_path_->text());
            // True ends the event here. Passed on, the same key press could reach keyPressEvent
            // and start the recovery before the volumes were listed.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void J8LostFileLocationSelection::keyPressEvent(QKeyEvent* event) {
    // Enter on the number pad carries KeypadModifier, so that bit is masked out before the test
    // for no modifiers. Ctrl+Return and the like go to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        start_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The button ids are the enum values, so the cast is direct. checkedId would be -1 with nothing
// checked, but the constructor checks a button and the exclusive group keeps one checked.
J8LostFileLocationSelection::choice J8LostFileLocationSelection::currentChoice() const {
    return static_cast<choice>(choices_->checkedId());
}

// Controls of the other choices are disabled, not cleared, so a typed path or a chosen row is
// still there when the user comes back to it.
void J8LostFileLocationSelection::choiceChanged() {
    choice current = currentChoice();
    volumes_box_->setEnabled(current == from_external);
    volume_hint_->setEnabled(current == from_external);
    disks_box_->setEnabled(current == lost_volume);
    image_path_->setEnabled(current == image_file);
    browse_->setEnabled(current == image_file);
}

void J8LostFileLocationSelection::volumeChanged() {
    int index = volumes_box_->currentIndex();
    // An empty box reports -1, so the sign is tested before the cast to size_t. No row means no
    // hint.
    const J8DeviceDataWapper* volume =
        index >= 0 && static_cast<size_t>(index) < volumes_.size() ? &volumes_[index] : nullptr;
    if (volume && volume->mountedReadWrite) {
        volume_hint_->setText(
            j8_texts::format("hint_mounted_rw", QString::fromStdString(volume->mountPoint)));
        volume_hint_->show();
    } else {
        volume_hint_->clear();
        volume_hint_->hide();
    }
}

void J8LostFileLocationSelection::browseImage() {
    QString path =
        QFileDialog::getOpenFileName(this, j8_texts::text("choose_image_title"),
                                     image_path_->text(), j8_texts::text("choose_image_filter"));
    // Cancelling the dialog returns an empty path, which leaves the field and any open image
    // untouched.
    if (path.isEmpty())
        return;
    image_path_->setText(path);
    openImage(path);
}

// An empty path is refused before the controller is called, so the current lists stay. Any other
// path replaces the field's text, keeping it equal to opened_image_ after a success.
bool J8LostFileLocationSelection::openImage(const QString& path) {
    if (path.isEmpty()) {
        image_status_->setText(j8_texts::text("image_none_chosen"));
        return false;
    }
    image_path_->setText(path);
    std::string reason;
    bool opened = J8UIController::InitDiskFromImage(path.toLocal8Bit().constData(), &reason);
    // A failure empties opened_image_, which makes startClicked try the file again. The lists are
    // reloaded in both cases, so the choosers match what the controller holds after the attempt.
    opened_image_ = opened ? path : QString();
    reloadDevices();
    if (!opened) {
        image_status_->setText(j8_texts::text("image_open_failed") +
                               (reason.empty() ? QString() : " " + QString::fromStdString(reason)));
        return false;
    }
    image_status_->setText(j8_texts::format("image_listed", QFileInfo(path).fileName()));
    return true;
}

// The old selection is dropped first, so that a second press does not add to the devices saved by
// an earlier one.
void J8LostFileLocationSelection::startClicked() {
    J8UIController::CleanSavedDevice();
    switch (currentChoice()) {
        case not_sure:
            // The -1 stands in the place of a volume index, as no single volume is chosen. Disks
            // are saved in the order of disks_, so those with Core Storage come last.
            for (const J8DeviceDataWapper& disk : disks_)
                J8UIController::SaveSelectedDevice(disk.diskIndex, -1);
            break;
        case from_home:
            // This searches all_disks_ with all its children, because volumes_ leaves out Core
            // Storage volumes and the root volume may be one. The first match ends the search.
            for (const J8DeviceDataWapper& disk : all_disks_) {
                auto root =
                    std::find_if(disk.children.begin(), disk.children.end(),
                                 [](const J8DeviceDataWapper& v) { return v.isRootDevice(); });
                if (root != disk.children.end()) {
                    J8UIController::SaveSelectedDevice(root->diskIndex, root->volumeIndex);
                    break;
                }
            }
            break;
        case from_external: {
            int index = volumes_box_->currentIndex();
            if (index >= 0 && static_cast<size_t>(index) < volumes_.size())
                J8UIController::SaveSelectedDevice(volumes_[index].diskIndex,
                                                   volumes_[index].volumeIndex);
            break;
        }
        // The missing volume has no row to choose, so its whole disk is saved and a deep scan is
        // requested.
        case lost_volume: {
            int index = disks_box_->currentIndex();
            if (index >= 0 && static_cast<size_t>(index) < disks_.size())
                J8UIController::SaveSelectedDevice(disks_[index].diskIndex, -1);
            J8UIController::setDeepScan(true);
            break;
        }
        case image_file:
            // Text edited since the last successful open is opened now. If that fails, the return
            // skips the delegate and the page stays with the reason shown. After a success disks_
            // is already rebuilt, so the loop below saves the image's entries.
            if ((opened_image_.isEmpty() || opened_image_ != image_path_->text()) &&
                !openImage(image_path_->text()))
                return;
            for (const J8DeviceDataWapper& disk : disks_)
                J8UIController::SaveSelectedDevice(disk.diskIndex, -1);
            break;
    }
    if (delegate_)
        delegate_->nextButtonClick();
}
