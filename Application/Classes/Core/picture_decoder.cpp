/*
 * Decodes bytes into an image from memory, with a decoder allocation cap that turns oversized
 * declared images into a null image.
 */
#include "Core/picture_decoder.h"

#include <QBuffer>
#include <QImageReader>

QImage decodePicture(const QByteArray& bytes)
{
    QBuffer device;
    device.setData(bytes);
    if (!device.open(QIODevice::ReadOnly)) return QImage();
    QImageReader reader(&device);
    reader.setAllocationLimit(kPictureDecodeLimitMiB);
    return reader.read();
}
