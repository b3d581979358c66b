/*
 * Tests the buttons by drawing each one into an image and probing pixels at chosen points with the
 * pixel_probe helpers. Text Button styles are checked for face, title colour, corners, border,
 * pressed and disabled looks, and for vertical title centring; ButtonCell's title rect is checked
 * on its own. The image button tests load solid PNGs that a fixture writes into a temporary folder
 * once per suite and adds to the ImageResources search path, so the colour at a button's centre
 * shows which state image was drawn. Focus rings, LinkButton and PopUpButton with its delegate
 * come last; the focus test needs a window that is shown and active.
 */
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/button_cell.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "UserInterface/Controls/Buttons/link_button.h"
#include "UserInterface/Controls/Buttons/pop_up_button.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"

#include "app/support/pixel_probe.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

using tavlo::test::describe;
using tavlo::test::drawn;
using tavlo::test::near;
using tavlo::test::pixelAt;

// Expected colours go through the same hex reader the controls use, so a test and a control read a
// colour string the same way.
QColor hex(const char* text) { return ColorExtensions::colorWithHex(QString::fromLatin1(text)); }

// Takes the same amount off each fractional channel, floored at 0, and leaves alpha fully opaque.
// For example, a green channel of 0xBE/255 ≈ 0.745 darkened by 0.2 gives about 0.545, and a
// channel of 0.1 gives 0.
QColor darker(const QColor& c, double by)
{
    return QColor::fromRgbF(std::max(0.0, c.redF() - by), std::max(0.0, c.greenF() - by), std::max(0.0, c.blueF() - by));
}

// Whether any pixel of the button's middle band has the colour (the title's strokes).
bool titleDrawnIn(const QImage& image, const QColor& colour)
{
    // Only the middle half of each axis is scanned. For a 140x36 image that is x 35 to 104 and y 9
    // to 26, clear of corners and border. A tolerance of 30 lets anti-aliased stroke pixels count.
    for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y)
        for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x)
            if (near(pixelAt(image, x, y), colour, 30)) return true;
    return false;
}

// Each style number has an expected face, title colour and corner shape. The face is probed at
// (6,18), just inside the left end on the middle row of the 36 pt button, and the corner at (0,0).
TEST(Button, EveryStyleDrawsItsFaceTitleAndCorners)
{
    const QColor grey = QColor::fromRgbF(0.6f, 0.6f, 0.6f);
    const struct {
        int style;
        QColor face;
        bool square;
        QColor title;
    } cases[] = {
        {0, hex("#77BE36"), false, Qt::white}, {1, grey, false, Qt::white},
        {2, hex("#FFFFFF"), false, Qt::black}, {3, hex("#91C665"), false, Qt::white},
        {4, hex("#D63D3D"), false, Qt::white}, {5, hex("#77BE36"), true, Qt::white},
        {6, hex("#D33336"), true, Qt::white},  {7, hex("#333333"), false, Qt::white},
    };
    for (const auto& c : cases) {
        Button button(QStringLiteral("Continue"));
        button.resize(140, 36);
        button.setButtonStyle(c.style);
        // Both the colour the cell reports and the colour actually painted are checked, so the
        // model and the drawing must agree.
        EXPECT_TRUE(near(button.cell().getColorForButtonType(), c.face)) << "style " << c.style;
        const QImage image = drawn(button);
        const QColor face = pixelAt(image, 6, 18);
        EXPECT_TRUE(near(face, c.face)) << "style " << c.style << ": face " << describe(face);
        EXPECT_TRUE(titleDrawnIn(image, c.title)) << "style " << c.style << ": no title in " << describe(c.title);
        const QColor corner = pixelAt(image, 0, 0);
        if (c.square) {
            EXPECT_TRUE(near(corner, c.face)) << "style " << c.style << " has square corners: " << describe(corner);
        } else if (c.style != 2) {
            // The tolerance is tight (5) because a rounded corner leaves (0,0) at least partly
            // uncovered, so it must differ from the face. Style 2 is left out of this check; its
            // edge is tested by the border test below.
            EXPECT_FALSE(near(corner, c.face, 5)) << "style " << c.style << " has rounded corners";
        }
    }
}

