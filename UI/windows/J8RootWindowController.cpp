/*
 * Hosts the location wizard in a main window that is hidden, not destroyed, when it is closed. The
 * wizard calls nextButtonClick through its delegate interface. That hides the window, sets the
 * search options and then asks the application delegate for the results window, in that order.
 */
#include "UI/windows/J8RootWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>

#include "UI/J8UIController.h"
#include "UI/J8UIFunctions.h"
#include "UI/windows/J8AppDelegate.h"
#include "UI/windows/J8Texts.h"

J8RootWindowController::J8RootWindowController(J8AppDelegate* delegate) : delegate_(delegate) {
    setObjectName("RootWindow");
    setAttribute(Qt::WA_DeleteOnClose, false);
    wizard_ = new J8LostFileLocationSelection(this);
    wizard_->setDelegate(this);
    setCentralWidget(wizard_);
    setWindowTitle(j8_texts::text("product_name"));
    J8UIController::ReleaseDataRecovery();
}

void J8RootWindowController::showCentred() {
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
}

void J8RootWindowController::chooseImage() {
    if (auto* radio = wizard_->findChild<QRadioButton*>("lost_from_image"))
        radio->setChecked(true);
    // The zero timer posts the click to the event loop, so chooseImage returns before the button's
    // handler runs.
    if (auto* browse = wizard_->findChild<QPushButton*>("browseButton"))
        QTimer::singleShot(0, browse, &QPushButton::click);
}

void J8RootWindowController::nextButtonClick() {
    QRect frame = frameGeometry();
    hide();
    J8UIController::SetRecoveryType(127);
    J8UIController::setSearchRAWOnly(false);
    if (delegate_)
        delegate_->openResultsWindow(frame);
}

void J8RootWindowController::closeEvent(QCloseEvent* event) {
    // Refusing the event stops Qt from closing the window; ending the program is left to whoever
    // handles the notification.
    event->ignore();
    hide();
    J8UIFunctions::NotifyMsgToMainThread(j8_notification::app_will_terminate);
}
