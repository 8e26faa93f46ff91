/*
 * Shows a running recovery: current file, percentage, an estimate of the time left, and a note
 * while the run is paused. Progress arrives through changeProgressValue, which updates the bar,
 * the file name, the icon and the tip together. The estimate is worked out from the time since the
 * window was built and the size given to setTotalSize. Stop hands over to the delegate, while
 * Continue speaks to the controller directly.
 */
#include "UI/windows/J8RecoveryWindowController.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFileIconProvider>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "UI/J8UIController.h"
#include "UI/windows/J8Texts.h"
#include "include/j8_result.h"

namespace {
// The desktop's icon for a file-name extension (the generic file icon for none); null
// when the desktop has none.
QIcon icon_for_extension(const QString& extension) {
    QMimeDatabase mimes;
    // Only the made-up name "file." plus extension is matched, so no such file has to exist and no
    // content is read.
    QMimeType type = extension.isEmpty() ? mimes.mimeTypeForName("application/octet-stream")
                                         : mimes.mimeTypeForFile("file." + extension,
                                                                 QMimeDatabase::MatchExtension);
    // The icon for the exact type is tried first, then the one for its general group, and last the
    // file icon of the icon provider.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull())
        icon = QFileIconProvider().icon(QAbstractFileIconProvider::File);
    return icon;
}
}  // namespace

J8RecoveryWindowController::J8RecoveryWindowController(QWidget* parent) : J8FadingWindow(parent) {
    setObjectName("RecoveryProgressWindow");
    setWindowTitle(j8_texts::text("product_name"));
    // Elapsed time counts from here, so the window should be created when the recovery begins; an
    // earlier start makes the estimates too long.
    _startTime = QDateTime::currentSecsSinceEpoch();
    auto* layout = new QVBoxLayout(this);
    auto* file_row = new QHBoxLayout();
    _iconFile = new QLabel(this);
    _iconFile->setObjectName("fileIcon");
    const int side = fontMetrics().height() * 2;
    _iconFile->setFixedSize(side, side);
    scaningFileName = new QLabel(j8_texts::format("desc_recovery_recovering_files", ""), this);
    scaningFileName->setObjectName("recoveringFile");
    scaningFileName->setTextFormat(Qt::PlainText);
    scaningFileName->setMinimumWidth(fontMetrics().averageCharWidth() * 60);
    file_row->addWidget(_iconFile);
    file_row->addWidget(scaningFileName, 1);
    layout->addLayout(file_row);
    progressBar = new QProgressBar(this);
    progressBar->setObjectName("recoveryBar");
    progressBar->setRange(0, 100);
    layout->addWidget(progressBar);
    _recoveringTip = new QLabel(TipText(0, 0, 0), this);
    _recoveringTip->setObjectName("recoveryTip");
    layout->addWidget(_recoveringTip);

    paused_ = new QWidget(this);
    paused_->setObjectName("pausedNote");
    auto* paused_layout = new QHBoxLayout(paused_);
    paused_layout->setContentsMargins(0, 0, 0, 0);
    paused_text_ = new QLabel(paused_);
    paused_text_->setObjectName("pausedText");
    paused_text_->setWordWrap(true);
    continue_ = new QPushButton(j8_texts::text("button_resume"), paused_);
    continue_->setObjectName("continueButton");
    paused_layout->addWidget(paused_text_, 1);
    paused_layout->addWidget(continue_);
    paused_->hide();
    layout->addWidget(paused_);

    auto* buttons = new QHBoxLayout();
    stopButton = new QPushButton(j8_texts::text("button_stop"), this);
    stopButton->setObjectName("stopRecoveryButton");
    buttons->addStretch(1);
    buttons->addWidget(stopButton);
    layout->addLayout(buttons);
    connect(stopButton, &QPushButton::clicked, this,
            &J8RecoveryWindowController::stopProgressButtonAction);
    connect(continue_, &QPushButton::clicked, this, [this] {
        // The state is tested first, so a click after the run has already resumed does not call
        // the controller. The note is hidden either way.
        if (J8UIController::isRecoveryPaused())
            J8UIController::pauseAndResumeRecoveryProgress();
        setPausedCode(0);
    });
}

