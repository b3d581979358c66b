/*
 * Shows one picture scaled to fill the widget, fetched through a process-wide loader hook or,
 * without one, the shared communicator service. loadImage records the spec it asked for, and its
 * handler drops any answer that comes after the view is gone or after a newer spec was asked for,
 * showing the failed-photo image for a null result.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/picture_image_view.h"

#include "Foundation/app_log.h"
#include "Core/communicator_service.h"
#include "UserInterface/Controls/image_resources.h"

#include <QPainter>

namespace {

PictureImageView::ImageLoader& imageLoader()
{
    // A function-local static, so the hook exists on first use; setImageLoader replaces it for
    // every view at once.
    static PictureImageView::ImageLoader loader;
    return loader;
}

}  // namespace

void PictureImageView::setImageLoader(ImageLoader loader) { imageLoader() = std::move(loader); }

PictureImageView::PictureImageView(QWidget* parent) : QWidget(parent) {}

QImage PictureImageView::failedPhotoImage()
{
    return ImageResources::imageNamed(QStringLiteral("photo_fail")).toImage();
}

void PictureImageView::setImage(const QImage& image)
{
    image_ = image;
    update();
}

void PictureImageView::loadImage(const QString& imageSpec)
{
    appLog(QStringLiteral("loadImage"));
    loadingSpec_ = imageSpec;
    // alive_ is owned by the view, so this weak copy expires when the view is destroyed. Checking
    // loadingSpec_ lets only the latest request land: loading "a" and then "b" ignores the answer
    // for "a".
    std::weak_ptr<bool> alive = alive_;
    auto done = [this, alive, imageSpec](const QImage& image) {
        if (alive.expired() || loadingSpec_ != imageSpec) return;
        setImage(image.isNull() ? failedPhotoImage() : image);
    };
    if (imageLoader()) {
        imageLoader()(imageSpec, done);
        return;
    }
    if (auto service = CommunicatorService::sharedService())
        service->getImage(imageSpec, done);
    else
        setImage(failedPhotoImage());
}

void PictureImageView::paintEvent(QPaintEvent*)
{
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), image_);
}
