/*
 * Gives SplitView a divider it paints itself. createHandle returns a handle whose paint event
 * calls drawDividerInRect, which fills three bands from the top. setView swaps one pane for
 * another while keeping its frame, and setDividerThickness rounds to whole pixels.
 */
#include "UserInterface/Base/split_view.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// The colour helpers' darkening: each component less the value, alpha 1.
QColor darkened(const QColor& colour, float value)
{
    // Each component is clamped to 0–1, so with value 0.1 a channel of 0.05 becomes 0 rather than
    // going negative.
    auto channel = [value](float c) { return std::clamp(c - value, 0.0f, 1.0f); };
    return QColor::fromRgbF(channel(colour.redF()), channel(colour.greenF()), channel(colour.blueF()), 1.0f);
}

class SplitViewHandle : public QSplitterHandle {
public:
    SplitViewHandle(Qt::Orientation orientation, QSplitter* parent) : QSplitterHandle(orientation, parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        SplitView::drawDividerInRect(painter, rect());
    }
};

}  // namespace

SplitView::SplitView(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent)
{
    setChildrenCollapsible(false);
}

void SplitView::setDividerThickness(double thickness)
{
    // Rounds to whole pixels and clamps at zero: 2.6 gives 3, and -1 gives 0.
    setHandleWidth(std::max(0, static_cast<int>(std::lround(thickness))));
}

void SplitView::setView(QWidget* view, int atSubviewIndex)
{
    QWidget* old = widget(atSubviewIndex);
    // Does nothing for a null view, an index with no subview, or the view that is already there.
    if (!view || !old || old == view) return;
    const QRect frame = old->geometry();
    QWidget* replaced = replaceWidget(atSubviewIndex, view);
    view->setGeometry(frame);
    // The old subview is taken off the splitter but not deleted here.
    if (replaced) replaced->setParent(nullptr);
}

void SplitView::drawDividerInRect(QPainter& painter, const QRect& rect)
{
    const int top = rect.top();
    painter.fillRect(QRect(rect.left(), top, rect.width(), 45), darkened(QColor(QStringLiteral("#77BE36")), 0.1f));
    painter.fillRect(QRect(rect.left(), top + 45, rect.width(), 2), QColor(QStringLiteral("#44753B")));
    // Grey fills whatever lies below the 45 + 2 px of green bands. A rect 100 px tall gets 53 px
    // of grey.
    if (rect.height() > 47) {
        painter.fillRect(QRect(rect.left(), top + 47, rect.width(), rect.height() - 47), QColor::fromRgbF(0.87f, 0.87f, 0.87f, 1.0f));
    }
}

QSplitterHandle* SplitView::createHandle()
{
    return new SplitViewHandle(orientation(), this);
}
