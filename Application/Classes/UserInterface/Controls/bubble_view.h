#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <cstdint>

// The speech bubble behind a transcript row, drawn by the row's cell kind (-1 no cell,
// 0 received, 1 sent, 2 failed, 3 completed call, 4 missed call received, 5 missed call
// placed, 6 date row, 7 received picture, 8 received whisper, 9 sent whisper).
class BubbleView : public QWidget {
public:
    enum class Arrow { None, Left, Right, Both };

    explicit BubbleView(QWidget* parent = nullptr);

    // The owner redraws.
    void setType(std::int64_t type) { type_ = type; }
    std::int64_t type() const { return type_; }
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color) { backgroundColor_ = color; }

    // The bubble and its arrows as one shape in the view's own (top-left) coordinates.
    static QPainterPath shapeForType(std::int64_t type, const QRectF& bounds);
    static Arrow arrowForType(std::int64_t type);
    // The colour a kind puts into backgroundColor; invalid for the date row (it keeps its own).
    static QColor faceColorForType(std::int64_t type);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::int64_t type_ = -1;
    QColor backgroundColor_;
};
