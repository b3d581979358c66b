#include "UserInterface/Controls/Buttons/link_button.h"

LinkButton::LinkButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
}

void LinkButton::setTitle(const QString& title)
{
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    setText(title);
}
