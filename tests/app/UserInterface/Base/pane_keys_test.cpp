/*
 * Tests PaneKeys, which ties a pane's Return and Escape keys to its default and cancel buttons and
 * moves the focus when a stack shows a pane. KeyedPane builds a pane with a field, a text view and
 * three buttons, counts clicks on each button, installs the keys and shows the pane; each case
 * then sends one key and compares the counts. FieldPane installs the keys from loadView, so the
 * last test checks where the focus lands as NavigationController pushes and pops.
 */
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Base/view.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A pane like the program's: a field, a text view, a default and a cancel button.
struct KeyedPane {
    // Declared first so it is built before the widgets below, which take it as their Qt parent and
    // are deleted with it.
    std::unique_ptr<QWidget> pane = std::make_unique<QWidget>();
    QLineEdit* field = new QLineEdit(pane.get());
    QTextEdit* text = new QTextEdit(pane.get());
    QPushButton* plain = new QPushButton(QStringLiteral("Other"), pane.get());
    QPushButton* go = new QPushButton(QStringLiteral("Go"), pane.get());
    QPushButton* cancel = new QPushButton(QStringLiteral("Cancel"), pane.get());
    int goes = 0;
    int cancels = 0;
    int others = 0;

    KeyedPane()
    {
        auto* layout = new QVBoxLayout(pane.get());
        for (QWidget* each : std::initializer_list<QWidget*>{field, text, plain, go, cancel}) layout->addWidget(each);
        QObject::connect(go, &QPushButton::clicked, [this] { ++goes; });
        QObject::connect(cancel, &QPushButton::clicked, [this] { ++cancels; });
        QObject::connect(plain, &QPushButton::clicked, [this] { ++others; });
        // Arguments are the pane, its default button, its cancel button and its field.
        PaneKeys::install(pane.get(), go, cancel, field);
        pane->show();
    }
};

TEST(PaneKeys, ReturnPressesTheDefaultButtonAndEscapeTheCancelButton)
{
    enum Target { Pane, Field, TextView, OtherButton };
    struct Case {
        const char* what;
        Target target;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool goEnabled, goVisible, cancelEnabled;
        int goes, cancels, others;
    };
    // Each row sets the buttons' state and the key's target and gives the expected counts: Return
    // presses the default button only with no modifier, an enabled and visible default, and the
    // focus outside the field and text view; Escape presses the cancel button from anywhere while
    // it is enabled; Return or Space on another button presses that button.
    const Case cases[] = {
        {"Return on the pane", Pane, Qt::Key_Return, Qt::NoModifier, true, true, true, 1, 0, 0},
        {"Enter on the keypad", Pane, Qt::Key_Enter, Qt::KeypadModifier, true, true, true, 1, 0, 0},
        {"Return on another button presses it", OtherButton, Qt::Key_Return, Qt::NoModifier, true, true, true, 0, 0, 1},
        {"Escape on another button", OtherButton, Qt::Key_Escape, Qt::NoModifier, true, true, true, 0, 1, 0},
        {"Space on another button", OtherButton, Qt::Key_Space, Qt::NoModifier, true, true, true, 0, 0, 1},
        {"Return with the default disabled", Pane, Qt::Key_Return, Qt::NoModifier, false, true, true, 0, 0, 0},
        {"Return with the default hidden", Pane, Qt::Key_Return, Qt::NoModifier, true, false, true, 0, 0, 0},
        {"Return in a field is the field's", Field, Qt::Key_Return, Qt::NoModifier, true, true, true, 0, 0, 0},
        {"Return in a text view is a new line", TextView, Qt::Key_Return, Qt::NoModifier, true, true, true, 0, 0, 0},
        {"Control-Return", Pane, Qt::Key_Return, Qt::ControlModifier, true, true, true, 0, 0, 0},
        {"Escape on the pane", Pane, Qt::Key_Escape, Qt::NoModifier, true, true, true, 0, 1, 0},
        {"Escape in a field", Field, Qt::Key_Escape, Qt::NoModifier, true, true, true, 0, 1, 0},
        {"Escape with the cancel disabled", Pane, Qt::Key_Escape, Qt::NoModifier, true, true, false, 0, 0, 0},
    };
    for (const Case& each : cases) {
        // A fresh pane per case keeps counts and focus from carrying over between rows.
        KeyedPane keyed;
        keyed.go->setEnabled(each.goEnabled);
        keyed.go->setVisible(each.goVisible);
        keyed.cancel->setEnabled(each.cancelEnabled);
        QWidget* target = keyed.pane.get();
        if (each.target == Field) target = keyed.field;
        if (each.target == TextView) target = keyed.text;
        if (each.target == OtherButton) target = keyed.plain;
        target->setFocus();
        QTest::keyClick(target, each.key, each.modifiers);
        // A key sent straight to a widget that lacks the focus counts as that widget's.
        if (target != keyed.pane.get()) {
            keyed.pane->setFocus();
            QTest::keyClick(target, each.key, each.modifiers);
            EXPECT_EQ(keyed.goes, 2 * each.goes) << each.what << ", sent past the focus";
            EXPECT_EQ(keyed.cancels, 2 * each.cancels) << each.what << ", sent past the focus";
            EXPECT_EQ(keyed.others, 2 * each.others) << each.what << ", sent past the focus";
            continue;
        }
        EXPECT_EQ(keyed.goes, each.goes) << each.what;
        EXPECT_EQ(keyed.cancels, each.cancels) << each.what;
        EXPECT_EQ(keyed.others, each.others) << each.what;
    }
}

