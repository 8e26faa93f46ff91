#pragma once
// The scan window: runs the scan of the wizard's choice with its progress, pause and stop,
// then lists the found trees (folders, files, sizes, deleted marks).

#include <QMainWindow>

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class J8AppDelegate;

class J8DataRecoveryWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit J8DataRecoveryWindow(J8AppDelegate* delegate);
    // Starts the scan (the wizard's choice in the device controller).
    void getData();
    void handleNotification(const QString& name);
    QTreeWidget* tree() const { return tree_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh_progress();
    void fill_tree();

    J8AppDelegate* delegate_;
    QLabel* device_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* found_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* home_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    bool started_ = false;
    bool stop_asked_ = false;
    bool listed_ = false;
};
