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
// word longer than the line (a key) breaks where the line ends, so that all of it shows.
class ClickToCopyTextField : public QLabel {
public:
    explicit ClickToCopyTextField(QWidget* parent = nullptr);

    void setClickToCopyDelegate(ClickToCopyTextFieldDelegate* delegate) { delegate_ = delegate; }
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
    ClickToCopyTextFieldDelegate* delegate_ = nullptr;
};
