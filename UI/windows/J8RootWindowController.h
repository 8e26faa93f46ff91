#pragma once
// The root window: the location wizard in a main window with the program's menus.

#include <QMainWindow>

#include "UI/windows/J8LostFileLocationSelection.h"

class J8AppDelegate;

class J8RootWindowController : public QMainWindow, public J8LostFileLocationDelegate {
    Q_OBJECT
public:
    explicit J8RootWindowController(J8AppDelegate* delegate);
    J8LostFileLocationSelection* wizard() const { return wizard_; }
    void showCentred();
    // The image choice with the file chooser open (the menu's "Open Disk Image").
    void chooseImage();
    void nextButtonClick() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    J8AppDelegate* delegate_;
    J8LostFileLocationSelection* wizard_;
};
