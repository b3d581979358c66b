#pragma once

#include <QWidget>

class QLabel;

// A banner with one line of text; interface files decide where it appears.
class FlashMessageView : public QWidget {
public:
    explicit FlashMessageView(QWidget* parent = nullptr);

    QLabel* label() const { return label_; }
    // The banner's close button is wired to this; it does nothing.
    void didPressCloseButton() {}

private:
    QLabel* label_;
};
