// Vorlune, the desktop program. The device list is read before the first window opens; an
// image file named on the command line is opened in its place.

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <cstdio>

#include "UI/J8UIController.h"
#include "UI/windows/J8AppDelegate.h"
#include "UI/windows/J8QtPlatform.h"
#include "UI/windows/J8Texts.h"

// The order matters: the Qt application comes first because widgets need it, then the platform
// layer, then the disks or the image, and the window last.
int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vorlune");
    QApplication::setOrganizationName("Vorlune");
    QApplication::setApplicationVersion(VORLUNE_VERSION);
    QApplication::setWindowIcon(QIcon::fromTheme("drive-harddisk"));

    QCommandLineParser parser;
    parser.setApplicationDescription("Finds lost and deleted files on disks and disk images.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        "image", "A disk-image file to open instead of the machine's disks.", "[image]");
    // Ends the program here for --help, --version or an unknown option, before the disks are read.
    parser.process(app);

    J8QtPlatform platform;
    platform.install();
    J8AppDelegate delegate;

    const QStringList images = parser.positionalArguments();
    if (!images.isEmpty()) {
        std::string reason;
        // A failed open is only printed, and the program goes on to its window. With the reason
        // "no access" the line ends in "a.img: no access"; without one it ends after the name.
        // Further image names are ignored.
        if (!J8UIController::InitDiskFromImage(images.front().toLocal8Bit().constData(), &reason))
            std::fprintf(stderr, "Vorlune: cannot open %s%s%s\n",
                         images.front().toLocal8Bit().constData(), reason.empty() ? "" : ": ",
                         reason.c_str());
    } else {
        J8UIController::RedoDiskInitialize();
    }
    J8UIController::setupHelp();

    delegate.applicationDidFinishLaunching();
    int status = app.exec();
    // Both calls come after the event loop has ended, so its exit code waits in status until they
    // are done.
    J8UIController::WaitForOperation();
    J8UIController::CleanAll();
    return status;
}
