#pragma once

#include "Foundation/error.h"
#include "Foundation/notification_center.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"

#include <QDateTime>
#include <QImage>
#include <QMetaType>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class ContactsManager;
class IContactsConversations;
class MessageDelivery;
using MessageDeliveryPtr = std::shared_ptr<MessageDelivery>;
class MessagesCoordinator;

// What the conversation service asks of the SIP client service: send one message or
// whisper; the outcome comes later as "kDidSendMessageConfirmed" with the message number.
class IConversationMessenger {
public:
    virtual ~IConversationMessenger() = default;
    virtual void sendMessage(const QString& text, const QString& publicKey, std::int64_t messageID,
                             std::int64_t whisperTimeout, const QString& user) = 0;
};

// What it asks of the chat-core service: the picture of a picture spec, or a null image;
// the handler runs on the main queue.
class IConversationPictures {
public:
    virtual ~IConversationPictures() = default;
    virtual void getImage(const QString& pictureSpec, std::function<void(const QImage&)> handler) = 0;
};

// A finished voice call as the call manager hands it over: a snapshot, so the event is the
// call as it ended whatever the session does next.
struct VoiceCallEventSnapshot {
    QString contactPublicKey;
    bool wasStartedByUser = false;
    // The completed call's duration text.
    QString durationString;
    QDateTime endTimestamp;
};

using ConversationsManagerHandlerWithMessage = std::function<void(const MessageModelPtr& message)>;
using ConversationsManagerHandlerWithMessages = std::function<void(const QList<MessageModelPtr>& messages)>;
using ConversationsManagerHandlerWithConversations =
    std::function<void(const QList<ConversationModelPtr>& conversations)>;
using ConversationsManagerHandlerWithError = std::function<void(const OptionalError& error)>;

// The conversation service: turns what the user types into stored messages and SIP sends,
// follows each send to its delivery confirmation, turns received messages into stored
// messages of the sender's conversation, records call events, and keeps the live set of
// conversation models. A message is sent only after the store accepted it (a whisper is
// never stored). Conversation models change, and the notifications the interface observes
// are posted, on the main thread only.
class ConversationsManager : public std::enable_shared_from_this<ConversationsManager> {
public:
    // Where the service reaches its neighbours; empty entries take the application's.
    struct Roles {
        std::shared_ptr<MessagesCoordinator> store;
        std::shared_ptr<IConversationMessenger> messenger;
        std::shared_ptr<IConversationPictures> pictures;
        std::function<std::shared_ptr<ContactsManager>()> contacts;
        // The local user's public key and SIP user name.
        std::function<QString()> localPublicKey;
        std::function<QString()> localUserName;
        std::function<QDateTime()> clock;
    };

    // The most bytes a received message may announce for its picture; a larger one is not
    // fetched (the message keeps its spec, with no image size).
    static constexpr std::uint64_t kMaximumPictureBytes = 8u * 1024u * 1024u;

