/*
 * Builds the sidebar toolbar: a green strip holding two square image buttons at fixed places, each
 * carrying its ButtonType in a dynamic property. A click runs didPressToolbarButton, which first
 * tells the delegate the button's tag and then marks that button selected in a ToolbarButtonGroup.
 * The group starts with the contacts button selected. An observer made in loadView puts the
 * buttons back to showing the contacts when the preferences call button is pressed, without going
 * through the group.
 */
#include "UserInterface/MainWindow/sidebar_pane_toolbar_view_controller.h"

#include "Foundation/notification_names.h"
#include "UserInterface/Base/view.h"
#include "Foundation/language_manager.h"

namespace {

// The name of the dynamic property that holds each button's ButtonType; tagOfButton reads it back.
const char kTagProperty[] = "tag";

// The buttons' places in the toolbar: from the left edge, vertically centred.
constexpr int kFirstButtonX = 14;
// The second button's x is 14 + 32 + 10 = 56.
constexpr int kButtonSpacing = 10;
constexpr int kButtonSide = 32;

ToolbarButton* makeButton(const char* outlet, const char* image, int tag, int x, QWidget* parent)
{
    auto* button = new ToolbarButton(QString::fromLatin1(image), parent);
    // Tag 0 gets the contacts tooltip; any other tag gets the preferences tooltip.
    button->setToolTip(LanguageManager::stringForKey(tag == 0 ? QStringLiteral("CHAT_CONTACTS_TIP") : QStringLiteral("PREFERENCES_TIP")));
    button->setObjectName(QString::fromLatin1(outlet));
    button->setProperty(kTagProperty, tag);
    button->setCursor(Qt::PointingHandCursor);
    // y = (47 - 32) / 2 = 7 in integer division, so each button sits 7 from the top and 8 from the
    // bottom.
    button->setGeometry(x, (SidebarPaneToolbarViewController::kToolbarHeight - kButtonSide) / 2, kButtonSide, kButtonSide);
    return button;
}

}  // namespace

SidebarPaneToolbarViewController::SidebarPaneToolbarViewController() = default;
SidebarPaneToolbarViewController::~SidebarPaneToolbarViewController() = default;

int SidebarPaneToolbarViewController::tagOfButton(const QAbstractButton* button)
{
    // A null button yields -1. So does a button without the property, or one whose property is not
    // an int, because toInt then clears ok.
    if (!button) return -1;
    bool ok = false;
    const int tag = button->property(kTagProperty).toInt(&ok);
    return ok ? tag : -1;
}

void SidebarPaneToolbarViewController::loadView()
{
    auto* view = new View();
    view->setObjectName(QStringLiteral("SidebarPaneToolbarViewController"));
    view->resize(400, kToolbarHeight);
    view->setBackgroundColor(QColor(QStringLiteral("#77BE36")));

    // The contacts button sits at x 14 and the preferences button at x 56.
    contactsButton_ = makeButton("contactsButton", "sidebar-contacts", ContactsButtonType, kFirstButtonX, view);
    preferencesButton_ = makeButton("preferencesButton", "sidebar-preferences", PreferencesButtonType,
                                    kFirstButtonX + kButtonSide + kButtonSpacing, view);
    for (ToolbarButton* button : {contactsButton_.data(), preferencesButton_.data()}) {
        // The button pointer is captured so that one slot serves both buttons. Passing `this` as
        // context ends the connection when either side is destroyed.
        QObject::connect(button, &QAbstractButton::clicked, this, [this, button] { didPressToolbarButton(button); });
    }
    setView(view);

    // The group is made after the buttons exist and after the view is set; it is only created
    // here, so it is null before the view loads.
    toolbarButtonGroup_ = ToolbarButtonGroup::toolbarButtonGroupWithButtons({contactsButton_.data(), preferencesButton_.data()});
    toolbarButtonGroup_->setSelectedButton(contactsButton_.data());

    // Returning to a call from the preferences shows the contacts again; the buttons are set
    // directly, the group is not told.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    returnToCallObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidPressPreferencesVoiceCallButton), {},
                                   NotificationDelivery::PostingThread, [this](const Notification&) {
                                       // The QPointer checks skip buttons that were already
                                       // deleted with the view. Contacts gets state 1 and
                                       // preferences gets state 0, while the group's own selection
                                       // is left unchanged.
                                       if (contactsButton_) contactsButton_->setState(1);
                                       if (preferencesButton_) preferencesButton_->setState(0);
                                   }));
}

void SidebarPaneToolbarViewController::didPressToolbarButton(ToolbarButton* sender)
{
    // The delegate hears of the press before the selection moves. A button without a tag reaches
    // the delegate as -1. The group still updates when no delegate is set.
    if (delegate_) delegate_->leftPaneToolbarViewController(this, tagOfButton(sender));
    if (toolbarButtonGroup_) toolbarButtonGroup_->setSelectedButton(sender);
}
