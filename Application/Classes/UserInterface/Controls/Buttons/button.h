#pragma once

#include "UserInterface/Controls/Buttons/button_cell.h"

#include <QPushButton>

// The flat coloured push button of the interface; its look is one of the eight styles of
// ButtonCell.
class Button : public QPushButton {
public:
    explicit Button(QWidget* parent = nullptr);
    explicit Button(const QString& title, QWidget* parent = nullptr);

    void setButtonStyle(int style);
    int buttonStyle() const { return buttonStyle_; }
    const ButtonCell& cell() const { return cell_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int buttonStyle_ = 0;
    ButtonCell cell_;
};

// A push button drawn by its style sheet (a round "+", a mark beside a row) that takes the
// focus from the keyboard only and shows it with the blue ring of the other buttons.
class FocusRingButton : public QPushButton {
public:
    // The ring's corner radius; half the height rounds it like a round button.
    explicit FocusRingButton(QWidget* parent = nullptr, qreal ringRadius = 4.0);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal ringRadius_;
};
