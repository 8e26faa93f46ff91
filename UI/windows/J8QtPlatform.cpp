/*
 * Connects the controller and engine to Qt's texts, settings, browser and event loop. install
 * registers the hooks, and calls that must not run at once are queued.
 */
#include "UI/windows/J8QtPlatform.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QSettings>
#include <QUrl>

#include "UI/CJ8UtilityFunc.h"
#include "UI/J8UIFunctions.h"
#include "UI/windows/J8AppDelegate.h"
#include "UI/windows/J8Texts.h"

std::string J8QtPlatform::localise(const char* key) {
    return j8_texts::text(key).toStdString();
}

std::string J8QtPlatform::getValueFromKey(const std::string& key) {
    // Format, scope and names must equal those in updateValue, or saved values are not found. An
    // unknown key gives an empty string.
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Vorlune", "version");
    return settings.value(QString::fromStdString(key)).toString().toStdString();
}

void J8QtPlatform::updateValue(const std::string& value, const std::string& key) {
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Vorlune", "version");
    settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    settings.sync();
}

void J8QtPlatform::open_link(const char* key) {
    QString page = j8_texts::help_page_path(key);
    if (!page.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}

void J8QtPlatform::quit() {
    // Queued, so the caller's handler finishes before the event loop is told to exit.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void J8QtPlatform::install() {
    J8UIController::SetPlatform(this);
    CJ8UtilityFunc::SetLocaliser(&j8_texts::localise_for_engine);
    J8UIFunctions::SetMainThreadPoster(&J8QtPlatform::post_to_main_thread);
}

void J8QtPlatform::post_to_main_thread(const char* name) {
    J8AppDelegate* delegate = J8AppDelegate::instance();
    if (!delegate)
        return;
    // The text is copied now because the caller's pointer may be invalid when the queued call
    // runs. Without a delegate the notification is dropped.
    QString notification = QString::fromUtf8(name);
    QMetaObject::invokeMethod(
        delegate, [delegate, notification] { emit delegate->notified(notification); },
        Qt::QueuedConnection);
}
