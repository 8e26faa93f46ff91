#pragma once
// The About window: modal, centred on its parent, fading in and out.

#include <QDialog>

class QPropertyAnimation;

class J8AboutWindowController : public QDialog {
    Q_OBJECT
public:
    explicit J8AboutWindowController(QWidget* parent = nullptr);
    // Runs the modal session; returns when the window was closed.
    void showAbout();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    QPropertyAnimation* fade_;
    bool closing_ = false;
};
