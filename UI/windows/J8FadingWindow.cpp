/*
 * One opacity animation per window serves both directions, and fading_out_ tells its finished
 * handler which one has ended: a fade-in needs nothing more, while a fade-out hides the window and
 * then signals. The close button, Escape and a quit request all lead to fadeOut(); closeNow()
 * skips the animation.
 */
#include "UI/windows/J8FadingWindow.h"

#include <QCloseEvent>
#include <QPropertyAnimation>
#include <vector>

#include "UI/J8UIFunctions.h"

namespace {
int g_fade_ms = 250;
// A QPointer turns null when its window is destroyed, so windowUp() can step over dead entries.
std::vector<QPointer<J8FadingWindow>>& windows_up() {
    static std::vector<QPointer<J8FadingWindow>> up;
    return up;
}
}  // namespace

void J8FadingWindow::SetFadeMilliseconds(int ms) {
    g_fade_ms = ms < 0 ? 0 : ms;
}

J8FadingWindow* J8FadingWindow::windowUp() {
    for (auto& window : windows_up())
        if (window && window->isVisible() && !window->fading_out_)
            return window;
    return nullptr;
}

J8FadingWindow::J8FadingWindow(QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::ApplicationModal);
    fade_ = new QPropertyAnimation(this, "windowOpacity", this);
    connect(fade_, &QPropertyAnimation::finished, this, [this] {
        if (!fading_out_)
            return;
        fading_out_ = false;
        hide();
        emit fadedOut();
        if (_isShuttingDown)
            J8UIFunctions::NotifyMsgToMainThread(j8_notification::app_will_terminate);
    });
    windows_up().push_back(this);
}

void J8FadingWindow::animate_to(double opacity) {
    fade_->stop();
    fade_->setDuration(g_fade_ms);
    // Starting from the present opacity avoids a jump when a fade is reversed: closing at 0.6 runs
    // from 0.6 to 0.
    fade_->setStartValue(windowOpacity());
    fade_->setEndValue(opacity);
    fade_->start();
}

void J8FadingWindow::showModal() {
    fading_out_ = false;
    if (!isVisible())
        setWindowOpacity(0.0);
    show();
    raise();
    activateWindow();
    animate_to(1.0);
}

void J8FadingWindow::fadeOut() {
    if (!isVisible() || fading_out_)
        return;
    fading_out_ = true;
    animate_to(0.0);
}

void J8FadingWindow::closeNow() {
    fade_->stop();
    fading_out_ = false;
    hide();
}

bool J8FadingWindow::allowQuit() {
    if (_isShuttingDown || !isVisible())
        return true;
    // Set before fadeOut(), which returns early if a fade-out is already running; that fade's end
    // then sends the quit notification.
    _isShuttingDown = true;
    fadeOut();
    return false;
}

void J8FadingWindow::closeEvent(QCloseEvent* event) {
    // Closing is a fade; the animation's end hides the window.
    if (fading_out_ || !isVisible()) {
        event->accept();
        return;
    }
    event->ignore();
    fadeOut();
}

void J8FadingWindow::reject() {
    fadeOut();  // Escape fades the window out like its close button
}