    static std::shared_ptr<ConversationsManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<ConversationsManager> manager);
    // What the contact service uses to move and reload a replaced contact's messages.
    static std::shared_ptr<IContactsConversations> contactsConversations();

    // Observes received messages and the conversation view from here on.
    static std::shared_ptr<ConversationsManager> make(Roles roles = {});
    ~ConversationsManager();
    ConversationsManager(const ConversationsManager&) = delete;
    ConversationsManager& operator=(const ConversationsManager&) = delete;

    // The handler gets the message once the store answered, also when storing failed (the
    // message is then added as failed, with its text, and not sent).
    void sendMessageString(const QString& text, std::int64_t whisperTimeout, const ContactModelPtr& contact,
                           ConversationsManagerHandlerWithMessage handler);
    // Whether the message is one the store could not take; such a one may be sent again.
    bool canSendAgain(const MessageModelPtr& message) const;
    // Stores and sends such a message; it stays failed while the store still refuses it.
    void sendMessageAgain(const MessageModelPtr& message);
    // The two events of the SIP user agent; registered at creation, callable from any thread.
    void onDidSendMessageConfirmed(const Notification& notification);
    void onDidReceiveMessage(const Notification& notification);
    // Stores a received message and adds it to the sender's conversation; main thread. The
    // delivery is told once the store committed the message (or could not), from the store's
    // thread; a message of a stranger or a blocked contact is kept by being dropped.
    void persistContactMessage(const MessageModelPtr& message, const QString& publicKey,
                               const MessageDeliveryPtr& delivery = {});
    // The store's identifier of a received message: the same for every copy of one message
    // (sender, Call-ID, message id), so that a repeat is stored once; a fresh one without a
    // Call-ID.
    static QString receivedMessageID(const QString& publicKey, const QString& callID, std::uint64_t messageID);

    // From the voice-call manager, any thread.
    void recordVoiceCallEventForCompletedSession(const VoiceCallEventSnapshot& session);
    void recordVoiceCallEventForMissedSession(const VoiceCallEventSnapshot& session);

    // The stored conversations become the live set; the handler only after a good load.
    void fetchConversationsWithCompletionHandler(ConversationsManagerHandlerWithConversations handler);
    // Once the store opens after it could not be read: the stored conversations join the live
    // set, each live one takes the stored counts and newest message (one made meanwhile was
    // made empty), and "kDidReloadConversations" names the stored ones. Main thread.
    void reloadConversations();
    // The next page of older stored messages, at most pageSize; no handler call when the store
    // fails.
    void fetchMessagesForConversation(const ConversationModelPtr& conversation,
                                      ConversationsManagerHandlerWithMessages handler,
                                      std::uint64_t pageSize = ConversationModel::kMaximumMessagesToLoad);
    // Every stored message from the date up to the earliest loaded one.
    void fetchMessagesForConversation(const ConversationModelPtr& conversation, const QDateTime& upUntil,
                                      ConversationsManagerHandlerWithMessages handler);
    void fetchMessagesWithSearchKey(const QString& searchKey, ConversationsManagerHandlerWithMessages handler);
    void setAllSendingMessagesToFailed(ConversationsManagerHandlerWithError handler);
    void markAllMessagesAsReadForConversation(const ConversationModelPtr& conversation);
    // Removed from the store, then from their conversations; a failed removal leaves the
    // conversations as they are.
    void deleteMessages(const QList<MessageModelPtr>& messages);
    // Every stored message of the key, loaded or not, then the conversation's messages and
    // counts. The handler gets the store's error; main queue.
    void deleteAllMessagesForConversationKey(const QString& conversationKey,
                                             ConversationsManagerHandlerWithError handler);
    void deleteAllConversations();

    // The memoized model of the key, added to the live set; none for no key. Main thread.
    ConversationModelPtr conversationForConversationKey(const std::optional<QString>& conversationKey);
    QList<ConversationModelPtr> conversations() const;
    bool hasConversations() const;

    // Messages sent and not confirmed yet; for tests.
    std::size_t pendingMessageCount() const;

private:
    explicit ConversationsManager(Roles roles);
    void startObserving();

    MessageModelPtr messageToSend(const QString& text, std::int64_t whisperTimeout, const ContactModelPtr& contact);
    MessageModelPtr messageForVoiceCallSession(const VoiceCallEventSnapshot& session);
    void recordVoiceCallEvent(const MessageModelPtr& message);
    void sendAndObserveMessage(const MessageModelPtr& message);
    void handleConfirmation(std::int64_t messageID, std::int64_t responseCode);
    void postStatusChange(const MessageModelPtr& message);
    void receive(const MessageModelPtr& message, const QString& publicKey, std::uint64_t pictureBytes,
                 const MessageDeliveryPtr& delivery);
    std::int64_t getMessageID();
    // Loaded messages of the conversation that the store refused (and that may be sent again).
    std::int64_t refusedMessageCount(const ConversationModelPtr& conversation) const;
    QDateTime now() const;
    // Runs the work on the main thread: at once there, else queued.
    void onMain(std::function<void(ConversationsManager&)> work);

    Roles roles_;
    std::shared_ptr<ContactsManager> contactsManager() const;

    mutable std::mutex mutex_;
    std::set<ConversationModelPtr> conversations_;  // guarded by mutex_, changed on the main thread
    bool userIsInConversation_ = false;             // guarded by mutex_
    // Main thread only.
    std::map<std::int64_t, MessageModelPtr> pendingSentMessages_;
    std::set<MessageModelPtr> unstoredMessages_;
    std::int64_t nextMessageID_ = 0;

    ScopedNotificationObserver receivedObserver_;
    ScopedNotificationObserver confirmedObserver_;
    ScopedNotificationObserver shownObserver_;
    ScopedNotificationObserver hiddenObserver_;
};

Q_DECLARE_METATYPE(std::shared_ptr<ConversationsManager>)
