/*
 * Keeps the user's conversations and messages in step between a message store, the network and the
 * interface. Text is saved before it is sent. Each sent message waits in a map, keyed by its
 * message ID, until a confirmation notification gives it a final status. Incoming messages, and
 * call events, reach the store and then their conversation on the main thread. The collaborators
 * are injectable roles, and `completed` fills in any that are missing. Objects must come from
 * `make`, because callbacks reach the manager only through weak pointers and simply drop their
 * results once it is gone. `mutex_` guards the live conversation set and the in-conversation flag.
 */
#include "Core/conversations_manager.h"

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Core/communicator_service.h"
#include "Core/contacts_manager.h"
#include "Models/message.h"
#include "Core/message_delivery.h"
#include "Core/messages_coordinator.h"
#include "Core/sip_client_service.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"

#include <QSet>
#include <QUuid>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Default messenger role, which hands every outgoing message to the shared SIP client service
// unchanged.
class SIPMessenger final : public IConversationMessenger {
public:
    void sendMessage(const QString& text, const QString& publicKey, std::int64_t messageID,
                     std::int64_t whisperTimeout, const QString& user) override
    {
        SIPClientService::sharedService()->sendMessage(text, publicKey, messageID, whisperTimeout, user);
    }
};

// Default picture role, which passes the picture spec and the completion handler to the shared
// communicator service.
class CommunicatorPictures final : public IConversationPictures {
public:
    void getImage(const QString& pictureSpec, std::function<void(const QImage&)> handler) override
    {
        CommunicatorService::sharedService()->getImage(pictureSpec, std::move(handler));
    }
};

// What the contact service asks when it replaces a contact by the contact of an invitation.
class ManagerConversations final : public IContactsConversations {
public:
    // Forwards the key change to the shared coordinator, looked up at call time rather than kept.
    void updateMessagesForKey(const std::optional<QString>& oldKey, const std::optional<QString>& newKey,
                              std::function<void(const OptionalError&)> handler) override
    {
        MessagesCoordinator::sharedCoordinator()->updateMessagesForKey(oldKey, newKey, std::move(handler));
    }
    void fetchMessagesForConversationKey(
        const QString& conversationKey, std::int64_t limit, std::int64_t offset,
        std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) override
    {
        // A negative limit or offset becomes zero before the unsigned conversion, so -5 turns into
        // 0 and never wraps to a huge page size.
        MessagesCoordinator::sharedCoordinator()->fetchMessagesForConversationKey(
            conversationKey, static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0)),
            static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)), std::move(handler));
    }
    void addNewReceivedMessages(const QString& conversationKey, const QList<MessageModelPtr>& messages) override
    {
        // Looking the conversation up also adds it to the manager's live set. If there is no
        // conversation for the key, the messages are dropped here.
        auto conversation = ConversationsManager::sharedManager()->conversationForConversationKey(conversationKey);
        if (!conversation) return;
        // Messages the conversation holds already were counted when they came.
        const QList<MessageModelPtr> loaded = conversation->messages();
        QList<MessageModelPtr> fresh;
        // Only messages not already equal to a held one pass: if 3 arrive and 1 is already loaded,
        // 2 are added.
        for (const auto& message : messages)
            if (!loaded.contains(message)) fresh.append(message);
        if (!fresh.isEmpty()) conversation->addNewReceivedMessages(fresh);
    }
};

SharedInstance<ConversationsManager>& sharedSlot()
{
    // A function-local static, so the first call to `sharedManager` builds it lazily through
    // `make` with default roles.
    static SharedInstance<ConversationsManager> slot([] { return ConversationsManager::make(); });
    return slot;
}

QString descriptionOf(const OptionalError& error)
{
    // No error gives an empty string. Otherwise the userInfo "description" is used, or "domain
    // code" when it is empty, for example domain "X" with code 7 gives "X 7".
    if (!error) return {};
    const QString description = error->userInfo.value(QStringLiteral("description")).toString();
    return description.isEmpty() ? QStringLiteral("%1 %2").arg(error->domain).arg(error->code) : description;
}

void logSaveFailure(const OptionalError& error)
{
    appLog(QStringLiteral("ERROR: Failed to save message to Core Data: %1").arg(descriptionOf(error)));
}

// Fills in only the roles the caller left empty. The contacts, key, name and clock roles are
// lambdas, so each use reads the shared instances as they are at that moment.
ConversationsManager::Roles completed(ConversationsManager::Roles roles)
{
    if (!roles.store) roles.store = MessagesCoordinator::sharedCoordinator();
    if (!roles.messenger) roles.messenger = std::make_shared<SIPMessenger>();
    if (!roles.pictures) roles.pictures = std::make_shared<CommunicatorPictures>();
    if (!roles.contacts) roles.contacts = [] { return ContactsManager::sharedManager(); };
    if (!roles.localPublicKey) roles.localPublicKey = [] { return UserManager::sharedManager()->user()->publicKey(); };
    if (!roles.localUserName) roles.localUserName = [] { return UserManager::sharedManager()->user()->stringValue(); };
    if (!roles.clock) roles.clock = [] { return QDateTime::currentDateTimeUtc(); };
    return roles;
}

}  // namespace

