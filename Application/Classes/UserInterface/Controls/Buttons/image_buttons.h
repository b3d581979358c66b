#pragma once

#include "UserInterface/Controls/Buttons/image_button_cells.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>

#include <memory>

// Buttons that show a named image and a second image when pressed (ModalActionButton) or
// selected (ToolbarButton, RadioButton). The image name is what an interface file would
// give the button; the button itself shows no image of its own.
class ModalActionButton : public QAbstractButton {
public:
    explicit ModalActionButton(const QString& imageName, QWidget* parent = nullptr);
    ModalActionButtonCell& cell() { return cell_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ModalActionButtonCell cell_;
};

class ToolbarButton : public QAbstractButton {
public:
    explicit ToolbarButton(const QString& imageName, QWidget* parent = nullptr);
    ToolbarButtonCell& cell() { return cell_; }
    // The state of the cell: 1 on, 0 off.
    void setState(unsigned state);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ToolbarButtonCell cell_;
};

class RadioButton : public QAbstractButton {
public:
    explicit RadioButton(const QString& imageName, QWidget* parent = nullptr);
    RadioButtonCell& cell() { return cell_; }
    void setState(unsigned state);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RadioButtonCell cell_;
};

// Keeps one button of the group on and the others off. The buttons' parents own their
// widgets; the group forgets a button that is deleted.
template <typename ButtonType>
class ImageButtonGroup {
public:
    // The buttons still alive, in the group's order.
    QList<ButtonType*> buttons() const
    {
        QList<ButtonType*> alive;
        for (const auto& each : buttons_)
            if (each) alive.append(each.data());
        return alive;
    }
    ButtonType* selectedButton() const { return selected_.data(); }
    // A button outside the group leaves every button off.
    void setSelectedButton(ButtonType* button)
    {
        selected_ = button;
        for (ButtonType* each : buttons()) each->setState(each == button ? 1 : 0);
    }

protected:
    explicit ImageButtonGroup(const QList<ButtonType*>& buttons)
    {
        for (ButtonType* each : buttons) buttons_.append(QPointer<ButtonType>(each));
    }

private:
    QList<QPointer<ButtonType>> buttons_;
    QPointer<ButtonType> selected_;
};

class ToolbarButtonGroup : public ImageButtonGroup<ToolbarButton> {
public:
    static std::unique_ptr<ToolbarButtonGroup> toolbarButtonGroupWithButtons(QList<ToolbarButton*> buttons);

private:
    using ImageButtonGroup::ImageButtonGroup;
};

// Made only from its buttons; there is no empty group.
class RadioButtonGroup : public ImageButtonGroup<RadioButton> {
public:
    static std::unique_ptr<RadioButtonGroup> radioButtonGroupWithButtons(QList<RadioButton*> buttons);

private:
    using ImageButtonGroup::ImageButtonGroup;
};
