#include "UI/windows/J8DataRecoveryWindow.h"

#include <unistd.h>

#include <QAudioOutput>
#include <QBuffer>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStringDecoder>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <poppler-qt6.h>

#include <algorithm>
#include <memory>
#include <set>

#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/CJ8FileFilterWapper.h"
#include "UI/CJ8UtilityFunc.h"
#include "UI/CUIRecoveryWapper.h"
#include "UI/J8UIController.h"
#include "UI/J8UIFunctions.h"
#include "UI/J8UtilitesFunction.h"
#include "UI/windows/J8AppDelegate.h"
#include "UI/windows/J8FileListModel.h"
#include "UI/windows/J8MessageBox.h"
#include "UI/windows/J8RecoveryCompletedWindowController.h"
#include "UI/windows/J8RecoveryWindowController.h"
#include "UI/windows/J8Texts.h"
#include "include/IFileReader.h"
#include "include/data_recovery.h"

namespace {

std::function<QString(QWidget*)> g_folder_chooser;

QString capacity_text(unsigned long long bytes) {
    return QString::fromStdString(J8UtilitesFunction::getCapacityDescString(bytes));
}

Qt::CheckState qt_state(int state) {
    return state == 2 ? Qt::Checked : state == 1 ? Qt::PartiallyChecked : Qt::Unchecked;
}

int node_state(i_file_object* node) {
    return static_cast<int>(node->get_checked_status());
}

bool shown(i_file_object* node) {
    return node && node->is_node_can_be_shown();
}

bool dot_name(i_file_object* node) {
    const char* name = node->get_file_name();
    return name && name[0] == '.';
}

}  // namespace

void J8DataRecoveryWindow::SetFolderChooser(std::function<QString(QWidget*)> chooser) {
    g_folder_chooser = std::move(chooser);
}