std::shared_ptr<ConversationsManager> ConversationsManager::sharedManager()
{
    // Returns whichever manager the slot holds now, which may be one installed by
    // `replaceSharedManager`.
    return sharedSlot().get();
}

void ConversationsManager::replaceSharedManager(std::shared_ptr<ConversationsManager> manager)
{
    // Later `sharedManager` calls, including those made by `ManagerConversations`, reach the new
    // manager. Callbacks of the old one stay tied to it through their weak pointers.
    sharedSlot().replace(std::move(manager));
}

std::shared_ptr<IContactsConversations> ConversationsManager::contactsConversations()
{
    // The adapter holds no state: each call goes to the shared coordinator or manager as they are
    // when it runs.
    return std::make_shared<ManagerConversations>();
}

std::shared_ptr<ConversationsManager> ConversationsManager::make(Roles roles)
{
    // Observing starts only after the `shared_ptr` owns the object, because `startObserving` calls
    // `shared_from_this`, which needs an existing owner and so cannot run inside the constructor.
    std::shared_ptr<ConversationsManager> manager(new ConversationsManager(completed(std::move(roles))));
    manager->startObserving();
    return manager;
}

ConversationsManager::ConversationsManager(Roles roles) : roles_(std::move(roles)) {}

ConversationsManager::~ConversationsManager() = default;

// Registers four notification handlers. Each runs on the posting thread and captures only a weak
// pointer, so a notification arriving after the manager is destroyed does nothing.
void ConversationsManager::startObserving()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    receivedObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidReceiveMessage), {}, NotificationDelivery::PostingThread,
                                   [weak](const Notification& notification) {
                                       if (auto self = weak.lock()) self->onDidReceiveMessage(notification);
                                   }));
    confirmedObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidSendMessageConfirmed), {},
                                   NotificationDelivery::PostingThread, [weak](const Notification& notification) {
                                       if (auto self = weak.lock()) self->onDidSendMessageConfirmed(notification);
                                   }));
    shownObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidShowConversationView), {},
                                   NotificationDelivery::PostingThread, [weak](const Notification&) {
                                       if (auto self = weak.lock()) {
                                           // The flag is written from whatever thread posts the
                                           // notification. The receive path reads it under the
                                           // same mutex.
                                           std::lock_guard<std::mutex> guard(self->mutex_);
                                           self->userIsInConversation_ = true;
                                       }
                                   }));
    hiddenObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidHideConversationView), {},
                                   NotificationDelivery::PostingThread, [weak](const Notification&) {
                                       if (auto self = weak.lock()) {
                                           std::lock_guard<std::mutex> guard(self->mutex_);
                                           self->userIsInConversation_ = false;
                                       }
                                   }));
}

// Calls the contacts role each time, so the result follows the current shared contacts manager
// unless a role was injected.
std::shared_ptr<ContactsManager> ConversationsManager::contactsManager() const { return roles_.contacts(); }

// Time comes from the clock role, so an injected clock fixes every timestamp set here.
QDateTime ConversationsManager::now() const { return roles_.clock(); }

// Post-increment: returns the current value and advances it, so consecutive sends get consecutive
// IDs.
std::int64_t ConversationsManager::getMessageID() { return nextMessageID_++; }

// Counts the sent messages still waiting for a confirmation.
std::size_t ConversationsManager::pendingMessageCount() const { return pendingSentMessages_.size(); }

// MARK: Sending

MessageModelPtr ConversationsManager::messageToSend(const QString& text, std::int64_t whisperTimeout,
                                                    const ContactModelPtr& contact)
{
    // An outgoing message starts as sending and already read, since the user wrote it. Both its
    // conversation and its recipient are the contact's public key.
    auto message = MessageModel::model();
    message->setStringValue(text);
    message->setStatus(MessageModel::StatusSending);
    message->setHasBeenRead(true);
    message->setConversationKey(contact->publicKey());
    message->setToKey(contact->publicKey());
    message->setFromKey(roles_.localPublicKey());
    message->setType(MessageModel::TypeText);
    message->setTimestamp(now());
    message->setTimeout(whisperTimeout);
    return message;
}

