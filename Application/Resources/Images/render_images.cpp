// Renders the interface's SVG drawings to PNG: <name>.png at the drawing's own size and
// <name>@2x.png at twice that, for high-density screens.
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cstdio>

namespace {

bool render(QSvgRenderer& renderer, const QSize& size, const QString& path)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv)
{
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
        const QSize size = renderer.defaultSize();
        if (size.isEmpty() || !render(renderer, size, name + QLatin1String(".png"))
            || !render(renderer, size * 2, name + QLatin1String("@2x.png"))) {
            std::fprintf(stderr, "cannot render the drawing %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
