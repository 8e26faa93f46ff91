#pragma once
// The desktop program's update check. The update server's scheme and host are settings
// ("update/scheme", "update/host" in the program's settings); there is no default host, so
// nothing is asked until the user has set one. A check runs on a worker thread (it may take
// up to 5 s) and its result comes back on the main thread as `finished`.

#include <QObject>
#include <QString>

#include <memory>

#include "UI/update_checker.h"

class QThread;
class QWidget;

class J8UpdateChecker : public QObject {
    Q_OBJECT
public:
    enum Outcome { NotConfigured, NoAnswer, UpToDate, UpdateAvailable };

    explicit J8UpdateChecker(QObject* parent = nullptr);
    ~J8UpdateChecker() override;  // waits for a running check

    // The saved setting (scheme defaults to "https"; the host to nothing).
    static vorlune::update_endpoint savedEndpoint();
    static void saveEndpoint(const QString& scheme, const QString& host);
    // Tests only: the endpoint used instead of the saved one (a loopback server).
    static void setEndpointForTesting(const vorlune::update_endpoint* endpoint);

    // Starts a check in the background with the saved endpoint; false (and nothing started)
    // while one runs.
    bool startCheck();
    bool isRunning() const;
    Outcome lastOutcome() const { return outcome_; }
    bool isUpdateValid() const;
    QString DownloadURL() const;
    // Opens the download address in the web browser when an update is known and its
    // address is an http(s) address; otherwise nothing.
    void gotoUpdate() const;

    // The menu item's whole job: asks for the server when none is set, runs the check and
    // tells the result in a message box over `parent` (with a "Download" button when an
    // update is available).
    void checkFromMenu(QWidget* parent);
    // The settings dialog; true when the user saved a host.
    static bool editSettings(QWidget* parent);

signals:
    void finished(int outcome);

private:
    void tellResult(QWidget* parent);
    std::unique_ptr<vorlune::CUpdateChecker> _updateChecker;
    QThread* thread_ = nullptr;
    Outcome outcome_ = NotConfigured;
};