TEST(Button, StyleTwoHasAOnePointBorderOfWhiteDarkenedByPointThree)
{
    Button button(QStringLiteral("Cancel"));
    button.resize(140, 36);
    button.setButtonStyle(2);
    const QImage image = drawn(button);
    const QColor border = QColor::fromRgbF(0.7f, 0.7f, 0.7f);
    for (const QPoint p : {QPoint(0, 18), QPoint(139, 18), QPoint(70, 0), QPoint(70, 35)})
        EXPECT_TRUE(near(pixelAt(image, p.x(), p.y()), border, 3)) << p.x() << "," << p.y() << ": " << describe(pixelAt(image, p.x(), p.y()));
    EXPECT_TRUE(near(pixelAt(image, 1, 18), Qt::white)) << "the border is 1 pt wide";
}

TEST(Button, PressedDarkensTheFaceAndDisabledIsGreyWithTheStyleTitle)
{
    // For each style, pressing must darken the face by 0.2 per channel, the same rule as darker().
    // Disabling must paint the fixed disabled grey while the title keeps the face-based colour:
    // black when the face is light, white otherwise.
    for (int style : {0, 2, 4, 7}) {
        Button button(QStringLiteral("Continue"));
        button.resize(140, 36);
        button.setButtonStyle(style);
        const QColor face = button.cell().getColorForButtonType();

        button.setDown(true);
        QImage image = drawn(button);
        EXPECT_TRUE(near(pixelAt(image, 6, 18), darker(face, 0.2)))
            << "style " << style << " pressed: " << describe(pixelAt(image, 6, 18));
        // A pressed style 2 shows no border, so its edge pixel must also be the darkened face.
        if (style == 2) {
            EXPECT_TRUE(near(pixelAt(image, 0, 18), darker(face, 0.2))) << "no border while pressed";
        }
        // The button is released before it is disabled, so the disabled image is not also a
        // pressed one.
        button.setDown(false);

        button.setEnabled(false);
        image = drawn(button);
        EXPECT_TRUE(near(pixelAt(image, 6, 18), hex("#CFCFCF"))) << "style " << style << " disabled";
        const QColor title = ColorExtensions::isLightColor(face) ? QColor(Qt::black) : QColor(Qt::white);
        EXPECT_TRUE(titleDrawnIn(image, title)) << "style " << style << ": the title keeps the style's colour";
    }
}

// The rows between the top of the title's tallest letters and its baseline (the titles have no
// descenders): the rows, within the face, where a pixel leans from the face to the title colour.
std::pair<int, int> titleInkRows(const QImage& image, const QColor& face, const QColor& title)
{
    // Rows 1 to height-2 and columns 2 to width-3 are scanned, skipping the outermost pixels where
    // a border or corner may lie. Both values stay -1 if no row qualifies.
    int top = -1;
    int bottom = -1;
    for (int y = 1; y < image.height() - 1; ++y) {
        for (int x = 2; x < image.width() - 2; ++x) {
            // Worked threshold: on a white face (lightness 255) with a black title (0), a pixel
            // counts at lightness 127 or less, since |127-255|·2 = 256 ≥ 255, while 128 gives 254
            // and does not.
            const QColor pixel = pixelAt(image, x, y);
            // Half way or more from the face to the title colour.
            if (std::abs(pixel.lightness() - face.lightness()) * 2 >= std::abs(title.lightness() - face.lightness())) {
                if (top < 0) top = y;
                bottom = y;
                // One qualifying pixel is enough to mark the row, so the rest of the row is
                // skipped.
                break;
            }
        }
    }
    return {top, bottom};
}

TEST(Button, EveryStyleCentresItsTitleInTheButton)
{
    const struct {
        int style;
        int height;
        int fontSize;
        const char* title;
    } cases[] = {
        {2, 30, 12, "Select all"}, {2, 30, 13, "Unselect all"}, {2, 40, 14, "Add"},
        {0, 40, 14, "Continue"},   {1, 40, 14, "Skip"},         {1, 30, 12, "Select all"},
        {4, 36, 13, "Delete"},     {7, 32, 13, "Cancel"},
    };
    for (const auto& c : cases) {
        Button button(QString::fromLatin1(c.title));
        // The font is one of those registered in main, so the glyph metrics match what the program
        // uses.
        button.setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), c.fontSize));
        button.resize(130, c.height);
        button.setButtonStyle(c.style);
        const QColor face = button.cell().getColorForButtonType();
        const QImage image = drawn(button);
        const auto [top, bottom] = titleInkRows(image, face, button.cell().titleColor());
        ASSERT_GE(top, 0) << "style " << c.style << ": no title drawn";
        // Cap height to baseline, centred on the middle of the button within a point.
        const double middle = (top + bottom + 1) / 2.0;
        EXPECT_NEAR(middle, c.height / 2.0, 1.0) << "style " << c.style << " \"" << c.title << "\" in " << c.height
                                                << " pt: title rows " << top << " to " << bottom;
    }
}