void ConversationsManager::sendMessageString(const QString& text, std::int64_t whisperTimeout,
                                             const ContactModelPtr& contact,
                                             ConversationsManagerHandlerWithMessage handler)
{
    // A null contact, or one with a missing or empty key, gets nothing stored or sent. The handler
    // still hears back, with nullptr.
    if (!contact || !contact->publicKey() || contact->publicKey()->isEmpty()) {
        appLog(QStringLiteral("ERROR: Failed to save message to Core Data: the contact has no public key"));
        if (handler) handler(nullptr);
        return;
    }
    auto message = messageToSend(text, whisperTimeout, contact);
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    // The message is saved before it is sent. The closure holds the message strongly, so the
    // handler gets it back whether or not the manager still exists.
    roles_.store->addMessage(message, [weak, message, handler = std::move(handler)](const OptionalError& error) {
        auto self = weak.lock();
        if (error) {
            logSaveFailure(error);
            // Shown as not sent, with its text, so that nothing the user wrote vanishes.
            message->setStatus(MessageModel::StatusFailed);
            if (self) {
                // Recording the refused message lets `canSendAgain` accept it and lets
                // `refusedMessageCount` keep it out of paging offsets.
                self->unstoredMessages_.insert(message);
                if (auto conversation = self->conversationForConversationKey(message->conversationKey()))
                    conversation->addNewSentMessages({message});
            }
        } else if (self) {
            if (auto conversation = self->conversationForConversationKey(message->conversationKey()))
                conversation->addNewSentMessages({message});
            // A message goes onto the network only after the store has accepted it.
            self->sendAndObserveMessage(message);
        }
        // Runs in every branch, even after the manager is gone, with the message in whatever
        // status it reached.
        if (handler) handler(message);
    });
}

bool ConversationsManager::canSendAgain(const MessageModelPtr& message) const
{
    // A retry needs all three: a message, one the store refused earlier, and one still marked
    // failed. A message that was stored and then failed on the network is not in the set, so it
    // does not qualify.
    return message && unstoredMessages_.count(message) != 0 && message->status() == MessageModel::StatusFailed;
}

void ConversationsManager::sendMessageAgain(const MessageModelPtr& message)
{
    if (!canSendAgain(message)) return;
    // The status moves to sending, and is announced, before the store is asked, so the interface
    // shows the attempt at once.
    message->setStatus(MessageModel::StatusSending);
    postStatusChange(message);
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    roles_.store->addMessage(message, [weak, message](const OptionalError& error) {
        auto self = weak.lock();
        if (error) {
            logSaveFailure(error);
            message->setStatus(MessageModel::StatusFailed);
        } else if (self) {
            // The message leaves the refused set only after a successful save. If the save fails
            // again, it stays there and can be retried once more.
            self->unstoredMessages_.erase(message);
            self->sendAndObserveMessage(message);
        }
        // Announces the outcome of either branch, provided the manager still exists.
        if (self) self->postStatusChange(message);
    });
}

void ConversationsManager::postStatusChange(const MessageModelPtr& message)
{
    // The name is the base name, a dot and the conversation key, for example key "abc" gives
    // "<base>.abc". A message with no key gives a name that ends in the dot.
    NotificationCenter::defaultCenter().post(
        QStringLiteral("%1.%2").arg(QString::fromLatin1(kStatusDidChangeForMessage),
                                    message->conversationKey().value_or(QString())),
        QVariant::fromValue(shared_from_this()),
        {{QString::fromLatin1(ConversationsManagerNotificationMessageKey), QVariant::fromValue(message)}});
}

void ConversationsManager::sendAndObserveMessage(const MessageModelPtr& message)
{
    // -1 means no ID has been given yet. A retried message keeps its first ID. An entry already in
    // the map under the same ID is overwritten.
    if (message->messageID() == -1) message->setMessageID(getMessageID());
    const std::int64_t messageID = message->messageID();
    pendingSentMessages_[messageID] = message;
    // A missing text or recipient key is sent as an empty string.
    roles_.messenger->sendMessage(message->stringValue().value_or(QString()), message->toKey().value_or(QString()),
                                  messageID, message->timeout(), roles_.localUserName());
}

// MARK: Confirmation

void ConversationsManager::onDidSendMessageConfirmed(const Notification& notification)
{
    // A missing or non-numeric ID or code reads as 0, which falls outside 2xx and matches no
    // pending ID unless 0 was handed out.
    const std::int64_t messageID =
        notification.userInfo.value(QString::fromLatin1(SIPClientServiceNotificationMessageIDKey)).toLongLong();
    const std::int64_t code =
        notification.userInfo.value(QString::fromLatin1(SIPClientServiceNotificationResponseCodeKey)).toLongLong();
    // The pending map belongs to the main thread, where messages are sent.
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    auto handle = [weak, messageID, code] {
        if (auto self = weak.lock()) self->handleConfirmation(messageID, code);
    };
    // Runs at once on the main thread, otherwise queued to it, so only one thread touches the
    // pending map.
    if (isMainThread())
        handle();
    else
        runOnMain(handle);
}

