/*
 * Builds and drives the conversation pane's toolbar. loadView lays out the avatar, an eliding name
 * label, the incognito mark and a factory-made call button in one row, then subscribes to contact
 * selection, conversation selection and call-session updates. Each of those notifications ends in
 * setContact and then the three update methods, which redraw from contact_ and the shared call
 * manager, so every redraw reads only the current state. setContact swaps in a presence observer
 * for the new contact alone, which keeps the call button's status current. A press on the button
 * posts either a request to select a contact in the list or a request to call the shown contact.
 */
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_toolbar_view_controller.h"
#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/notification_names.h"

#include "Foundation/notification_names.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/contacts_manager.h"
#include "Core/voice_call_manager.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"

#include <QHBoxLayout>
#include <QLabel>

namespace {

// The toolbar's layout: 47 high, of which the bottom 2 are the dark green line.
constexpr int AvatarSide = 35;
constexpr int IncognitoSide = 18;
constexpr int SideMargin = 15;
constexpr int TopMargin = 5;
constexpr int BottomMargin = 7;
constexpr int Spacing = 10;
constexpr int NameFontSize = 15;

// Looks the picture up in the shared image cache by Google identifier and photo ETag, with empty
// strings when either is absent; a miss falls back to the bundled blank avatar, so a pixmap always
// comes back. The contact must not be null.
QPixmap avatarFor(const ContactModelPtr& contact)
{
    const ContactImageCacheKey key(contact->googleIdentifier().value_or(QString()),
                                   contact->googlePhotoLinkETag().value_or(QString()));
    const QImage cached = ContactImageCacheCoordinator::sharedCoordinator()->imageForKey(key);
    if (!cached.isNull()) return QPixmap::fromImage(cached);
    return ImageResources::imageNamed(QStringLiteral("blank-avatar"));
}

}  // namespace

ConversationSplitViewToolbarViewController::ConversationSplitViewToolbarViewController(
    std::function<ConversationPaneParts::CallButton(QWidget*)> makeCallButton)
    : makeCallButton_(std::move(makeCallButton))
{
    // An empty factory falls back to the standard call button, so loadView can always call
    // makeCallButton_.
    if (!makeCallButton_) makeCallButton_ = ConversationPaneParts::standardFactories().makeCallButton;
    setObjectName(QStringLiteral("toolbarViewController"));
}

ConversationSplitViewToolbarViewController::~ConversationSplitViewToolbarViewController()
{
    // Unsubscribing here, at the start of destruction, keeps notifications from reaching a
    // controller that is being torn down.
    presenceObserver_.reset();
    observers_.clear();
}

void ConversationSplitViewToolbarViewController::loadView()
{
    auto* view = new ToolbarView();
    view->setObjectName(QStringLiteral("conversationToolbar"));
    // With the top margin of 5 and the bottom margin of 7, the 47 leave exactly 35 for the row,
    // the avatar's side.
    view->setFixedHeight(47);
    auto* layout = new QHBoxLayout(view);
    layout->setContentsMargins(SideMargin, TopMargin, SideMargin, BottomMargin);
    layout->setSpacing(Spacing);

    auto* avatar = new AvatarImageView(view);
    avatar->setObjectName(QStringLiteral("avatar"));
    avatar->setFixedSize(AvatarSide, AvatarSide);
    layout->addWidget(avatar);
    avatar_ = avatar;

    QLabel* name = elidingPlainLabel(QStringLiteral("nameLabel"), QString(), view);
    name->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), NameFontSize));
    QPalette palette = name->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    name->setPalette(palette);
    name->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(name);
    nameLabel_ = name;

    auto* incognito = new QLabel(view);
    incognito->setObjectName(QStringLiteral("ingocnitoIcon"));
    incognito->setFixedSize(IncognitoSide, IncognitoSide);
    incognito->setScaledContents(true);
    incognito->setPixmap(ImageResources::imageNamed(QStringLiteral("incognito-icon")));
    layout->addWidget(incognito);
    ingocnitoIcon_ = incognito;

    // The stretch pushes the call button to the right edge, and the name and incognito mark stay
    // on the left.
    layout->addStretch(1);
    voiceCallButton_ = makeCallButton_(view);
    // The factory may return no button; the toolbar then has none, and the status reads 0.
    if (voiceCallButton_.button) {
        layout->addWidget(voiceCallButton_.button);
        QObject::connect(voiceCallButton_.button, &QAbstractButton::clicked, this, [this] { didPressVoiceChatButton(); });
    }
    setView(view);

    // Observers start only once the widgets exist; the three updates then fill them for whatever
    // contact_ already holds, which may be none.
    prepareNotificationObservers();
    updateNameLabel();
    updateVoiceCallButton();
    updateAvatar();
    view->setBackgroundColor(
        ColorExtensions::darkenColorByValue(ColorExtensions::colorWithHex(QStringLiteral("#77BE36")), 0.05f));
}

