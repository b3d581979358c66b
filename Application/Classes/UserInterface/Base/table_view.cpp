/*
 * Sets up the table and the cell widgets that rows are drawn with. TableView is a transparent,
 * frameless table with no grid or headers. After its normal press handling, it gives the focus to
 * a line edit under the pointer. TableCellView fills only the repainted area, and only when a
 * colour is set.
 */
#include "UserInterface/Base/table_view.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

TableCellView::TableCellView(QWidget* parent) : QWidget(parent) {}

void TableCellView::setBackgroundColor(std::optional<QColor> color)
{
    backgroundColor_ = std::move(color);
    update();
}

void TableCellView::paintEvent(QPaintEvent* event)
{
    if (!backgroundColor_) return;
    QPainter painter(this);
    painter.fillRect(event->rect(), *backgroundColor_);
}

SpacerCellView::SpacerCellView(QWidget* parent) : TableCellView(parent)
{
    // With the attribute cleared, presses land on the spacer itself instead of passing through to
    // whatever lies behind it.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

TableView::TableView(QWidget* parent) : QTableView(parent)
{
    setFrameShape(QFrame::NoFrame);
    // Tab leaves the table, as it leaves any other control: its rows answer the arrow keys.
    setTabKeyNavigation(false);
    setShowGrid(false);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    // With one column stretched, a cell spans the table's whole width.
    horizontalHeader()->setStretchLastSection(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTableView { background: transparent; border: none; }"));
}

void TableView::setDisablesInteraction(bool disables)
{
    disablesInteraction_ = disables;
    // WidgetCellTable's filter reads the flag. The attribute lets clicks pass through the table
    // and all its children.
    setAttribute(Qt::WA_TransparentForMouseEvents, disables);
}

void TableView::mousePressEvent(QMouseEvent* event)
{
    QTableView::mousePressEvent(event);
    // The base class runs first. Then the deepest child of the viewport at the press point is
    // looked up, and only a QLineEdit there takes the focus.
    QWidget* hit = viewport()->childAt(event->position().toPoint());
    if (auto* field = qobject_cast<QLineEdit*>(hit)) field->setFocus(Qt::MouseFocusReason);
}
