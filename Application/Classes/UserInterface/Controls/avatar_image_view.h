#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

// A contact picture clipped to the ellipse of its bounds, with an optional border of
// borderWidth inside the ellipse (no border colour means no border).
class AvatarImageView : public QWidget {
public:
    explicit AvatarImageView(QWidget* parent = nullptr);

    void setImage(const QPixmap& image);
    QPixmap image() const { return image_; }
    void setBorderColor(const QColor& color);
    QColor borderColor() const { return borderColor_; }
    void setBorderWidth(double width);
    double borderWidth() const { return borderWidth_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap image_;
    QColor borderColor_;
    double borderWidth_ = 0.0;
};
