#include "UserInterface/Base/pane_keys.h"

#include "UserInterface/Controls/Buttons/image_buttons.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QWidget>

namespace {

const QString kObjectName = QStringLiteral("paneKeys");

bool pressable(const QAbstractButton* button, const QWidget* pane)
{
    return button && button->isEnabled() && button->isVisibleTo(pane->window());
}

bool isTextInput(const QWidget* widget)
{
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget);
}

}  // namespace

QAbstractButton* PaneKeys::buttonPressedByReturn(QWidget* widget)
{
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (!button || qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button) ||
        dynamic_cast<RadioButton*>(button))
        return nullptr;
    // A push button that stays down stands for a check box.
    if (qobject_cast<QPushButton*>(button) && button->isCheckable()) return nullptr;
    return button;
}

bool PaneKeys::isTypingIn(const QWidget* window)
{
    const QWidget* focus = window ? window->focusWidget() : nullptr;
    return focus && focus->isVisible() && focus->isEnabled() && isTextInput(focus);
}

PaneKeys::PaneKeys(QWidget* pane, QAbstractButton* defaultButton, QAbstractButton* cancelButton, QWidget* firstFocus)
    : QObject(pane), pane_(pane), defaultButton_(defaultButton), cancelButton_(cancelButton), firstFocus_(firstFocus)
{
    setObjectName(kObjectName);
    pane->installEventFilter(this);
    // Return that a text input passes on is still the input's own; a button's is the button's.
    for (QWidget* child : pane->findChildren<QWidget*>())
        if (isTextInput(child) || buttonPressedByReturn(child)) child->installEventFilter(this);
}

PaneKeys* PaneKeys::install(QWidget* pane, QAbstractButton* defaultButton, QAbstractButton* cancelButton, QWidget* firstFocus)
{
    if (!pane) return nullptr;
    delete of(pane);
    return new PaneKeys(pane, defaultButton, cancelButton, firstFocus);
}

PaneKeys* PaneKeys::of(const QWidget* pane)
{
    if (!pane) return nullptr;
    for (QObject* child : pane->children())
        if (auto* keys = dynamic_cast<PaneKeys*>(child)) return keys;
    return nullptr;
}

bool PaneKeys::focusShownPane(QWidget* container)
{
    if (!container) return false;
    PaneKeys* shown = of(container);
    if (!shown) {
        // The innermost visible pane with keys: stacks keep their hidden panes as children.
        for (QObject* candidate : container->findChildren<QObject*>(kObjectName)) {
            auto* keys = dynamic_cast<PaneKeys*>(candidate);
            if (keys && keys->pane_ && keys->pane_->isVisibleTo(container)) shown = keys;
        }
    }
    if (!shown) return false;
    shown->focus();
    return true;
}

void PaneKeys::focus()
{
    if (!pane_) return;
    QWidget* target = firstFocus_ && firstFocus_->isEnabled() && firstFocus_->focusPolicy() != Qt::NoFocus &&
                              firstFocus_->isVisibleTo(pane_)
                          ? firstFocus_.data()
                          : pane_.data();
    target->setFocus(Qt::OtherFocusReason);
}

void PaneKeys::forgetPress()
{
    pressOnItsWay_ = nullptr;
    pressOrigin_ = nullptr;
}

bool PaneKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != pane_) {
        if (event->type() == QEvent::KeyPress) {
            pressOnItsWay_ = event;
            pressOrigin_ = qobject_cast<QWidget*>(watched);
        } else if (event->type() == QEvent::KeyRelease && watched == pressOrigin_) {
            forgetPress();
        }
        return false;
    }
    // A release, or the pane going out of sight, ends whatever press was on its way (the
    // release may come to another widget when the press moved the focus).
    if (event->type() == QEvent::KeyRelease || event->type() == QEvent::Hide) forgetPress();
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    // Where the key started: the watched widget that saw this very press on its way up, else
    // the window's focus widget (the application's, when it is active).
    QWidget* origin = event == pressOnItsWay_ ? pressOrigin_.data() : pane_->window()->focusWidget();
    forgetPress();

    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier) return false;
    QAbstractButton* button = nullptr;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (isTextInput(origin)) return false;
        if (QAbstractButton* focused = buttonPressedByReturn(origin); focused && pane_->isAncestorOf(focused))
            button = focused;
        else
            button = defaultButton_;
        break;
    case Qt::Key_Escape:
        button = cancelButton_;
        break;
    default:
        return false;
    }
    if (!pressable(button, pane_)) return false;
    button->click();
    return true;
}