void ConversationsManager::handleConfirmation(std::int64_t messageID, std::int64_t responseCode)
{
    // Each ID is confirmed only once: the entry is erased, so a second confirmation for the same
    // ID is logged and ignored.
    auto found = pendingSentMessages_.find(messageID);
    if (found == pendingSentMessages_.end()) {
        appLog(QStringLiteral("WARNING: Received confirmation but no matching messages was found."));
        return;
    }
    const MessageModelPtr message = found->second;
    pendingSentMessages_.erase(found);
    // The old status is kept so it can be restored if the store refuses the update.
    const std::int64_t before = message->status();
    // Any 2xx code counts as sent, for example 200 or 202. Codes such as 180 or 404 count as
    // failed.
    const std::int64_t status =
        responseCode >= 200 && responseCode < 300 ? MessageModel::StatusSent : MessageModel::StatusFailed;
    message->setStatus(status);
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    roles_.store->updateMessage(message, [weak, message, before, status](const OptionalError& error) {
        // What the store holds is what the interface shows: a status that was not written
        // stays as it was, and the next start-up turns it into failed.
        if (error && message->status() == status) message->setStatus(before);
        auto self = weak.lock();
        // Posts even when the update failed, so the interface redraws the restored status. The
        // sender is empty when the manager is gone, which is why this does not go through
        // `postStatusChange`.
        NotificationCenter::defaultCenter().post(
            QStringLiteral("%1.%2").arg(QString::fromLatin1(kStatusDidChangeForMessage),
                                        message->conversationKey().value_or(QString())),
            self ? QVariant::fromValue(self) : QVariant(),
            {{QString::fromLatin1(ConversationsManagerNotificationMessageKey), QVariant::fromValue(message)}});
    });
}

// MARK: Receiving

void ConversationsManager::onDidReceiveMessage(const Notification& notification)
{
    // Every field is copied off the notification on the posting thread. The closure takes copies,
    // and missing values read as empty or 0.
    const UserInfo& info = notification.userInfo;
    const QString text = info.value(QString::fromLatin1(SIPClientServiceNotificationMessageKey)).toString();
    const QString from = info.value(QString::fromLatin1(SIPClientServiceNotificationFromUserKey)).toString();
    const double seconds = info.value(QString::fromLatin1(SIPClientServiceNotificationTimestampKey)).toDouble();
    const QString pictureID = info.value(QString::fromLatin1(SIPClientServiceNotificationImageUUIDKey)).toString();
    const QString pictureKey = info.value(QString::fromLatin1(SIPClientServiceNotificationImageEnckeyKey)).toString();
    const std::uint64_t pictureBytes =
        info.value(QString::fromLatin1(SIPClientServiceNotificationImageSizeKey)).toULongLong();
    const std::int64_t timeout = info.value(QString::fromLatin1(SIPClientServiceNotificationTimeoutKey)).toLongLong();
    // The store ID depends only on the sender, the call ID and the message ID, so a message that
    // is delivered again maps to the same ID.
    const QString storeID = receivedMessageID(
        from, info.value(QString::fromLatin1(SIPClientServiceNotificationCallIDOfMessageKey)).toString(),
        info.value(QString::fromLatin1(SIPClientServiceNotificationMessageIDKey)).toULongLong());
    // Left unanswered (the manager gone, the main queue closed) it answers "not kept" when
    // its last copy goes.
    const MessageDeliveryPtr delivery =
        info.value(QString::fromLatin1(SIPClientServiceNotificationDeliveryKey)).value<MessageDeliveryPtr>();

    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    auto work = [weak, text, from, seconds, pictureID, pictureKey, pictureBytes, timeout, storeID, delivery] {
        auto self = weak.lock();
        if (!self) return;
        const ContactModelPtr contact = ContactsManager::contactForPublicKey(from);
        if (!contact) {
            // Until the contacts could be read from the store, the sender may be a friend: its
            // side is told the message was not kept, and sends it again later.
            const std::shared_ptr<ContactsManager> contacts = self->contactsManager();
            // `unread` is true only when a contacts manager exists and its list is not yet loaded.
            // In that case `kept(false)` makes the sender retry later. Once the list is loaded,
            // the unknown sender is answered "kept" so that it stops retrying.
            const bool unread = contacts && !contacts->isListLoaded();
            appLog(QStringLiteral("WARNING: Received a message that does not belong to any known contacts%1: %2.")
                       .arg(unread ? QStringLiteral(" (they cannot be read yet)") : QString(), from));
            if (delivery) delivery->kept(!unread);
            return;
        }
        if (contact->isBlocked()) {
            // A blocked contact is answered "kept", so its side stops resending, though nothing is
            // stored or shown.
            if (delivery) delivery->kept(true);
            return;
        }
        if (MessageModelPtr known = MessageModel::memoizedModels().objectForID(storeID)) {
            // A repeat of a message this run has already: the store only confirms it.
            self->persistContactMessage(known, from, delivery);
            return;
        }

        bool isRead = false;
        if (auto manager = self->contactsManager()) {
            const ContactModelPtr current = manager->currentContact();
            std::lock_guard<std::mutex> guard(self->mutex_);
            // The message counts as read only when the user is looking at this very sender's
            // conversation: the current contact's key matches and the conversation view is shown.
            isRead = current && current->publicKey() == from && self->userIsInConversation_;
        }
        MessageModelPtr message;
        // Without a call ID there is no stable ID, so the model keeps whatever ID a fresh model
        // gets and repeats of it cannot be recognised.
        if (storeID.isEmpty()) {
            message = MessageModel::model();
        } else {
            Message named;
            named.id = storeID;
            // Building the model from an entity carrying the derived ID lets the memo table and
            // the store's duplicate check recognise later copies.
            message = MessageModel::modelForEntity(named);
        }
        message->setStringValue(text);
        message->setStatus(MessageModel::StatusReceived);
        message->setType(MessageModel::TypeText);
        message->setHasBeenRead(isRead);
        message->setConversationKey(from);
        message->setFromKey(from);
        message->setToKey(self->roles_.localPublicKey());
        // The sender sends seconds since the epoch as a double, so 1.5 becomes 1500 ms, with any
        // fraction of a millisecond truncated.
        message->setTimestamp(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000.0), Qt::UTC));
        message->setTimeout(timeout);
        // A picture is recognised only when its ID, key and size are all present. The spec then
        // reads "id,key,bytes".
        const bool hasPicture = !pictureID.isEmpty() && !pictureKey.isEmpty() && pictureBytes > 0;
        if (hasPicture)
            message->setImageSpec(QStringLiteral("%1,%2,%3").arg(pictureID, pictureKey).arg(pictureBytes));
        // A size of 0 tells `receive` there is no picture to fetch.
        self->receive(message, from, hasPicture ? pictureBytes : 0, delivery);
    };
    // Conversations change, and the interface hears of it, on the main thread only.
    if (isMainThread())
        work();
    else
        runOnMain(work);
}

