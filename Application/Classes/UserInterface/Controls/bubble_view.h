#pragma once

#include "UserInterface/Base/view.h"

#include <QColor>
#include <QPainterPath>

#include <cstdint>

// The speech bubble behind a transcript row, drawn by the row's cell kind (-1 no cell,
// 0 received, 1 sent, 2 failed, 3 completed call, 4 missed call received, 5 missed call
// placed, 6 date row, 7 received picture, 8 received whisper, 9 sent whisper). Each kind
// but the date row sets its face colour as the view's background colour; the bubble is
// drawn in it and the rest of the view stays clear.
class BubbleView : public View {
public:
    enum class Arrow { None, Left, Right, Both };

    explicit BubbleView(QWidget* parent = nullptr);

    // Takes the kind's face colour as background colour at once (the owner redraws).
    void setType(std::int64_t type);
    std::int64_t type() const { return type_; }

    // The bubble and its arrows as one shape in the view's own (top-left) coordinates.
    static QPainterPath shapeForType(std::int64_t type, const QRectF& bounds);
    static Arrow arrowForType(std::int64_t type);
    // The colour a kind puts into backgroundColor; invalid for the date row (it keeps its own).
    static QColor faceColorForType(std::int64_t type);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::int64_t type_ = -1;
};
