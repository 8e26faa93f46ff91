/*
 * Switches the program between the root window and the results window and routes notifications and
 * quit requests. applicationDidFinishLaunching() shows a new root window, openResultsWindow()
 * creates the results window and schedules its getData(), and backHome() drops the results and
 * starts over. Both windows get their menus from installMenus() and share one update checker.
 * Quitting from the menu travels as a notification to onNotification(), which also forwards other
 * names to the results window.
 */
#include "UI/windows/J8AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>

#include "UI/J8UIController.h"
#include "UI/J8UIFunctions.h"
#include "UI/windows/J8AboutWindowController.h"
#include "UI/windows/J8DataRecoveryWindow.h"
#include "UI/windows/J8FadingWindow.h"
#include "UI/windows/J8RootWindowController.h"
#include "UI/windows/J8Texts.h"
#include "UI/windows/J8UpdateChecker.h"

namespace {
// Set by the constructor and cleared by the destructor, so instance() is null outside the
// delegate's life.
J8AppDelegate* g_delegate = nullptr;
}

J8AppDelegate::J8AppDelegate() {
    g_delegate = this;
    // The automatic connection queues a signal emitted on another thread to this object's thread;
    // emitted on the same thread, the slot runs at once.
    connect(this, &J8AppDelegate::notified, this, &J8AppDelegate::onNotification);
}

J8AppDelegate::~J8AppDelegate() {
    g_delegate = nullptr;
    // The QPointers turn null when a window is destroyed elsewhere, and deleting null does
    // nothing.
    delete results_;
    delete root_;
}

J8AppDelegate* J8AppDelegate::instance() {
    return g_delegate;
}

J8RootWindowController* J8AppDelegate::rootWindow() const {
    return root_;
}

J8DataRecoveryWindow* J8AppDelegate::resultsWindow() const {
    return results_;
}

void J8AppDelegate::applicationDidFinishLaunching() {
    // The old root window goes first, so the wizard never starts with state from an earlier run.
    // On the first launch the pointer is null.
    delete root_;
    root_ = new J8RootWindowController(this);
    installMenus(root_);
    root_->showCentred();
    root_->raise();
    root_->activateWindow();
}

void J8AppDelegate::installMenus(QMainWindow* window) {
    QMenuBar* bar = window->menuBar();
    // Lets the menus be installed again on the same window without doubling them.
    bar->clear();
    QString product = j8_texts::text("product_name");

    QMenu* file = bar->addMenu(j8_texts::text("menu_file"));
    QAction* open_image = file->addAction(j8_texts::text("menu_open_image"));
    open_image->setObjectName("actionOpenImage");
    open_image->setShortcut(QKeySequence::Open);
    // The image chooser belongs to the root window, so the item does nothing while that window is
    // hidden or gone.
    connect(open_image, &QAction::triggered, this, [this] {
        if (root_ && root_->isVisible())
            root_->chooseImage();
    });
    file->addSeparator();
    QAction* quit = file->addAction(j8_texts::text("menu_exit"));
    quit->setObjectName("actionQuit");
    quit->setShortcut(QKeySequence::Quit);
    // On macOS this role moves the item to the application menu.
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this,
            [] { J8UIFunctions::NotifyMsgToMainThread(j8_notification::app_will_terminate); });

    QMenu* windows = bar->addMenu(j8_texts::text("menu_window"));
    QAction* minimise = windows->addAction(j8_texts::text("menu_minimize"));
    minimise->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    connect(minimise, &QAction::triggered, window, &QWidget::showMinimized);
    QAction* maximise = windows->addAction(j8_texts::text("menu_maxmize"));
    connect(maximise, &QAction::triggered, window,
            [window] { window->isMaximized() ? window->showNormal() : window->showMaximized(); });

    QMenu* help = bar->addMenu(j8_texts::text("menu_help"));
    QAction* online = help->addAction(j8_texts::text("menu_onlinehelp"));
    online->setObjectName("actionOnlineHelp");
    online->setShortcut(QKeySequence::HelpContents);
    connect(online, &QAction::triggered, this, [] {
        if (i_j8_ui_platform* platform = J8UIController::Platform())
            platform->open_link("link_onlinehelp");
    });
    QAction* support = help->addAction(j8_texts::text("menu_supportcenter"));
    connect(support, &QAction::triggered, this, [] {
        if (i_j8_ui_platform* platform = J8UIController::Platform())
            platform->open_link("link_techsupport");
    });
    // The improvement programme has nothing behind it: no data leave the machine.
    QAction* ceip = help->addAction(j8_texts::text("menu_ceip"));
    ceip->setEnabled(false);
    help->addSeparator();
    // The update check runs in the background; the item stays disabled until it has told
    // its result.
    QAction* check = help->addAction(j8_texts::text("menu_checkupdate"));
    check->setObjectName("checkUpdate");
    connect(check, &QAction::triggered, this, [this, window] { updateChecker()->checkFromMenu(window); });
    QPointer<QAction> check_guard = check;
    // The checker outlives the windows, so the action is the connection's context: once its menu
    // is gone, a late finish no longer reaches it. A finish enables the item in each window whose
    // menu still exists.
    connect(updateChecker(), &J8UpdateChecker::finished, check,
            [check_guard] { check_guard->setEnabled(true); });
    // Must be connected after the handler that calls checkFromMenu(), since Qt runs handlers in
    // connection order. isRunning() then reflects the check just requested, and the item stays
    // enabled if none is running.
    connect(check, &QAction::triggered, check, [this, check_guard] {
        if (check_guard)
            check_guard->setEnabled(!updateChecker()->isRunning());
    });
    QAction* servers = help->addAction(j8_texts::text("menu_updatesettings"));
    servers->setObjectName("actionUpdateSettings");
    connect(servers, &QAction::triggered, this,
            [window] { J8UpdateChecker::editSettings(window); });
    help->addSeparator();
    QAction* about = help->addAction(j8_texts::format("menu_aboutname", product));
    about->setObjectName("actionAbout");
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] { showAbout(); });
}

