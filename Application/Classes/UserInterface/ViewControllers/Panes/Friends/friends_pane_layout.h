#pragma once

class QLabel;
class QWidget;
class View;

// What the friend panes' views share: a white pane with a large light title across its top.
namespace FriendsPaneLayout {

// A white pane of the size.
View* makePaneView(int width, int height);
// The title "windowTitle": plain text, Open Sans Light 26, centred; the pane places it.
QLabel* makeTitleLabel(QWidget* parent);

}  // namespace FriendsPaneLayout
