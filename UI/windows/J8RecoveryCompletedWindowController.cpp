/*
 * Shows the result of a recovery, starting in its success form and changed by setters before or
 * while it is visible. setSuccessFileCount switches it to the interrupted form, while the file
 * counts and the report button stay hidden until their setters supply data. The folder link and
 * the report button both end in open_local, which uses the replaceable opener or the desktop.
 */
#include "UI/windows/J8RecoveryCompletedWindowController.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "UI/windows/J8Texts.h"

namespace {
// Shared by all windows of this kind. While it is empty, open_local falls back to the desktop's
// default application.
std::function<void(const QString&)> g_opener;

void open_local(const QString& path) {
    if (path.isEmpty())
        return;
    if (g_opener)
        g_opener(path);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
}  // namespace

// Passing an empty function restores the desktop's own opening.
void J8RecoveryCompletedWindowController::SetOpener(std::function<void(const QString&)> opener) {
    g_opener = std::move(opener);
}

J8RecoveryCompletedWindowController::J8RecoveryCompletedWindowController(QWidget* parent)
    : J8FadingWindow(parent) {
    setObjectName("RecoveryCompletedWindow");
    setWindowTitle(j8_texts::text("product_name"));
    auto* layout = new QHBoxLayout(this);
    _infoIcon = new QLabel(this);
    _infoIcon->setObjectName("infoIcon");
    // The icon is three text lines high, so it grows with the font. setSuccessFileCount uses the
    // same measure to keep the layout steady when the icon changes.
    const int side = fontMetrics().height() * 3;
    _infoIcon->setPixmap(
        QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(side, side));
    _infoIcon->setAlignment(Qt::AlignTop);
    layout->addWidget(_infoIcon);
    auto* column = new QVBoxLayout();
    recoveryEndTitle = new QLabel(j8_texts::text("recover_completed"), this);
    recoveryEndTitle->setObjectName("recoveryEndTitle");
    QFont heading = recoveryEndTitle->font();
    heading.setBold(true);
    heading.setPointSizeF(heading.pointSizeF() * 1.2);
    recoveryEndTitle->setFont(heading);
    recoveryEndNode = new QLabel(j8_texts::text("recovery_end"), this);
    recoveryEndNode->setObjectName("recoveryEndNote");
    recoveryEndNode->setWordWrap(true);
    savePathLabel = new QLabel(this);
    savePathLabel->setObjectName("savePathLabel");
    // A folder name may contain characters that look like markup; plain text shows them as they
    // are.
    savePathLabel->setTextFormat(Qt::PlainText);
    QFont link = font();
    link.setPointSize(12);
    link.setUnderline(true);
    savePathLabel->setFont(link);
    QPalette colours = savePathLabel->palette();
    colours.setColor(QPalette::WindowText, QColor(24, 90, 166));
    savePathLabel->setPalette(colours);
    savePathLabel->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so eventFilter watches its mouse events to make it act as a
    // link.
    savePathLabel->installEventFilter(this);
    counts_ = new QLabel(this);
    counts_->setObjectName("recoveryCounts");
    counts_->setWordWrap(true);
    counts_->hide();
    auto* buttons = new QHBoxLayout();
    report_ = new QPushButton(j8_texts::text("btn_open_report"), this);
    report_->setObjectName("openReportButton");
    report_->hide();
    okButton = new QPushButton(j8_texts::text("stop_recovery_ok"), this);
    okButton->setObjectName("okButton");
    okButton->setDefault(true);
    buttons->addWidget(report_);
    buttons->addStretch(1);
    buttons->addWidget(okButton);
    column->addWidget(recoveryEndTitle);
    column->addWidget(recoveryEndNode);
    column->addWidget(savePathLabel);
    column->addWidget(counts_);
    column->addStretch(1);
    column->addLayout(buttons);
    layout->addLayout(column, 1);
    setMinimumWidth(fontMetrics().averageCharWidth() * 70);
    connect(okButton, &QPushButton::clicked, this,
            &J8RecoveryCompletedWindowController::okButtonAction);
    // The member is read at the click, not when connecting, so a path set later by setReportPath
    // is the one opened.
    connect(report_, &QPushButton::clicked, this, [this] { open_local(report_path_); });
}

void J8RecoveryCompletedWindowController::setSavePathStr(const QString& folder) {
    // The full path is kept apart from the label, whose text may be shortened and would then name
    // no real folder.
    savePathStr_ = folder;
    // A long path is shortened in its middle; the tooltip holds it whole.
    savePathLabel->setText(savePathLabel->fontMetrics().elidedText(
        folder, Qt::ElideMiddle, fontMetrics().averageCharWidth() * 56));
    savePathLabel->setToolTip(folder);
}

// The count goes into the text for a stopped run. The change is one way: no other method resets
// interrupted_ or brings back the success texts.
void J8RecoveryCompletedWindowController::setSuccessFileCount(unsigned long long count) {
    interrupted_ = true;
    const int side = fontMetrics().height() * 3;
    _infoIcon->setPixmap(
        QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(side, side));
    recoveryEndTitle->setText(j8_texts::text("recover_interuptted"));
    recoveryEndNode->setText(j8_texts::format("recovery_currupt", QString::number(count)));
}

void J8RecoveryCompletedWindowController::setFileCounts(unsigned long long whole,
                                                        unsigned long long partial,
                                                        unsigned long long failed,
                                                        unsigned long long skipped) {
    QString text = j8_texts::format("recovery_counts", QString::number(whole),
                                    QString::number(partial), QString::number(failed));
    // With 8 whole, 1 partial, 1 failed and 0 skipped, only the counts sentence appears; with 5
    // skipped, a second sentence reports those 5.
    if (skipped)
        text += " " + j8_texts::format("recovery_not_tried", QString::number(skipped));
    counts_->setText(text);
    counts_->show();
    // The label was hidden until now and takes space once shown, so the window is fitted to its
    // contents again.
    adjustSize();
}

void J8RecoveryCompletedWindowController::setReportPath(const QString& path) {
    report_path_ = path;
    report_->setVisible(!path.isEmpty());
}

void J8RecoveryCompletedWindowController::jumpToSavePath() {
    open_local(savePathStr_);
}

void J8RecoveryCompletedWindowController::okButtonAction() {
    fadeOut();
}

bool J8RecoveryCompletedWindowController::eventFilter(QObject* watched, QEvent* event) {
    // The event type is tested before the cast, which is valid only for mouse events. Other
    // buttons and other widgets go on to the base class.
    if (watched == savePathLabel && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        jumpToSavePath();
        return true;
    }
    return J8FadingWindow::eventFilter(watched, event);
}
