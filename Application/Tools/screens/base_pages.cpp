// Gallery pages for the toolkit's base views, drawn with the controls they are used with.
#include "gallery_pages.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/alert_manager.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/loading_indicator.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/text_field.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <functional>

namespace {

// A pane of the kind the first-run window pushes: a heading, a field and a button.
class SamplePane : public ViewController {
public:
    // Only stores the texts; the widgets are built in loadView.
    SamplePane(QString heading, QString buttonTitle) : heading_(std::move(heading)), buttonTitle_(std::move(buttonTitle)) {}

protected:
    // Heading, field and button are stacked with 40-pixel margins and 16 pixels between them, and
    // a final stretch keeps them at the top; their objectNames are titleLabel, textField and
    // continueButton.
    void loadView() override
    {
        auto* view = new QWidget;
        // Without auto-fill the white Window colour set below would not be painted.
        view->setAutoFillBackground(true);
        QPalette colours = view->palette();
        colours.setColor(QPalette::Window, Qt::white);
        view->setPalette(colours);
        auto* column = new QVBoxLayout(view);
        column->setContentsMargins(40, 40, 40, 40);
        column->setSpacing(16);
        QLabel* heading = plainLabel(QStringLiteral("titleLabel"), heading_, view);
        heading->setFont(applicationFont(QStringLiteral("OpenSans-Light"), 24));
        column->addWidget(heading);
        auto* field = new TextField(view);
        field->setObjectName(QStringLiteral("textField"));
        field->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
        field->setFixedHeight(40);
        field->setTextFieldType(0);
        field->setPlaceholderText(QStringLiteral("Nickname"));
        column->addWidget(field);
        auto* button = new Button(buttonTitle_, view);
        button->setObjectName(QStringLiteral("continueButton"));
        button->setButtonStyle(0);
        button->setFixedHeight(40);
        column->addWidget(button);
        column->addStretch();
        setView(view);
    }

private:
    QString heading_;
    QString buttonTitle_;
};

// A second pane is pushed over the root before the capture, so the page shows the stack one level
// deep.
QPixmap navigationStack()
{
    auto root = std::make_shared<SamplePane>(QStringLiteral("Welcome to Tavlo"), QStringLiteral("Continue"));
    NavigationController navigation(QRect(0, 0, 420, 320), root);
    navigation.pushViewController(
        std::make_shared<SamplePane>(QStringLiteral("Pick a nickname"), QStringLiteral("Save")), false);
    return captureWidget(*navigation.view());
}

// The connection-error pane is pushed over a phone-number pane that shows the form beneath it.
QPixmap connectionError()
{
    auto root = std::make_shared<SamplePane>(QStringLiteral("Your phone number"), QStringLiteral("Send code"));
    NavigationController navigation(QRect(0, 0, 500, 420), root);
    navigation.pushViewController(std::make_shared<ConnectionErrorViewController>(), false);
    return captureWidget(*navigation.view());
}

// A pane filled with one colour, to tell the modal stack's layers apart.
class ColouredPane : public ViewController {
public:
    // Only stores the colour and the label text; the view is built in loadView.
    ColouredPane(QColor colour, QString text) : colour_(colour), text_(std::move(text)) {}

protected:
    // A View painted in the given colour with one centred label, so each layer of the stack is
    // easy to tell apart.
    void loadView() override
    {
        auto* view = new View;
        view->setBackgroundColor(colour_);
        auto* column = new QVBoxLayout(view);
        QLabel* label = plainLabel(QStringLiteral("titleLabel"), text_, view);
        label->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 16));
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label);
        setView(view);
    }

private:
    QColor colour_;
    QString text_;
};

QPixmap modalNavigation()
{
    // The manual clock moves only when advance is called, and it is never advanced here, so any
    // animation stays at its starting point.
    auto clock = std::make_shared<ManualAnimationClock>();
    auto root = std::make_shared<ColouredPane>(QColor(QStringLiteral("#91C665")), QStringLiteral("Root pane"));
    ModalNavigationController modal(QRect(0, 0, 300, 500), root, clock);
    modal.pushViewController(std::make_shared<ColouredPane>(Qt::white, QStringLiteral("Pushed pane")), false);
    return captureWidget(*modal.view());
}

