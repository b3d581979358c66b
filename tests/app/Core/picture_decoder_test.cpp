/*
 * Checks that decodePicture yields an image only for valid data whose decoded size stays within a
 * limit. A small PNG decodes, while a PNG with huge dimensions, bytes that are no picture and an
 * empty array each give a null image.
 */
#include "Core/picture_decoder.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace {

// Encodes a solid image of the given size as PNG in memory, so the file stays small whatever the
// dimensions.
QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

TEST(PictureDecoder, DecodesPicturesWithinTheLimitOnly)
{
    EXPECT_EQ(decodePicture(png(640, 480)).size(), QSize(640, 480));
    // 80 MiB once decoded, from a file of a few hundred KiB.
    const QByteArray large = png(5000, 4200);
    // A compressed size under 1 MiB shows that the rejection comes from the decoded size, not the
    // file size.
    ASSERT_LT(large.size(), 1 << 20);
    EXPECT_TRUE(decodePicture(large).isNull());
    EXPECT_TRUE(decodePicture(QByteArrayLiteral("not a picture")).isNull());
    EXPECT_TRUE(decodePicture(QByteArray()).isNull());
}