TEST(ButtonCell, TitleSitsTwoAndAHalfPointsUp)
{
    // The title rect is the bounds moved up 2.5 pt with the same size, so for 100x30 bounds at the
    // origin y becomes -2.5.
    EXPECT_EQ(ButtonCell::titleRectForBounds(QRectF(0, 0, 100, 30)), QRectF(0, -2.5, 100, 30));
}

// Images that only interface files name, drawn for the test: a plain and a pressed or
// selected variant of each, in colours the probes tell apart.
class ImageButtonTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests. It writes four 20x20 solid images and makes them
    // findable by name through ImageResources. The plain images are blue and the variants green or
    // red, so a centre probe tells the states apart.
    static void SetUpTestSuite()
    {
        folder = new QTemporaryDir;
        ASSERT_TRUE(folder->isValid());
        const auto draw = [](const QString& name, const QColor& colour) {
            QImage image(20, 20, QImage::Format_ARGB32);
            image.fill(colour);
            ASSERT_TRUE(image.save(folder->filePath(name + QStringLiteral(".png"))));
        };
        draw(QStringLiteral("tool"), Qt::blue);
        draw(QStringLiteral("tool-highlighted"), Qt::green);
        draw(QStringLiteral("close"), Qt::blue);
        draw(QStringLiteral("close-highlight"), Qt::red);
        ImageResources::addSearchFolder(folder->path());
    }
    // Deleting the QTemporaryDir removes the folder and its images after the suite's last test.
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    // Static so the static set-up and tear-down can share it; it is defined at file scope below.
    static QTemporaryDir* folder;
};

QTemporaryDir* ImageButtonTest::folder = nullptr;

TEST_F(ImageButtonTest, SelectingAToolbarButtonShowsItsHighlightedImageAndThePlainOneOnTheOthers)
{
    QWidget parent;
    QList<ToolbarButton*> buttons;
    for (int i = 0; i < 3; ++i) {
        // The buttons are parented so the parent deletes those still alive at the end of the test.
        auto* button = new ToolbarButton(QStringLiteral("tool"), &parent);
        button->resize(20, 20);
        buttons << button;
    }
    auto group = ToolbarButtonGroup::toolbarButtonGroupWithButtons(buttons);
    group->setSelectedButton(buttons[1]);
    EXPECT_EQ(group->selectedButton(), buttons[1]);
    const QColor expected[] = {Qt::blue, Qt::green, Qt::blue};
    for (int i = 0; i < 3; ++i) {
        // Only the selected button's cell state is 1; the others are 0, and they draw the blue
        // plain image while the selected one draws green.
        EXPECT_EQ(buttons[i]->cell().buttonState(), i == 1 ? 1u : 0u);
        EXPECT_TRUE(near(pixelAt(drawn(*buttons[i]), 10, 10), expected[i])) << "button " << i;
    }

    ToolbarButton outsider(QStringLiteral("tool"));
    // Selecting a button that is not in the group leaves every member's state at 0.
    group->setSelectedButton(&outsider);
    for (ToolbarButton* button : buttons) EXPECT_EQ(button->cell().buttonState(), 0u) << "a stranger turns all off";

    // Deleting a member directly must drop it from the group, leaving two, and selection must keep
    // working on the rest.
    delete buttons[2];
    EXPECT_EQ(group->buttons().size(), 2) << "a deleted button leaves the group";
    group->setSelectedButton(buttons[0]);
    EXPECT_EQ(buttons[0]->cell().buttonState(), 1u);
}