J8DataRecoveryWindow::J8DataRecoveryWindow(J8AppDelegate* delegate) : delegate_(delegate) {
    setObjectName("DataRecoveryWindow");
    // Qt's FFmpeg media backend plays from memory (previews never write the found data out).
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    setWindowTitle(j8_texts::text("product_name"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* status = new QHBoxLayout();
    device_ = new QLabel(j8_texts::format("desc_scanning_device", "-"), central);
    device_->setObjectName("scanDevice");
    device_->setTextFormat(Qt::PlainText);
    remaining_ = new QLabel(j8_texts::format("desc_remainingtime", "-:-:-"), central);
    remaining_->setObjectName("remainingTime");
    status->addWidget(device_, 1);
    status->addWidget(remaining_);
    layout->addLayout(status);
    auto* bar = new QHBoxLayout();
    progress_ = new QProgressBar(central);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    percent_ = new QLabel(j8_texts::format("progress_desc", "0%"), central);
    percent_->setObjectName("percent");
    bar->addWidget(progress_, 1);
    bar->addWidget(percent_);
    layout->addLayout(bar);
    auto* counts = new QHBoxLayout();
    found_ = new QLabel(j8_texts::format("desc_filefound", "0"), central);
    found_->setObjectName("scanFound");
    summary_ = new QLabel(central);
    summary_->setObjectName("summary");
    summary_->setMinimumWidth(fontMetrics().averageCharWidth() * 44);
    summary_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    counts->addWidget(found_);
    counts->addStretch(1);
    counts->addWidget(summary_);
    layout->addLayout(counts);

    auto* filters = new QHBoxLayout();
    tabs_ = new QTabBar(central);
    tabs_->setObjectName("viewTabs");
    for (const char* key :
         {"desc_filepath", "desc_selecttype", "desc_createddate", "desc_modifieddate"})
        tabs_->addTab(j8_texts::text(key));
    search_ = new QLineEdit(central);
    search_->setObjectName("searchField");
    search_->setPlaceholderText(j8_texts::text("desc_search"));
    search_->setClearButtonEnabled(true);
    deleted_only_ = new QCheckBox(j8_texts::text("desc_deleted_files_only"), central);
    deleted_only_->setObjectName("deletedOnly");
    show_hidden_ = new QCheckBox(j8_texts::text("desc_show_hidden"), central);
    show_hidden_->setObjectName("showHidden");
    tabs_->setExpanding(false);
    tabs_->setUsesScrollButtons(false);
    filters->addWidget(tabs_);
    filters->addStretch(1);
    filters->addWidget(show_hidden_);
    filters->addWidget(deleted_only_);
    filters->addWidget(search_);
    layout->addLayout(filters);

    auto* split = new QSplitter(central);
    tree_ = new QTreeWidget(split);
    tree_->setObjectName("viewTree");
    tree_->setHeaderHidden(true);
    auto* right = new QWidget(split);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    all_listed_ = new QCheckBox(j8_texts::text("desc_select_all_listed"), right);
    all_listed_->setObjectName("allListed");
    all_listed_->setTristate(true);
    table_ = new QTableView(right);
    table_->setObjectName("fileList");
    files_ = new J8FileListModel(this);
    table_->setModel(files_);
    table_->setSortingEnabled(true);
    table_->sortByColumn(J8FileListModel::name_column, Qt::AscendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->hide();
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideMiddle);
    // Fixed widths from the font: a column sized to its contents would read every row.
    const int letter = fontMetrics().averageCharWidth();
    QHeaderView* header = table_->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(J8FileListModel::path_column, QHeaderView::Stretch);
    header->resizeSection(J8FileListModel::name_column, letter * 30);
    header->resizeSection(J8FileListModel::size_column, letter * 12);
    header->resizeSection(J8FileListModel::created_column, letter * 24);
    header->resizeSection(J8FileListModel::state_column, letter * 9);
    header->resizeSection(J8FileListModel::recoverable_column, letter * 12);
    header->resizeSection(J8FileListModel::offset_column, letter * 12);
    table_->setMinimumSize(letter * 100, fontMetrics().height() * 18);
    tree_->setMinimumWidth(letter * 30);
    right_layout->addWidget(all_listed_);
    right_layout->addWidget(table_, 1);
    preview_ = new QWidget(right);
    preview_->setObjectName("preview");
    auto* preview_layout = new QVBoxLayout(preview_);
    preview_layout->setContentsMargins(0, 0, 0, 0);
    preview_title_ = new QLabel(preview_);
    preview_title_->setTextFormat(Qt::PlainText);
    preview_image_ = new QLabel(preview_);
    preview_image_->setObjectName("previewImage");
    preview_image_->setAlignment(Qt::AlignCenter);
    preview_text_ = new QPlainTextEdit(preview_);
    preview_text_->setObjectName("previewText");
    preview_text_->setReadOnly(true);
    preview_text_->setMaximumHeight(fontMetrics().height() * 7);
    play_ = new QPushButton(j8_texts::text("button_play"), preview_);
    play_->setObjectName("previewPlay");
    play_->setCheckable(true);
    auto* title_row = new QHBoxLayout();
    title_row->addWidget(preview_title_, 1);
    title_row->addWidget(play_);
    preview_layout->addLayout(title_row);
    preview_layout->addWidget(preview_image_);
    preview_layout->addWidget(preview_text_);
    connect(play_, &QPushButton::toggled, this, [this](bool on) { play_media(on); });
    preview_->hide();
    right_layout->addWidget(preview_);
    split->addWidget(tree_);
    split->addWidget(right);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);

    auto* buttons = new QHBoxLayout();
    home_ = new QPushButton(j8_texts::text("btn_home"), central);
    home_->setObjectName("homeButton");
    deep_ = new QPushButton(j8_texts::text("btn_deepscan"), central);
    deep_->setObjectName("deepScanButton");
    pause_ = new QPushButton(j8_texts::text("button_pause"), central);
    pause_->setObjectName("pauseButton");
    stop_ = new QPushButton(j8_texts::text("button_stop"), central);
    stop_->setObjectName("stopButton");
    recover_ = new QPushButton(j8_texts::text("btn_recover"), central);
    recover_->setObjectName("recoverButton");
    buttons->addWidget(home_);
    buttons->addWidget(deep_);
    buttons->addStretch(1);
    buttons->addWidget(pause_);
    buttons->addWidget(stop_);
    buttons->addWidget(recover_);
    layout->addLayout(buttons);
    setCentralWidget(central);

    connect(tabs_, &QTabBar::currentChanged, this, [this] { build_view(); });
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { chooseRow(item); });
    connect(tree_, &QTreeWidget::itemChanged, this, &J8DataRecoveryWindow::tree_item_changed);
    connect(files_, &J8FileListModel::checksChanged, this, [this] { refresh_checks(); });
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { previewFile(files_->fileAt(current.row())); });
    connect(all_listed_, &QCheckBox::clicked, this,
            [this] { files_->setAllChecked(files_->aggregateState() != 2); });
    connect(search_, &QLineEdit::returnPressed, this, &J8DataRecoveryWindow::search_changed);
    connect(deleted_only_, &QCheckBox::toggled, this, &J8DataRecoveryWindow::search_changed);
    connect(show_hidden_, &QCheckBox::toggled, this, [this] {
        if (scan_ended_)
            build_view();
    });
    connect(pause_, &QPushButton::clicked, this, [this] {
        J8UIController::pauseAndResume();
        pause_->setText(
            j8_texts::text(J8UIController::isScanningPuased() ? "button_resume" : "button_pause"));
    });
    connect(stop_, &QPushButton::clicked, this, [this] {
        bool was_paused = J8UIController::isScanningPuased();
        if (!was_paused)
            J8UIController::pauseAndResume();
        if (ask("desc_scanpause", "desc_scanstop", "desc_scanstop_yes", "desc_scanstop_no")) {
            stop_asked_ = true;
            J8UIController::stopScan();
            pause_->setEnabled(false);
            stop_->setEnabled(false);
        } else if (!was_paused) {
            J8UIController::pauseAndResume();
        }
    });
    connect(home_, &QPushButton::clicked, this, [this] {
        if (J8UIController::isDeviceScanRunning()) {
            J8UIController::pauseAndResume();
            if (!ask("desc_home", "desc_returnhome", "desc_backhome_yes", "desc_backhome_no")) {
                J8UIController::pauseAndResume();
                return;
            }
            J8UIController::stopScan();
            J8UIController::WaitForOperation();
        }
        files_->setFiles({});
        tree_->clear();
        if (delegate_)
            delegate_->backHome();
    });
    connect(recover_, &QPushButton::clicked, this, &J8DataRecoveryWindow::recover_clicked);
    connect(deep_, &QPushButton::clicked, this, &J8DataRecoveryWindow::deep_scan_clicked);
    for (QWidget* w :
         std::initializer_list<QWidget*>{deep_, recover_, deleted_only_, search_, home_})
        w->setEnabled(false);
}

