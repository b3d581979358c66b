/*
 * The toolbar's call button draws itself through a VoiceCallButtonCell. setStatus maps each status
 * to the cell's pressed state and lock and to the button's enabled and hidden flags. setState
 * passes a state to the cell and copies back whatever the cell kept, so a locked cell holds the
 * button pressed against clicks.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_button.h"

#include "UserInterface/Controls/Buttons/button_cell.h"
#include "UserInterface/Controls/image_resources.h"

#include <QPainter>

void VoiceCallButtonCell::setState(unsigned state)
{
    // While the cell is locked, every state is dropped, including off.
    if (isStateLocked_) return;
    ToolbarButtonCell::setState(state);
}

VoiceCallButton::VoiceCallButton(QWidget* parent, const QString& imageName) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("voiceCallButton"));
    // The cell draws the image; the button shows none of its own.
    cell_.setupButtonCellWithImagePath(imageName);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(QString());
    // Starts as status 0: nothing to call.
    setEnabled(false);
    setHidden(true);
}

void VoiceCallButton::setState(unsigned state)
{
    cell_.setState(state);
    // The checked state mirrors the cell, which a locked cell keeps as it was.
    setChecked(cell_.buttonState() == 1);
    update();
}

void VoiceCallButton::nextCheckState()
{
    // A click asks the cell to toggle; a locked cell stays pressed.
    setState(cell_.buttonState() == 1 ? 0 : 1);
}

void VoiceCallButton::setStatus(std::int64_t status)
{
    if (alwaysShowInSession_) return;
    std::lock_guard lock(mutex_);
    status_ = status;
    switch (status) {
    case VoiceCallButtonStatusUnknown:
        // The lock is released before setState(0); a locked cell would ignore the change and leave
        // the button pressed.
        cell_.setIsStateLocked(false);
        setState(0);
        setEnabled(false);
        setHidden(true);
        break;
    case VoiceCallButtonStatusOffline:
        cell_.setIsStateLocked(false);
        setState(0);
        setEnabled(false);
        setHidden(false);
        break;
    case VoiceCallButtonStatusOnline:
        cell_.setIsStateLocked(false);
        setState(0);
        setEnabled(true);
        setHidden(false);
        break;
    case VoiceCallButtonStatusInSession:
        // The order is reversed here: the cell is set pressed first and locked afterwards, because
        // a lock taken first would block that state.
        setState(1);
        cell_.setIsStateLocked(true);
        setEnabled(true);
        setHidden(false);
        break;
    default:
        break;
    }
}

std::int64_t VoiceCallButton::status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

QSize VoiceCallButton::sizeHint() const
{
    const QPixmap image = ImageResources::imageNamed(cell_.imagePath());
    // Gives the logical size: a 60 by 60 image at pixel ratio 2 gives 30 by 30. A missing image
    // also gives 30 by 30.
    return image.isNull() ? QSize(30, 30) : image.size() / image.devicePixelRatio();
}

void VoiceCallButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!isEnabled()) painter.setOpacity(0.5);
    cell_.draw(painter, QRectF(rect()));
    // A corner radius of half the height fully rounds the ends of the focus ring.
    if (hasFocus()) drawFocusRing(painter, QRectF(rect()), height() / 2.0);
}
