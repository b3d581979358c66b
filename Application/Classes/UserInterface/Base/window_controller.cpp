/*
 * Gives the application's top-level windows their keyboard behaviour, and gives window controllers
 * a window that is built the first time it is asked for. Window sends Tab, Control+Tab and focus
 * steps through FocusOrder whenever that names areas for the window. It lets Return click the
 * button that PaneKeys picks for the focused widget. WindowController keeps its window in a
 * QPointer, so a window deleted elsewhere reads as not loaded. window() calls the virtual
 * loadWindow() and falls back to an empty Window.
 */
#include "UserInterface/Base/window_controller.h"

#include "UserInterface/Base/focus_order.h"
#include "UserInterface/Base/pane_keys.h"

#include <QAbstractButton>
#include <QKeyEvent>

Window::Window(QWidget* parent) : QWidget(parent, Qt::Window) {}

bool Window::focusNextPrevChild(bool next)
{
    // When FocusOrder names no areas for this window, Qt's own tab chain decides.
    if (!FocusOrder::hasAreas(this)) return QWidget::focusNextPrevChild(next);
    // Asked while the focus widget is being hidden (a button that did its work and went): the
    // keyboard steps back to the control before it, near where the user was, rather than on
    // past the end of the window to its first control.
    const QWidget* focus = focusWidget();
    if (focus && focus != this && !focus->isVisible()) next = false;
    QWidget* target = FocusOrder::nextFocus(this, next);
    // With no target the focus stays where it is, and Qt is told nothing moved.
    if (!target) return false;
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void Window::keyPressEvent(QKeyEvent* event)
{
    // With the keypad flag dropped, the keypad's Enter counts as unmodified.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && (modifiers & Qt::ControlModifier) &&
        !(modifiers & Qt::AltModifier)) {
        // Control+Shift+Tab, or a Backtab key, steps backward; Control+Alt combinations are left
        // to the widgets.
        focusNextPrevChild(key == Qt::Key_Tab && !(modifiers & Qt::ShiftModifier));
        event->accept();
        return;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
        QAbstractButton* button = PaneKeys::buttonPressedByReturn(focusWidget());
        // A hidden or disabled button is not clicked, and the key goes on to QWidget as usual.
        if (button && button->isEnabled() && button->isVisible()) {
            button->click();
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

WindowController::WindowController() = default;

WindowController::~WindowController()
{
    delete window_.data();
}

Window* WindowController::window()
{
    // The flag stops a loadWindow() that calls window() from loading again; such a call returns
    // whatever setWindow has stored so far.
    if (window_.isNull() && !loadingWindow_) {
        loadingWindow_ = true;
        loadWindow();
        loadingWindow_ = false;
        // A subclass builder that never called setWindow still leaves a usable empty Window.
        if (window_.isNull()) setWindow(new Window());
    }
    return window_.data();
}

void WindowController::setWindow(Window* window)
{
    // Setting the same window again must not delete it.
    if (window_.data() == window) return;
    delete window_.data();
    window_ = window;
}

void WindowController::loadWindow()
{
    setWindow(new Window());
}

void WindowController::showWindow()
{
    Window* w = window();
    w->show();
    w->raise();
    w->activateWindow();
}

void WindowController::close()
{
    if (!window_.isNull()) window_->close();
}