bool J8DataRecoveryWindow::ask(const char* title_key, const char* text_key, const char* yes_key,
                               const char* no_key) {
    QMessageBox box(QMessageBox::Warning, j8_texts::text("product_name"), j8_texts::text(title_key),
                    QMessageBox::NoButton, this);
    box.setObjectName("question");
    box.setInformativeText(j8_texts::text(text_key));
    QPushButton* yes = box.addButton(j8_texts::text(yes_key), QMessageBox::YesRole);
    box.addButton(j8_texts::text(no_key), QMessageBox::NoRole);
    box.exec();
    return box.clickedButton() == yes;
}

bool J8DataRecoveryWindow::visible(i_file_object* node) const {
    if (!shown(node))
        return false;
    if (show_hidden_->isChecked())
        return true;
    if (dot_name(node))
        return false;
    // A file below a hidden folder is hidden too (the type and date views list it alone).
    // Each folder's answer is worked out once per view.
    i_file_object* parent = node->get_parent_node();
    auto [at, added] = hidden_folders_.try_emplace(parent, false);
    if (added) {
        int steps = 0;
        for (i_file_object* up = parent; up && steps < 1024; up = up->get_parent_node(), ++steps)
            if (dot_name(up)) {
                at->second = true;
                break;
            }
    }
    return !at->second;
}

bool J8DataRecoveryWindow::isScanning() const {
    return J8UIController::isDeviceScanRunning();
}

void J8DataRecoveryWindow::getData() {
    if (started_)
        return;
    started_ = true;
    deep_scan_ = J8UIController::isDeepScan();
    J8UIController::start_data_recovery(deep_scan_, j8_notification::scan_progress);
    refresh_progress();
}

void J8DataRecoveryWindow::handleNotification(const QString& name) {
    if (name == j8_notification::scan_progress) {
        refresh_progress();
    } else if (name == j8_notification::search_progress) {
        if (!CDataRecoveryControllerWapper::instance().IsSearching() &&
            CDataRecoveryControllerWapper::instance().isExited()) {
            build_view();
            // A text changed during the search is searched next.
            if (search_->text().trimmed() != searched_ ||
                deleted_only_->isChecked() !=
                    (CDataRecoveryControllerWapper::instance().IsDeletedOnly() != 0))
                search_changed();
        }
    } else if (name == j8_notification::recovery_progress) {
        recoveryAction();
    }
}

void J8DataRecoveryWindow::make_progress_window(long long total_size) {
    delete recoveryProgressWindow;
    recoveryProgressWindow = new J8RecoveryWindowController(this);
    recoveryProgressWindow->setTotalSize(total_size);
    recoveryProgressWindow->setDelegate(this);
    recoveryProgressWindow->adjustSize();
    QRect frame = recoveryProgressWindow->frameGeometry();
    frame.moveCenter(frameGeometry().center());
    recoveryProgressWindow->move(frame.topLeft());
}

