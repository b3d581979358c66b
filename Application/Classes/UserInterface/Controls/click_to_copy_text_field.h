#pragma once

#include <QLabel>

class ClickToCopyTextField;

class ClickToCopyTextFieldDelegate {
public:
    virtual ~ClickToCopyTextFieldDelegate() = default;
    virtual void clickToCopyTextFieldDidCopyText(ClickToCopyTextField* field, const QString& text) = 0;
};

// A label that puts its text on the clipboard when clicked; a click selects nothing. It is a
// Tab stop with the focus ring, where Return, Space and Control+C copy as the click does. A
// word longer than the line (a key) breaks where the line ends, so that all of it shows, and
// the label is as high as the lines it draws at its width. Lines run left to right.
class ClickToCopyTextField : public QLabel {
public:
    explicit ClickToCopyTextField(QWidget* parent = nullptr);

    void setClickToCopyDelegate(ClickToCopyTextFieldDelegate* delegate) { delegate_ = delegate; }
    // Copies the text and shows it as `shown` (the same text with marks that keep parts of it
    // from turning the rest around); text() stays the text copied.
    void setText(const QString& text, const QString& shown);
    using QLabel::setText;
    void copyText();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString shownText() const;

    ClickToCopyTextFieldDelegate* delegate_ = nullptr;
    // What the label draws, when it differs from the text copied.
    QString shown_;
    QString shownFor_;
};
