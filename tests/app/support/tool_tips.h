#pragma once

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

namespace tavlo::test {

// The buttons under the widget that show no title and have no tool tip to say what they do,
// by name (built or not yet shown alike).
inline QStringList iconButtonsWithoutToolTip(const QWidget& root)
{
    QStringList bare;
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>())
        if (button->text().trimmed().isEmpty() && button->toolTip().trimmed().isEmpty()) bare << button->objectName();
    return bare;
}

}  // namespace tavlo::test
