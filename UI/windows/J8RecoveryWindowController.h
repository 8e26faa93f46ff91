#pragma once
// The recovery progress window: a bar, the file being written with its type's icon, the
// megabytes done of the total with an estimate of the time left, and Stop. When the run
// pauses itself (the destination is full) the window says so and offers Continue.

#include <QString>

#include "UI/windows/J8FadingWindow.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

// Told when the user stops the recovery (the window sends 2).
class J8RecoveryWindowControllerDelegate {
public:
    virtual ~J8RecoveryWindowControllerDelegate() = default;
    virtual void stopButtonAction(int reason) = 0;
};

class J8RecoveryWindowController : public J8FadingWindow {
    Q_OBJECT
public:
    explicit J8RecoveryWindowController(QWidget* parent = nullptr);
    void setTotalSize(long long bytes);
    long long totalSize() const { return _totalSize; }
    void setDelegate(J8RecoveryWindowControllerDelegate* delegate) { delegate_ = delegate; }
    // The bar at percent, the file label and icon for name, the amount and time-left tip.
    void changeProgressValue(double percent, const QString& name);
    // The run paused itself on code (above 0): the note and Continue are shown; 0 hides them.
    void setPausedCode(long long code);
    void stopProgressButtonAction();
    // How many times the file icon was changed (a name seen again keeps it).
    int iconChanges() const { return icon_changes_; }

    // The tip under the bar for total bytes, percent done and seconds since the start:
    // below 1 % the calculating text; otherwise the minutes left when more than 60 s are
    // left, else the less-than-a-minute text; each with done and total binary megabytes.
    static QString TipText(long long total_bytes, double percent, long elapsed_seconds);
    // Binary megabytes with one decimal ("3.0").
    static QString MegabyteText(double megabytes);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override {}

private:
    QLabel* scaningFileName = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* stopButton = nullptr;
    J8RecoveryWindowControllerDelegate* delegate_ = nullptr;
    QString _strLastFile;
    bool shown_name_ = false;
    QLabel* _iconFile = nullptr;
    long long _totalSize = 0;
    long long _startTime = 0;
    QLabel* _recoveringTip = nullptr;
    QWidget* paused_ = nullptr;
    QLabel* paused_text_ = nullptr;
    QPushButton* continue_ = nullptr;
    int icon_changes_ = 0;
};
