#pragma once

#include <QPointer>
#include <QWidget>

// Where the keyboard goes back to when a part of a window that held it goes away (a dialog,
// a pane, the call screen): to the control that had it before, else to the first control
// Tab reaches inside the nearest part of the window still shown around that control. Never
// to wherever Qt's own chain happens to lead (the window's first control). Main thread.
namespace FocusReturn {

// The focus widget of the application now, to return to later.
QPointer<QWidget> current();

// Gives the focus back as described above, activating the control's window first when the
// window is shown and not active (a closed dialog leaves no window active without a window
// manager). False when nothing can take it.
bool restore(QWidget* previous);

// The first control Tab reaches inside the area; null when none can take the focus.
QWidget* firstControlIn(QWidget* area);

}  // namespace FocusReturn
