/*
 * Builds the About dialog and fades it in and out through one animation of the window's opacity.
 * showEvent() starts the fade-in; closing by button or Escape ends in done(), which holds back
 * QDialog::done() until the fade-out has finished, so exec() in showAbout() returns only then.
 * closing_ marks a close in progress.
 */
#include "UI/windows/J8AboutWindowController.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "UI/J8UIController.h"
#include "UI/windows/J8Texts.h"

J8AboutWindowController::J8AboutWindowController(QWidget* parent) : QDialog(parent) {
    setObjectName("AboutWindow");
    setWindowTitle(j8_texts::text("product_name"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(j8_texts::text("product_name"), this);
    QFont heading = name->font();
    heading.setPointSizeF(heading.pointSizeF() * 1.6);
    heading.setBold(true);
    name->setFont(heading);
    name->setAlignment(Qt::AlignCenter);
    auto* version =
        new QLabel(j8_texts::format("about_version", QStringLiteral(VORLUNE_VERSION)), this);
    version->setAlignment(Qt::AlignCenter);
    auto* about = new QLabel(j8_texts::text("about_text"), this);
    about->setWordWrap(true);
    about->setAlignment(Qt::AlignCenter);
    auto* link = new QPushButton(j8_texts::text("about_link"), this);
    link->setObjectName("aboutLink");
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(
        "QPushButton { color: palette(link); text-decoration: underline; border: none; }");
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* close =
        buttons->addButton(j8_texts::text("button_close"), QDialogButtonBox::RejectRole);
    close->setObjectName("closeButton");
    close->setDefault(true);
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addWidget(about);
    layout->addWidget(link, 0, Qt::AlignCenter);
    layout->addWidget(buttons);
    // Without a platform object a click does nothing.
    connect(link, &QPushButton::clicked, this, [] {
        if (i_j8_ui_platform* platform = J8UIController::Platform())
            platform->open_link("link_about");
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    setMinimumWidth(fontMetrics().averageCharWidth() * 48);

    fade_ = new QPropertyAnimation(this, "windowOpacity", this);
    // Platforms without window opacity (offscreen, minimal) show and hide at once.
    QString platform = QGuiApplication::platformName();
    fade_->setDuration(platform == "offscreen" || platform == "minimal" ? 0 : 200);
}

void J8AboutWindowController::showAbout() {
    exec();
}

void J8AboutWindowController::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centres on the parent's top-level window. A parent frame of 800 x 600 at (100, 100) has
    // centre (499, 399); a 400 x 200 dialog subtracts (199, 99) and lands at (300, 300).
    if (parentWidget())
        move(parentWidget()->window()->frameGeometry().center() - rect().center());
    closing_ = false;
    fade_->stop();
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    fade_->start();
}

void J8AboutWindowController::done(int result) {
    // A second close during the fade-out is ignored; otherwise it would restart the fade and
    // replace the first result.
    if (closing_)
        return;
    closing_ = true;
    fade_->stop();
    // Starts from the current opacity, so closing halfway through the fade-in goes from 0.5 to 0
    // without a jump to full.
    fade_->setStartValue(windowOpacity());
    fade_->setEndValue(0.0);
    // Clears a handler left by an interrupted fade-out, so that one finish cannot deliver two
    // results.
    disconnect(fade_, &QPropertyAnimation::finished, nullptr, nullptr);
    // Connected before start() because an animation of zero length can finish inside that call.
    connect(fade_, &QPropertyAnimation::finished, this, [this, result] {
        disconnect(fade_, &QPropertyAnimation::finished, nullptr, nullptr);
        QDialog::done(result);
        // Restored after the window is hidden, so the reset does not flash on screen.
        setWindowOpacity(1.0);
    });
    fade_->start();
}
