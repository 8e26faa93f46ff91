// The "checkUpdate" menu item as a user meets it: with no server set it asks for one (and a
// host with a path is refused), the check goes out in the background over https only, and
// its result is told in a message box whose "Download" button opens the address in the
// browser. The server is a small one on 127.0.0.1.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>

#include "UI/windows/J8AppDelegate.h"
#include "UI/windows/J8UpdateChecker.h"
#include "tests/fixtures/loopback_http_server.h"

namespace {

class url_recorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

// Runs `act` on the first modal widget named `name` shown within 15 s, from whatever event
// loop runs then (the modal one included).
void when_modal(const QString& name, std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        QWidget* modal = QApplication::activeModalWidget();
        bool found = modal && modal->objectName() == name;
        if (found || clock->elapsed() > 15000) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            if (found)
                act(modal);
        }
    });
    timer->start(30);
}

QPushButton* button(QWidget* box, const QString& text) {
    for (QPushButton* b : box->findChildren<QPushButton*>())
        if (b->text().remove('&') == text)
            return b;
    return nullptr;
}

}  // namespace

class update_menu_test : public QObject {
    Q_OBJECT
    J8AppDelegate* delegate_ = nullptr;
    QMainWindow* window_ = nullptr;
    url_recorder urls_;
    vt::loopback_server server_;

    QAction* check() { return window_->findChild<QAction*>("checkUpdate"); }

