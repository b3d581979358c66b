#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QFont;
class QPainter;

// How a flat button of one of the eight styles draws: 0 green, 1 grey, 2 white with a grey
// border, 3 light green, 4 red, 5 square green, 6 square red, 7 dark grey.
class ButtonCell {
public:
    void styleButtonWithButtonStyle(int style) { style_ = style; }
    int style() const { return style_; }

    // The face colour of the style; styles outside 0-7 are green like style 0.
    QColor getColorForButtonType() const;
    qreal cornerRadius() const;
    // Black on a light face, white otherwise, whether or not the button is enabled.
    QColor titleColor() const;
    void drawBezel(QPainter& painter, const QRectF& frame, bool enabled, bool highlighted) const;
    // The title sits 2.5 pt above the middle of the bounds.
    static QRectF titleRectForBounds(const QRectF& bounds);
    // One line in the title colour, centred across the title rect, its capitals centred on
    // the middle line of the frame.
    void drawTitle(QPainter& painter, const QString& title, const QFont& font, const QRectF& frame) const;

private:
    int style_ = 0;
};

// The ring a control with the keyboard focus shows, inside its bounds, three points wide: a
// dark line outside, the blue, a white line inside, so that one of them stands out sharply on
// every surface of the interface (white, grey, the green bar, red, the dark call screen).
inline constexpr const char kFocusRingColor[] = "#2B7BDE";
void drawFocusRing(QPainter& painter, const QRectF& bounds, qreal cornerRadius = 4.0);
