#pragma once

#include <QColor>

class QString;

// The colour helpers through which the interface writes its colours as "#" and six
// hexadecimal digits.
namespace ColorExtensions {

// An opaque colour, or the clear colour for malformed text: fewer than six digits, a
// character that is neither letter nor digit, or a second "#". Eight or more characters
// (with the "#") are cut to the first six digits; a pair that is not hexadecimal reads as 0.
QColor colorWithHex(const QString& hex);
QColor colorWith8BitRed(int red, int green, int blue, double alpha);
// Each of red, green and blue moved by the value (single precision), alpha 1.0. Values
// outside 0..1 are clamped, which is what drawing would do with them anyway.
QColor lightenColorByValue(const QColor& color, float value);
QColor darkenColorByValue(const QColor& color, float value);
// The mean of red, green and blue above 0.8.
bool isLightColor(const QColor& color);
// "#RRGGBB", upper case, each component times 255 truncated.
QString hexValue(const QColor& color);

inline QColor clearColor() { return QColor(0, 0, 0, 0); }

}  // namespace ColorExtensions
