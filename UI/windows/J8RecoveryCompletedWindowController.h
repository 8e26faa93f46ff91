#pragma once
// The window at the end of a recovery: success or interrupted, the destination folder as a
// link that opens it in the desktop's file manager, how many files came back whole,
// partial or failed (from the run's records), and a button that opens the run's report.

#include <QString>
#include <functional>

#include "UI/windows/J8FadingWindow.h"

class QLabel;
class QPushButton;

class J8RecoveryCompletedWindowController : public J8FadingWindow {
    Q_OBJECT
public:
    explicit J8RecoveryCompletedWindowController(QWidget* parent = nullptr);
    void setSavePathStr(const QString& folder);
    QString savePathStr() const { return savePathStr_; }
    // The interrupted form: the run was stopped after count files.
    void setSuccessFileCount(unsigned long long count);
    bool isInterrupted() const { return interrupted_; }
    // The outcome of the run's files, from its records; skipped: not tried.
    void setFileCounts(unsigned long long whole, unsigned long long partial,
                       unsigned long long failed, unsigned long long skipped);
    // The report the run wrote (report.json); empty: no report button.
    void setReportPath(const QString& path);
    // Opens the folder (a click on the link); nothing for an empty folder text.
    void jumpToSavePath();
    void okButtonAction();

    // How folders and reports are opened: the desktop's default application for a local
    // file URL unless set (tests record the calls).
    static void SetOpener(std::function<void(const QString&)> opener);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString savePathStr_;
    QLabel* savePathLabel = nullptr;
    QLabel* recoveryEndTitle = nullptr;
    QLabel* recoveryEndNode = nullptr;
    QLabel* counts_ = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* report_ = nullptr;
    QLabel* _infoIcon = nullptr;
    QString report_path_;
    bool interrupted_ = false;
};
