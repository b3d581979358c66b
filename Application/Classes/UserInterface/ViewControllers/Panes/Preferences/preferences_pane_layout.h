#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QWidget;
class View;

// What the simple preference panes share: their size, background and text styles.
namespace PreferencesPaneLayout {

inline constexpr int paneWidth = 600;
inline constexpr int paneHeight = 553;
inline constexpr int contentWidth = 360;
inline constexpr int fieldHeight = 40;
inline constexpr int buttonWidth = 160;
inline constexpr int buttonHeight = 40;

// "#EFEFEF".
QColor paneBackground();
// The pane's view: named after the pane, in the panes' background.
View* makePaneView(const QString& paneName);
// A centred, word-wrapped description in grey.
QLabel* makeDescriptionLabel(const QString& objectName, QWidget* parent);
// A section title in dark grey.
QLabel* makeTitleLabel(const QString& objectName, QWidget* parent);

}  // namespace PreferencesPaneLayout