void J8DataRecoveryWindow::recoveryAction() {
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    const bool running = J8UIController::IsRecoveryRunning();
    if (!recoveryProgressWindow && running && !isFinishRecovery)
        make_progress_window(0);
    unsigned long long total = 0, current = 0;
    long long code = 0;
    QString file = QString::fromStdString(J8UIController::GetRecoveryProgressTotal(total, current, code));
    summary_->setText(j8_texts::format("desc_recovering",
                                       QString::number(run.GetTotalRecoveredFileCount()),
                                       QString::number(run.GetTotalFilesCount())));
    if (recoveryProgressWindow && !isFinishRecovery) {
        // A code above 0: the run paused itself (a full destination) and waits for Continue.
        if (code > 0 && running) {
            // The file it stopped at stays named.
            if (!file.isEmpty())
                recoveryProgressWindow->changeProgressValue(
                    current && total ? static_cast<double>(current) * 100 / total : 0, file);
            recoveryProgressWindow->setPausedCode(code);
        } else {
            double percent = current && total ? static_cast<double>(current) * 100 / total : 0;
            recoveryProgressWindow->changeProgressValue(percent, file);
            recoveryProgressWindow->setPausedCode(0);
        }
    }
    if (!running) {
        if (!isFinishRecovery) {
            isFinishRecovery = true;
            if (recoveryProgressWindow) {
                recoveryProgressWindow->closeNow();
                recoveryProgressWindow->deleteLater();
            }
            if (_isShowRecoveryCompleted)
                show_completed(false, 0);
        }
        if (recovering_ && run.isExited()) {
            recovering_ = false;
            J8UIController::WaitForOperation();
            fill_completed_counts();
            update_selection_summary();
        }
        return;
    }
    if (isBeginRecovery && recoveryProgressWindow) {
        isBeginRecovery = false;
        recoveryProgressWindow->showModal();
    }
}

void J8DataRecoveryWindow::stopButtonAction(int reason) {
    if (reason != 2)
        return;
    isFinishRecovery = true;
    _isShowRecoveryCompleted = false;
    if (recoveryProgressWindow) {
        recoveryProgressWindow->closeNow();
        recoveryProgressWindow->deleteLater();
    }
    const unsigned long long started = J8UIController::GetTotalRecoveredFileCount();
    J8UIController::stopRecovery();
    show_completed(true, started);
}

void J8DataRecoveryWindow::show_completed(bool interrupted, unsigned long long started) {
    delete scanEndSaveWC;
    scanEndSaveWC = new J8RecoveryCompletedWindowController(this);
    scanEndSaveWC->setSavePathStr(recovery_folder_);
    if (interrupted)
        scanEndSaveWC->setSuccessFileCount(started);
    counts_filled_ = false;
    if (!recovering_)
        fill_completed_counts();
    scanEndSaveWC->adjustSize();
    QRect frame = scanEndSaveWC->frameGeometry();
    frame.moveCenter(frameGeometry().center());
    scanEndSaveWC->move(frame.topLeft());
    scanEndSaveWC->showModal();
}

void J8DataRecoveryWindow::fill_completed_counts() {
    if (!scanEndSaveWC || counts_filled_)
        return;
    counts_filled_ = true;
    CUIRecoveryWapper& run = CUIRecoveryWapper::instance();
    unsigned long long whole = 0, partial = 0, failed = 0, skipped = 0;
    for (const CUIRecoveryWapper::file_record& record : run.GetFileRecords()) {
        switch (record.result.status) {
            case file_recovery_status::ok:
                ++whole;
                break;
            case file_recovery_status::partial:
                ++partial;
                break;
            case file_recovery_status::failed:
                ++failed;
                break;
            case file_recovery_status::skipped:
                ++skipped;
                break;
        }
    }
    scanEndSaveWC->setFileCounts(whole, partial, failed, skipped);
    std::vector<std::string> reports = run.GetReportPaths();
    for (const std::string& report : reports)
        if (QString::fromStdString(report).endsWith(".json")) {
            scanEndSaveWC->setReportPath(QString::fromStdString(report));
            break;
        }
}

void J8DataRecoveryWindow::refresh_progress() {
    if (scan_ended_)
        return;
    bool running = J8UIController::isDeviceScanRunning();
    if (running && J8UIController::isScanningPuased())
        return;
    int percent = 0;
    unsigned long long count = 0;
    std::string remaining;
    J8UIController::GetScanProgress(percent, count, remaining);
    long now = static_cast<long>(QDateTime::currentSecsSinceEpoch());
    if (now != last_remaining_update_) {
        last_remaining_update_ = now;
        remaining_->setText(
            j8_texts::format("desc_remainingtime", QString::fromStdString(remaining)));
    }
    found_->setText(j8_texts::format("desc_filefound", QString::number(count)));
    progress_->setValue(percent);
    percent_->setText(j8_texts::format("progress_desc", QString("%1%").arg(percent)));
    std::string device = J8UIController::getCurrentDeviceDesc();
    if (!device.empty())
        device_->setText(j8_texts::format("desc_scanning_device", QString::fromStdString(device)));
    pause_->setEnabled(running && !stop_asked_);
    stop_->setEnabled(running && !stop_asked_);
    files_->setCheckable(!running);
    if (!running && started_)
        scan_ended();
}