J8UpdateChecker* J8AppDelegate::updateChecker() {
    // The first call comes from installMenus(), which connects to the finished signal, so the
    // checker exists as soon as a menu has been built.
    if (!updates_)
        updates_ = new J8UpdateChecker(this);
    return updates_;
}

void J8AppDelegate::showAbout() {
    // With no active window of this program, the dialog falls back to the root window as its
    // parent.
    QWidget* parent = QApplication::activeWindow();
    J8AboutWindowController about(parent ? parent : root_.data());
    about.showAbout();
}

void J8AppDelegate::openResultsWindow(const QRect& root_frame) {
    delete results_;
    results_ = new J8DataRecoveryWindow(this);
    installMenus(results_);
    results_->adjustSize();
    QRect frame = results_->frameGeometry();
    // Only the horizontal centre is taken from the root window; moveTop() then sets the height. A
    // root frame with its top at 120 puts this one at 170.
    frame.moveCenter(QPoint(root_frame.center().x(), frame.center().y()));
    frame.moveTop(root_frame.top() + 50);
    results_->move(frame.topLeft());
    results_->show();
    // The window can be destroyed before the 300 ms are over, for example by backHome(); the
    // guarded pointer then makes the timer do nothing.
    QPointer<J8DataRecoveryWindow> window = results_;
    QTimer::singleShot(300, this, [window] {
        if (window)
            window->getData();
    });
}

void J8AppDelegate::backHome() {
    if (results_) {
        results_->hide();
        // Deletion waits for the event loop, because this call may come from the results window's
        // own code. Its destructor therefore runs after CleanAll() and must not use what that
        // releases.
        results_->deleteLater();
    }
    J8UIController::CleanAll();
    applicationDidFinishLaunching();
}

void J8AppDelegate::onNotification(const QString& name) {
    if (name == j8_notification::app_will_terminate) {
        // A recovery window that is up fades out first; its fade's end asks again.
        if (J8FadingWindow* up = J8FadingWindow::windowUp(); up && !up->allowQuit())
            return;
        if (root_)
            root_->hide();
        if (results_)
            results_->hide();
        // Reached only when no fading window holds the quit back; both main windows are hidden
        // before the shutdown begins.
        J8UIController::CloseApp();
        return;
    }
    // Without a results window, notifications other than the quit request are dropped.
    if (results_)
        results_->handleNotification(name);
}