    // Triggers the menu item and returns the result box's text and informative text; the
    // box is answered with the button named `press`.
    QStringList check_and_answer(const QString& press) {
        QStringList seen;
        bool told = false;
        when_modal("updateResult", [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            seen << box->text() << box->informativeText();
            for (QPushButton* b : box->findChildren<QPushButton*>())
                seen << b->text().remove('&');
            told = true;
            if (QPushButton* b = button(box, press))
                b->click();
        });
        check()->trigger();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(told, 20000); }();
        return seen;
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.port() != 0, "could not listen on 127.0.0.1");
        QSettings(QSettings::IniFormat, QSettings::UserScope, "Vorlune", "update").clear();
        QDesktopServices::setUrlHandler("https", &urls_, "open");
        QDesktopServices::setUrlHandler("http", &urls_, "open");
        delegate_ = new J8AppDelegate;
        window_ = new QMainWindow;
        delegate_->installMenus(window_);
        window_->show();
        QVERIFY(check());
    }
    void cleanupTestCase() {
        J8UpdateChecker::setEndpointForTesting(nullptr);
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
        delete window_;
        delete delegate_;
    }

    // No server set: the item asks for one; nothing is asked of any server before.
    void without_a_server_the_item_asks_for_one() {
        server_.set({200, "J8_BEGIN[version]6[download]https://dl.example/6[/download]J8_END"});
        bool refused_path = false, cancelled = false;
        when_modal("updateSettings", [&](QWidget* dialog) {
            auto* host = dialog->findChild<QLineEdit*>("updateHost");
            auto* save = dialog->findChild<QPushButton*>("saveButton");
            QCOMPARE(dialog->findChild<QComboBox*>("updateScheme")->currentText(), QString("https"));
            QCOMPARE(host->text(), QString());
            QVERIFY(!save->isEnabled());
            host->setText("updates.example.org/evil?x=");
            refused_path = !save->isEnabled();
            host->setText("127.0.0.1:1");
            QVERIFY(save->isEnabled());
            cancelled = true;
            static_cast<QDialog*>(dialog)->reject();
        });
        check()->trigger();
        QTRY_VERIFY(cancelled);
        QVERIFY(refused_path);
        QVERIFY(check()->isEnabled());
        QVERIFY(!delegate_->updateChecker()->isRunning());
        QCOMPARE(QString::fromStdString(J8UpdateChecker::savedEndpoint().host), QString());
        QTest::qWait(200);
        QCOMPARE(QString::fromStdString(server_.last_request()), QString());
    }

    // A saved server is asked over https only: the plain-http server sees no request line
    // and the user is told that no answer came.
    void a_saved_server_is_asked_over_https_only() {
        QString host = QString("127.0.0.1:%1").arg(server_.port());
        when_modal("updateSettings", [&](QWidget* dialog) {
            dialog->findChild<QLineEdit*>("updateHost")->setText(host);
            dialog->findChild<QPushButton*>("saveButton")->click();
        });
        QStringList seen = check_and_answer("OK");
        QCOMPARE(seen.value(0), QString("The update server did not answer."));
        QVERIFY2(seen.value(1).contains(host), qPrintable(seen.join(" | ")));
        QCOMPARE(QString::fromStdString(J8UpdateChecker::savedEndpoint().host), host);
        QCOMPARE(QString::fromStdString(J8UpdateChecker::savedEndpoint().scheme), QString("https"));
        QVERIFY2(!QString::fromStdString(server_.last_request()).startsWith("GET"),
                 server_.last_request().c_str());
    }

    // Against the loopback server (plain http through the endpoint's test switch): each
    // reply gives its message; a slow reply keeps the window responsive and the item
    // disabled until the result is told.
    void the_result_is_told_and_download_opens_the_browser() {
        vorlune::update_endpoint endpoint = vt::loopback(server_.port());
        J8UpdateChecker::setEndpointForTesting(&endpoint);
        struct row {
            const char* name;
            vt::canned_reply reply;
            const char* press;
            QStringList seen;
            const char* opened;
        };
        const row rows[] = {
            {"update with address",
             {200, "x J8_BEGIN[version]6.0[download]https://dl.example/v6.deb[/download]J8_END y", 1},
             "Download",
             {"A newer version of Vorlune is available.", "Download it from https://dl.example/v6.deb",
              "Download", "Later"},
             "https://dl.example/v6.deb"},
            {"update, later", {200, "J8_BEGIN[version]6.0[download]https://dl.example/v6.deb[/download]J8_END"},
             "Later",
             {"A newer version of Vorlune is available.", "Download it from https://dl.example/v6.deb",
              "Download", "Later"},
             nullptr},
            {"update without a web address",
             {200, "J8_BEGIN[version]6.0[download]file:///etc/passwd[/download]J8_END"}, "Later",
             {"A newer version of Vorlune is available.", "", "Later"}, nullptr},
            {"up to date", {200, "J8_BEGIN[content]nothing new J8_END"}, "OK",
             {"Vorlune is up to date.", "The update server knows of no newer version.", "OK"}, nullptr},
            {"404", {404, "J8_BEGIN[version]6[download]https://dl.example/6[/download]J8_END"}, "OK",
             {"The update server did not answer.",
              QString("No usable reply came from 127.0.0.1:%1 within 5 seconds.").arg(server_.port()),
              "OK"},
             nullptr},
        };
        for (const row& r : rows) {
            urls_.opened.clear();
            server_.set(r.reply);
            bool ticked = false, disabled_meanwhile = false;
            if (r.reply.delay_seconds > 0)
                QTimer::singleShot(500, this, [&] {
                    ticked = true;
                    disabled_meanwhile = !check()->isEnabled();
                });
            QStringList seen = check_and_answer(r.press);
            QVERIFY2(seen == r.seen, qPrintable(QString(r.name) + ": " + seen.join(" | ")));
            QCOMPARE(QString::fromStdString(server_.last_request()),
                     QString("GET /update/check.php?product=brellan&ver=5.0 HTTP/1.1"));
            if (r.reply.delay_seconds > 0) {
                QVERIFY2(ticked, "the window did not run while the check was waiting");
                QVERIFY2(disabled_meanwhile, "the menu item stays enabled during a check");
            }
            QTRY_VERIFY(check()->isEnabled());
            QCOMPARE(urls_.opened.size(), r.opened ? 1 : 0);
            if (r.opened)
                QCOMPARE(urls_.opened[0], QUrl(r.opened));
        }
    }
};

QTEST_MAIN(update_menu_test)
#include "update_menu_test.moc"