TEST_F(ImageButtonTest, RadioGroupAndClicksKeepTheCellStateInStep)
{
    QWidget parent;
    auto* first = new RadioButton(QStringLiteral("tool"), &parent);
    auto* second = new RadioButton(QStringLiteral("tool"), &parent);
    first->resize(20, 20);
    second->resize(20, 20);
    auto group = RadioButtonGroup::radioButtonGroupWithButtons({first, second});
    // Selection switches the selected button's image name to the "-highlighted" variant and keeps
    // the other on the plain name.
    group->setSelectedButton(second);
    EXPECT_EQ(first->cell().imageNameForState(), QStringLiteral("tool"));
    EXPECT_EQ(second->cell().imageNameForState(), QStringLiteral("tool-highlighted"));

    // A real left click at the first button's centre turns it on, and it then draws the green
    // highlighted image.
    QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(first->cell().buttonState(), 1u) << "a click turns an on-off button on";
    EXPECT_TRUE(near(pixelAt(drawn(*first), 10, 10), Qt::green));
}

TEST_F(ImageButtonTest, AModalActionButtonShowsItsHighlightImageWhilePressed)
{
    ModalActionButton button(QStringLiteral("close"));
    button.resize(20, 20);
    EXPECT_TRUE(near(pixelAt(drawn(button), 10, 10), Qt::blue));
    // The "close-highlight" image (red) shows only while the button is held down; when it is up,
    // the plain blue one shows.
    button.setDown(true);
    EXPECT_TRUE(near(pixelAt(drawn(button), 10, 10), Qt::red));
}

// A button reached by the keyboard shows a ring; a click gives none of them the focus.
TEST_F(ImageButtonTest, EveryButtonWithTheKeyboardFocusShowsTheRing)
{
    QWidget window;
    window.resize(400, 300);
    auto* text = new Button(QStringLiteral("Go"), &window);
    text->setButtonStyle(0);
    auto* grey = new Button(QStringLiteral("Cancel"), &window);
    grey->setButtonStyle(1);
    auto* toolbar = new ToolbarButton(QStringLiteral("tool"), &window);
    auto* modal = new ModalActionButton(QStringLiteral("close"), &window);
    auto* radio = new RadioButton(QStringLiteral("tool"), &window);
    auto* popUp = new PopUpButton(&window);
    auto* link = new LinkButton(&window);
    link->setTitle(QStringLiteral("Skip"));
    const std::pair<const char*, QWidget*> buttons[] = {{"text, green", text}, {"text, grey", grey}, {"toolbar", toolbar},
                                                        {"modal action", modal}, {"radio", radio}, {"pop-up", popUp},
                                                        {"link", link}};
    // Each control gets a 120x40 slot, stacked 45 pt apart, so none overlaps another.
    int y = 0;
    for (const auto& [what, button] : buttons) {
        button->setGeometry(10, y, 120, 40);
        y += 45;
    }
    window.show();
    window.activateWindow();
    // hasFocus is true only for widgets in the active window, so the test stops if the window
    // never becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The window hands its first focus to its first button.
    if (QWidget* first = window.focusWidget()) first->clearFocus();
    // Every control is probed at x = 1 on its middle row, where the ring's left side lies, with a
    // tolerance of 40.
    const QColor ring = hex(kFocusRingColor);
    for (const auto& [what, button] : buttons) {
        const int middle = button->height() / 2;
        EXPECT_FALSE(near(pixelAt(drawn(*button), 1, middle), ring, 40)) << what << " without the focus";
        // TabFocusReason marks the focus as coming from the keyboard, which is the case that must
        // show the ring.
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus()) << what;
        EXPECT_TRUE(near(pixelAt(drawn(*button), 1, middle), ring, 40))
            << what << ": " << describe(pixelAt(drawn(*button), 1, middle));
        // Focus is cleared before the next control, so each probe sees at most one ring.
        button->clearFocus();
    }
    // A choice's ring is round like the choice: its corners stay clear, else it reads as a box.
    radio->setGeometry(10, 0, 24, 24);
    // On a 24 pt square, the ring must cover the middle of the left side (1,12) but not (1,5) near
    // the top-left corner, where a round ring leaves the corner clear.
    radio->setFocus(Qt::TabFocusReason);
    const QImage choice = drawn(*radio);
    EXPECT_TRUE(near(pixelAt(choice, 1, 12), ring, 40)) << describe(pixelAt(choice, 1, 12));
    EXPECT_FALSE(near(pixelAt(choice, 1, 5), ring, 40)) << "a square ring on a round choice";
    radio->clearFocus();
    // Each of these controls is clicked in turn, and none may take the focus from the click.
    for (QAbstractButton* clicked : std::initializer_list<QAbstractButton*>{text, toolbar, modal, radio, link}) {
        QTest::mouseClick(clicked, Qt::LeftButton);
        EXPECT_FALSE(clicked->hasFocus()) << "a click leaves the focus where it was";
    }

    // A link sits in a line of text: its ring comes without moving its title or changing its size.
    link->resize(link->sizeHint());
    // The link is sized to its hint first; the hint must not change when focus arrives.
    const QSize unfocusedSize = link->sizeHint();
    const QImage unfocused = drawn(*link);
    link->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(link->hasFocus());
    EXPECT_EQ(link->sizeHint(), unfocusedSize);
    const QImage focused = drawn(*link);
    EXPECT_TRUE(near(pixelAt(focused, 1, focused.height() / 2), ring, 40)) << describe(pixelAt(focused, 1, focused.height() / 2));
    // Every pixel at least 3 from each edge must be identical with and without focus, which keeps
    // the ring inside a 3 px margin. Dark pixels (lightness under 128) count as title ink, showing
    // the compared area really holds the title.
    int titlePixels = 0;
    for (int y = 3; y < focused.height() - 3; ++y) {
        for (int x = 3; x < focused.width() - 3; ++x) {
            ASSERT_EQ(focused.pixel(x, y), unfocused.pixel(x, y)) << "the ring reaches the title at " << x << "," << y;
            if (QColor(focused.pixel(x, y)).lightness() < 128) ++titlePixels;
        }
    }
    EXPECT_GT(titlePixels, 0) << "the title is drawn inside the ring";
}