// Widths add up to 600: 220 on the left, 378 on the right and the 2-pixel divider.
QPixmap splitViewDivider()
{
    SplitView split;
    split.setFixedSize(600, 300);
    auto* left = new View;
    left->setBackgroundColor(QColor(QStringLiteral("#F4F4F4")));
    auto* right = new View;
    split.addWidget(left);
    split.addWidget(right);
    // The thickness is set before the sizes, so the two sizes plus the divider fill the 600 pixels
    // exactly.
    split.setDividerThickness(2);
    split.setSizes({220, 378});
    return captureWidget(split);
}

QPixmap toolbar()
{
    ToolbarView bar;
    bar.setFixedSize(400, 47);
    bar.setBackgroundColor(QColor(QStringLiteral("#77BE36")));
    return captureWidget(bar);
}

// Draws a form, captures it once and discards that capture, then starts the indicator over it on a
// manual clock.
QPixmap loadingIndicator()
{
    QWidget pane;
    pane.setFixedSize(420, 240);
    pane.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&pane);
    column->setContentsMargins(40, 60, 40, 40);
    auto* field = new TextField(&pane);
    field->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
    field->setFixedHeight(40);
    field->setTextFieldType(0);
    field->setText(QStringLiteral("anna@example.invalid"));
    column->addWidget(field);
    auto* button = new Button(QStringLiteral("Send code"), &pane);
    button->setFixedHeight(40);
    column->addWidget(button);
    column->addStretch();
    captureWidget(pane);

    auto clock = std::make_shared<ManualAnimationClock>();
    LoadingIndicatorDelegate delegate;
    LoadingIndicator indicator(&delegate, &pane, &pane, clock);
    indicator.beginLoading();
    // Past the slide and the fade, into a swing.
    for (int i = 0; i < 60; ++i) {
        clock->advance(std::chrono::milliseconds(10));
        QApplication::processEvents();
    }
    return captureWidget(pane);
}

// Draws whatever modal dialog raise brings up. Both timers are started before raise is called, so
// they also fire if raise runs a nested event loop for the dialog.
QPixmap alert(const std::function<void()>& raise)
{
    QPixmap shot;
    // After 100 ms the active modal widget, if there is one, is grabbed and closed; when there is
    // none, shot stays empty.
    QTimer::singleShot(100, [&shot] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            shot = dialog->grab();
            dialog->close();
        }
    });
    // A safety net: the dialog goes away even if it never became the active modal widget.
    QTimer::singleShot(3000, [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isModal() && widget->isVisible()) widget->close();
    });
    raise();
    // Returns what the first timer grabbed, or an empty pixmap when it grabbed nothing.
    return shot;
}

}  // namespace

// Each alert page hands AlertManager a message key; the destructive questions also pass a button
// key and two empty arguments.
std::vector<GalleryPage> basePages()
{
    return {
        {QStringLiteral("navigation-stack"), navigationStack},
        {QStringLiteral("connection-error"), connectionError},
        {QStringLiteral("modal-navigation"), modalNavigation},
        {QStringLiteral("split-view-divider"), splitViewDivider},
        {QStringLiteral("toolbar"), toolbar},
        {QStringLiteral("loading-indicator"), loadingIndicator},
        {QStringLiteral("alert"), [] { return alert([] { AlertManager::handleErrorMessage(QStringLiteral("E_EMAIL_ADDRESS_ALREADY_ADDED")); }); }},
        {QStringLiteral("alert-long-title"),
         [] { return alert([] { AlertManager::handleErrorMessage(QStringLiteral("E_GOOGLE_IMPORT_NOT_SET_UP")); }); }},
        {QStringLiteral("alert-destructive-question"), [] {
             return alert([] {
                 AlertManager::handleDestructiveQuestion(QStringLiteral("WARNING_CONFIRM_DELETE"),
                                                         QStringLiteral("PREFERENCES_DELETE_HISTORY_BUTTON"), {}, {});
             });
         }},
        {QStringLiteral("alert-delete-contact"), [] {
             return alert([] {
                 AlertManager::handleDestructiveQuestion(QStringLiteral("WARNING_CONFIRM_DELETE_CONTACT"),
                                                         QStringLiteral("DELETE_CONTACT_BUTTON"), {}, {});
             });
         }},
        {QStringLiteral("alert-settings-not-found"),
         [] { return alert([] { AlertManager::handleErrorMessage(QStringLiteral("E_SETTINGS_NOT_FOUND")); }); }},
        {QStringLiteral("alert-no-port"),
         [] { return alert([] { AlertManager::handleErrorMessage(QStringLiteral("E_START_CHAT_CORE_NO_PORT")); }); }},
    };
}
