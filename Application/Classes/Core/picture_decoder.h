#pragma once

#include <QByteArray>
#include <QImage>

// The most memory, in MiB, that decoding one received picture may take. The bytes come from
// a peer, and a small file can declare an image that fills the memory.
inline constexpr int kPictureDecodeLimitMiB = 64;

// The image of the bytes, or a null image when they are no image or would need more than
// the limit to decode.
QImage decodePicture(const QByteArray& bytes);
