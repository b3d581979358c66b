#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

// The picture inside a picture bubble, fetched by its picture spec; the failed-photo image
// when there is none.
class PictureImageView : public QWidget {
public:
    explicit PictureImageView(QWidget* parent = nullptr);

    void loadImage(const QString& imageSpec);
    QImage image() const { return image_; }
    void setImage(const QImage& image);

    // The image shown when a picture cannot be had, and its size.
    static QImage failedPhotoImage();

    // Where pictures come from: the chat-core service unless a test puts in its own. The
    // handler runs on the main thread with the image, or a null one.
    using ImageLoader = std::function<void(const QString& imageSpec, std::function<void(const QImage&)> handler)>;
    static void setImageLoader(ImageLoader loader);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    QString loadingSpec_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
