/*
 * Parses and formats "#RRGGBB" colours and shifts or classifies them. colorWithHex adds a missing
 * "#", answers short or malformed text with the clear colour, cuts long text to seven characters
 * and reads three hexadecimal pairs. colorWith8BitRed turns 0–255 components into a floating-point
 * colour, which the other helpers read back through redF, greenF and blueF.
 */
#include "UserInterface/Controls/color_extensions.h"

#include <QString>
#include <QStringList>

#include <algorithm>

namespace ColorExtensions {

namespace {

int hexPair(const QString& text, int from)
{
    bool ok = false;
    const int value = text.mid(from, 2).toInt(&ok, 16);
    // A pair such as "G1" passes the letters-and-digits check but fails here, and reads as 0
    // instead of rejecting the colour.
    return ok ? value : 0;
}

bool lettersAndDigitsOnly(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

QColor shifted(const QColor& color, float delta)
{
    const auto component = [delta](float value) { return std::clamp(value + delta, 0.0f, 1.0f); };
    return QColor::fromRgbF(component(color.redF()), component(color.greenF()), component(color.blueF()), 1.0f);
}

}  // namespace

QColor colorWithHex(const QString& hex)
{
    QString text = hex.startsWith(QLatin1Char('#')) ? hex : QLatin1Char('#') + hex;
    // Six characters or fewer including the "#" means five digits at most, as in "#12345".
    if (text.size() <= 6) return clearColor();
    // Keeps "#" and six digits, so "#FFA300CC" reads as "#FFA300" and its last pair is ignored.
    if (text.size() >= 8) text.truncate(7);
    const QStringList parts = text.split(QLatin1Char('#'));
    // A second "#", as in "#12#456", splits into three parts and is refused.
    if (parts.size() != 2 || !lettersAndDigitsOnly(parts[1])) return clearColor();
    // After the cut, a text of exactly seven characters with one "#" leaves six digits.
    if (parts[1].size() != 6) return clearColor();
    return colorWith8BitRed(hexPair(parts[1], 0), hexPair(parts[1], 2), hexPair(parts[1], 4), 1.0);
}

QColor colorWith8BitRed(int red, int green, int blue, double alpha)
{
    QColor color;
    color.setRgbF(static_cast<float>(red / 255.0), static_cast<float>(green / 255.0),
                  static_cast<float>(blue / 255.0), static_cast<float>(alpha));
    return color;
}

QColor lightenColorByValue(const QColor& color, float value) { return shifted(color, value); }

QColor darkenColorByValue(const QColor& color, float value) { return shifted(color, -value); }

bool isLightColor(const QColor& color)
{
    // #E0E0E0 is about 0.878 per component and counts as light; #C0C0C0, at about 0.753, does not.
    return (color.redF() + color.greenF() + color.blueF()) / 3.0 > 0.8;
}

QString hexValue(const QColor& color)
{
    // Truncates rather than rounds: a component of 0.999 gives 254.745, written as FE.
    const auto byte = [](float value) { return static_cast<int>(value * 255.0f); };
    return QStringLiteral("#%1%2%3")
        .arg(byte(color.redF()), 2, 16, QLatin1Char('0'))
        .arg(byte(color.greenF()), 2, 16, QLatin1Char('0'))
        .arg(byte(color.blueF()), 2, 16, QLatin1Char('0'))
        .toUpper();
}

}  // namespace ColorExtensions
