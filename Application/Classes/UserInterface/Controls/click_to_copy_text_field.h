#pragma once

#include <QLabel>

class ClickToCopyTextField;

class ClickToCopyTextFieldDelegate {
public:
    virtual ~ClickToCopyTextFieldDelegate() = default;
    virtual void clickToCopyTextFieldDidCopyText(ClickToCopyTextField* field, const QString& text) = 0;
};

// A label that puts its text on the clipboard when clicked; a click selects nothing.
class ClickToCopyTextField : public QLabel {
public:
    explicit ClickToCopyTextField(QWidget* parent = nullptr);

    void setClickToCopyDelegate(ClickToCopyTextFieldDelegate* delegate) { delegate_ = delegate; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    ClickToCopyTextFieldDelegate* delegate_ = nullptr;
};
