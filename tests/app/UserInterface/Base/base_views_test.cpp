/*
 * Tests the base view classes by painting them offscreen and reading pixels, by clicking through a
 * real window, and by checking layout helpers. Plain views paint white until they are given a
 * colour, while table cells stay clear. The toolbar, the split view divider and the text scroll
 * view draw fixed colours, and disablesInteraction stops mouse input to a view and its children.
 * Free functions pin a widget's edges to its parent and insert children at a stacking position.
 * The controller tests count loadView and loadWindow calls to show that content is built once, and
 * that a view deleted by another parent is not deleted again.
 */
#include "UserInterface/Base/scroll_view.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/Base/window_controller.h"

#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// grab() paints the widget and its children into a pixmap, so colours can be read without showing
// a window.
QColor pixel(QWidget* widget, int x, int y)
{
    return widget->grab().toImage().pixelColor(x, y);
}

TEST(Views, AViewWithoutColourPaintsWhiteAndACellPaintsNothing)
{
    // The parent is filled with #102030, so a cell that paints nothing lets that colour show
    // through.
    QWidget back;
    back.resize(40, 40);
    back.setStyleSheet("background: #102030;");
    back.setAutoFillBackground(true);
    auto* view = new View(&back);
    view->setGeometry(0, 0, 20, 40);
    auto* cell = new TableCellView(&back);
    cell->setGeometry(20, 0, 20, 40);
    EXPECT_EQ(pixel(&back, 5, 5), QColor(Qt::white));
    EXPECT_EQ(pixel(&back, 25, 5), QColor("#102030")) << "a cell without colour is clear";
    view->setBackgroundColor(QColor("#77BE36"));
    cell->setBackgroundColor(QColor("#44753B"));
    EXPECT_EQ(pixel(&back, 5, 5), QColor("#77BE36"));
    EXPECT_EQ(pixel(&back, 25, 5), QColor("#44753B"));
}

TEST(Views, AToolbarHasADarkGreenLineAlongItsBottom)
{
    ToolbarView toolbar;
    toolbar.resize(100, 47);
    toolbar.setBackgroundColor(QColor("#77BE36"));
    // On a 47 px toolbar, row 44 is still the background and rows 45 and 46, the last two, are the
    // dark green line.
    EXPECT_EQ(pixel(&toolbar, 50, 44), QColor("#77BE36"));
    EXPECT_EQ(pixel(&toolbar, 50, 45), QColor("#44753B"));
    EXPECT_EQ(pixel(&toolbar, 50, 46), QColor("#44753B"));
}

TEST(Views, DisablingInteractionIgnoresClicksOnTheViewAndItsSubviews)
{
    QWidget window;
    window.resize(200, 100);
    auto* view = new View(&window);
    view->setGeometry(0, 0, 200, 100);
    auto* button = new QPushButton("x", view);
    button->setGeometry(10, 10, 50, 30);
    auto* table = new TableView(&window);
    table->setGeometry(100, 0, 100, 100);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // (30, 25) lies inside the button's rect from (10, 10) to (60, 40); clicking through the
    // window handle lets Qt pick the widget under the point.
    auto click = [&] { QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(30, 25)); };

    click();
    EXPECT_EQ(clicks, 1);
    // The button is a child of view, so blocking the view also blocks clicks on the button.
    view->setDisablesInteraction(true);
    click();
    EXPECT_EQ(clicks, 1);
    view->setDisablesInteraction(false);
    click();
    EXPECT_EQ(clicks, 2);

    // Checked through the attribute instead of a click, since the table holds no button.
    table->setDisablesInteraction(true);
    EXPECT_TRUE(table->testAttribute(Qt::WA_TransparentForMouseEvents));
    table->setDisablesInteraction(false);
    EXPECT_FALSE(table->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(Views, AClickIntoATextFieldOfATableRowStartsEditing)
{
    QStandardItemModel model(2, 1);
    TableView table;
    table.setModel(&model);
    table.resize(200, 100);
    auto* field = new QLineEdit;
    table.setIndexWidget(model.index(0, 0), field);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    table.activateWindow();
    // Index widget geometry is in viewport coordinates, so the viewport's offset is added to reach
    // window coordinates.
    QTest::mouseClick(table.windowHandle(), Qt::LeftButton, {}, field->geometry().center() + table.viewport()->pos());
    EXPECT_TRUE(field->hasFocus());
}

TEST(Views, TheDividerIsGreenThenDarkGreenThenGrey)
{
    // Filled black first, so any pixel the divider fails to paint reads as black.
    QImage image(2, 100, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    SplitView::drawDividerInRect(painter, QRect(0, 0, 2, 100));
    painter.end();
    const QColor darkenedGreen(94, 165, 29);  // "#77BE36" less 0.1 in each component
    // #77BE36 is 119, 190, 54; taking 25.5 from each gives 93.5, 164.5 and 28.5, which round to
    // 94, 165 and 29.
    for (int y : {0, 44}) EXPECT_EQ(image.pixelColor(0, y), darkenedGreen) << y;
    // Rows 45 and 46 are read in column 1, the second pixel of the 2 px wide divider.
    for (int y : {45, 46}) EXPECT_EQ(image.pixelColor(1, y), QColor("#44753B")) << y;
    // 0.87 of 255 is 221.85, which rounds to 222.
    for (int y : {47, 99}) EXPECT_EQ(image.pixelColor(0, y), QColor(222, 222, 222)) << y;  // 53 pt of grey 0.87
}

TEST(Views, ASplitViewDrawsItsDividerAndReplacesViewsByIndex)
{
    SplitView split;
    auto* left = new QWidget;
    auto* right = new QWidget;
    split.addWidget(left);
    split.addWidget(right);
    split.setDividerThickness(2.0);
    // A width of 402 px with two 200 px panes leaves x = 200 and 201 for the 2 px divider.
    split.resize(402, 100);
    split.setSizes({200, 200});
    split.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split));
    EXPECT_EQ(split.dividerThickness(), 2.0);
    const QImage image = split.grab().toImage();
    EXPECT_EQ(image.pixelColor(200, 46), QColor("#44753B"));

    auto* replacement = new QWidget;
    const QRect frame = right->geometry();
    // The replacement takes the old view's geometry, and the old view is unparented, so the test
    // has to delete it itself.
    split.setView(replacement, 1);
    EXPECT_EQ(split.viewAtSubviewIndex(1), replacement);
    EXPECT_EQ(replacement->geometry(), frame);
    EXPECT_EQ(right->parentWidget(), nullptr);
    delete right;
    split.setDividerThickness(0);
    EXPECT_EQ(split.handleWidth(), 0);
}

