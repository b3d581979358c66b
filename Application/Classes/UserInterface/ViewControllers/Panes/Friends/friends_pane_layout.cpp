/*
 * Builds the pieces the friend panes share: a parentless white pane view of a given size, which
 * the caller owns, and a centred Open Sans Light 26 title label that the caller positions.
 */
#include "UserInterface/ViewControllers/Panes/Friends/friends_pane_layout.h"

#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"

#include <QLabel>

namespace FriendsPaneLayout {

View* makePaneView(int width, int height)
{
    auto* view = new View();
    view->resize(width, height);
    view->setBackgroundColor(QColor(Qt::white));
    return view;
}

QLabel* makeTitleLabel(QWidget* parent)
{
    QLabel* title = plainLabel(QStringLiteral("windowTitle"), {}, parent);
    title->setFont(applicationFont(QStringLiteral("OpenSans-Light"), 26));
    title->setAlignment(Qt::AlignCenter);
    return title;
}

}  // namespace FriendsPaneLayout