void J8DataRecoveryWindow::scan_ended() {
    scan_ended_ = true;
    J8UIController::WaitForOperation();
    CDataRecoveryControllerWapper& scan = CDataRecoveryControllerWapper::instance();
    progress_->setValue(100);
    device_->setText(j8_texts::text(stop_asked_ ? "scan_stopped" : "scan_finished"));
    summary_->setText(j8_texts::format("desc_summary", capacity_text(scan.GetScanFileSize()),
                                       QString::number(scan.GetScanFileCnt())));
    pause_->setEnabled(false);
    stop_->setEnabled(false);
    home_->setEnabled(true);
    deleted_only_->setEnabled(true);
    search_->setEnabled(true);
    recover_->setEnabled(true);
    deep_->setEnabled(!deep_scan_);
    build_view();
    if (!deep_scan_ && !stop_asked_) {
        auto* box =
            new QMessageBox(QMessageBox::Information, j8_texts::text("product_name"),
                            j8_texts::text("desc_deleted_scan_complete"), QMessageBox::Ok, this);
        box->setObjectName("quickScanDone");
        box->setInformativeText(j8_texts::text("desc_use_deep_scan"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
}

J8DataRecoveryWindow::view J8DataRecoveryWindow::currentView() const {
    return static_cast<view>(tabs_->currentIndex());
}

void J8DataRecoveryWindow::setView(view which) {
    if (tabs_->currentIndex() == which)
        build_view();
    else
        tabs_->setCurrentIndex(which);
}

void J8DataRecoveryWindow::add_folder_rows(QTreeWidgetItem* parent, i_file_object* folder) {
    std::vector<std::pair<i_file_object*, QTreeWidgetItem*>> stack{{folder, parent}};
    while (!stack.empty()) {
        auto [node, item] = stack.back();
        stack.pop_back();
        std::vector<i_file_object*> listed;
        for (i_file_object* child = node->get_first_children(); child;
             child = child->get_brother_node()) {
            if (!visible(child))
                continue;
            if (child->is_dir()) {
                const char* name = child->get_file_name();
                auto* row = new QTreeWidgetItem(item, {QString::fromUtf8(name ? name : "")});
                row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
                row_nodes_[row] = child;
                stack.push_back({child, row});
            } else {
                listed.push_back(child);
            }
        }
        row_files_[item] = std::move(listed);
    }
}

QTreeWidgetItem* J8DataRecoveryWindow::add_virtual(QTreeWidgetItem* parent, const QString& name,
                                                   std::vector<i_file_object*> files) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setData(0, Qt::UserRole, name);
    row_files_[item] = std::move(files);
    return item;
}

void J8DataRecoveryWindow::build_view() {
    updating_checks_ = true;
    hidden_folders_.clear();
    tree_->clear();
    row_files_.clear();
    row_nodes_.clear();
    files_->setFiles({});
    CDataRecoveryControllerWapper& scan = CDataRecoveryControllerWapper::instance();
    switch (currentView()) {
        case folder_view: {
            std::set<IFilesystemNode*> seen;
            for (IFilesystemNode* root : scan.GetFileSystemNode()) {
                if (!root || !seen.insert(root).second)
                    continue;
                auto* top = new QTreeWidgetItem(tree_, {QString::fromUtf8(root->get_file_name())});
                top->setFlags(top->flags() | Qt::ItemIsUserCheckable);
                row_nodes_[top] = root;
                add_folder_rows(top, root);
                top->sortChildren(0, Qt::AscendingOrder);
            }
            break;
        }
        case type_view: {
            j8_type_table types = scan.GetTypeMap();
            for (_FILTER_TYPE type : {FILTER_PICTURE, FILTER_DOCUMENT, FILTER_AUDIO, FILTER_VIDEO,
                                      FILTER_EMAIL, FILTER_ARCHIVE, FILTER_OTHER}) {
                std::vector<i_file_object*> files;
                for (i_file_object* file : types[type])
                    if (visible(file))
                        files.push_back(file);
                if (!files.empty())
                    add_virtual(nullptr,
                                QString::fromStdString(CJ8UtilityFunc::GetFilterDescription(type)),
                                std::move(files));
            }
            break;
        }
        case created_view:
        case modified_view: {
            bool created = currentView() == created_view;
            j8_month_table months = created ? scan.GetCreateTimeMap() : scan.GetModifyTimeMap();
            QTreeWidgetItem* top = add_virtual(
                nullptr, j8_texts::text(created ? "desc_createddate" : "desc_modifieddate"), {});
            for (auto& [year, by_month] : months) {
                QTreeWidgetItem* year_row = nullptr;
                for (auto& [month, nodes] : by_month) {
                    std::vector<i_file_object*> files;
                    for (i_file_object* file : nodes)
                        if (visible(file) && !file->is_dir())
                            files.push_back(file);
                    if (files.empty())
                        continue;
                    if (!year_row)
                        year_row = add_virtual(top, QString::asprintf("%04d", year), {});
                    add_virtual(year_row, QString::asprintf("%02d", month), std::move(files));
                }
            }
            break;
        }
    }
    updating_checks_ = false;
    refresh_checks();
    tree_->expandToDepth(0);
    if (tree_->topLevelItemCount())
        tree_->setCurrentItem(tree_->topLevelItem(0));
}

int J8DataRecoveryWindow::virtual_state(QTreeWidgetItem* item) {
    bool any = false, all = true, none = true;
    auto take = [&](int state) {
        any |= state != 0;
        all &= state == 2;
        none &= state == 0;
    };
    for (i_file_object* file : row_files_[item]) take(node_state(file));
    for (int i = 0; i < item->childCount(); ++i) take(virtual_state(item->child(i)));
    if (none)
        return 0;
    return all ? 2 : 1;
}

void J8DataRecoveryWindow::refresh_checks() {
    updating_checks_ = true;
    // After the rows below it: a virtual row's state and count come from its own files and
    // its child rows, each worked out once.
    struct frame {
        QTreeWidgetItem* item;
        int next_child = 0;
        bool any = false, all = true, none = true;
        size_t count = 0;
        void take(int state) {
            any |= state != 0;
            all &= state == 2;
            none &= state == 0;
        }
    };
    std::vector<frame> stack;
    auto push = [&](QTreeWidgetItem* item) {
        frame f{item};
        auto files = row_files_.find(item);
        if (files != row_files_.end()) {
            f.count = files->second.size();
            if (!row_nodes_.count(item))
                for (i_file_object* file : files->second) f.take(node_state(file));
        }
        stack.push_back(f);
    };
    for (int top = 0; top < tree_->topLevelItemCount(); ++top) {
        push(tree_->topLevelItem(top));
        while (!stack.empty()) {
            frame& f = stack.back();
            if (f.next_child < f.item->childCount()) {
                QTreeWidgetItem* child = f.item->child(f.next_child++);
                push(child);
                continue;
            }
            const frame done = f;
            stack.pop_back();
            auto node = row_nodes_.find(done.item);
            const bool is_virtual = node == row_nodes_.end();
            const int state = !is_virtual ? node_state(node->second) : done.none ? 0 : done.all ? 2 : 1;
            done.item->setCheckState(0, qt_state(state));
            if (is_virtual)
                done.item->setText(0, QString("%1 (%2)")
                                          .arg(done.item->data(0, Qt::UserRole).toString())
                                          .arg(done.count));
            if (!stack.empty()) {
                stack.back().take(state);
                stack.back().count += done.count;
            }
        }
    }
    updating_checks_ = false;
    files_->refreshChecks();
    int all = files_->aggregateState();
    all_listed_->setCheckState(qt_state(all));
    update_selection_summary();
}

void J8DataRecoveryWindow::tree_item_changed(QTreeWidgetItem* item, int column) {
    if (updating_checks_ || column != 0 || !scan_ended_)
        return;
    // A row at 0 or 1 becomes ticked; a ticked row becomes unticked.
    auto node = row_nodes_.find(item);
    int before = node != row_nodes_.end() ? node_state(node->second) : virtual_state(item);
    _tagCheckedStatus next = before == 2 ? CHECKED_NONE : CHECKED_ALL;
    if (node != row_nodes_.end()) {
        node->second->set_checked_status(next);
    } else {
        std::vector<QTreeWidgetItem*> below{item};
        while (!below.empty()) {
            QTreeWidgetItem* b = below.back();
            below.pop_back();
            for (i_file_object* file : row_files_[b]) file->set_checked_status(next);
            for (int i = 0; i < b->childCount(); ++i) below.push_back(b->child(i));
        }
    }
    refresh_checks();
}

void J8DataRecoveryWindow::chooseRow(QTreeWidgetItem* item) {
    auto found = item ? row_files_.find(item) : row_files_.end();
    files_->setFiles(found != row_files_.end() ? found->second : std::vector<i_file_object*>{});
    all_listed_->setCheckState(qt_state(files_->aggregateState()));
}

void J8DataRecoveryWindow::update_selection_summary() {
    if (!scan_ended_)
        return;
    unsigned long long count = 0, size = 0;
    J8UIController::GetSelectedFilesAmout(count, size);
    summary_->setText(
        j8_texts::format("desc_selectedfiles", QString::number(count), capacity_text(size)));
    recover_->setEnabled(!recovering_ && count > 0);
}

void J8DataRecoveryWindow::search_changed() {
    if (!scan_ended_)
        return;
    QString text = search_->text().trimmed();
    bool deleted_only = deleted_only_->isChecked();
    J8UIController::UnselectedAllNodes();
    if (J8UIController::SearchNodesWithKey(text.toStdString(), deleted_only,
                                           j8_notification::search_progress))
        searched_ = text;
}

void J8DataRecoveryWindow::deep_scan_clicked() {
    if (!scan_ended_)
        return;
    deep_->setEnabled(false);
    recover_->setEnabled(false);
    deleted_only_->setEnabled(false);
    search_->setEnabled(false);
    home_->setEnabled(false);
    tree_->clear();
    row_files_.clear();
    row_nodes_.clear();
    files_->setFiles({});
    summary_->clear();
    J8UIController::UnselectedAllNodes();
    scan_ended_ = false;
    stop_asked_ = false;
    deep_scan_ = true;
    J8UIController::start_data_recovery(true, j8_notification::scan_progress);
    refresh_progress();
}

void J8DataRecoveryWindow::recover_clicked() {
    unsigned long long count = 0, size = 0;
    J8UIController::GetSelectedFilesAmout(count, size);
    if (count == 0) {
        J8MessageBox::showWarningMessageBox(j8_texts::text("no_file_selected"),
                                            j8_texts::text("no_file_select_title"), this);
        return;
    }
    for (;;) {
        QString folder = g_folder_chooser ? g_folder_chooser(this)
                                          : QFileDialog::getExistingDirectory(
                                                this, j8_texts::text("product_name"), QString(),
                                                QFileDialog::ShowDirsOnly);
        if (folder.isEmpty())
            return;
        if (::access(folder.toLocal8Bit().constData(), W_OK | X_OK) != 0) {
            J8MessageBox::showWarningMessageBox(j8_texts::text("desc_accessdenied"),
                                                j8_texts::text("desc_accessdenied_title"), this);
            return;
        }
        std::string reason;
        if (J8UIController::isRecoverToOriginalDevice(folder.toStdString(), &reason) &&
            ask("desc_recoverypath", "desc_recoverypath2", "desc_savepath_ok",
                "desc_savepath_cancel"))
            continue;  // choose another folder
        recovery_folder_ = folder;
        break;
    }
    _isShowRecoveryCompleted = true;
    make_progress_window(static_cast<long long>(size));
    isFinishRecovery = false;
    isBeginRecovery = true;
    if (J8UIController::RecoverData(recovery_folder_.toStdString(),
                                    j8_notification::recovery_progress)) {
        recovering_ = true;
        recover_->setEnabled(false);
    } else {
        isFinishRecovery = true;
        isBeginRecovery = false;
        delete recoveryProgressWindow;
    }
}

void J8DataRecoveryWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (J8UIController::isDeviceScanRunning()) {
        J8UIController::pauseAndResume();
        if (!ask("desc_scanpause", "desc_scanstop", "desc_scanstop_yes", "desc_scanstop_no")) {
            J8UIController::pauseAndResume();
            return;
        }
        J8UIController::stopScan();
    }
    hide();
    J8UIFunctions::NotifyMsgToMainThread(j8_notification::app_will_terminate);
}

QString J8DataRecoveryWindow::DecodePreviewText(const QByteArray& data) {
    auto starts = [&](std::initializer_list<unsigned char> bom) {
        if (data.size() < static_cast<qsizetype>(bom.size()))
            return false;
        qsizetype i = 0;
        for (unsigned char byte : bom)
            if (static_cast<unsigned char>(data[i++]) != byte)
                return false;
        return true;
    };
    if (starts({0xEF, 0xBB, 0xBF}))
        return QString::fromUtf8(data.mid(3));
    if (starts({0xFE, 0xFF}))
        return QStringDecoder(QStringDecoder::Utf16BE).decode(data.mid(2));
    if (starts({0xFF, 0xFE}))
        return QStringDecoder(QStringDecoder::Utf16LE).decode(data.mid(2));
    bool ascii = true;
    for (qsizetype i = 0; i < std::min<qsizetype>(64, data.size()); ++i) {
        unsigned char byte = static_cast<unsigned char>(data[i]);
        if (!(byte == '\t' || byte == '\n' || byte == '\r' || (byte >= 32 && byte <= 126)))
            ascii = false;
    }
    return ascii ? QString::fromLatin1(data) : QString::fromUtf8(data);
}

namespace {
// Reads up to limit bytes from the start of a found file through its tree's extractor.
QByteArray read_start(i_file_object* file, qint64 limit) {
    i_data_recovery_wapper* extractor =
        CDataRecoveryControllerWapper::instance().GetFileNodeDataRecover(file);
    if (!extractor)
        return {};
    IFileReader* reader = extractor->set_file_node(file);
    if (!reader)
        return {};
    long long length = std::min<long long>(reader->get_data_length(), limit);
    QByteArray data;
    if (length > 0) {
        data.resize(static_cast<qsizetype>(length));
        unsigned int got = reader->read_data(0, data.data(), static_cast<unsigned int>(length));
        data.resize(got);
    }
    reader->j8_release();
    return data;
}
}  // namespace

QImage J8DataRecoveryWindow::RenderPdfFirstPage(const QByteArray& data, int height) {
    if (data.isEmpty() || height <= 0)
        return {};
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(data);
    if (!document || document->isLocked() || document->numPages() < 1)
        return {};
    std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page)
        return {};
    const QSizeF points = page->pageSizeF();
    if (points.height() <= 0 || points.width() <= 0)
        return {};
    // Resolution for the asked height, bounded so that a huge page size stays small.
    const double dpi = std::clamp(72.0 * height / points.height(), 1.0, 300.0);
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    return page->renderToImage(dpi, dpi);
}

