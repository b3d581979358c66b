/*
 * Helpers that give the simple preference panes one look: a 600 by 553 pane view in the light grey
 * background, and two label styles. Labels start with no text, and the panes fill it in later, as
 * the notifications pane does with localized strings.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"

#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/color_extensions.h"

#include <QLabel>

namespace PreferencesPaneLayout {

QColor paneBackground()
{
    return ColorExtensions::colorWithHex(QStringLiteral("#EFEFEF"));
}

View* makePaneView(const QString& paneName)
{
    auto* view = new View();
    view->setObjectName(paneName);
    // A starting size only; the view is not fixed to it.
    view->resize(paneWidth, paneHeight);
    view->setBackgroundColor(paneBackground());
    return view;
}

// Word wrap lets a long description run onto more lines inside the pane's width.
QLabel* makeDescriptionLabel(const QString& objectName, QWidget* parent)
{
    QLabel* label = plainLabel(objectName, {}, parent);
    label->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    label->setStyleSheet(QStringLiteral("color: #666666; background: transparent;"));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    return label;
}

QLabel* makeTitleLabel(const QString& objectName, QWidget* parent)
{
    QLabel* label = plainLabel(objectName, {}, parent);
    label->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 16));
    label->setStyleSheet(QStringLiteral("color: #333333; background: transparent;"));
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

}  // namespace PreferencesPaneLayout
