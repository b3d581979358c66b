#pragma once

#include <QObject>
#include <QPointer>

class QAbstractButton;
class QEvent;
class QWidget;

// The keyboard of a pane, as in a desktop dialog: Return presses the button that has the
// focus, else the pane's default button, and Escape the pane's cancel button, when the key
// reaches the pane unused by the widget that has the focus. A text field keeps Return for
// itself (the fields of this program submit on it where that makes sense). A button that is
// hidden or disabled is not pressed. The object lives as a child of the pane.
class PaneKeys : public QObject {
public:
    // Installs the keys on the pane (replacing what it had); either button may be null.
    static PaneKeys* install(QWidget* pane, QAbstractButton* defaultButton, QAbstractButton* cancelButton,
                             QWidget* firstFocus = nullptr);
    static PaneKeys* of(const QWidget* pane);

    // Puts the focus into the pane shown in the container (the container itself or the
    // visible pane inside it that has keys): on its first-focus widget when that can take
    // it, else on the pane, so that its keys work at once. False when no pane has keys.
    static bool focusShownPane(QWidget* container);

    // Whether the window's keyboard is in a text field that shows, where the user may be
    // typing: a part that comes up asking for an answer leaves the keyboard there, since a
    // Return meant for the text would give that answer.
    static bool isTypingIn(const QWidget* window);

    // The button Return presses when the widget has the focus: a push or picture button, not
    // a check box or radio button, which leave Return to the pane's default button. Null when
    // the widget is none of them.
    static QAbstractButton* buttonPressedByReturn(QWidget* widget);

    QWidget* pane() const { return pane_; }
    QAbstractButton* defaultButton() const { return defaultButton_; }
    QAbstractButton* cancelButton() const { return cancelButton_; }
    void setFirstFocus(QWidget* widget) { firstFocus_ = widget; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PaneKeys(QWidget* pane, QAbstractButton* defaultButton, QAbstractButton* cancelButton, QWidget* firstFocus);
    void focus();
    void forgetPress();

    QPointer<QWidget> pane_;
    QPointer<QAbstractButton> defaultButton_;
    QPointer<QAbstractButton> cancelButton_;
    QPointer<QWidget> firstFocus_;
    // The key press now on its way up from a text input or button of the pane, and where it
    // started: the event is compared, never read, and forgotten once the key is let go (or the
    // pane hidden), so a later event at the same address is not taken for it.
    const QEvent* pressOnItsWay_ = nullptr;
    QPointer<QWidget> pressOrigin_;
};
