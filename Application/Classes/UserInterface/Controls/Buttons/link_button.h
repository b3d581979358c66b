#pragma once

#include <QPushButton>

// A text button drawn as an underlined link. It takes the focus from the keyboard only and
// then shows the focus ring in a margin it always keeps, so the title never moves.
class LinkButton : public QPushButton {
public:
    explicit LinkButton(QWidget* parent = nullptr);

    // The title underlined over its whole length, in the button's font.
    void setTitle(const QString& title);

protected:
    void paintEvent(QPaintEvent* event) override;
};
