/*
 * Free helpers that build onboarding pane widgets with shared sizes, fonts and colours.
 * makePaneView gives a pane with a vertical column, and the other makers create widgets parented
 * to a given parent for callers to add to columnOf(pane). Further helpers fill and read the
 * country pop-up, run a block on Return, drop keyboard focus, toggle the splash window's loading
 * on the main thread, and send analytics when a provider exists.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_pane_layout.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/link_button.h"
#include "UserInterface/Controls/Buttons/pop_up_button.h"
#include "Foundation/dispatch_queue.h"
#include "Core/analytics_provider.h"
#include "Core/country_manager.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"

#include <QKeyEvent>
#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

namespace OnboardingPaneLayout {

namespace {

// Runs its block on each Return or Enter key press. It is parented to the widget it filters, so it
// is deleted along with it.
class ReturnKeyFilter : public QObject {
public:
    ReturnKeyFilter(QObject* parent, std::function<void()> block) : QObject(parent), block_(std::move(block)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) block_();
        }
        // Returning false lets the key still reach the widget, so a field keeps its own Return
        // handling.
        return false;
    }

private:
    std::function<void()> block_;
};

}  // namespace

SplashView* makePaneView(const QString& paneName)
{
    auto* view = new SplashView();
    view->setObjectName(paneName);
    view->resize(paneWidth, paneHeight);
    auto* column = new QVBoxLayout(view);
    // Half the spare width on each side centres fixed-width content; for example, a pane 400 wide
    // with content 300 wide gets 50 on each side.
    column->setContentsMargins((paneWidth - contentWidth) / 2, 40, (paneWidth - contentWidth) / 2, 30);
    column->setSpacing(12);
    return view;
}

QVBoxLayout* columnOf(QWidget* paneView)
{
    // The cast holds only for views made by makePaneView, whose layout is that QVBoxLayout; on any
    // other widget the result is invalid.
    return static_cast<QVBoxLayout*>(paneView->layout());
}

QTextEdit* makeWindowTitle(QWidget* parent)
{
    auto* title = makePlainText(new QTextEdit(parent));
    title->setObjectName(QStringLiteral("windowTitle"));
    title->setReadOnly(true);
    title->setFrameShape(QFrame::NoFrame);
    title->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    title->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No interaction and no focus make the editor act as a static label.
    title->setTextInteractionFlags(Qt::NoTextInteraction);
    title->setFocusPolicy(Qt::NoFocus);
    title->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 24));
    title->setAlignment(Qt::AlignHCenter);
    // With the height fixed and the scroll bars off, text longer than the height is clipped.
    title->setFixedHeight(76);
    title->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: #333333; }"));
    QObject::connect(title, &QTextEdit::textChanged, title, [title] {
        // Every line of the title centred, also after the text was replaced.
        const QSignalBlocker blocker(title);
        QTextCursor cursor(title->document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat format;
        format.setAlignment(Qt::AlignHCenter);
        cursor.mergeBlockFormat(format);
    });
    return title;
}

QLabel* makeMessageLabel(const QString& objectName, QWidget* parent)
{
    QLabel* label = plainLabel(objectName, {}, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    QPalette palette = label->palette();
    // The grey goes through the palette's WindowText role, which QLabel uses for its text.
    palette.setColor(QPalette::WindowText, ColorExtensions::colorWithHex(QStringLiteral("#6F6F6F")));
    label->setPalette(palette);
    return label;
}

Button* makeButton(const QString& objectName, int style, QWidget* parent)
{
    auto* button = new Button(parent);
    button->setObjectName(objectName);
    button->setButtonStyle(style);
    // Buttons take the full content width, so they line up with the fields in the centred column.
    button->setFixedSize(contentWidth, buttonHeight);
    return button;
}

LinkButton* makeLinkButton(const QString& objectName, QWidget* parent)
{
    auto* button = new LinkButton(parent);
    button->setObjectName(objectName);
    button->setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    return button;
}

TextField* makeTextField(const QString& objectName, int type, QWidget* parent)
{
    auto* field = new TextField(parent);
    field->setObjectName(objectName);
    field->setTextFieldType(type);
    field->setFixedSize(contentWidth, fieldHeight);
    field->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
    return field;
}

PopUpButton* makeCountryPopUpButton(QWidget* parent)
{
    auto* popUp = new PopUpButton(parent);
    popUp->setObjectName(QStringLiteral("countryPopUpButton"));
    popUp->setFixedSize(contentWidth, fieldHeight);
    popUp->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    return popUp;
}

void fillCountryPopUp(PopUpButton* popUp, const CountryModelPtr& country)
{
    // While items are rebuilt, no index-change signals reach the pop-up's listeners.
    const QSignalBlocker blocker(popUp);
    popUp->clear();
    // With no country manager the pop-up stays empty. The names keep the manager's order, which
    // countryAtSelectedIndex relies on to map an index back to a country.
    if (auto countries = CountryManager::sharedInstance()) popUp->addItems(countries->countryNames());
    // findText gives -1 for a name that is not listed, which leaves the pop-up with no selection.
    if (country) popUp->setCurrentIndex(popUp->findText(country->name(), Qt::MatchExactly));
    showFlagOfCountry(popUp, country);
}

void showFlagOfCountry(PopUpButton* popUp, const CountryModelPtr& country)
{
    // A null country sets an empty pixmap, which removes the flag.
    popUp->setImage(country ? ImageResources::flagForRegion(country->flag()) : QPixmap());
}

CountryModelPtr countryAtSelectedIndex(const PopUpButton* popUp)
{
    const auto countries = CountryManager::sharedInstance() ? CountryManager::sharedInstance()->countries()
                                                             : QList<CountryModelPtr>();
    const int index = popUp->currentIndex();
    // No selection (-1), an empty list or an index beyond the manager's countries all give null.
    if (index < 0 || index >= countries.size()) return nullptr;
    return countries.at(index);
}

void onReturnKey(QWidget* widget, std::function<void()> block)
{
    // The filter is parented to the widget, which owns and deletes it.
    widget->installEventFilter(new ReturnKeyFilter(widget, std::move(block)));
}

void clearFirstResponder(QWidget* widget)
{
    if (!widget) return;
    // Clears whichever widget has focus in the same window, which need not be the given widget.
    if (QWidget* focus = widget->window()->focusWidget()) focus->clearFocus();
}

void queueWindowBeginLoading()
{
    runOnMain([] {
        // With no splash window the queued call does nothing.
        if (auto window = SplashWindowController::applicationSplashWindowController()) window->beginLoading();
    });
}

void queueWindowCancelLoading()
{
    runOnMain([] {
        if (auto window = SplashWindowController::applicationSplashWindowController()) window->cancelLoading();
    });
}

void sendOnboardingState(std::int64_t state)
{
    // Without a provider the state is dropped.
    if (auto provider = AnalyticsProvider::sharedProvider()) provider->setOnboardingState(state);
}

void sendUserType(std::int32_t userType)
{
    // Without a provider the user type is dropped.
    if (auto provider = AnalyticsProvider::sharedProvider()) provider->setUserType(userType);
}

}  // namespace OnboardingPaneLayout