// The tip is redrawn at once with an elapsed time of 0; the next progress call replaces it with a
// real estimate.
void J8RecoveryWindowController::setTotalSize(long long bytes) {
    _totalSize = bytes;
    _recoveringTip->setText(TipText(_totalSize, progressBar->value(), 0));
}

QString J8RecoveryWindowController::MegabyteText(double megabytes) {
    return QString::number(megabytes, 'f', 1);
}

// The time left assumes a steady pace. For 1073741824 bytes at 25 percent after 60 seconds, the
// total is 1024.0 and the done part 256.0 megabytes, and (100 - 25) * 60 / 25 gives 180 seconds,
// shown as 3 minutes.
QString J8RecoveryWindowController::TipText(long long total_bytes, double percent,
                                            long elapsed_seconds) {
    const double total_mb = static_cast<double>(total_bytes) / 1024 / 1024;
    const double done_mb = static_cast<double>(total_bytes) * percent / 100 / 1024 / 1024;
    const QString done = MegabyteText(done_mb), total = MegabyteText(total_mb);
    // Below 1 percent no time is given. This also keeps a percentage of 0 away from the division
    // below.
    if (percent < 1)
        return j8_texts::format("desc_recovery_tips_caculating", done, total);
    const double left = (100 - percent) * static_cast<double>(elapsed_seconds) / percent;
    // Minutes are rounded down, so 119 seconds shows 1. Exactly 60 seconds already takes the text
    // for less than a minute.
    if (left > 60) {
        const long long minutes = static_cast<long long>(left) / 60;
        return j8_texts::format("desc_recovery_tips_above_1min", QString::number(minutes), done,
                                total);
    }
    return j8_texts::format("desc_recovery_tips_less_1min", done, total);
}

void J8RecoveryWindowController::changeProgressValue(double percent, const QString& name) {
    // QProgressBar ignores values outside its range, so the percentage is clamped first. The
    // fraction is cut off: 99.9 shows as 99.
    progressBar->setValue(static_cast<int>(std::clamp(percent, 0.0, 100.0)));
    scaningFileName->setText(j8_texts::format("desc_recovery_recovering_files", name));
    // The icon lookup runs only when the name changes, as progress may be reported many times for
    // one file. shown_name_ lets a call through while no name has been shown, even if it equals
    // the stored one.
    if (!shown_name_ || name != _strLastFile) {
        QIcon icon =
            icon_for_extension(QString::fromStdString(J8UIController::fileExtention(name.toStdString())));
        // If no icon is found, the previous picture stays and the change is not counted.
        if (!icon.isNull()) {
            _iconFile->setPixmap(icon.pixmap(_iconFile->size()));
            ++icon_changes_;
        }
        _strLastFile = name;
        shown_name_ = true;
    }
    long elapsed = static_cast<long>(QDateTime::currentSecsSinceEpoch() - _startTime);
    _recoveringTip->setText(TipText(_totalSize, percent, elapsed));
}

void J8RecoveryWindowController::setPausedCode(long long code) {
    // Zero or a negative code means not paused and hides the note; the Continue button passes 0
    // for this.
    if (code <= 0) {
        paused_->hide();
        return;
    }
    // Only the low 32 bits are compared, so 0x100000D03 selects the same text as 0xD03. Other
    // codes are shown through result_text, which gets the value with its upper bits.
    paused_text_->setText((code & 0xFFFFFFFFll) == 0xD03
                              ? j8_texts::text("desc_recovery_paused_full")
                              : j8_texts::format("desc_recovery_paused_code",
                                                 QString::fromStdString(result_text(
                                                     static_cast<j8_result>(code)))));
    paused_->show();
}

// The window closes before the delegate hears of the stop. With no delegate set, closing is all
// that happens.
void J8RecoveryWindowController::stopProgressButtonAction() {
    closeNow();
    if (delegate_)
        delegate_->stopButtonAction(2);
}

// Ignoring the event keeps the window open, so its Stop button stays within reach while the
// recovery goes on.
void J8RecoveryWindowController::closeEvent(QCloseEvent* event) {
    // Stop ends the recovery; closing the window alone does not (unless the program quits).
    if (isShuttingDown())
        J8FadingWindow::closeEvent(event);
    else
        event->ignore();
}
