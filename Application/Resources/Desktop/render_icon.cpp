// Renders the application's SVG icon into the hicolor sizes at build time:
// render_icon SOURCE.svg OUTPUT_FOLDER SIZE... writes OUTPUT_FOLDER/NxN/apps/tavlo.png.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv)
{
    // Needs the program name, the drawing, the folder and at least one size; a wrong call exits
    // with 2, a drawing that cannot be read or an icon that cannot be written exits with 1.
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SOURCE.svg OUTPUT_FOLDER SIZE...\n", argv[0]);
        return 2;
    }
    // Set before the application object exists, so Qt renders without any display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt is shown only the program name, so the paths and sizes are never read as Qt options.
    int qtArgc = 1;
    QGuiApplication application(qtArgc, argv);

    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        // toInt gives 0 for text that is not a number, so both "abc" and "-16" stop the run here.
        const int size = QByteArray(argv[i]).toInt();
        if (size <= 0) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels; filling it first keeps whatever the drawing leaves
        // empty transparent.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // With no target rectangle the renderer scales the drawing to the whole image, whatever
        // the drawing's own size.
        renderer.render(&painter);
        painter.end();
        // %2 is used twice, so folder "out" and size 48 give "out/48x48/apps".
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        if (!QDir().mkpath(folder) || !image.save(folder + QStringLiteral("/tavlo.png"))) {
            std::fprintf(stderr, "cannot write the %dx%d icon\n", size, size);
            return 1;
        }
    }
    return 0;
}
