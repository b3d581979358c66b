/*
 * Implements the image buttons and the factories for their groups. Each button keeps a cell that
 * holds the image name. Clicking it, or calling setState, keeps the cell's state and Qt's checked
 * flag in step. The groups then drive the buttons only through setState.
 */
#include "UserInterface/Controls/Buttons/image_buttons.h"

#include "UserInterface/Controls/Buttons/button_cell.h"
#include "UserInterface/Controls/image_resources.h"

#include <QPainter>

#include <algorithm>

namespace {

QSize imageSize(const QString& name)
{
    const QPixmap image = ImageResources::imageNamed(name);
    // The size is in logical pixels: a 48 x 48 image at ratio 2 gives 24 x 24, and a missing image
    // falls back to 24 x 24.
    return image.isNull() ? QSize(24, 24) : image.size() / image.devicePixelRatio();
}

}  // namespace

ModalActionButton::ModalActionButton(const QString& imageName, QWidget* parent) : QAbstractButton(parent)
{
    cell_.setupButtonCellWithImagePath(imageName);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

QSize ModalActionButton::sizeHint() const { return imageSize(cell_.imagePath()); }

void ModalActionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    cell_.draw(painter, QRectF(rect()), isDown());
    // A radius of half the height rounds the ring's ends.
    if (hasFocus()) drawFocusRing(painter, QRectF(rect()), height() / 2.0);
}

ToolbarButton::ToolbarButton(const QString& imageName, QWidget* parent) : QAbstractButton(parent)
{
    cell_.setupButtonCellWithImagePath(imageName);
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    // A click toggles the cell's state as setState would.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        cell_.setState(on ? 1 : 0);
        update();
    });
}

void ToolbarButton::setState(unsigned state)
{
    cell_.setState(state);
    // Only state 1 checks the button; any other state unchecks it.
    setChecked(state == 1);
    update();
}

QSize ToolbarButton::sizeHint() const { return imageSize(cell_.imagePath()); }

void ToolbarButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    cell_.draw(painter, QRectF(rect()));
    if (hasFocus()) drawFocusRing(painter, QRectF(rect()));
}

RadioButton::RadioButton(const QString& imageName, QWidget* parent) : QAbstractButton(parent)
{
    cell_.setupButtonCellWithImagePath(imageName);
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    // A click toggles the cell's state as setState would.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        cell_.setState(on ? 1 : 0);
        update();
    });
}

void RadioButton::setState(unsigned state)
{
    cell_.setState(state);
    setChecked(state == 1);
    update();
}

QSize RadioButton::sizeHint() const { return imageSize(cell_.imagePath()); }

void RadioButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    cell_.draw(painter, QRectF(rect()));
    // Round as the choice's own circle, which a square ring would turn into a box.
    if (hasFocus()) drawFocusRing(painter, QRectF(rect()), std::min(width(), height()) / 2.0);
}

std::unique_ptr<ToolbarButtonGroup> ToolbarButtonGroup::toolbarButtonGroupWithButtons(QList<ToolbarButton*> buttons)
{
    // The group's constructor is not public, so std::make_unique cannot reach it and plain new is
    // used.
    return std::unique_ptr<ToolbarButtonGroup>(new ToolbarButtonGroup(std::move(buttons)));
}

std::unique_ptr<RadioButtonGroup> RadioButtonGroup::radioButtonGroupWithButtons(QList<RadioButton*> buttons)
{
    return std::unique_ptr<RadioButtonGroup>(new RadioButtonGroup(std::move(buttons)));
}
