#pragma once

#include <QString>

class QPainter;
class QRectF;

// Cells of the image buttons: each draws a named image resource into the button's frame,
// and a second image for its pressed or selected look.

// Pressed: the image named imagePath + "-highlight".
class ModalActionButtonCell {
public:
    void setupButtonCellWithImagePath(const QString& imagePath) { imagePath_ = imagePath; }
    QString imagePath() const { return imagePath_; }
    QString imageNameForPressed(bool pressed) const;
    void draw(QPainter& painter, const QRectF& frame, bool pressed) const;

private:
    QString imagePath_;
};

// On (state 1): the image named imagePath + "-highlighted". Used by ToolbarButtonCell and
// RadioButtonCell, which behave alike.
class StatefulImageButtonCell {
public:
    void setupButtonCellWithImagePath(const QString& imagePath) { imagePath_ = imagePath; }
    QString imagePath() const { return imagePath_; }
    // Records the last state set (0 off, 1 on).
    void setState(unsigned state) { buttonState_ = state; }
    unsigned buttonState() const { return buttonState_; }
    QString imageNameForState() const;
    void draw(QPainter& painter, const QRectF& frame) const;

private:
    QString imagePath_;
    unsigned buttonState_ = 0;
};

class ToolbarButtonCell : public StatefulImageButtonCell {};
class RadioButtonCell : public StatefulImageButtonCell {};
