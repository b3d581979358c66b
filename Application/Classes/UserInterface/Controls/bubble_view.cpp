/*
 * Shapes and colours the transcript bubble by cell kind. setType stores the kind and pushes its
 * face colour into the view's background colour. paintEvent fills one path made of a rounded body
 * plus zero, one or two arrow triangles. The body is inset by the arrow depth on each side that
 * carries an arrow, so the triangles sit in the freed margin. Whisper kinds keep the background's
 * alpha but take a dark grey face.
 */
#include "UserInterface/Controls/bubble_view.h"

#include "UserInterface/Controls/color_extensions.h"

#include <QPainter>

namespace {

constexpr qreal cornerRadius = 8.0;
constexpr qreal arrowDepth = 10.0;

bool isWhisper(std::int64_t type) { return type == 8 || type == 9; }

// Left-arrow kinds (0, 4, 7, 8) lose 10 on the left and kind 3 loses 10 on each side. The date row
// 6 keeps the whole bounds, and every other kind, -1 included, loses 10 on the right. For bounds
// 200 wide at x 0, kind 3 gives a body from 10 to 190.
QRectF bubbleRect(std::int64_t type, const QRectF& b)
{
    switch (type) {
    case 0: case 4: case 7: case 8:
        return QRectF(b.x() + arrowDepth, b.y(), b.width() - arrowDepth, b.height());
    case 3:
        return QRectF(b.x() + arrowDepth, b.y(), b.width() - 2 * arrowDepth, b.height());
    case 6:
        return b;
    default:
        return QRectF(b.x(), b.y(), b.width() - arrowDepth, b.height());
    }
}

// The arrow's points are measured down from the top edge: 16, 26 and 36 pt.
void addLeftArrow(QPainterPath& path, const QRectF& b)
{
    path.moveTo(b.left() + arrowDepth, b.top() + 16);
    path.lineTo(b.left(), b.top() + 26);
    path.lineTo(b.left() + arrowDepth, b.top() + 36);
    path.closeSubpath();
}

void addRightArrow(QPainterPath& path, const QRectF& b)
{
    path.moveTo(b.right() - arrowDepth, b.top() + 16);
    path.lineTo(b.right(), b.top() + 26);
    path.lineTo(b.right() - arrowDepth, b.top() + 36);
    path.closeSubpath();
}

}  // namespace

BubbleView::BubbleView(QWidget* parent) : View(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void BubbleView::setType(std::int64_t type)
{
    type_ = type;
    // Set here rather than while painting: a change of colour asks for another paint.
    const QColor face = faceColorForType(type);
    // The date row's face is invalid, so its background colour stays whatever its owner gave it.
    if (face.isValid() && backgroundColor() != face) setBackgroundColor(face);
}

BubbleView::Arrow BubbleView::arrowForType(std::int64_t type)
{
    switch (type) {
    case 0: case 4: case 7: case 8: return Arrow::Left;
    case 1: case 2: case 5: case 9: return Arrow::Right;
    case 3: return Arrow::Both;
    default: return Arrow::None;
    }
}

QColor BubbleView::faceColorForType(std::int64_t type)
{
    switch (type) {
    case 0: case 3: case 4: case 7: case 8:
        return ColorExtensions::colorWithHex(QStringLiteral("#FFFFFF"));
    case 6:
        return {};
    default:
        return ColorExtensions::colorWithHex(QStringLiteral("#E0E0E0"));
    }
}

QPainterPath BubbleView::shapeForType(std::int64_t type, const QRectF& bounds)
{
    QPainterPath path;
    // Winding fill makes any overlap between a triangle and the rounded body fill in rather than
    // cancel out.
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(bubbleRect(type, bounds), cornerRadius, cornerRadius);
    const Arrow arrow = arrowForType(type);
    if (arrow == Arrow::Left || arrow == Arrow::Both) addLeftArrow(path, bounds);
    if (arrow == Arrow::Right || arrow == Arrow::Both) addRightArrow(path, bounds);
    return path;
}

void BubbleView::paintEvent(QPaintEvent*)
{
    // With no background colour set, the bubble is white. toRgb makes the component reads and
    // setRgbF below work in RGB.
    QColor fill = backgroundColor().value_or(QColor(Qt::white)).toRgb();
    // Kinds 8 and 9 take #444444 but keep the background's alpha, so a translucent face stays
    // translucent.
    if (isWhisper(type_)) {
        const QColor whisper = ColorExtensions::colorWithHex(QStringLiteral("#444444"));
        fill.setRgbF(whisper.redF(), whisper.greenF(), whisper.blueF(), fill.alphaF());
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Covers the whole widget rect; outside the path nothing is drawn, and the translucent
    // background set in the constructor shows through.
    painter.fillPath(shapeForType(type_, QRectF(rect())), fill);
}
