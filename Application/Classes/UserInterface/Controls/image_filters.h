#pragma once

#include <QImage>

// Blurred and grey versions of a picture, each a new image of the picture's size.
namespace ImageFilters {

// A Gaussian blur of the given radius (the standard deviation, in pixels).
QImage gaussianBlurOfRadius(const QImage& image, double radius);
// Colour controls with contrast 1: saturation 0 gives grey, 1 keeps the colours; the
// brightness is added to each component.
QImage grayscaleImageWithSaturationValue(const QImage& image, double saturation, double brightness);

}  // namespace ImageFilters
