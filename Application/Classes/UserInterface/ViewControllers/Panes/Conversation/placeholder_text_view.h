#pragma once

#include <QString>
#include <QTextEdit>

#include <functional>
#include <optional>

// The compose box's text view: plain text only, and a grey hint drawn while it is empty and
// not focused ("CHAT_SEND_MESSAGE" unless set; "CHAT_USER_IS_OFFLINE" while it cannot be
// edited, when it also refuses focus). Return and Enter are offered to the delegate hook as
// the editing command "insertNewline:" before the view acts on them, with the modifiers the
// key event carried. Tab moves the focus on.
class PlaceholderTextView : public QTextEdit {
public:
    explicit PlaceholderTextView(QWidget* parent = nullptr);

    // The hint while editable; the localised "CHAT_SEND_MESSAGE" when never set.
    QString placeholderText() const;
    void setPlaceholderText(const QString& text);
    // What is drawn: the hint, or the offline text while not editable.
    QString placeholderStringValue() const;

    bool isEditable() const { return !isReadOnly(); }
    void setEditable(bool editable);

    // Answers whether the command was handled; unhandled commands do what the view does.
    std::function<bool(const QString& selector, Qt::KeyboardModifiers modifiers)> doCommandBySelector;

    // Whether the hint would be drawn now.
    bool isShowingPlaceholder() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QString> placeholderText_;
};