void ConversationSplitViewToolbarViewController::prepareNotificationObservers()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    observers_.emplace_back(
        center, center.addObserver(QString::fromLatin1(kDidSelectContactFromList), {}, NotificationDelivery::PostingThread,
                                   [this](const Notification& n) {
                                       // A missing key yields a null contact, which hides the
                                       // avatar and empties the name.
                                       handleContact(n.userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey))
                                                         .value<ContactModelPtr>());
                                   }));
    observers_.emplace_back(
        center, center.addObserver(QString::fromLatin1(kDidSelectConversationFromList), {}, NotificationDelivery::PostingThread,
                                   [this](const Notification& n) {
                                       handleConversation(
                                           n.userInfo.value(QString::fromLatin1(ConversationListNotificationSelectedConversationKey))
                                               .value<ConversationModelPtr>());
                                   }));
    observers_.emplace_back(
        center, center.addObserver(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), {},
                                   NotificationDelivery::PostingThread, [this](const Notification& n) {
                                       // Only updates posted by the shared call manager count; the
                                       // same name from any other sender is ignored.
                                       if (n.object != QVariant::fromValue(VoiceCallManager::sharedManager())) return;
                                       handleSession(n.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey))
                                                         .value<VoiceCallSessionPtr>());
                                   }));
}

void ConversationSplitViewToolbarViewController::setContact(const ContactModelPtr& contact)
{
    // The old contact's presence observer is dropped first, so at most one contact is followed at
    // a time, and a null contact leaves none.
    presenceObserver_.reset();
    contact_ = contact;
    if (!contact) return;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    presenceObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kPresenceDidChangeForContact), QVariant::fromValue(contact),
                                   NotificationDelivery::MainThread, [this](const Notification&) { updateVoiceCallButton(); }));
}

int ConversationSplitViewToolbarViewController::voiceCallButtonStatus() const
{
    // Answers 0 when the factory gave no status reader.
    return voiceCallButton_.status ? voiceCallButton_.status() : 0;
}

void ConversationSplitViewToolbarViewController::handleContact(const ContactModelPtr& contact)
{
    setContact(contact);
    updateNameLabel();
    updateVoiceCallButton();
    updateAvatar();
}

void ConversationSplitViewToolbarViewController::handleConversation(const ConversationModelPtr& conversation)
{
    // The conversation's key is looked up as a contact's public key; a null conversation or an
    // unknown key passes a null contact and clears the toolbar.
    handleContact(conversation ? ContactsManager::contactForPublicKey(conversation->conversationKey()) : nullptr);
}

void ConversationSplitViewToolbarViewController::handleSession(const VoiceCallSessionPtr& session)
{
    // Only an incoming call switches the shown contact, so the caller appears; any other status
    // just redraws for the current contact and call state.
    if (session && session->status() == VoiceCallSession::VoiceCallStatusIncoming) setContact(session->contact());
    updateNameLabel();
    updateVoiceCallButton();
    updateAvatar();
}

void ConversationSplitViewToolbarViewController::updateNameLabel()
{
    if (!nameLabel_) return;
    // No contact or no display name leaves the label empty.
    nameLabel_->setText(contact_ ? PeerTextFormatter::isolated(contact_->displayName().value_or(QString())) : QString());
}

void ConversationSplitViewToolbarViewController::updateAvatar()
{
    // Both widgets exist only after loadView; before it this does nothing.
    if (!avatar_ || !ingocnitoIcon_) return;
    if (!contact_) {
        avatar_->setHidden(true);
        ingocnitoIcon_->setHidden(true);
        return;
    }
    avatar_->setImage(avatarFor(contact_));
    avatar_->setBorderWidth(2.0);
    avatar_->setBorderColor(ColorExtensions::colorWithHex(QStringLiteral("#44753B")));
    avatar_->setHidden(false);
    ingocnitoIcon_->setHidden(!contact_->isIncognito());
}

void ConversationSplitViewToolbarViewController::updateVoiceCallButton()
{
    if (!voiceCallButton_.setStatus) return;
    int status = 0;
    // A running call wins over presence. Otherwise no contact gives 0 and an offline or online
    // contact gives 1 or 2. For example, an online contact with no call gives 2, and the same
    // contact during any call gives 3.
    if (VoiceCallManager::sharedManager()->isCurrentlyInSession())
        status = 3;
    else if (!contact_)
        status = 0;
    else
        status = contact_->isOnline() ? 2 : 1;
    voiceCallButton_.setStatus(status);
}

void ConversationSplitViewToolbarViewController::didPressVoiceChatButton()
{
    const auto session = VoiceCallManager::sharedManager()->currentSession();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // While a call runs with someone other than the shown contact, the press posts a
    // select-contact request instead of a call request.
    if (session && session->contact() != contact_) {
        center.post(QString::fromLatin1(kDidRequestToSelectContactInList), QVariant::fromValue(static_cast<QObject*>(this)));
        return;
    }
    // Only an online contact can be called; otherwise the press does nothing. A press during a
    // call with the shown contact also reaches this point and posts the call request.
    if (!contact_ || !contact_->isOnline()) return;
    UserInfo info;
    info.insert(QString::fromLatin1(VoiceCallManagerContactKey), QVariant::fromValue(contact_));
    center.post(QString::fromLatin1(kDidRequestToVoiceCallContact), QVariant::fromValue(static_cast<QObject*>(this)), info);
}
