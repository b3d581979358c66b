#pragma once

#include <QScrollArea>
#include <QScrollBar>

// A scroll view without a frame whose clip view is not opaque, so what lies behind shows.
class ScrollView : public QScrollArea {
public:
    explicit ScrollView(QWidget* parent = nullptr);
};

// A scroller that draws only its knob.
class Scroller : public QScrollBar {
public:
    explicit Scroller(Qt::Orientation orientation, QWidget* parent = nullptr);
};

// A scroll view with a 2 pt grey ("#CFCFCF") border, around text.
class TextScrollView : public ScrollView {
public:
    explicit TextScrollView(QWidget* parent = nullptr);
};

// Shows an image resource (a file or resource path) stretched over its whole frame.
class ImageView : public QWidget {
public:
    explicit ImageView(QWidget* parent = nullptr);

    QString imagePath() const { return imagePath_; }
    void setImagePath(const QString& path);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString imagePath_;
    QImage image_;
};