TEST(Views, ATextScrollViewHasAGreyBorder)
{
    TextScrollView scroll;
    scroll.resize(100, 60);
    scroll.setWidget(new QWidget);
    scroll.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&scroll));
    // The border is two pixels wide, in columns 0 and 1, read at mid height.
    EXPECT_EQ(pixel(&scroll, 0, 30), QColor("#CFCFCF"));
    EXPECT_EQ(pixel(&scroll, 1, 30), QColor("#CFCFCF"));
}

TEST(Views, ConstraintsKeepAViewsEdgesToItsSuperviews)
{
    QWidget parent;
    parent.resize(200, 100);
    auto* view = new QWidget(&parent);
    constrainToFitSuperviewWithEdgeInsets(view, QMargins());
    EXPECT_EQ(view->geometry(), QRect(0, 0, 200, 100));
    parent.show();
    // Resizing after the constraint shows that it keeps tracking the parent instead of copying its
    // size once.
    parent.resize(300, 150);
    EXPECT_EQ(view->geometry(), QRect(0, 0, 300, 150));

    auto* pinned = new QWidget(&parent);
    pinned->resize(20, 10);
    constrainToRightEdgeOfSuperviewWithConstant(pinned, -5);
    constrainToBottomEdgeOfSuperviewWithConstant(pinned, -5);
    // 5 px in from the right and bottom of 300 by 150: x = 300 - 5 - 20 = 275, y = 150 - 5 - 10 =
    // 135.
    EXPECT_EQ(pinned->geometry(), QRect(275, 135, 20, 10));
    parent.resize(400, 200);
    EXPECT_EQ(pinned->geometry(), QRect(375, 185, 20, 10));
}

TEST(Views, SubviewsAreInsertedAboveAGivenOne)
{
    QWidget parent;
    auto* bottom = new QWidget(&parent);
    auto* top = new QWidget(&parent);
    auto* middle = new QWidget;
    insertSubviewAboveSubview(&parent, middle, bottom);
    QList<QWidget*> order;
    // children() lists widgets in stacking order, bottom first, so middle must come right after
    // bottom.
    for (QObject* child : parent.children()) order << qobject_cast<QWidget*>(child);
    EXPECT_EQ(order, (QList<QWidget*>{bottom, middle, top}));
    auto* cover = new QWidget;
    insertSubviewOnTop(&parent, cover);
    EXPECT_EQ(parent.children().last(), cover);
}

// Counts loadView calls and names its view so the test can tell which view was built.
class CountingPane : public ViewController {
public:
    int loads = 0;

protected:
    void loadView() override
    {
        ++loads;
        auto* view = new View;
        view->setObjectName("countingPane");
        setView(view);
    }
};

// Counts loadWindow calls and names its window, as CountingPane does for views.
class CountingWindowController : public WindowController {
public:
    int loads = 0;

protected:
    void loadWindow() override
    {
        ++loads;
        auto* window = new Window;
        window->setObjectName("countingWindow");
        setWindow(window);
    }
};

TEST(Controllers, BuildTheirViewOrWindowOnceOnFirstUse)
{
    CountingPane pane;
    EXPECT_FALSE(pane.isViewLoaded());
    // The first view() call runs loadView; the call on the next line must not run it again.
    EXPECT_EQ(pane.view()->objectName(), "countingPane");
    pane.view();
    EXPECT_EQ(pane.loads, 1);
    // A pane that sets no modal navigation button reports nullptr.
    EXPECT_EQ(pane.modalNavigationButton(), nullptr);

    PlainViewController plain;
    EXPECT_NE(plain.view(), nullptr);

    CountingWindowController controller;
    controller.showWindow();
    EXPECT_EQ(controller.window()->objectName(), "countingWindow");
    EXPECT_TRUE(controller.window()->isVisible());
    EXPECT_TRUE(controller.window()->canBecomeKeyWindow());
    EXPECT_EQ(controller.loads, 1);
    controller.close();
}

TEST(Controllers, AViewDeletedByItsParentIsNotDeletedTwice)
{
    auto pane = std::make_unique<CountingPane>();
    {
        QWidget parent;
        // Destroying parent at the end of the block deletes the view; the controller must then
        // report no view loaded and must not delete it again when reset.
        pane->view()->setParent(&parent);
    }
    EXPECT_FALSE(pane->isViewLoaded());
    pane.reset();
}

}  // namespace