void J8DataRecoveryWindow::stop_media() {
    if (player_) {
        player_->stop();
        player_->setSourceDevice(nullptr);
    }
    delete media_buffer_;
    media_buffer_ = nullptr;
    media_data_.clear();
    play_->blockSignals(true);
    play_->setChecked(false);
    play_->blockSignals(false);
    play_->hide();
}

void J8DataRecoveryWindow::load_media(const QByteArray& data, const QString& name, bool video) {
    if (!player_) {
        player_ = new QMediaPlayer(this);
        audio_ = new QAudioOutput(this);
        auto* sink = new QVideoSink(this);
        player_->setVideoSink(sink);
        connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            QImage image = frame.toImage();
            if (image.isNull() || !media_video_)
                return;
            int side = fontMetrics().height() * 6;
            preview_image_->setPixmap(QPixmap::fromImage(image).scaled(
                side * 2, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            preview_image_->show();
            // The first frame stands still until Play is pressed.
            if (!play_->isChecked())
                player_->pause();
        });
        connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia) {
                play_->blockSignals(true);
                play_->setChecked(false);
                play_->blockSignals(false);
            }
        });
    }
    media_data_ = data;
    media_video_ = video;
    media_buffer_ = new QBuffer(&media_data_, this);
    media_buffer_->open(QIODevice::ReadOnly);
    // The data are played from memory: nothing of the found file is written anywhere.
    player_->setSourceDevice(media_buffer_, QUrl(name));
    player_->setAudioOutput(nullptr);
    if (video)
        player_->play();  // until the first frame
    play_->show();
}

