#pragma once

#include <QComboBox>
#include <QPixmap>

class QKeyEvent;
class QLabel;
class PopUpButton;

class PopUpButtonDelegate {
public:
    virtual ~PopUpButtonDelegate() = default;
    virtual void popUpButtonMenuWillOpen(PopUpButton*) {}
    // NO drops the key event.
    virtual bool popUpButtonShouldPerformReceivedEvent(PopUpButton*, QKeyEvent*) { return true; }
};

// How the pop-up button draws its frame and places its title.
class PopUpButtonCell {
public:
    void adjustTitleWithXOffset(double offset) { xOffset_ = offset; }
    double xOffset() const { return xOffset_; }
    // The title's rectangle: moved right by the offset, 1 pt down, narrowed by offset + 26.
    QRectF titleRectForBounds(const QRectF& bounds) const;
    // A white box with a grey outline and a grey block at its right end for the arrow.
    void drawBorderAndBackground(QPainter& painter, const QRectF& frame) const;

private:
    double xOffset_ = 6;
};

// A pop-up list with a leading image (a country's flag) and its own frame.
class PopUpButton : public QComboBox {
public:
    explicit PopUpButton(QWidget* parent = nullptr);

    void setImage(const QPixmap& image);
    QPixmap image() const { return image_; }
    void setDelegate(PopUpButtonDelegate* delegate) { delegate_ = delegate; }
    QLabel* imageView() const { return imageView_; }
    QLabel* arrowImageView() const { return arrowImageView_; }
    const PopUpButtonCell& cell() const { return cell_; }

    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeImageViews();

    QPixmap image_;
    PopUpButtonDelegate* delegate_ = nullptr;
    QLabel* imageView_;
    QLabel* arrowImageView_;
    PopUpButtonCell cell_;
};