// How far apart two colours are to the eye: the ratio of their relative luminances, each
// plus 0.05 (1 for equal colours, 21 for black on white).
double contrast(const QColor& a, const QColor& b)
{
    // Relative luminance: each channel is made linear (at or below 0.03928 divided by 12.92,
    // otherwise a 2.4 power curve), then weighted by 0.2126, 0.7152 and 0.0722. Dividing the
    // larger value by the smaller makes the order of the two colours irrelevant.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a) + 0.05;
    const double y = luminance(b) + 0.05;
    return x > y ? x / y : y / x;
}

// The ring stands out on every surface the interface puts controls on as much as its blue
// does on white: on the dark call screen, the call bubble and the green bar too.
TEST(FocusRing, StandsOutOnEverySurfaceAsItsBlueDoesOnWhite)
{
    // This is the reference: the ring's contrast on white, which every surface below must match or
    // beat.
    const double onWhite = contrast(hex(kFocusRingColor), QColor(Qt::white));
    const struct {
        const char* surface;
        QColor colour;
    } surfaces[] = {
        {"white", QColor(Qt::white)},
        {"the pane grey", hex("#EFEFEF")},
        {"the dark call screen", hex("#2C2C2C")},
        {"the call bubble", hex("#4A4A4A")},
        {"the green bar", ColorExtensions::darkenColorByValue(hex("#77BE36"), 0.05f)},
        {"a green button", hex("#77BE36")},
        {"a red button", hex("#D33336")},
    };
    for (const auto& each : surfaces) {
        QImage image(60, 30, QImage::Format_ARGB32);
        image.fill(each.colour);
        {
            // The painter lives in its own scope so it finishes before the image is read.
            QPainter painter(&image);
            drawFocusRing(painter, QRectF(0, 0, 60, 30));
        }
        // Across the ring at the middle of the left side.
        double best = 1.0;
        // Taking the best contrast over the first 8 columns of row 15 makes the result independent
        // of the column the stroke lands on. The start value of 1 is the contrast of equal
        // colours.
        for (int x = 0; x < 8; ++x) best = std::max(best, contrast(pixelAt(image, x, 15), each.colour));
        EXPECT_GE(best, onWhite) << each.surface << ": the ring's strongest contrast " << best;
    }
}

TEST(LinkButton, UnderlinesItsTitle)
{
    LinkButton link;
    link.setTitle(QStringLiteral("Import"));
    // setTitle must become the visible text and turn on the font's underline.
    EXPECT_EQ(link.text(), QStringLiteral("Import"));
    EXPECT_TRUE(link.font().underline());
}

