/*
 * Checks the small controls by drawing or driving them and then probing the result: the avatar's
 * round clip and optional border, click-to-copy onto the clipboard, a banner's plain-text label,
 * the grey and blur image filters, and lookups of built-in images and flags. drawn() turns a
 * widget into an image and pixelAt() reads single pixels from it. near() compares colours within a
 * tolerance, so anti-aliased edges can still pass. Each test builds its own widgets and needs
 * nothing from another.
 */
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/click_to_copy_text_field.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/flash_message_view.h"
#include "UserInterface/Controls/image_filters.h"
#include "UserInterface/Controls/image_resources.h"

#include "app/support/pixel_probe.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using tavlo::test::describe;
using tavlo::test::drawn;
using tavlo::test::near;
using tavlo::test::pixelAt;

// Returns a size by size square pixmap filled with one colour, 40 by 40 by default, which matches
// the 40 by 40 views below.
QPixmap solid(const QColor& colour, int size = 40)
{
    QPixmap pixmap(size, size);
    pixmap.fill(colour);
    return pixmap;
}

TEST(AvatarImageView, ClipsToTheEllipseAndDrawsABorderOnlyWithAColour)
{
    const QColor blue(0, 0, 255), red(255, 0, 0);
    AvatarImageView plain;
    plain.resize(40, 40);
    plain.setImage(solid(blue));
    // A border width with no border colour set must draw nothing, which the pixel at x 1 checks.
    plain.setBorderWidth(4);
    QImage image = drawn(plain);
    // Point (1,1) lies outside the circle inscribed in the 40 by 40 view, so it must stay fully
    // transparent.
    EXPECT_EQ(pixelAt(image, 1, 1).alpha(), 0) << "outside the ellipse";
    EXPECT_TRUE(near(pixelAt(image, 20, 20), blue));
    EXPECT_TRUE(near(pixelAt(image, 1, 20), blue)) << "no border without a colour: " << describe(pixelAt(image, 1, 20));

    AvatarImageView bordered;
    bordered.resize(40, 40);
    bordered.setImage(solid(blue));
    bordered.setBorderColor(red);
    bordered.setBorderWidth(4);
    image = drawn(bordered);
    // With a 4 pt border, x 2 falls inside the red ring and x 7 falls just past it; the tolerance
    // of 40 allows for anti-aliasing at the ring's edges.
    EXPECT_TRUE(near(pixelAt(image, 2, 20), red, 40)) << describe(pixelAt(image, 2, 20));
    EXPECT_TRUE(near(pixelAt(image, 20, 20), blue));
    EXPECT_TRUE(near(pixelAt(image, 7, 20), blue, 40)) << "the border is 4 pt wide inside the ellipse";
}

struct CopyRecorder : ClickToCopyTextFieldDelegate {
    QStringList copied;
    void clickToCopyTextFieldDidCopyText(ClickToCopyTextField*, const QString& text) override { copied << text; }
};

TEST(ClickToCopyTextField, PutsExactlyItsTextOnTheClipboardAndTellsTheDelegateOnce)
{
    // Seeding the clipboard first means a click that copies nothing cannot pass on leftover text.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    ClickToCopyTextField field;
    // Markup in the text checks that it is copied and shown literally, not read as rich text.
    field.setText(QStringLiteral("<b>4f2a</b>"));
    field.resize(200, 20);
    CopyRecorder recorder;
    field.setClickToCopyDelegate(&recorder);
    QTest::mouseClick(&field, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("<b>4f2a</b>"));
    // Only a text/plain format may be offered, so no HTML version of the text reaches the
    // clipboard.
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{QStringLiteral("text/plain")});
    EXPECT_EQ(recorder.copied, QStringList{QStringLiteral("<b>4f2a</b>")});
    EXPECT_EQ(field.textFormat(), Qt::PlainText);
    // The click copies without leaving a selection behind in the field.
    EXPECT_FALSE(field.hasSelectedText());
}