QString ConversationsManager::receivedMessageID(const QString& publicKey, const QString& callID,
                                               std::uint64_t messageID)
{
    // An empty call ID gives an empty ID. The same three inputs always give the same version 5
    // UUID. The newline separators keep the fields apart, so key "ab" with call "c" differs from
    // key "a" with call "bc". The result is upper-case and has no braces.
    if (callID.isEmpty()) return {};
    // A name-based UUID keeps the identifiers' form; the namespace is this store's own.
    static const QUuid space(QStringLiteral("5b0f0e56-8d2c-4c8e-9a57-2f4b6c1d7e31"));
    const QString name = publicKey + QLatin1Char('\n') + callID + QLatin1Char('\n') + QString::number(messageID);
    return QUuid::createUuidV5(space, name).toString(QUuid::WithoutBraces).toUpper();
}

void ConversationsManager::receive(const MessageModelPtr& message, const QString& publicKey, std::uint64_t pictureBytes,
                                   const MessageDeliveryPtr& delivery)
{
    // No picture, or a stated size above `kMaximumPictureBytes`, goes straight to persisting
    // without any download.
    if (pictureBytes == 0 || pictureBytes > kMaximumPictureBytes) {
        // A picture larger than any the application sends is not fetched at all: the peer
        // chose the size, and the buffer would be set aside before anything is checked.
        persistContactMessage(message, publicKey, delivery);
        return;
    }
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    roles_.pictures->getImage(message->imageSpec().value_or(QString()),
                              [weak, message, publicKey, delivery](const QImage& image) {
                                  // A null image, for example after a failed fetch, records a 0x0
                                  // size. The message is still persisted with its text.
                                  message->setImageSize(image.isNull() ? QSizeF(0, 0) : QSizeF(image.size()));
                                  // If the manager is gone, nothing is persisted and the delivery
                                  // is left for its own release to answer.
                                  if (auto self = weak.lock()) self->persistContactMessage(message, publicKey, delivery);
                              });
}

void ConversationsManager::persistContactMessage(const MessageModelPtr& message, const QString& publicKey,
                                                 const MessageDeliveryPtr& delivery)
{
    // Only contacts the user keeps may fill the store: a stranger or a blocked contact
    // leaves nothing behind.
    const ContactModelPtr sender = ContactsManager::contactForPublicKey(publicKey);
    if (!sender) {
        appLog(QStringLiteral("WARNING: Received a message that does not belong to any known contacts: %1.").arg(publicKey));
        message->forget();
        // Stranger and blocked messages are acknowledged as kept, so the sender stops resending,
        // and the model is forgotten.
        if (delivery) delivery->kept(true);
        return;
    }
    if (sender->isBlocked()) {
        message->forget();
        if (delivery) delivery->kept(true);
        return;
    }
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    // The sender hears from the store's thread, right after the commit, not after a turn of
    // the main queue.
    auto committed = [delivery](bool stored) {
        if (delivery) delivery->kept(stored);
    };
    roles_.store->addReceivedMessage(message, committed, [weak, message, publicKey](const OptionalError& error) {
        auto self = weak.lock();
        // A duplicate does not forget the model, since the model is the live copy the first
        // delivery stored and showed.
        if (error && error->domain == QLatin1String(MessageCoordinatorErrorDomain) &&
            error->code == MessagesCoordinatorErrorMessageExists)
            return;  // a repeat: stored and shown when its first copy came
        if (error && error->domain == QLatin1String(MessageCoordinatorErrorDomain) &&
            error->code == MessagesCoordinatorErrorSenderNotAContact) {
            appLog(QStringLiteral("WARNING: Received a message from a contact deleted meanwhile: %1.").arg(publicKey));
            message->forget();
            return;
        }
        if (error) {
            logSaveFailure(error);
            message->forget();
            return;
        }
        // The message is already stored at this point. With the manager gone, only the interface
        // update is skipped.
        if (!self) return;
        const ContactModelPtr contact = ContactsManager::contactForPublicKey(publicKey);
        if (!contact) {
            appLog(QStringLiteral("WARNING: Received a message that does not belong to any known contacts: %1.").arg(publicKey));
            return;
        }
        // A stored message from this contact marks it as connected, and the change is saved
        // without waiting for an answer.
        if (!contact->isConnected()) {
            contact->setIsConnected(true);
            if (auto manager = self->contactsManager()) manager->updateContact(contact, {});
        }
        // The message joins its conversation only after the store has committed it.
        if (auto conversation = self->conversationForConversationKey(contact->publicKey()))
            conversation->addNewReceivedMessages({message});
    });
}