// Typing in the field and then moving to a button: the field's key presses are gone by the
// time Return comes, even when Return arrives at the address a typed key had.
TEST(PaneKeys, ReturnAfterTypingPressesTheButtonTheFocusMovedTo)
{
    struct Case {
        const char* what;
        bool tabToDefault;
        int goes, others;
    };
    const Case cases[] = {
        {"tabbed to the default button", true, 1, 0},
        {"moved to another button", false, 0, 1},
    };
    for (const Case& each : cases) {
        KeyedPane keyed;
        // Without this, the second Tab would be typed into the text view and the focus would never
        // reach the default button.
        keyed.text->setTabChangesFocus(true);
        keyed.field->setFocus();
        QTest::keyClicks(keyed.field, QStringLiteral("Ann"));
        if (each.tabToDefault) {
            // Text view, other button, then the default button.
            for (int i = 0; i < 3; ++i) QTest::keyClick(keyed.pane->focusWidget(), Qt::Key_Tab);
            ASSERT_EQ(keyed.pane->focusWidget(), keyed.go) << each.what;
        } else {
            keyed.plain->setFocus();
        }
        // Return goes to whatever holds the focus now; the field keeping "Ann" shows none of it
        // reached the field.
        QTest::keyClick(keyed.pane->focusWidget(), Qt::Key_Return);
        EXPECT_EQ(keyed.goes, each.goes) << each.what;
        EXPECT_EQ(keyed.others, each.others) << each.what;
        EXPECT_EQ(keyed.field->text(), QStringLiteral("Ann")) << each.what;
    }
}

// The class of the panes a stack pushes: its first field named, or none.
class FieldPane : public ViewController {
public:
    // withField_ decides in loadView whether the pane gets a field; field stays null without one.
    explicit FieldPane(bool withField) : withField_(withField) {}
    QLineEdit* field = nullptr;
    QPushButton* go = nullptr;

protected:
    void loadView() override
    {
        auto* view = new View();
        auto* layout = new QVBoxLayout(view);
        go = new QPushButton(QStringLiteral("Go"), view);
        layout->addWidget(go);
        if (withField_) {
            field = new QLineEdit(view);
            layout->addWidget(field);
        }
        setView(view);
        // install is given no cancel button and, for a bare pane, no field.
        PaneKeys::install(view, go, nullptr, field);
    }

private:
    bool withField_;
};

TEST(PaneKeys, APaneAStackShowsTakesTheFocusInItsFirstField)
{
    auto first = std::make_shared<FieldPane>(true);
    NavigationController stack(QRect(0, 0, 300, 300), first);
    stack.view()->show();
    auto second = std::make_shared<FieldPane>(true);
    // Pushing onto a shown stack puts the focus in the new pane's field.
    stack.pushViewController(second, false);
    EXPECT_EQ(stack.view()->focusWidget(), second->field);
    auto bare = std::make_shared<FieldPane>(false);
    stack.pushViewController(bare, false);
    EXPECT_EQ(stack.view()->focusWidget(), bare->view()) << "without a field the pane itself, for its keys";
    stack.popViewControllerAnimated(false);
    EXPECT_EQ(stack.view()->focusWidget(), second->field) << "back to the pane below";
    // With no pane given, focusShownPane reports false.
    EXPECT_FALSE(PaneKeys::focusShownPane(nullptr));
}

}  // namespace