TEST(FlashMessageView, ShowsOutsideTextAsTyped)
{
    FlashMessageView banner;
    // The label is found by its object name "label", and label() must hand back a plain-text label
    // so outside text is never read as markup.
    ASSERT_NE(banner.findChild<QLabel*>(QStringLiteral("label")), nullptr);
    EXPECT_EQ(banner.label()->textFormat(), Qt::PlainText);
}

TEST(ImageFilters, GreyAndBlur)
{
    // The left half (x 0 to 9) is reddish and the right half (x 10 to 19) bluish, so each side
    // gets its own probe and the blur has a sharp edge at x 10.
    QImage picture(20, 20, QImage::Format_ARGB32);
    picture.fill(QColor(200, 40, 40));
    for (int y = 0; y < 20; ++y)
        for (int x = 10; x < 20; ++x) picture.setPixelColor(x, y, QColor(20, 40, 220));

    // Saturation 0 must make all three channels equal at both probed points.
    const QImage grey = ImageFilters::grayscaleImageWithSaturationValue(picture, 0.0, 0.0);
    ASSERT_EQ(grey.size(), picture.size());
    for (const QPoint p : {QPoint(2, 2), QPoint(15, 15)}) {
        const QColor c = grey.pixelColor(p);
        EXPECT_EQ(c.red(), c.green());
        EXPECT_EQ(c.green(), c.blue());
    }
    const QImage same = ImageFilters::grayscaleImageWithSaturationValue(picture, 1.0, 0.0);
    EXPECT_TRUE(near(same.pixelColor(2, 2), QColor(200, 40, 40)));
    // Saturation 1 with value 0 keeps the colour; a value of 0.1 must lift the green channel from
    // 40 to above 60.
    const QImage brighter = ImageFilters::grayscaleImageWithSaturationValue(picture, 1.0, 0.1);
    EXPECT_GT(brighter.pixelColor(2, 2).green(), 40 + 20);

    const QImage blurred = ImageFilters::gaussianBlurOfRadius(picture, 2.0);
    ASSERT_EQ(blurred.size(), picture.size());
    // x 10 is the first blue column; with radius 2 its red must land between the blue side's 40
    // and below 190, short of the red side's 200.
    const QColor edge = blurred.pixelColor(10, 10);
    EXPECT_GT(edge.red(), 40) << "the red side bleeds into the blue: " << describe(edge);
    EXPECT_LT(edge.red(), 190);
    // A null image in yields a null image out.
    EXPECT_TRUE(ImageFilters::gaussianBlurOfRadius(QImage(), 2.0).isNull());
}

TEST(ImageResources, EveryNamedImageAndTheFlagsAreBuiltIn)
{
    for (const char* name : {"popup-arrow-light", "blank-avatar", "photo_fail", "accept-button", "accept-button-empty",
                             "play-sounds", "play-sounds-checked"}) {
        const QPixmap image = ImageResources::imageNamed(QString::fromLatin1(name));
        EXPECT_FALSE(image.isNull()) << name;
    }
    // Lowercase "se" is expected to find the same flag as "SE".
    for (const char* region : {"US", "GB", "SE", "se"})
        EXPECT_FALSE(ImageResources::flagForRegion(QString::fromLatin1(region)).isNull()) << region;
    // Empty names, unknown names and names with path parts must all give null pixmaps, for images
    // and for flags alike.
    for (const char* bad : {"", "nothing-of-that-name", "../Flags/US", "/etc/passwd"})
        EXPECT_TRUE(ImageResources::imageNamed(QString::fromLatin1(bad)).isNull()) << bad;
    EXPECT_TRUE(ImageResources::flagForRegion(QStringLiteral("XX")).isNull());
    EXPECT_TRUE(ImageResources::flagForRegion(QStringLiteral("../Images/blank-avatar")).isNull());
}

}  // namespace
