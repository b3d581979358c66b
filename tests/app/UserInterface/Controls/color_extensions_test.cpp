/*
 * Checks ColorExtensions' hex reading, lightness test, shading and hex writing against expected
 * QColors and numbers.
 */
#include "UserInterface/Controls/color_extensions.h"

#include "app/support/pixel_probe.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

using namespace ColorExtensions;
using tavlo::test::describe;

// Six or eight digits are read, with or without one leading '#', and eight digits are cut to their
// first six. Any other length, a blank or sign, or a second '#' gives the clear colour with alpha
// 0. A pair that is not hexadecimal, within a valid length, reads as 0 and gives opaque black.
TEST(ColorExtensions, ReadsSixHexDigitsAndGivesClearForMalformedText)
{
    const QColor clear = clearColor();
    const struct {
        const char* text;
        QColor expected;
        const char* why;
    } cases[] = {
        {"#77BE36", QColor(0x77, 0xBE, 0x36), "the main green"},
        {"77BE36", QColor(0x77, 0xBE, 0x36), "without the number sign"},
        {"#77be36", QColor(0x77, 0xBE, 0x36), "lower case"},
        {"#77BE36FF", QColor(0x77, 0xBE, 0x36), "eight digits are read as their first six"},
        {"77BE36AA", QColor(0x77, 0xBE, 0x36), "eight digits without the sign"},
        {"#FFF", clear, "three digits"},
        {"#12345", clear, "five digits"},
        {"", clear, "empty"},
        {"#", clear, "only the sign"},
        {"#12 456", clear, "a blank among the digits"},
        {"#12-456", clear, "a sign among the digits"},
        {"##123456", clear, "two number signs"},
        {"GG0000", QColor(0, 0, 0), "a letter pair that is not hexadecimal reads as 0"},
        {"#00GG00", QColor(0, 0, 0), "in the green place too"},
        {"#CFCFCF", QColor(0xCF, 0xCF, 0xCF), "the border grey"},
    };
    for (const auto& c : cases) {
        const QColor got = colorWithHex(QString::fromUtf8(c.text));
        // Comparing rgba() includes alpha, so opaque black is never confused with the clear
        // colour.
        EXPECT_EQ(got.rgba(), c.expected.rgba()) << c.why << ": \"" << c.text << "\" gave " << describe(got);
    }
    EXPECT_EQ(colorWithHex(QStringLiteral("#CFCFCF")).alpha(), 255);
    EXPECT_EQ(colorWithHex(QStringLiteral("#FFF")).alpha(), 0);
}

TEST(ColorExtensions, ShadesLightnessAndHexText)
{
    const QColor white = colorWithHex(QStringLiteral("#FFFFFF"));
    const QColor green = colorWithHex(QStringLiteral("#77BE36"));
    EXPECT_TRUE(isLightColor(white));
    EXPECT_FALSE(isLightColor(green)) << "the mean of the main green is about 0.47";
    // The light boundary lies between channel values 200/255 ≈ 0.784 and 205/255 ≈ 0.804.
    EXPECT_FALSE(isLightColor(colorWithHex(QStringLiteral("#C8C8C8")))) << "a mean of 0.78";
    EXPECT_TRUE(isLightColor(colorWithHex(QStringLiteral("#CDCDCD"))));

    // Shading adds or subtracts the amount on each fractional channel and keeps alpha at 255. For
    // example, white darkened by 0.3 gives 0.7 red.
    const QColor darker = darkenColorByValue(white, 0.3f);
    EXPECT_NEAR(darker.redF(), 0.7, 0.002);
    EXPECT_EQ(darker.alpha(), 255);
    const QColor pressed = darkenColorByValue(green, 0.2f);
    EXPECT_NEAR(pressed.greenF(), 0xBE / 255.0 - 0.2, 0.002);
    EXPECT_NEAR(lightenColorByValue(green, 0.1f).blueF(), 0x36 / 255.0 + 0.1, 0.002);
    EXPECT_EQ(darkenColorByValue(colorWithHex(QStringLiteral("#101010")), 0.5f).rgba(), QColor(0, 0, 0).rgba())
        << "shades stop at black";

    // hexValue writes '#' and six upper-case digits. colorWith8BitRed takes 0–255 channels and a
    // fractional alpha.
    EXPECT_EQ(hexValue(green), QStringLiteral("#77BE36"));
    EXPECT_EQ(hexValue(colorWith8BitRed(1, 2, 255, 1.0)), QStringLiteral("#0102FF"));
    EXPECT_NEAR(colorWith8BitRed(255, 0, 0, 0.5).alphaF(), 0.5, 0.002);
}

}  // namespace