// MARK: Call events

MessageModelPtr ConversationsManager::messageForVoiceCallSession(const VoiceCallEventSnapshot& session)
{
    // The direction comes from `wasStartedByUser`. A call the user placed goes from the local key
    // to the contact, and an incoming call goes the other way.
    const QString user = roles_.localPublicKey();
    auto message = MessageModel::model();
    message->setType(MessageModel::TypeCall);
    message->setHasBeenRead(true);
    message->setConversationKey(session.contactPublicKey);
    message->setFromKey(session.wasStartedByUser ? user : session.contactPublicKey);
    message->setToKey(session.wasStartedByUser ? session.contactPublicKey : user);
    return message;
}

void ConversationsManager::recordVoiceCallEventForCompletedSession(const VoiceCallEventSnapshot& session)
{
    // The local user's model belongs to the main thread; the call manager calls from its own.
    onMain([session](ConversationsManager& self) {
        // A completed call is stored as sent, with the duration as its text. It takes the end time
        // when that is valid, and the current clock time otherwise.
        auto message = self.messageForVoiceCallSession(session);
        message->setStatus(MessageModel::StatusSent);
        message->setStringValue(session.durationString);
        message->setTimestamp(session.endTimestamp.isValid() ? session.endTimestamp : self.now());
        self.recordVoiceCallEvent(message);
    });
}

void ConversationsManager::recordVoiceCallEventForMissedSession(const VoiceCallEventSnapshot& session)
{
    onMain([session](ConversationsManager& self) {
        auto message = self.messageForVoiceCallSession(session);
        // A missed call is stored as failed and stamped with the current time. It is read only
        // when the user placed the call, so an incoming missed call counts as unread.
        message->setStatus(MessageModel::StatusFailed);
        message->setTimestamp(self.now());
        message->setHasBeenRead(session.wasStartedByUser);
        self.recordVoiceCallEvent(message);
    });
}

// The work gets a reference to the live manager. If the manager is destroyed before a queued run,
// the work is skipped.
void ConversationsManager::onMain(std::function<void(ConversationsManager&)> work)
{
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    auto run = [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    };
    if (isMainThread())
        run();
    else
        runOnMain(run);
}

void ConversationsManager::recordVoiceCallEvent(const MessageModelPtr& message)
{
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    // A failed save logs the error and forgets the model. A successful one adds the event to its
    // conversation, if the manager still exists.
    roles_.store->addMessage(message, [weak, message](const OptionalError& error) {
        if (error) {
            logSaveFailure(error);
            message->forget();
            return;
        }
        if (auto self = weak.lock())
            if (auto conversation = self->conversationForConversationKey(message->conversationKey()))
                conversation->addNewReceivedMessages({message});
    });
}

// MARK: Loading

void ConversationsManager::fetchConversationsWithCompletionHandler(ConversationsManagerHandlerWithConversations handler)
{
    // On error the handler gets an empty list and the live set is left alone. On success the set
    // is replaced wholesale by the store's list, whereas `reloadConversations` merges.
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    roles_.store->fetchConversations(
        [weak, handler = std::move(handler)](const QList<ConversationModelPtr>& conversations, const OptionalError& error) {
            if (error) {
                appLog(QStringLiteral("ERROR: Failed to fetch conversations"));
                // The start-up waits on this answer; it goes on without conversations.
                if (handler) handler({});
                return;
            }
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                self->conversations_ = std::set<ConversationModelPtr>(conversations.begin(), conversations.end());
            }
            if (handler) handler(conversations);
        });
}

