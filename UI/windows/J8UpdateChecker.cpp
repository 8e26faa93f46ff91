/*
 * Asks an update server whether a newer version exists and tells the user the answer. startCheck
 * hands a copy of the saved endpoint to a worker thread; when that ends, a handler in this
 * object's own thread collects the checker, sets the outcome and emits finished. A non-null
 * thread_ means a check is under way and blocks a second one. checkFromMenu strings the steps
 * together: the settings dialog if no host is saved, the check, the message box and, if the user
 * wants the download, the browser.
 */
#include "UI/windows/J8UpdateChecker.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "UI/windows/J8Texts.h"

namespace {

// The product and version the update server is asked about.
const char* const kProduct = "brellan";
const char* const kVersion = "5.0";

// Held by pointer and not copied, so the caller's endpoint must outlive its use here; null means
// the saved settings apply.
const vorlune::update_endpoint* g_test_endpoint = nullptr;

QSettings update_settings() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, "Vorlune", "update");
}

// The address to hand to the browser: a well-formed http(s) address with a host, or none.
QUrl web_address(const QString& text) {
    QUrl url(text, QUrl::TolerantMode);
    // An address without a scheme, such as example.org/get, has no host for QUrl and is refused;
    // so are file: and ftp: addresses.
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != "https" && url.scheme() != "http"))
        return QUrl();
    return url;
}

}  // namespace

J8UpdateChecker::J8UpdateChecker(QObject* parent) : QObject(parent) {}

J8UpdateChecker::~J8UpdateChecker() {
    if (thread_) {
        // Deleting a running QThread would bring the program down. The wait also means that this
        // destructor can block for as long as a check takes.
        thread_->wait();
        delete thread_;
    }
}

vorlune::update_endpoint J8UpdateChecker::savedEndpoint() {
    if (g_test_endpoint)
        return *g_test_endpoint;
    QSettings settings = update_settings();
    vorlune::update_endpoint endpoint;
    endpoint.scheme = settings.value("update/scheme", "https").toString().toStdString();
    endpoint.host = settings.value("update/host").toString().trimmed().toStdString();
    return endpoint;
}

void J8UpdateChecker::saveEndpoint(const QString& scheme, const QString& host) {
    QSettings settings = update_settings();
    settings.setValue("update/scheme", scheme);
    settings.setValue("update/host", host.trimmed());
    settings.sync();
}

void J8UpdateChecker::setEndpointForTesting(const vorlune::update_endpoint* endpoint) {
    g_test_endpoint = endpoint;
}

bool J8UpdateChecker::isRunning() const {
    return thread_ != nullptr;
}

// True means that an outcome will come or has already come: with no host saved, finished is
// emitted inside this call, so listeners have to be connected beforehand.
bool J8UpdateChecker::startCheck() {
    if (thread_)
        return false;
    vorlune::update_endpoint endpoint = savedEndpoint();
    if (endpoint.host.empty()) {
        outcome_ = NotConfigured;
        emit finished(outcome_);
        return true;
    }
    // Drops the earlier answer, so isUpdateValid and DownloadURL report nothing while the new
    // check runs.
    _updateChecker.reset();
    // The checker asks at construction (blocking, 5 s at most): made on the worker, read
    // here once the worker has ended.
    auto* result = new std::unique_ptr<vorlune::CUpdateChecker>;
    thread_ = QThread::create([result, endpoint] {
        *result = std::make_unique<vorlune::CUpdateChecker>(kProduct, kVersion, endpoint);
    });
    // Naming this object as the context makes the handler run in its thread, so the members need
    // no lock.
    connect(thread_, &QThread::finished, this, [this, result] {
        _updateChecker = std::move(*result);
        delete result;
        // The thread object is the sender of this signal, so it is deleted later, not here.
        // thread_ is cleared before finished goes out, so a slot may start the next check at once.
        thread_->deleteLater();
        thread_ = nullptr;
        // The query is tested first, so a refused setting counts as NotConfigured even if the
        // reply is empty too.
        if (_updateChecker->query().empty())
            outcome_ = NotConfigured;  // a setting the checker refuses (scheme, host)
        else if (_updateChecker->reply().empty())
            outcome_ = NoAnswer;
        else
            outcome_ = _updateChecker->isUpdateValid() ? UpdateAvailable : UpToDate;
        emit finished(outcome_);
    });
    thread_->start();
    return true;
}

bool J8UpdateChecker::isUpdateValid() const {
    return _updateChecker && _updateChecker->isUpdateValid();
}

QString J8UpdateChecker::DownloadURL() const {
    return _updateChecker ? QString::fromStdString(_updateChecker->DownloadURL()) : QString();
}