// Counts menu openings and key queries. allowKeys is the answer given for each key, so a test can
// refuse or allow keys.
struct PopUpRecorder : PopUpButtonDelegate {
    int opened = 0;
    bool allowKeys = true;
    int asked = 0;
    void popUpButtonMenuWillOpen(PopUpButton*) override { ++opened; }
    bool popUpButtonShouldPerformReceivedEvent(PopUpButton*, QKeyEvent*) override
    {
        ++asked;
        return allowKeys;
    }
};

TEST(PopUpButton, PlacesItsImageAndTitleAndDrawsItsFrame)
{
    PopUpButton popUp;
    popUp.resize(300, 44);
    popUp.addItems({QStringLiteral("United States (+1)"), QStringLiteral("Sweden (+46)")});

    // A null pixmap has no width, so the title offset stays at 6 and the image view collapses to
    // zero width.
    popUp.setImage(QPixmap());
    EXPECT_EQ(popUp.cell().xOffset(), 6) << "an image without width keeps the title 6 pt from the left";
    EXPECT_EQ(popUp.imageView()->geometry().width(), 0);

    const QPixmap flag = ImageResources::flagForRegion(QStringLiteral("US"));
    ASSERT_FALSE(flag.isNull());
    popUp.setImage(flag);
    // With the 30x20 flag placed at x = 19, the offset of 51 is 2 pt past the flag's right edge at
    // 19 + 30 = 49.
    EXPECT_EQ(popUp.cell().xOffset(), 51);
    // Half a point below the middle in the bottom-left measure: 12.5 from the top, rounded.
    EXPECT_EQ(popUp.imageView()->geometry(), QRect(19, 13, 30, 20));
    // The title rect starts at the offset and 1 pt down, with the full height. Its width of 300 -
    // 77 = 223 ends it at 274, leaving 26 pt on the right for the arrow.
    EXPECT_EQ(popUp.cell().titleRectForBounds(QRectF(0, 0, 300, 44)), QRectF(51, 1, 300 - 77, 44));
    EXPECT_FALSE(popUp.arrowImageView()->pixmap().isNull());

    const QImage image = drawn(popUp);
    // The frame is inset 3.5 so a 1 pt stroke covers whole pixels. It spans x 3.5 to 296.5 and y
    // 3.5 to 39.5, and r.right() truncates to 296 for the arrow probe at x = 270.
    const QRectF r(3.5, 3.5, 293, 36);
    // (3,20) lies on the left stroke and must be border grey; (10,38) just inside the bottom and
    // (6,20) just inside the left must be white.
    EXPECT_TRUE(near(pixelAt(image, 3, 20), hex("#CFCFCF"), 3)) << describe(pixelAt(image, 3, 20));
    EXPECT_TRUE(near(pixelAt(image, 10, 38), Qt::white)) << describe(pixelAt(image, 10, 38));
    EXPECT_TRUE(near(pixelAt(image, 6, 20), Qt::white));
    // The grey block for the arrow, 29 pt wide at the right end.
    EXPECT_TRUE(near(pixelAt(image, static_cast<int>(r.right()) - 26, 8), hex("#CFCFCF"), 3));
    // (1,1) is outside the frame, so it must keep the widget palette's window colour.
    EXPECT_TRUE(near(pixelAt(image, 1, 1), popUp.palette().color(QPalette::Window)))
        << "outside the frame nothing is drawn: " << describe(pixelAt(image, 1, 1));
}

TEST(PopUpButton, AsksItsDelegateBeforeOpeningAndBeforeKeys)
{
    PopUpButton popUp;
    popUp.resize(300, 44);
    popUp.addItems({QStringLiteral("a"), QStringLiteral("b")});
    PopUpRecorder recorder;
    popUp.setDelegate(&recorder);

    // While keys are refused, Down consults the delegate once and leaves the index at 0; once
    // allowed, Down moves it to 1.
    recorder.allowKeys = false;
    QTest::keyClick(&popUp, Qt::Key_Down);
    EXPECT_EQ(recorder.asked, 1);
    EXPECT_EQ(popUp.currentIndex(), 0) << "the refused key did nothing";
    recorder.allowKeys = true;
    QTest::keyClick(&popUp, Qt::Key_Down);
    EXPECT_EQ(popUp.currentIndex(), 1);

    // Opening the menu must tell the delegate exactly once; hidePopup closes it before the test
    // ends.
    popUp.showPopup();
    EXPECT_EQ(recorder.opened, 1);
    popUp.hidePopup();
}

}  // namespace
