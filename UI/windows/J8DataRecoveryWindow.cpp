#include "J8DataRecoveryWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>

#include "CDataRecoveryControllerWapper.h"
#include "J8AppDelegate.h"
#include "J8Texts.h"
#include "J8UIController.h"
#include "J8UIFunctions.h"
#include "J8UtilitesFunction.h"

namespace {
// Items the tree shows at most; the rest of a very large scan is counted, not listed.
constexpr int max_listed_items = 200000;

QString capacity_text(long long bytes) {
    return QString::fromStdString(
        J8UtilitesFunction::getCapacityDescString(bytes > 0 ? static_cast<uint64_t>(bytes) : 0));
}
}  // namespace

J8DataRecoveryWindow::J8DataRecoveryWindow(J8AppDelegate* delegate) : delegate_(delegate) {
    setObjectName("DataRecoveryWindow");
    setWindowTitle(j8_texts::format("scan_window_title", j8_texts::text("product_name")));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    device_ = new QLabel(central);
    device_->setObjectName("scanDevice");
    device_->setTextFormat(Qt::PlainText);
    progress_ = new QProgressBar(central);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    found_ = new QLabel(central);
    found_->setObjectName("scanFound");
    tree_ = new QTreeWidget(central);
    tree_->setObjectName("foundTree");
    tree_->setHeaderLabels({j8_texts::text("column_name"), j8_texts::text("column_size"),
                            j8_texts::text("column_state")});
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->header()->setStretchLastSection(false);
    tree_->setMinimumSize(fontMetrics().averageCharWidth() * 80, fontMetrics().height() * 16);
    auto* buttons = new QHBoxLayout();
    home_ = new QPushButton(j8_texts::text("button_home"), central);
    home_->setObjectName("homeButton");
    pause_ = new QPushButton(j8_texts::text("button_pause"), central);
    pause_->setObjectName("pauseButton");
    stop_ = new QPushButton(j8_texts::text("button_stop"), central);
    stop_->setObjectName("stopButton");
    buttons->addWidget(home_);
    buttons->addStretch(1);
    buttons->addWidget(pause_);
    buttons->addWidget(stop_);
    layout->addWidget(device_);
    layout->addWidget(progress_);
    layout->addWidget(found_);
    layout->addWidget(tree_, 1);
    layout->addLayout(buttons);
    setCentralWidget(central);

    connect(pause_, &QPushButton::clicked, this, [this] {
        J8UIController::pauseAndResume();
        pause_->setText(
            j8_texts::text(J8UIController::isScanningPuased() ? "button_resume" : "button_pause"));
    });
    connect(stop_, &QPushButton::clicked, this, [this] {
        stop_asked_ = true;
        J8UIController::stopScan();
    });
    connect(home_, &QPushButton::clicked, this, [this] {
        if (J8UIController::isDeviceScanRunning())
            return;
        if (delegate_)
            delegate_->backHome();
    });
    home_->setEnabled(false);
}

void J8DataRecoveryWindow::getData() {
    if (started_)
        return;
    started_ = true;
    J8UIController::start_data_recovery(J8UIController::isDeepScan(),
                                        j8_notification::scan_progress);
    refresh_progress();
}

void J8DataRecoveryWindow::handleNotification(const QString& name) {
    if (name == j8_notification::scan_progress)
        refresh_progress();
}

void J8DataRecoveryWindow::refresh_progress() {
    CDataRecoveryControllerWapper& scan = CDataRecoveryControllerWapper::instance();
    bool running = J8UIController::isDeviceScanRunning();
    std::string device = J8UIController::getCurrentDeviceDesc();
    if (!device.empty())
        device_->setText(j8_texts::format("scan_device", QString::fromStdString(device)));
    _PROGRESS_INFO info = scan.GetProgressInfo();
    if (info.total)
        progress_->setValue(static_cast<int>(1000.0 * double(info.current) / double(info.total)));
    found_->setText(
        j8_texts::format("scan_found", QString::number(scan.GetScanFileCnt()),
                         capacity_text(static_cast<long long>(scan.GetScanFileSize()))));
    pause_->setEnabled(running);
    stop_->setEnabled(running);
    home_->setEnabled(!running);
    if (!running && started_ && !listed_) {
        listed_ = true;
        progress_->setValue(1000);
        device_->setText(j8_texts::text(stop_asked_ ? "scan_stopped" : "scan_finished"));
        fill_tree();
    }
}

void J8DataRecoveryWindow::fill_tree() {
    tree_->clear();
    int listed = 0;
    std::set<IFilesystemNode*> seen;
    QString deleted = j8_texts::text("state_deleted");
    for (IFilesystemNode* root : CDataRecoveryControllerWapper::instance().GetFileSystemNode()) {
        if (!root || !seen.insert(root).second)
            continue;
        auto* top = new QTreeWidgetItem(tree_, {QString::fromUtf8(root->get_file_name())});
        // Depth first with an explicit stack; the builder's trees have no loops.
        std::vector<std::pair<i_file_object*, QTreeWidgetItem*>> stack{{root, top}};
        while (!stack.empty() && listed < max_listed_items) {
            auto [node, item] = stack.back();
            stack.pop_back();
            for (i_file_object* child = node->get_first_children();
                 child && listed < max_listed_items; child = child->get_brother_node()) {
                if (!child->is_node_can_be_shown())
                    continue;
                const char* name = child->get_file_name();
                auto* row = new QTreeWidgetItem(item, {QString::fromUtf8(name ? name : "")});
                ++listed;
                if (child->is_dir())
                    stack.push_back({child, row});
                else
                    row->setText(1, capacity_text(child->get_file_size()));
                if (child->is_deleted())
                    row->setText(2, deleted);
            }
        }
        top->setExpanded(true);
    }
    tree_->resizeColumnToContents(1);
    tree_->resizeColumnToContents(2);
}

void J8DataRecoveryWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
    J8UIFunctions::NotifyMsgToMainThread(j8_notification::app_will_terminate);
}