void J8UpdateChecker::gotoUpdate() const {
    if (!isUpdateValid())
        return;
    QUrl url = web_address(DownloadURL());
    if (!url.isEmpty())
        QDesktopServices::openUrl(url);
}

void J8UpdateChecker::checkFromMenu(QWidget* parent) {
    if (thread_)
        return;
    if (savedEndpoint().host.empty() && !editSettings(parent))
        return;
    // The parent window may be gone by the time the answer comes; the QPointer is then null and
    // the box opens without a parent.
    QPointer<QWidget> owner = parent;
    // Shared so that the handler can undo its own connection, whose handle is known only after
    // connect returns. If it stayed connected, a later check would show one more box.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(this, &J8UpdateChecker::finished, this, [this, owner, connection] {
        disconnect(*connection);
        tellResult(owner);
    });
    startCheck();
}

void J8UpdateChecker::tellResult(QWidget* parent) {
    QString product = j8_texts::text("product_name");
    QMessageBox box(parent);
    box.setObjectName("updateResult");
    box.setWindowTitle(product);
    QPushButton* download = nullptr;
    switch (outcome_) {
    case UpdateAvailable: {
        box.setIcon(QMessageBox::Information);
        box.setText(j8_texts::format("update_available", product));
        QUrl url = web_address(DownloadURL());
        if (!url.isEmpty()) {
            box.setInformativeText(j8_texts::format("update_available_text", url.toDisplayString()));
            download = box.addButton(j8_texts::text("button_download"), QMessageBox::AcceptRole);
            download->setObjectName("downloadButton");
        }
        box.addButton(j8_texts::text("button_later"), QMessageBox::RejectRole);
        break;
    }
    case UpToDate:
        box.setIcon(QMessageBox::Information);
        box.setText(j8_texts::format("update_none", product));
        box.setInformativeText(j8_texts::text("update_none_text"));
        box.addButton(j8_texts::text("button_ok"), QMessageBox::AcceptRole);
        break;
    case NoAnswer:
        box.setIcon(QMessageBox::Warning);
        box.setText(j8_texts::text("update_no_answer"));
        box.setInformativeText(j8_texts::format(
            "update_no_answer_text", QString::fromStdString(savedEndpoint().host)));
        box.addButton(j8_texts::text("button_ok"), QMessageBox::AcceptRole);
        break;
    case NotConfigured:
        box.setIcon(QMessageBox::Warning);
        box.setText(j8_texts::text("update_not_configured"));
        box.setInformativeText(j8_texts::text("update_settings_bad_host"));
        box.addButton(j8_texts::text("button_ok"), QMessageBox::AcceptRole);
        break;
    }
    box.exec();
    // download is set only for an available update with a usable address, and gotoUpdate tests
    // both again before it opens the browser.
    if (download && box.clickedButton() == download)
        gotoUpdate();
}

// Save is enabled only while is_update_host accepts the trimmed text, so a true result means an
// accepted host was handed to saveEndpoint. The widgets belong to the dialog through its layouts
// and go with it on return.
bool J8UpdateChecker::editSettings(QWidget* parent) {
    QDialog dialog(parent);
    dialog.setObjectName("updateSettings");
    dialog.setWindowTitle(j8_texts::text("update_settings_title"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(j8_texts::text("update_settings_text"));
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    auto* scheme = new QComboBox;
    scheme->setObjectName("updateScheme");
    scheme->addItem("https");  // the only scheme the check uses
    auto* host = new QLineEdit;
    host->setObjectName("updateHost");
    host->setPlaceholderText("updates.example.org");
    vorlune::update_endpoint saved = savedEndpoint();
    host->setText(QString::fromStdString(saved.host));
    form->addRow(j8_texts::text("update_settings_scheme"), scheme);
    form->addRow(j8_texts::text("update_settings_host"), host);
    layout->addLayout(form);
    auto* hint = new QLabel(j8_texts::text("update_settings_bad_host"));
    hint->setObjectName("updateHostHint");
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* buttons = new QDialogButtonBox;
    QPushButton* save = buttons->addButton(j8_texts::text("button_save"), QDialogButtonBox::AcceptRole);
    save->setObjectName("saveButton");
    buttons->addButton(j8_texts::text("button_cancel"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    auto refresh = [host, save, hint] {
        bool ok = vorlune::is_update_host(host->text().trimmed().toStdString());
        save->setEnabled(ok);
        hint->setVisible(!ok && !host->text().isEmpty());
    };
    QObject::connect(host, &QLineEdit::textChanged, &dialog, refresh);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The stored host was filled in before the signal was connected, so the first state of Save
    // and the hint is worked out by this call.
    refresh();
    if (dialog.exec() != QDialog::Accepted)
        return false;
    saveEndpoint(scheme->currentText(), host->text());
    return true;
}
