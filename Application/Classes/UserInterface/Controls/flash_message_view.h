#pragma once

#include "UserInterface/Base/view.h"

class QLabel;

// A banner with one line of text; interface files decide where it appears.
class FlashMessageView : public View {
public:
    explicit FlashMessageView(QWidget* parent = nullptr);

    QLabel* label() const { return label_; }
    // The banner's close button is wired to this; it does nothing.
    void didPressCloseButton() {}

private:
    QLabel* label_;
};