void ConversationsManager::reloadConversations()
{
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    // Lets the store subtract each conversation's refused messages from its counts. With the
    // manager gone it answers 0.
    auto refused = [weak](const ConversationModelPtr& conversation) -> std::int64_t {
        auto self = weak.lock();
        return self ? self->refusedMessageCount(conversation) : 0;
    };
    roles_.store->fetchConversationsAgain(
        refused, [weak](const QList<ConversationModelPtr>& stored, const OptionalError& error) {
            auto self = weak.lock();
            if (error || !self) {
                if (error) appLog(QStringLiteral("ERROR: Failed to fetch conversations"));
                return;
            }
            std::set<ConversationModelPtr> live;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                // Stored conversations are merged into the live set, so conversations created
                // since the last load stay in it.
                self->conversations_.insert(stored.begin(), stored.end());
                live = self->conversations_;
            }
            // One the store holds nothing of (a new store took the place of a damaged one)
            // keeps only what it never stored.
            for (const auto& conversation : live)
                if (!stored.contains(conversation))
                    conversation->takeStoredCounts(0, 0, self->refusedMessageCount(conversation));
            // The notification carries only the conversations the store returned, not the whole
            // live set.
            NotificationCenter::defaultCenter().post(
                QString::fromLatin1(kDidReloadConversations), QVariant::fromValue(self),
                {{QString::fromLatin1(ConversationsManagerNotificationConversationsKey), QVariant::fromValue(stored)}});
        });
}

std::int64_t ConversationsManager::refusedMessageCount(const ConversationModelPtr& conversation) const
{
    // A null conversation counts 0. Otherwise every refused message is tested against the
    // conversation, one pass per call.
    if (!conversation) return 0;
    // The refused messages are few and the loaded ones may be many.
    return std::count_if(unstoredMessages_.begin(), unstoredMessages_.end(),
                         [&](const MessageModelPtr& message) { return conversation->holdsMessage(message); });
}

namespace {

// A page the store answered goes into its conversation before the caller hears of it.
MessagesCoordinatorHandlerWithMessages addingStoredMessagesTo(const ConversationModelPtr& conversation,
                                                              ConversationsManagerHandlerWithMessages handler)
{
    // On error the conversation is left unchanged and the caller's handler is never called.
    return [conversation, handler = std::move(handler)](const QList<MessageModelPtr>& messages,
                                                        const OptionalError& error) {
        if (error) {
            appLog(QStringLiteral("ERROR: Failed to fetch messagses for conversation."));
            return;
        }
        conversation->addStoredMessages(messages);
        if (handler) handler(messages);
    };
}

}  // namespace

void ConversationsManager::fetchMessagesForConversation(const ConversationModelPtr& conversation,
                                                        ConversationsManagerHandlerWithMessages handler,
                                                        std::uint64_t pageSize)
{
    // The offset is the stored messages loaded minus the refused ones, floored at zero. For
    // example, 50 loaded with 3 refused asks from offset 47, and 2 loaded with 5 refused asks from
    // 0 rather than wrapping around.
    if (!conversation) return;
    // The offset counts what the store holds: whispers and messages it refused are loaded but
    // not stored, and counting them would skip stored messages.
    const std::uint64_t refused = static_cast<std::uint64_t>(refusedMessageCount(conversation));
    const std::uint64_t stored = conversation->storedMessagesLoaded();
    roles_.store->fetchMessagesForConversationKey(conversation->conversationKey(), conversation->messagesToLoad(pageSize),
                                                  stored > refused ? stored - refused : 0,
                                                  addingStoredMessagesTo(conversation, std::move(handler)));
}

void ConversationsManager::fetchMessagesForConversation(const ConversationModelPtr& conversation,
                                                        const QDateTime& upUntil,
                                                        ConversationsManagerHandlerWithMessages handler)
{
    if (!conversation) return;
    // Fetches from the earliest loaded message back to `upUntil`. With nothing loaded, it starts
    // from the current clock time.
    QDateTime from = conversation->earliestMessageTimestamp();
    if (!from.isValid()) from = now();
    roles_.store->fetchMessagesForConversationKey(
        conversation->conversationKey(), from, upUntil,
        addingStoredMessagesTo(conversation, std::move(handler)));
}

void ConversationsManager::fetchMessagesWithSearchKey(const QString& searchKey,
                                                      ConversationsManagerHandlerWithMessages handler)
{
    // Search results go to the caller only and are not added to any conversation. On error the
    // handler is not called.
    roles_.store->fetchMessagesWithSearchKey(
        searchKey, [searchKey, handler = std::move(handler)](const QList<MessageModelPtr>& messages, const OptionalError& error) {
            if (error) {
                appLog(QStringLiteral("ERROR: Failed to fetch messages for search key: %1.").arg(searchKey));
                return;
            }
            if (handler) handler(messages);
        });
}

void ConversationsManager::setAllSendingMessagesToFailed(ConversationsManagerHandlerWithError handler)
{
    // Passes straight to the store and hands it the caller's handler.
    roles_.store->setAllSendingMessagesToFailed(std::move(handler));
}

// MARK: Reading and deleting

