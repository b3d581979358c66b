/*
 * Builds a pane for starting a conversation: a contact picker in a container above a bottom strip
 * that holds a cancel button and a start button. loadView creates the widgets, lays them out, then
 * creates the picker over a Google contacts feed and sets the buttons' initial state. An event
 * filter on the root view lays everything out again on each resize. Picker callbacks come back
 * through the delegate and data source methods, which enable the start button while a contact is
 * selected and keep selection to one contact. Cancel pops the enclosing modal stack back to its
 * root.
 */
#include "UserInterface/ViewControllers/Panes/RecentConversations/new_conversation_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/contacts_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/pane_keys.h"

#include <QEvent>

namespace {

// The pane's layout (points); it covers the sidebar.
constexpr int kViewWidth = 400;
// With the height of 560 and the button strip of 64, the picker's container gets 496 points.
constexpr int kViewHeight = 560;
constexpr int kButtonAreaHeight = 64;
constexpr int kButtonHeight = 36;
constexpr int kButtonMargin = 14;
// On a 400-point width, each button is (400 − 2·14 − 10) / 2 = 181 points wide: cancel sits at x
// 14 and start at x 205, which leaves a 14-point right margin.
constexpr int kButtonGap = 10;

}  // namespace

NewConversationViewController::NewConversationViewController() = default;

NewConversationViewController::NewConversationViewController(GoogleContactsFeedPtr feed) : feed_(std::move(feed)) {}

NewConversationViewController::~NewConversationViewController()
{
    // Where the picker still exists, its delegate and data source are cleared, so it keeps no
    // pointer to this controller after destruction.
    if (contactListSelectionView_) {
        contactListSelectionView_->setDelegate(nullptr);
        contactListSelectionView_->setDataSource(nullptr);
    }
}

void NewConversationViewController::loadView()
{
    auto* view = new View;
    view->setObjectName(QStringLiteral("NewConversationViewController"));
    view->setBackgroundColor(QColor(Qt::white));
    view->resize(kViewWidth, kViewHeight);

    auto* container = new View(view);
    container->setObjectName(QStringLiteral("contactListSelectionViewContainer"));
    contactListSelectionViewContainer_ = container;

    auto* start = new Button(view);
    start->setObjectName(QStringLiteral("startConversationButton"));
    localizeWithString(start, QStringLiteral("START_A_CONVERSATION"));
    startConversationButton_ = start;

    auto* cancel = new Button(view);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    localizeWithString(cancel, QStringLiteral("CANCEL"));
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { didPressCloseButton(); });
    cancelButton_ = cancel;

    rootView_ = view;
    // Resizes of the root view reach eventFilter, which redoes the layout.
    view->installEventFilter(this);
    setView(view);
    PaneKeys::install(view, startConversationButton_, cancelButton_);
    // The picker does not exist yet, so this pass sizes only the container and the buttons. The
    // picker then takes the container's size when it is created below.
    layoutView();

    // An explicit feed given to the constructor wins. Otherwise the contacts manager's feed is
    // used, and with neither the picker gets an empty feed pointer.
    GoogleContactsFeedPtr feed;
    if (feed_) {
        feed = *feed_;
    } else if (auto contacts = ContactsManager::sharedManager()) {
        feed = contacts->googleContactsFeed().value<GoogleContactsFeedPtr>();
    }
    auto* picker = new ContactListSelectionView(this, this, feed, container);
    picker->setObjectName(QStringLiteral("contactListSelectionView"));
    picker->setGeometry(0, 0, container->width(), container->height());
    contactListSelectionView_ = picker;
    // This must run after both buttons exist. The start button stays disabled until the picker
    // reports a selection.
    prepareButtons();
}

void NewConversationViewController::prepareButtons()
{
    startConversationButton_->setButtonStyle(0);
    cancelButton_->setButtonStyle(1);
    startConversationButton_->setEnabled(false);
}

void NewConversationViewController::layoutView()
{
    QWidget* root = rootView_;
    // Before loadView, or after any of these widgets is gone, there is nothing to lay out.
    if (!root || !contactListSelectionViewContainer_ || !startConversationButton_ || !cancelButton_) return;
    const int w = root->width();
    const int h = root->height();
    contactListSelectionViewContainer_->setGeometry(0, 0, w, std::max(0, h - kButtonAreaHeight));
    // The picker follows its container in width and height.
    if (contactListSelectionView_)
        contactListSelectionView_->setGeometry(0, 0, contactListSelectionViewContainer_->width(),
                                               contactListSelectionViewContainer_->height());
    const int buttonWidth = std::max(0, (w - 2 * kButtonMargin - kButtonGap) / 2);
    // The buttons are centred vertically in the bottom strip. For a height of 560, the top is 560
    // − 64 + (64 − 36) / 2 = 510.
    const int buttonTop = h - kButtonAreaHeight + (kButtonAreaHeight - kButtonHeight) / 2;
    cancelButton_->setGeometry(kButtonMargin, buttonTop, buttonWidth, kButtonHeight);
    startConversationButton_->setGeometry(kButtonMargin + buttonWidth + kButtonGap, buttonTop, buttonWidth, kButtonHeight);
}

bool NewConversationViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Only resizes of this pane's own root view trigger a layout, and every event still goes on to
    // the base filter.
    if (rootView_ && watched == rootView_.data() && event->type() == QEvent::Resize) layoutView();
    return ViewController::eventFilter(watched, event);
}

void NewConversationViewController::didPressCloseButton()
{
    // Without a navigation controller or modal stack, the press does nothing.
    NavigationController* navigation = navigationController();
    ModalNavigationController* stack = navigation ? navigation->modalNavigationController() : nullptr;
    if (stack) stack->popToRootViewControllerAnimated(true);
}

void NewConversationViewController::contactListSelectionView(ContactListSelectionView*, const QString&,
                                                             const GoogleContactList&,
                                                             const std::vector<GoogleContactObjectValuePtr>& selected)
{
    // Only the selected list matters here. The search term and the matching contacts are ignored.
    if (startConversationButton_) startConversationButton_->setEnabled(!selected.empty());
}

bool NewConversationViewController::contactListSelectionViewShouldAllowMultipleSelection(ContactListSelectionView*)
{
    // The picker allows only one contact at a time.
    return false;
}

bool NewConversationViewController::contactListSelectionViewShouldDefaultToEmpty(ContactListSelectionView*)
{
    return false;
}
