#pragma once
// The application's delegate: opens the root window, builds the menus of every main window,
// hands notifications of the workers out on the main thread, and ends the program on
// "appWillTerminate".

#include <QObject>
#include <QPointer>
#include <QRect>

class QMainWindow;
class J8RootWindowController;
class J8DataRecoveryWindow;
class J8UpdateChecker;

class J8AppDelegate : public QObject {
    Q_OBJECT
public:
    J8AppDelegate();
    ~J8AppDelegate() override;
    static J8AppDelegate* instance();

    // Opens the root window with a fresh wizard, centred, in front.
    void applicationDidFinishLaunching();
    void installMenus(QMainWindow* window);
    J8RootWindowController* rootWindow() const;
    J8DataRecoveryWindow* resultsWindow() const;
    // The update check behind the "checkUpdate" menu item (made on first use).
    J8UpdateChecker* updateChecker();
    // The results window, centred on the root window's frame and 50 points lower; it
    // starts its scan after 0.3 s.
    void openResultsWindow(const QRect& root_frame);
    // Back from the results: the scan's data released, a fresh wizard.
    void backHome();

signals:
    // A notification posted to the main thread (J8UIFunctions::NotifyMsgToMainThread).
    void notified(const QString& name);

private slots:
    void onNotification(const QString& name);

private:
    void showAbout();
    QPointer<J8RootWindowController> root_;
    QPointer<J8DataRecoveryWindow> results_;
    J8UpdateChecker* updates_ = nullptr;
};
