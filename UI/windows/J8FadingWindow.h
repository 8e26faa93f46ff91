#pragma once
// A modal window that fades in when shown and out when closed: closing is turned into an
// animation of the window's opacity to 0, and the window is hidden when it ends. A request
// to quit the program while such a window is up is refused once and fades the window out
// first; the program then quits when the fade ends.

#include <QDialog>
#include <QPointer>

class QPropertyAnimation;

class J8FadingWindow : public QDialog {
    Q_OBJECT
public:
    explicit J8FadingWindow(QWidget* parent = nullptr);
    // Shows the window application-modal, fading in from opacity 0. Returns at once; the
    // modal session lasts until the window is hidden.
    void showModal();
    // Fades the window out and hides it (the end of its modal session).
    void fadeOut();
    // Hides the window at once, without a fade.
    void closeNow();
    // True when the program may quit now; otherwise the window fades out first and the
    // program is asked to quit again when the fade ends.
    bool allowQuit();
    bool isShuttingDown() const { return _isShuttingDown; }
    // The fading window that is up (shown and not fading out), or null.
    static J8FadingWindow* windowUp();
    // Milliseconds of one fade (tests shorten it).
    static void SetFadeMilliseconds(int ms);

signals:
    // The window faded out and was hidden.
    void fadedOut();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void animate_to(double opacity);
    QPropertyAnimation* fade_ = nullptr;
    bool fading_out_ = false;
    bool _isShuttingDown = false;
};
