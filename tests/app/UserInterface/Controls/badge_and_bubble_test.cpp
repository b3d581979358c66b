/*
 * Draws the badge, chat bubble and copy alert views into images and checks colours and
 * transparency at chosen pixels. BadgeView is checked for drawing nothing for zero or empty text,
 * and for its fill, width and white count. BubbleView is checked per kind number for its face,
 * arrows and rectangle edges, and CopyAlertView for its green rounded pill.
 */
#include "UserInterface/Controls/badge_view.h"
#include "UserInterface/Controls/bubble_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/copy_alert_view.h"

#include "app/support/pixel_probe.h"

#include <gtest/gtest.h>

namespace {

using tavlo::test::describe;
using tavlo::test::drawn;
using tavlo::test::near;
using tavlo::test::pixelAt;

QColor hex(const char* text) { return ColorExtensions::colorWithHex(QString::fromLatin1(text)); }

// Scans every pixel row by row and stops at the first one the predicate accepts; an empty image
// gives false.
bool anyPixel(const QImage& image, const std::function<bool(const QColor&)>& test)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (test(pixelAt(image, x, y))) return true;
    return false;
}

TEST(BadgeView, DrawsNothingForNoCount)
{
    // Both "0" and empty text must leave every pixel fully transparent.
    for (const char* text : {"0", ""}) {
        BadgeView badge;
        badge.resize(25, 25);
        badge.setBadgeText(QString::fromLatin1(text));
        const QImage image = drawn(badge);
        EXPECT_FALSE(anyPixel(image, [](const QColor& c) { return c.alpha() > 0; }))
            << "the badge \"" << text << "\" drew something";
    }
}

TEST(BadgeView, PillColourWidthAndWhiteCount)
{
    const struct {
        const char* text;
        const char* fill;
        bool narrow;
    } cases[] = {
        {"3", "#FFA300", true},
        {"12", "#FFA300", false},
        {"128", "#FFA300", false},
        {"W", "#33AA33", false},
        {"W 2", "#33AA33", false},
    };
    for (const auto& c : cases) {
        BadgeView badge;
        badge.resize(25, 25);
        badge.setBadgeText(QString::fromLatin1(c.text));
        // A one-digit count keeps the 25 pt given to the badge; longer texts and the "W" forms
        // widen it. The widget's width must follow badgeLabelWidth in every case.
        if (c.narrow) {
            EXPECT_EQ(badge.badgeLabelWidth(), 25) << c.text;
        } else {
            EXPECT_GT(badge.badgeLabelWidth(), 25) << c.text;
        }
        EXPECT_EQ(badge.width(), badge.badgeLabelWidth()) << c.text;
        const QImage image = drawn(badge);
        // The pill's face beside the count, and its rounded corner left clear.
        EXPECT_TRUE(near(pixelAt(image, 3, 12), hex(c.fill))) << c.text << ": " << describe(pixelAt(image, 3, 12));
        // The top-left pixel stays transparent because the pill's end is rounded.
        EXPECT_EQ(pixelAt(image, 0, 0).alpha(), 0) << c.text;
        EXPECT_TRUE(anyPixel(image, [](const QColor& p) { return p.red() > 240 && p.green() > 240 && p.blue() > 240; }))
            << c.text << ": no white count drawn";
    }
}

TEST(BubbleView, EachKindDrawsItsColourOnItsSide)
{
    const QColor white = hex("#FFFFFF"), grey = hex("#E0E0E0"), whisper = hex("#444444");
    const QColor dateColour = hex("#123456");
    const struct {
        int kind;
        QColor face;
        bool left, right;
        int bubbleLeft, bubbleRight;  // the bubble rectangle's edges in a 200 pt wide view
    } cases[] = {
        {-1, grey, false, false, 0, 190},  {0, white, true, false, 10, 200},  {1, grey, false, true, 0, 190},
        {2, grey, false, true, 0, 190},    {3, white, true, true, 10, 190},   {4, white, true, false, 10, 200},
        {5, grey, false, true, 0, 190},    {6, dateColour, false, false, 0, 200}, {7, white, true, false, 10, 200},
        {8, whisper, true, false, 10, 200}, {9, whisper, false, true, 0, 190},
    };
    // The bubble is inset 10 pt on each side that has an arrow. Kind -1 is inset on the right
    // without an arrow, and kind 6 spans the full width in the background colour.
    for (const auto& c : cases) {
        BubbleView bubble;
        bubble.resize(200, 60);
        // The background is set before the kind, in a colour unlike every face, so only kind 6 is
        // expected to show it.
        bubble.setBackgroundColor(dateColour);
        bubble.setType(c.kind);
        const QImage image = drawn(bubble);
        const QColor middle = pixelAt(image, 100, 30);
        EXPECT_TRUE(near(middle, c.face)) << "kind " << c.kind << ": face " << describe(middle);
        // An arrow fills the margin beside the bubble on the row of its tip, 26 pt below the
        // top edge, and leaves the margin clear further down.
        const auto arrowAt = [&](int x) { return pixelAt(image, x, 26).alpha() > 200 && pixelAt(image, x, 50).alpha() == 0; };
        EXPECT_EQ(arrowAt(3), c.left) << "kind " << c.kind << " left arrow";
        EXPECT_EQ(arrowAt(196), c.right) << "kind " << c.kind << " right arrow";
        // Below the arrows the bubble's own edges show where its rectangle lies.
        EXPECT_EQ(pixelAt(image, c.bubbleLeft + 1, 50).alpha() > 200, true) << "kind " << c.kind;
        // Just inside each edge must be opaque at row 50. Where a margin exists, 3 px outside the
        // left edge and 2 px outside the right must be clear.
        EXPECT_EQ(pixelAt(image, c.bubbleRight - 2, 50).alpha() > 200, true) << "kind " << c.kind;
        if (c.bubbleLeft > 0) {
            EXPECT_EQ(pixelAt(image, c.bubbleLeft - 3, 50).alpha(), 0) << "kind " << c.kind;
        }
        if (c.bubbleRight < 200) {
            EXPECT_EQ(pixelAt(image, c.bubbleRight + 2, 50).alpha(), 0) << "kind " << c.kind;
        }
        // Corners are rounded.
        EXPECT_EQ(pixelAt(image, c.bubbleLeft, 0).alpha(), 0) << "kind " << c.kind;
    }
}

TEST(BubbleView, AWhisperKeepsTheAlphaOfItsBackground)
{
    BubbleView bubble;
    bubble.resize(100, 60);
    // Kind 9 paints its own face at the centre, yet backgroundColor() must be set and still report
    // the grey.
    bubble.setType(9);
    bubble.update();
    const QImage image = drawn(bubble);
    EXPECT_TRUE(near(pixelAt(image, 40, 30), hex("#444444")));
    ASSERT_TRUE(bubble.backgroundColor().has_value());
    EXPECT_TRUE(near(*bubble.backgroundColor(), hex("#E0E0E0"))) << "the face colour is still the kind's";
}

TEST(CopyAlertView, IsAGreenPill)
{
    CopyAlertView pill;
    pill.resize(120, 30);
    const QImage image = drawn(pill);
    EXPECT_TRUE(near(pixelAt(image, 60, 15), hex("#77BE36")));
    // (1,1) is clear because the ends are round. (15,15), the centre of the 30 pt pill's left end,
    // must still be green.
    EXPECT_EQ(pixelAt(image, 1, 1).alpha(), 0) << "round ends";
    EXPECT_TRUE(near(pixelAt(image, 15, 15), hex("#77BE36")));
}

}  // namespace
