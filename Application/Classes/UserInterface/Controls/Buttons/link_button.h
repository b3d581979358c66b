#pragma once

#include <QPushButton>

// A text button drawn as an underlined link.
class LinkButton : public QPushButton {
public:
    explicit LinkButton(QWidget* parent = nullptr);

    // The title underlined over its whole length, in the button's font.
    void setTitle(const QString& title);
};
