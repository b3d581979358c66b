/*
 * Tests conversion between frames whose origin is the parent's bottom-left corner and Qt
 * geometries whose origin is top-left, for rects, points and widgets.
 */
#include "UserInterface/Base/geometry.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

struct FrameCase {
    QRectF bottomLeft;
    double parentHeight;
    QRect topLeft;
};

TEST(Geometry, BottomLeftFramesBecomeTopLeftGeometriesAndBack)
{
    const FrameCase cases[] = {
        {{0, 0, 100, 50}, 400, {0, 350, 100, 50}},     // on the bottom edge
        {{0, 350, 100, 50}, 400, {0, 0, 100, 50}},     // on the top edge
        {{10, -12, 300, 400}, 400, {10, 12, 300, 400}},  // partly below the parent
        {{0, 70 - 400, 300, 318}, 400, {0, 412, 300, 318}},  // wholly below the parent
        {{0.4, 0.6, 10.2, 9.9}, 100, {0, 90, 11, 9}},  // edges rounded, not origin and size
    };
    // The top edge is parentHeight - y - height: for the first case 400 - 0 - 50 = 350. In the
    // last case the edges are rounded: the top, 100 - 10.5 = 89.5, becomes 90, and the bottom, 100
    // - 0.6 = 99.4, becomes 99, so the height is 9.
    for (const auto& c : cases) {
        EXPECT_EQ(rectFromBottomLeft(c.bottomLeft, c.parentHeight), c.topLeft) << "frame " << c.bottomLeft.y();
        // Rounding loses fractions, so only frames with whole-number values are converted back and
        // compared.
        if (c.bottomLeft == QRectF(c.bottomLeft.toRect())) {
            EXPECT_EQ(rectToBottomLeft(c.topLeft, c.parentHeight), c.bottomLeft);
        }
    }
    EXPECT_EQ(pointFromBottomLeft(QPointF(5, 0), 200), QPointF(5, 200));
    EXPECT_EQ(pointToBottomLeft(QPointF(5, 200), 200), QPointF(5, 0));
}

TEST(Geometry, WidgetsArePlacedInTheirParentFromTheBottom)
{
    QWidget parent;
    parent.resize(300, 400);
    auto* child = new QWidget(&parent);
    setBottomLeftFrame(child, QRectF(0, 0, 300, 318));
    // 400 - 0 - 318 = 82.
    EXPECT_EQ(child->geometry(), QRect(0, 82, 300, 318));
    EXPECT_EQ(bottomLeftFrame(child), QRectF(0, 0, 300, 318));
}

}  // namespace
