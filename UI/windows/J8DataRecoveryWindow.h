#pragma once
// The results window: runs the scan of the wizard's choice (progress, time left, pause and
// stop), then shows what it found in four views (folders, file types, created and modified
// dates) with a file list beside them, ticking, the name search and the deleted-only
// switch, a deep scan after a quick one, and the recovery of the ticked files.

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "UI/windows/J8RecoveryCompletedWindowController.h"
#include "UI/windows/J8RecoveryWindowController.h"

class QCheckBox;
class QImage;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabBar;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;
class i_file_object;
class J8AppDelegate;
class J8FileListModel;

class J8DataRecoveryWindow : public QMainWindow, public J8RecoveryWindowControllerDelegate {
    Q_OBJECT
public:
    enum view { folder_view = 0, type_view = 1, created_view = 2, modified_view = 3 };

    explicit J8DataRecoveryWindow(J8AppDelegate* delegate);
    // Starts the scan (the wizard's choice in the device controller).
    void getData();
    void handleNotification(const QString& name);
    void setView(view which);
    view currentView() const;
    QTreeWidget* tree() const { return tree_; }
    J8FileListModel* fileList() const { return files_; }
    // Lists the files of a left row.
    void chooseRow(QTreeWidgetItem* item);
    // How the destination folder is chosen; tests put their own here.
    static void SetFolderChooser(std::function<QString(QWidget*)> chooser);
    // Whether modal questions are answered by the user (tests answer them themselves).
    bool isScanning() const;
    // Shows the file in the preview area: a picture, or the start of a text document;
    // false (the area hidden) when neither can be shown.
    bool previewFile(i_file_object* file);
    // The text of a document's first bytes: UTF-8 after EF BB BF, UTF-16 after FE FF or
    // FF FE, ASCII when the first 64 bytes are printable (tab, LF, CR, 32-126), else UTF-8.
    static QString DecodePreviewText(const QByteArray& data);
    // The first page of a PDF drawn about height pixels high; null when the data is no
    // readable PDF (damaged, cut short, locked).
    static QImage RenderPdfFirstPage(const QByteArray& data, int height);

    // The recovery's windows while they exist.
    J8RecoveryWindowController* progressWindow() const { return recoveryProgressWindow; }
    J8RecoveryCompletedWindowController* completedWindow() const { return scanEndSaveWC; }
    // Stop in the progress window (reason 2): the run is stopped and the interrupted form
    // of the completion window shows how many files it had started.
    void stopButtonAction(int reason) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void refresh_progress();
    void recover_clicked();
    void deep_scan_clicked();
    void search_changed();
    void tree_item_changed(QTreeWidgetItem* item, int column);

private:
    void build_view();
    // Shown by the coordinator (search, deleted-only) and by the hidden-files switch.
    bool visible(i_file_object* node) const;
    void add_folder_rows(QTreeWidgetItem* parent, i_file_object* folder);
    QTreeWidgetItem* add_virtual(QTreeWidgetItem* parent, const QString& name,
                                 std::vector<i_file_object*> files);
    void refresh_checks();
    int virtual_state(QTreeWidgetItem* item);
    void update_selection_summary();
    void scan_ended();
    // One "RecoverData" notification: the progress window follows the run; when the run
    // ends by itself the success window follows, once.
    void recoveryAction();
    void make_progress_window(long long total_size);
    void show_completed(bool interrupted, unsigned long long started);
    // The run's record counts and report into the completion window (after the run ended).
    void fill_completed_counts();
    bool ask(const char* title_key, const char* text_key, const char* yes_key, const char* no_key);

    J8AppDelegate* delegate_;
    QLabel* device_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* remaining_ = nullptr;
    QLabel* found_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* home_ = nullptr;
    QPushButton* deep_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* recover_ = nullptr;
    QLineEdit* search_ = nullptr;
    QCheckBox* deleted_only_ = nullptr;
    QCheckBox* all_listed_ = nullptr;
    // Off: names beginning with a dot (and what lies below such folders) are left out.
    QCheckBox* show_hidden_ = nullptr;
    // Per folder: whether it or a folder above it is hidden (visible()'s cache).
    mutable std::unordered_map<i_file_object*, bool> hidden_folders_;
    QTabBar* tabs_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* preview_title_ = nullptr;
    QLabel* preview_image_ = nullptr;
    class QPlainTextEdit* preview_text_ = nullptr;
    QWidget* preview_ = nullptr;
    // Audio and video previews: the data in memory, a player and its Play button.
    void stop_media();
    void load_media(const QByteArray& data, const QString& name, bool video);
    void play_media(bool on);
    QPushButton* play_ = nullptr;
    class QMediaPlayer* player_ = nullptr;
    class QAudioOutput* audio_ = nullptr;
    class QBuffer* media_buffer_ = nullptr;
    QByteArray media_data_;
    bool media_video_ = false;
    J8FileListModel* files_ = nullptr;
    // The files of each left row: a folder's files, a class's, a month's.
    std::map<QTreeWidgetItem*, std::vector<i_file_object*>> row_files_;
    std::map<QTreeWidgetItem*, i_file_object*> row_nodes_;
    bool started_ = false;
    bool stop_asked_ = false;
    bool scan_ended_ = false;
    bool updating_checks_ = false;
    bool recovering_ = false;
    bool deep_scan_ = false;
    QString searched_;
    QString recovery_folder_;
    QPointer<J8RecoveryWindowController> recoveryProgressWindow;
    QPointer<J8RecoveryCompletedWindowController> scanEndSaveWC;
    bool isBeginRecovery = false;
    bool isFinishRecovery = true;
    bool _isShowRecoveryCompleted = false;
    bool counts_filled_ = false;
    long last_remaining_update_ = -1;
};
