// Renders SVG drawings to PNG at build time:
//   render_images OUTPUT_FOLDER DRAWING.svg...  writes <name>.png at the drawing's own size
//     and <name>@2x.png at twice that, for high-density screens;
//   render_images --icon DRAWING.svg OUTPUT_FOLDER SIZE...  writes
//     OUTPUT_FOLDER/NxN/apps/<name>.png, the icon theme's layout.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cstdio>

namespace {

// Scales the whole drawing to the given size on a transparent premultiplied-ARGB image and saves
// it as PNG; it returns false only when the save fails.
bool render(QSvgRenderer& renderer, const QSize& size, const QString& path)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before drawing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image.save(path, "PNG");
}

// argv[1] is "--icon", so the drawing, the folder and the first size sit at 2, 3 and 4, which is
// why at least five arguments are needed.
int renderIcon(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s --icon DRAWING.svg OUTPUT_FOLDER SIZE...\n", argv[0]);
        return 2;
    }
    const QString drawing = QString::fromLocal8Bit(argv[2]);
    QSvgRenderer renderer(drawing);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "cannot read the drawing %s\n", argv[2]);
        return 1;
    }
    // completeBaseName keeps everything before the last dot: "app.icon.svg" gives "app.icon".
    const QString name = QFileInfo(drawing).completeBaseName();
    for (int i = 4; i < argc; ++i) {
        const int size = QByteArray(argv[i]).toInt();
        if (size <= 0) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        // Folder "share/icons" and size 32 give "share/icons/32x32/apps".
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[3])).arg(size);
        if (!QDir().mkpath(folder) || !render(renderer, QSize(size, size), folder + QLatin1Char('/') + name + QLatin1String(".png"))) {
            std::fprintf(stderr, "cannot write the %dx%d icon\n", size, size);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Only the first argument selects the icon mode; "--icon" in any later place is taken as a
    // drawing path.
    if (argc > 1 && QByteArray(argv[1]) == "--icon") return renderIcon(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER DRAWING.svg...\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const QString drawing = QString::fromLocal8Bit(argv[i]);
        QSvgRenderer renderer(drawing);
        if (!renderer.isValid()) {
            std::fprintf(stderr, "cannot read the drawing %s\n", argv[i]);
            return 1;
        }
        const QString name = output + QLatin1Char('/') + QFileInfo(drawing).completeBaseName();
        // The size comes from the drawing itself; a drawing that declares none gives an empty size
        // and is refused rather than written as an empty image.
        const QSize size = renderer.defaultSize();
        // The @2x file redraws the vectors at twice the pixels (24x24 becomes 48x48) instead of
        // enlarging the first image; the 1x file is written first and stays if the @2x one fails.
        if (size.isEmpty() || !render(renderer, size, name + QLatin1String(".png"))
            || !render(renderer, size * 2, name + QLatin1String("@2x.png"))) {
            std::fprintf(stderr, "cannot render the drawing %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
