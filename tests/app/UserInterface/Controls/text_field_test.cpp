/*
 * Draws each kind of text field and the search view, then checks pixels and layout: the frame of
 * each field type, the frame staying grey under focus, the text margins and vertical centring per
 * type, and the country-code label that only type 1 shows. The search view test drives real focus
 * and typing in a shown window. It checks the begin, change and end calls its delegate receives,
 * in order. fieldOfType() gives every field the same 200 by 40 size, so the points in the tables
 * can be fixed coordinates.
 */
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/search_view.h"
#include "UserInterface/Controls/text_field.h"

#include "app/support/app_wait.h"
#include "app/support/pixel_probe.h"

#include <QFontMetricsF>
#include <QLabel>

#include <cmath>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using tavlo::test::describe;
using tavlo::test::drawn;
using tavlo::test::near;
using tavlo::test::pixelAt;

// The frame grey every framed type must draw; probes allow a tolerance of 3 per channel.
const QColor borderGrey(0xCF, 0xCF, 0xCF);

// Builds a 200 by 40 field of the given type and passes ownership to the caller.
std::unique_ptr<TextField> fieldOfType(int type)
{
    auto field = std::make_unique<TextField>();
    field->resize(200, 40);
    field->setTextFieldType(type);
    return field;
}

TEST(TextField, EachTypeDrawsItsFrame)
{
    // Each case lists three points that must be frame grey and two that must be white; for types 0
    // and 1 the grey points are the left edge, the right edge and one horizontal edge.
    const struct {
        int type;
        QPoint grey[3];
        QPoint white[2];
    } cases[] = {
        // The rounded box: 1 pt of grey inside the bounds on every side, white within.
        {0, {{0, 20}, {199, 20}, {100, 0}}, {{100, 20}, {2, 20}}},
        {1, {{0, 20}, {199, 20}, {100, 39}}, {{100, 20}, {2, 20}}},
        // The underline along the bottom edge with a 10 pt tick rising at each end.
        {2, {{100, 39}, {0, 31}, {199, 31}}, {{100, 20}, {0, 28}}},
    };
    for (const auto& c : cases) {
        auto field = fieldOfType(c.type);
        const QImage image = drawn(*field);
        for (const QPoint& p : c.grey)
            EXPECT_TRUE(near(pixelAt(image, p.x(), p.y()), borderGrey, 3))
                << "type " << c.type << " at " << p.x() << "," << p.y() << ": " << describe(pixelAt(image, p.x(), p.y()));
        for (const QPoint& p : c.white)
            EXPECT_TRUE(near(pixelAt(image, p.x(), p.y()), Qt::white))
                << "type " << c.type << " at " << p.x() << "," << p.y() << ": " << describe(pixelAt(image, p.x(), p.y()));
    }
    // Type 3 must stay white at the very points where the other types draw their frame.
    auto plain = fieldOfType(3);
    const QImage image = drawn(*plain);
    for (const QPoint p : {QPoint(0, 20), QPoint(100, 39), QPoint(199, 20)})
        EXPECT_TRUE(near(pixelAt(image, p.x(), p.y()), Qt::white)) << "type 3 draws no frame";
}

TEST(TextField, FocusKeepsTheGreyFrameAndShowsNoFocusRing)
{
    // Focus needs a shown, active window, so the field sits in one and the test waits with
    // spin_until for focus to arrive before typing.
    QWidget window;
    window.resize(240, 60);
    auto* field = new TextField(&window);
    field->setGeometry(10, 10, 200, 40);
    field->setTextFieldType(0);
    window.show();
    window.activateWindow();
    field->setFocus();
    ASSERT_TRUE(tavlo::test::spin_until([&] { return field->hasFocus(); }));
    // Typing checks that the field really holds focus and takes keys, not only that hasFocus()
    // reports it.
    QTest::keyClicks(field, QStringLiteral("Anna"));
    EXPECT_EQ(field->text(), QStringLiteral("Anna"));
    const QImage image = drawn(*field);
    // All four outer edges must stay grey while the field is focused.
    for (const QPoint p : {QPoint(0, 20), QPoint(199, 20), QPoint(100, 0), QPoint(100, 39)})
        EXPECT_TRUE(near(pixelAt(image, p.x(), p.y()), borderGrey, 3))
            << "focused, at " << p.x() << "," << p.y() << ": " << describe(pixelAt(image, p.x(), p.y()));
    // Nothing of a focus colour just inside the frame.
    for (const QPoint p : {QPoint(1, 20), QPoint(2, 20), QPoint(100, 2), QPoint(197, 20)})
        EXPECT_TRUE(near(pixelAt(image, p.x(), p.y()), Qt::white, 3) || near(pixelAt(image, p.x(), p.y()), borderGrey, 3))
            << "at " << p.x() << "," << p.y() << ": " << describe(pixelAt(image, p.x(), p.y()));
}