void ConversationsManager::markAllMessagesAsReadForConversation(const ConversationModelPtr& conversation)
{
    if (!conversation) return;
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    // The whole pass happens in the store first. The conversation's count is reset only after the
    // update succeeds.
    roles_.store->fetchUnreadMessagesForConversationKey(
        conversation->conversationKey(),
        [weak, conversation](const QList<MessageModelPtr>& fetched, const OptionalError&) {
            auto self = weak.lock();
            if (!self) return;
            const QList<MessageModelPtr> unread = fetched;
            // Messages are marked read before the write. A failed write sets them back to unread,
            // so memory matches the store.
            for (const auto& message : unread) message->setHasBeenRead(true);
            self->roles_.store->updateMessages(unread, [conversation, unread](const OptionalError& error) {
                if (error) {
                    for (const auto& message : unread) message->setHasBeenRead(false);
                    appLog(QStringLiteral("ERROR: Failed to update all messages as read."));
                    return;
                }
                // Whispers are never stored, so the store's pass did not reach them; their
                // count is cleared with the rest, and a later removal must not lower it again.
                for (const auto& message : conversation->messages())
                    if (message->timeout() > 0) message->setHasBeenRead(true);
                conversation->resetUnreadCountAndNotify();
            });
        });
}

// Messages are grouped by conversation key in the order each key first appears, for example [a1,
// b1, a2] gives two store calls, a:[a1, a2] then b:[b1]. Null messages are skipped, and a missing
// key groups under the empty string.
void ConversationsManager::deleteMessages(const QList<MessageModelPtr>& messages)
{
    QStringList order;
    QHash<QString, QList<MessageModelPtr>> groups;
    for (const auto& message : messages) {
        if (!message) continue;
        const QString key = message->conversationKey().value_or(QString());
        if (!groups.contains(key)) order.append(key);
        groups[key].append(message);
    }
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    for (const auto& key : order) {
        const QList<MessageModelPtr> group = groups.value(key);
        // Each group is removed independently, so one failed group leaves the others removed. The
        // conversation drops the messages only after the store succeeds.
        roles_.store->removeMessages(group, [weak, key, group](const OptionalError& error) {
            if (error) {
                appLog(QStringLiteral("ERROR: Failed to remove messages from conversation."));
                return;
            }
            if (auto self = weak.lock())
                if (auto conversation = self->conversationForConversationKey(key)) conversation->removeMessages(group);
        });
    }
}

void ConversationsManager::deleteAllMessagesForConversationKey(const QString& conversationKey,
                                                               ConversationsManagerHandlerWithError handler)
{
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    // The two counts the store returns are not used. The handler is always called and gets the
    // store's error, or none.
    roles_.store->removeAllMessagesForConversationKey(
        conversationKey, [weak, conversationKey, handler = std::move(handler)](std::int64_t, std::int64_t,
                                                                               const OptionalError& error) {
            if (error) {
                appLog(QStringLiteral("ERROR: Failed to remove messages from conversation."));
            } else if (auto self = weak.lock()) {
                if (auto conversation = self->conversationForConversationKey(conversationKey))
                    conversation->removeAllMessages();
            }
            if (handler) handler(error);
        });
}

void ConversationsManager::deleteAllConversations()
{
    std::weak_ptr<ConversationsManager> weak = shared_from_this();
    // The conversations are cleared in memory only after the store has removed every message.
    roles_.store->removeAllMessages([weak](const OptionalError& error) {
        if (error) {
            appLog(QStringLiteral("ERROR: Failed to delete all conversations."));
            return;
        }
        auto self = weak.lock();
        if (!self) return;
        std::set<ConversationModelPtr> former;
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            // Swapping under the lock empties the set at once. The per-conversation work then runs
            // with `mutex_` released, so nothing it triggers runs while this lock is held.
            former.swap(self->conversations_);
        }
        // The former conversations go out with the notification, so observers can drop whatever
        // they kept for them.
        QList<ConversationModelPtr> formerList(former.begin(), former.end());
        for (const auto& conversation : formerList) {
            // The badge counted their unread messages, which are gone now.
            if (conversation->unreadMessagesCount() + conversation->unreadWhisperCount() != 0)
                conversation->resetUnreadCountAndNotify();
            conversation->forget();
        }
        NotificationCenter::defaultCenter().post(
            QString::fromLatin1(kDidDeleteAllConversations), QVariant::fromValue(self),
            {{QString::fromLatin1(ConversationsManagerNotificationConversationsKey), QVariant::fromValue(formerList)}});
    });
}

// MARK: The live set

ConversationModelPtr ConversationsManager::conversationForConversationKey(const std::optional<QString>& conversationKey)
{
    // A lookup that finds no model returns nullptr and leaves the set alone. Otherwise the
    // conversation is added to the live set, where a repeat is ignored.
    auto conversation = ConversationModel::modelWithConversationKey(conversationKey);
    if (!conversation) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    conversations_.insert(conversation);
    return conversation;
}

QList<ConversationModelPtr> ConversationsManager::conversations() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy taken under the lock, in the set's own order rather than the order
    // conversations were added.
    return QList<ConversationModelPtr>(conversations_.begin(), conversations_.end());
}

bool ConversationsManager::hasConversations() const
{
    // Reads the live set under the same mutex that guards every change to it.
    std::lock_guard<std::mutex> guard(mutex_);
    return !conversations_.empty();
}