void J8DataRecoveryWindow::play_media(bool on) {
    if (!player_ || !media_buffer_)
        return;
    if (!on) {
        player_->pause();
        return;
    }
    player_->setAudioOutput(audio_);
    if (player_->mediaStatus() == QMediaPlayer::EndOfMedia)
        player_->setPosition(0);
    player_->play();
}

bool J8DataRecoveryWindow::previewFile(i_file_object* file) {
    preview_->hide();
    stop_media();
    if (!file || file->is_dir() ||
        (J8UIController::isDeviceScanRunning() && !J8UIController::isScanningPuased()))
        return false;
    const char* raw_name = file->get_file_name();
    QString name = QString::fromUtf8(raw_name ? raw_name : "");
    i_file_filter_object* filter = CJ8FileFilterWapper::instance().GetFilter();
    _FILTER_TYPE type = filter ? filter->get_file_node_type(file) : FILTER_OTHER;
    preview_title_->setText(j8_texts::format("desc_preview_file_name", name));
    // Pictures are read whole (at most 64 MiB); documents show their first MiB as text.
    if (type == FILTER_PICTURE) {
        QImage image = QImage::fromData(read_start(file, 64ll << 20));
        if (!image.isNull() && image.width() > 0 && image.height() > 0) {
            int side = fontMetrics().height() * 6;
            preview_image_->setPixmap(QPixmap::fromImage(image).scaled(
                side * 2, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            preview_image_->show();
            preview_text_->hide();
            preview_->show();
            return true;
        }
    }
    if (type == FILTER_VIDEO || type == FILTER_AUDIO) {
        // Played from memory through the desktop's media framework: a video shows its
        // first frame, both get a Play button. At most 64 MiB are read.
        QByteArray data = read_start(file, 64ll << 20);
        if (data.isEmpty())
            return false;
        preview_image_->clear();
        preview_image_->setVisible(type == FILTER_VIDEO);
        preview_text_->hide();
        load_media(data, name, type == FILTER_VIDEO);
        preview_->show();
        return true;
    }
    const QString extension =
        QString::fromStdString(J8UIController::fileExtention(name.toStdString())).toLower();
    if (type == FILTER_DOCUMENT && extension == "pdf") {
        // A PDF's cross-reference table sits at its end: the whole file (at most 64 MiB) is
        // read, and its first page drawn.
        QImage page = RenderPdfFirstPage(read_start(file, 64ll << 20), fontMetrics().height() * 12);
        if (!page.isNull()) {
            preview_image_->setPixmap(QPixmap::fromImage(page));
            preview_image_->show();
            preview_text_->hide();
            preview_->show();
            return true;
        }
        return false;
    }
    if (type == FILTER_DOCUMENT) {
        QByteArray data = read_start(file, 0x100000);
        if (!data.isEmpty()) {
            preview_text_->setPlainText(DecodePreviewText(data));
            preview_text_->show();
            preview_image_->hide();
            preview_->show();
            return true;
        }
    }
    return false;
}