TEST(TextField, InsetsAndTheCountryCodeLabel)
{
    // Types 0, 1, 2 and 3 expect equal left and right margins of 13, 58, 8 and 0.
    for (const auto& [type, inset] : {std::pair{0, 13}, {1, 58}, {2, 8}, {3, 0}}) {
        auto field = fieldOfType(type);
        EXPECT_EQ(field->textMargins().left(), inset) << "type " << type;
        EXPECT_EQ(field->textMargins().right(), inset) << "type " << type;
    }

    // One line centred: a 40 pt field in a font whose line is 20 pt leaves 10 pt above and
    // below; the underlined type sits 2 pt lower.
    QFont font;
    font.setPixelSize(15);
    const QFontMetricsF metrics(font);
    // The floor keeps an odd gap whole: with ascent plus descent of 19, (40 - 19) * 0.5 is 10.5
    // and floors to 10. Type 2 then expects a top 2 less and a height 4 greater, for example top 8
    // and height 24 when centring is 10.
    const qreal centring = std::floor((40 - (metrics.ascent() + metrics.descent())) * 0.5);
    for (const auto& [type, vertical] : {std::pair{0, centring}, {2, centring - 2}}) {
        TextFieldCell cell;
        cell.styleTextFieldWithType(type);
        // Centring is worked out on a bare cell styled with the type, with no widget involved.
        const QRectF frame = cell.adjustedFrameToVerticallyCenterText(QRectF(0, 0, 200, 40), font);
        EXPECT_EQ(frame.top(), vertical) << "type " << type;
        EXPECT_EQ(frame.height(), 40 - 2 * vertical) << "type " << type;
    }

    auto withoutCode = fieldOfType(1);
    // An empty code clears the label text, while the type 1 margin of 58 stays.
    withoutCode->setCountryCode(QString());
    EXPECT_EQ(withoutCode->countryCodeLabel()->text(), QString());
    EXPECT_EQ(withoutCode->textMargins().left(), 58) << "no code, but the text still leaves room for one";

    auto withCode = fieldOfType(1);
    withCode->setCountryCode(QStringLiteral("+46"));
    EXPECT_EQ(withCode->countryCodeLabel()->text(), QStringLiteral("+46"));
    // The label sits at x 14 and shows the code as plain text.
    EXPECT_EQ(withCode->countryCodeLabel()->geometry().x(), 14);
    EXPECT_EQ(withCode->countryCodeLabel()->textFormat(), Qt::PlainText);
    // The code is drawn in light grey, not in the field's black.
    withCode->setFont([] { QFont f; f.setPixelSize(15); return f; }());
    withCode->setCountryCode(QStringLiteral("+46"));
    const QImage image = drawn(*withCode);
    const QRect label = withCode->countryCodeLabel()->geometry();
    // Scans every pixel of the label's rectangle for the lowest red channel; black text would
    // bring it near 0, while light grey text keeps it within 12 of 0xB1.
    int darkest = 255;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x) darkest = std::min(darkest, pixelAt(image, x, y).red());
    EXPECT_NEAR(darkest, 0xB1, 12) << "the code's darkest pixel";

    auto otherType = fieldOfType(0);
    // Type 0 ignores any code it is given and leaves the label empty.
    otherType->setCountryCode(QStringLiteral("+46"));
    EXPECT_EQ(otherType->countryCodeLabel()->text(), QString()) << "only type 1 shows the code";
}

// Records each delegate call as its kind followed by the search text, in the order the calls
// arrive.
struct SearchRecorder : SearchViewDelegate {
    QStringList events;
    void searchViewDidBeginSearch(SearchView*, const QString& t) override { events << QStringLiteral("begin ") + t; }
    void searchViewDidChangeSearch(SearchView*, const QString& t) override { events << QStringLiteral("change ") + t; }
    void searchViewDidEndSearch(SearchView*, const QString& t) override { events << QStringLiteral("end ") + t; }
};

TEST(SearchView, ReportsBeginChangeAndEndToItsDelegate)
{
    QWidget window;
    window.resize(300, 100);
    auto* search = new SearchView(&window);
    search->setGeometry(0, 0, 300, 40);
    // A second field gives focus somewhere to go, so that leaving the search field can report the
    // end.
    auto* other = new QLineEdit(&window);
    other->setGeometry(0, 50, 300, 30);
    SearchRecorder recorder;
    search->setDelegate(&recorder);
    search->setPlaceholderText(QStringLiteral("Search"));
    window.show();
    window.activateWindow();
    // Clicking the view must move focus into its inner search field.
    search->didClickSearchView();
    ASSERT_TRUE(tavlo::test::spin_until([&] { return search->searchField()->hasFocus(); }));
    QTest::keyClicks(search->searchField(), QStringLiteral("An"));
    other->setFocus();
    ASSERT_TRUE(tavlo::test::spin_until([&] { return other->hasFocus(); }));
    // The first typed character reports both begin and change with "A"; each later key reports a
    // change, and losing focus reports end with the final text.
    EXPECT_EQ(recorder.events, (QStringList{QStringLiteral("begin A"), QStringLiteral("change A"),
                                            QStringLiteral("change An"), QStringLiteral("end An")}));

    const QImage image = drawn(*search);
    // A grey line of 222 runs along the bottom row, y 39, while the top stays white.
    EXPECT_TRUE(near(pixelAt(image, 5, 39), QColor(222, 222, 222))) << describe(pixelAt(image, 5, 39));
    EXPECT_TRUE(near(pixelAt(image, 5, 2), Qt::white));

    // Disabling the view must pass through to the inner field.
    search->shouldEnableSearchField(false);
    EXPECT_FALSE(search->searchField()->isEnabled());
}

}  // namespace
