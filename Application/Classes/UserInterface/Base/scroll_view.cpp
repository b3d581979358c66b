/*
 * Sets up the application's scroll areas and image view. ScrollView drops the frame and every
 * background fill so the parent shows through, and swaps both bars for Scroller, which hides the
 * arrows and track and draws only a thin rounded translucent knob. TextScrollView adds a border,
 * and ImageView stretches one loaded image over its rectangle.
 */
#include "UserInterface/Base/scroll_view.h"

#include <QPaintEvent>
#include <QPainter>

ScrollView::ScrollView(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Qt hands each new bar to the scroll area, which takes it in place of its default bar.
    setVerticalScrollBar(new Scroller(Qt::Vertical, this));
    setHorizontalScrollBar(new Scroller(Qt::Horizontal, this));
}

Scroller::Scroller(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent)
{
    setStyleSheet(QStringLiteral("QScrollBar { background: transparent; border: none; width: 8px; height: 8px; }"
                                 "QScrollBar::handle { background: rgba(0, 0, 0, 90); border-radius: 3px;"
                                 " min-height: 20px; min-width: 20px; margin: 1px; }"
                                 "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
                                 "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
}

TextScrollView::TextScrollView(QWidget* parent) : ScrollView(parent)
{
    // This replaces the style sheet ScrollView set rather than adding to it, so the transparent
    // background has to be repeated here.
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: 2px solid #CFCFCF; }"));
}

ImageView::ImageView(QWidget* parent) : QWidget(parent) {}

void ImageView::setImagePath(const QString& path)
{
    imagePath_ = path;
    // A path that does not load gives a null image, and paintEvent then paints nothing.
    image_ = QImage(path);
    update();
}

void ImageView::paintEvent(QPaintEvent*)
{
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), image_);
}
