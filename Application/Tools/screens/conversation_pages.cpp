// Gallery pages of the conversation pane: the pane around a stand-in transcript, and the
// compose box empty and with several lines.
#include "gallery_pages.h"

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/message_text_limit.h"
#include "Core/voice_call_manager.h"
#include "Models/contact_model.h"
#include "Models/presence_model.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_pane_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/message_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/placeholder_text_view.h"

#include <QApplication>
#include <QTemporaryDir>

namespace {

// An idle call manager and an empty picture cache while a page is drawn.
class QuietServices {
public:
    // The temporary folder member is constructed before this body runs, so its path is valid for
    // the picture cache. The destructor clears both shared services before that folder is removed.
    QuietServices()
    {
        useIdleVoiceCallManager();
        ContactImageCacheCoordinator::replaceSharedCoordinator(
            std::make_shared<ContactImageCacheCoordinator>(pictures_.path()));
    }
    ~QuietServices()
    {
        VoiceCallManager::replaceSharedManager(nullptr);
        ContactImageCacheCoordinator::replaceSharedCoordinator(nullptr);
    }

private:
    QTemporaryDir pictures_;
};

// Laid out at its real size before the text is measured.
void showOffscreen(QWidget& widget)
{
    // The widget is kept off screen only when QT_QPA_PLATFORM is exactly "offscreen"; on any other
    // platform the window really appears.
    widget.setAttribute(Qt::WA_DontShowOnScreen, qgetenv("QT_QPA_PLATFORM") == "offscreen");
    widget.show();
    QApplication::processEvents();
}

// Uses one of two fixed 64-character keys, "a1" or "b2" followed by 62 zeros. Only the
// withIdentity contact gets a nickname plus an identity, and both contacts are marked online.
ContactModelPtr sampleContact(bool withIdentity)
{
    const QString key = withIdentity ? QStringLiteral("a1") + QString(62, QLatin1Char('0'))
                                     : QStringLiteral("b2") + QString(62, QLatin1Char('0'));
    ContactModelPtr contact = ContactModel::modelForPublicKey(key);
    contact->setNickname(withIdentity ? QStringLiteral("Maja Lindqvist") : QStringLiteral("Unlisted friend"));
    if (withIdentity) contact->setIdentity(QStringLiteral("email:maja@example.org"));
    auto presence = std::make_shared<PresenceModel>();
    presence->setStatusWithString(QStringLiteral("open"));
    contact->setPresence(presence);
    return contact;
}

// Posts the contact-selected notification with the contact under the selected-contact key. The
// pane learns which contact to show through this notification, not through a direct call.
void selectContact(const ContactModelPtr& contact)
{
    UserInfo info;
    info.insert(QString::fromLatin1(ContactListNotificationSelectedContactKey), QVariant::fromValue(contact));
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectContactFromList), {}, info);
}

// Four lines of text. Repeated twelve times, the result gives the over-long page.
const QString severalLines = QStringLiteral(
    "Are we still on for Saturday?\nI can bring the tent and the small stove.\n"
    "The forecast says light rain in the morning, sunny after noon.\nLet me know by Friday.");

// The services are declared before the pane, so the pane is destroyed first and the idle services
// stay installed for as long as it exists. The incognito page selects the contact without an
// identity.
QPixmap panePage(bool incognito)
{
    QuietServices services;
    ConversationSplitViewPaneViewController pane;
    QWidget* view = pane.view();
    view->resize(720, 520);
    showOffscreen(*view);
    // Selection happens after the view is shown and laid out; captureWidget then processes events
    // again before grabbing.
    selectContact(sampleContact(!incognito));
    return captureWidget(*view);
}

QPixmap composePage(const QString& typed)
{
    QuietServices services;
    // The limit of the agent's default user, without reading the user's own settings.
    MessageViewController::Hooks hooks;
    // The send hook ignores every message, so nothing typed on these pages goes anywhere.
    hooks.send = [](const QString&, std::int64_t, const ContactModelPtr&) {};
    hooks.maximumTextBytes = [] { return maximumMessageTextBytes(QStringLiteral("default_user")); };
    MessageViewController compose(hooks);
    QWidget* view = compose.view();
    view->resize(560, 114);
    showOffscreen(*view);
    compose.updateUsingContact(sampleContact(true));
    compose.textView()->setPlainText(typed);
    // After the text is set, the view's height is fixed to the compose view's computed height,
    // truncated to whole pixels, and one more round of events applies it before the grab.
    view->setFixedSize(560, static_cast<int>(compose.calculateNewComposeViewHeightAndPostNotification()));
    QApplication::processEvents();
    return captureWidget(*view);
}

std::vector<GalleryPage> conversationPages()
{
    return {
        {QStringLiteral("conversation-pane"), [] { return panePage(false); }},
        {QStringLiteral("conversation-pane-incognito"), [] { return panePage(true); }},
        {QStringLiteral("compose-box-empty"), [] { return composePage(QString()); }},
        {QStringLiteral("compose-box-lines"), [] { return composePage(severalLines); }},
        // Longer than a message can be: cut at the limit, with the hint and the scroller.
        {QStringLiteral("compose-box-too-long"), [] { return composePage(severalLines.repeated(12)); }},
    };
}

// Registers the "conversation" area with the gallery at static initialisation.
const GalleryRegistration registration("conversation", &conversationPages);

}  // namespace
