/*
 * Tests ConnectionErrorViewController, a pane with a title, a description and a back button whose
 * texts come from LanguageManager. The back button pops one pane off the NavigationController that
 * holds it, and does nothing when the pane is on no stack. Return, Escape and Space reach the same
 * action from the keyboard. After pushing, the stack test keeps only weak_ptrs, so the
 * controllers' lifetime depends on the stack alone.
 */
#include "UserInterface/Base/connection_error_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/navigation_controller.h"
#include "app/support/app_wait.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Looks the button up by object name; returns nullptr if the pane has none.
QPushButton* backButtonOf(PlainViewController* pane)
{
    return pane->view()->findChild<QPushButton*>("backButton");
}

TEST(ConnectionErrorPane, ShowsItsTextsAndAGreyBackButton)
{
    ConnectionErrorViewController pane;
    QWidget* view = pane.view();
    auto* title = view->findChild<QLabel*>("windowTitle");
    auto* description = view->findChild<QLabel*>("descriptionLabel");
    QPushButton* back = backButtonOf(&pane);
    ASSERT_TRUE(title && description && back);
    EXPECT_EQ(title->text(), LanguageManager::stringForString("SPLASH_CONNECTION_ERROR_TITLE"));
    // Rules out a table that maps the key to itself, which would let the check above pass without
    // any translation.
    EXPECT_NE(title->text(), "SPLASH_CONNECTION_ERROR_TITLE");
    EXPECT_EQ(description->text(), LanguageManager::stringForString("SPLASH_CONNECTION_ERROR_DESCRIPTION"));
    EXPECT_EQ(back->text(), LanguageManager::stringForString("SPLASH_CONNECTION_ERROR_BACK"));
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    // The toolkit's own grey button, not a look-alike.
    auto* styled = dynamic_cast<Button*>(back);
    ASSERT_NE(styled, nullptr);
    // The pixel read below checks that a button of this style fills with #999999.
    EXPECT_EQ(styled->buttonStyle(), 1);

    view->resize(500, 420);
    view->show();
    const QImage image = back->grab().toImage();
    // Five pixels in from the left at mid height, inside the button's fill.
    EXPECT_EQ(image.pixelColor(5, image.height() / 2), QColor("#999999"));
}

TEST(ConnectionErrorPane, WithoutAStringTableShowsTheKeys)
{
    LanguageManager::setStringTable(LanguageManager::StringTable{});
    ConnectionErrorViewController pane;
    QWidget* view = pane.view();
    // The default table is restored only after view() has built the labels, so they keep the key
    // texts.
    LanguageManager::setStringTable(std::nullopt);
    EXPECT_EQ(view->findChild<QLabel*>("windowTitle")->text(), "SPLASH_CONNECTION_ERROR_TITLE");
    EXPECT_EQ(view->findChild<QLabel*>("descriptionLabel")->text(), "SPLASH_CONNECTION_ERROR_DESCRIPTION");
    EXPECT_EQ(backButtonOf(&pane)->text(), "SPLASH_CONNECTION_ERROR_BACK");
}

TEST(ConnectionErrorPane, TheBackButtonPopsExactlyOnePane)
{
    auto root = std::make_shared<ViewController>();
    NavigationController stack(QRect(0, 0, 500, 420), root);
    stack.view()->show();
    std::weak_ptr<ConnectionErrorViewController> first;
    std::weak_ptr<ConnectionErrorViewController> second;
    {
        auto a = std::make_shared<ConnectionErrorViewController>();
        auto b = std::make_shared<ConnectionErrorViewController>();
        first = a;
        second = b;
        stack.pushViewController(a, false);
        // After this block only the stack holds the two panes; the weak_ptrs show when it lets
        // them go.
        stack.pushViewController(b, false);
    }
    // The click reaches the top pane's button; afterwards the stack holds root and first.
    QTest::mouseClick(backButtonOf(second.lock().get()), Qt::LeftButton);
    EXPECT_EQ(stack.viewControllers().size(), 2u);
    EXPECT_EQ(stack.visibleViewController(), first.lock().get());
    // The popped pane lives until its click is over, then goes.
    EXPECT_TRUE(tavlo::test::spin_until([&] { return second.expired(); }));

    QTest::mouseClick(backButtonOf(first.lock().get()), Qt::LeftButton);
    EXPECT_EQ(stack.viewControllers().size(), 1u);
    EXPECT_EQ(stack.visibleViewController(), root.get());
    EXPECT_TRUE(tavlo::test::spin_until([&] { return first.expired(); }));
}

// The pane has one way on, and the keyboard has it at once: Return, Escape and Space on Back,
// or Return and Escape anywhere on the pane, go back to the pane below.
TEST(ConnectionErrorPane, ReturnEscapeAndSpaceGoBack)
{
    struct Case {
        const char* what;
        Qt::Key key;
        bool onPane;
    };
    const Case cases[] = {{"Return on Back", Qt::Key_Return, false},
                          {"Escape on Back", Qt::Key_Escape, false},
                          {"Space on Back", Qt::Key_Space, false},
                          {"Return on the pane", Qt::Key_Return, true},
                          {"Escape on the pane", Qt::Key_Escape, true}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        auto root = std::make_shared<ViewController>();
        NavigationController stack(QRect(0, 0, 500, 420), root);
        stack.view()->show();
        auto pane = std::make_shared<ConnectionErrorViewController>();
        stack.pushViewController(pane, false);
        QPushButton* back = backButtonOf(pane.get());
        EXPECT_EQ(stack.view()->focusWidget(), back) << "the way back has the keyboard";
        // onPane sends the key to the pane's view instead of to the focused button.
        QTest::keyClick(each.onPane ? pane->view() : static_cast<QWidget*>(back), each.key);
        EXPECT_EQ(stack.visibleViewController(), root.get());
    }
}

TEST(ConnectionErrorPane, OffAStackTheBackButtonDoesNothing)
{
    ConnectionErrorViewController pane;
    QTest::mouseClick(backButtonOf(&pane), Qt::LeftButton);
    // There is no stack to pop from, so the click changes nothing and the pane stays unattached.
    EXPECT_EQ(pane.navigationController(), nullptr);
}

}  // namespace
