#pragma once

#include <QSplitter>

// A split view whose divider is drawn by the application: from its top, 45 pt of the main
// green darkened by 0.1, 2 pt of dark green, then light grey; its thickness can be 0.
class SplitView : public QSplitter {
public:
    explicit SplitView(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    double dividerThickness() const { return handleWidth(); }
    void setDividerThickness(double thickness);

    // Puts the view in place of the subview at the index, with that subview's frame.
    void setView(QWidget* view, int atSubviewIndex);
    QWidget* viewAtSubviewIndex(int index) const { return widget(index); }

    // Fills the divider's rectangle (in the divider's own coordinates).
    static void drawDividerInRect(QPainter& painter, const QRect& rect);

protected:
    QSplitterHandle* createHandle() override;
};
