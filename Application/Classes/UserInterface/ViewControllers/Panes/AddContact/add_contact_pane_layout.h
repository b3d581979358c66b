#pragma once

#include <QString>

#include <functional>

class Button;
class QLabel;
class QWidget;
class View;

// The frame the add-contact panes share: a light grey pane with a title and a description
// above a body that takes the free height, and a cancel button and a go-on button side by
// side below it. Sizes and colours in one place.
struct AddContactPane {
    View* view = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* descriptionLabel = nullptr;
    Button* cancelButton = nullptr;
    Button* continueButton = nullptr;

    // The pane named `name`, its texts and button titles from the keys; makeBody builds the
    // body inside the view. The go-on button is named `continueName`.
    static AddContactPane make(const QString& name, const QString& titleKey, const QString& descriptionKey,
                               const QString& continueName, const QString& continueKey,
                               const std::function<QWidget*(View* view)>& makeBody);
};
