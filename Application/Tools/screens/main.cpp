// tavlo-screens OUTPUT_FOLDER [PAGE...]: writes OUTPUT_FOLDER/<page>.png for every page of
// the gallery (or only the pages named). Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include "gallery_pages.h"

#include "UserInterface/Base/alert_dialog.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Controls/image_resources.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Fewer than one argument means no output folder was given, and the exit code is 2, which is
    // kept apart from the 1 that every later failure returns.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [PAGE...]\n", argv[0]);
        return 2;
    }
    // The offscreen platform is forced only when no platform is set and there is no X11 or Wayland
    // display; it has to happen before QApplication is built, because the platform is chosen
    // there.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    installAlertDialog();
    registerApplicationFontsOrAbort();

    const QDir output(QString::fromLocal8Bit(argv[1]));
    if (!output.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot make the folder %s\n", argv[1]);
        return 1;
    }
    // The sample images live in a temporary folder that is removed when `samples` goes out of
    // scope at the end of main, so it outlasts every capture.
    QTemporaryDir samples;
    if (!samples.isValid()) return 1;
    drawSampleImages(samples.path());
    ImageResources::addSearchFolder(samples.path());

    QStringList wanted;
    for (int i = 2; i < argc; ++i) wanted << QString::fromLocal8Bit(argv[i]);
    int written = 0;
    for (const GalleryPage& page : galleryPages()) {
        // Names that match no page are skipped without a message; if none matches, nothing is
        // written and the exit code is 1.
        if (!wanted.isEmpty() && !wanted.contains(page.name)) continue;
        const QPixmap screen = page.capture();
        const QString path = output.filePath(page.name + QLatin1String(".png"));
        // The first page that fails ends the run with 1, and the PNGs already written stay in the
        // folder.
        if (screen.isNull() || !screen.save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
        ++written;
    }
    return written > 0 ? 0 : 1;
}
