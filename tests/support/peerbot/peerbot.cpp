/*
 * Reads command lines, splits each into a name and words with PeerbotArguments, finds the name in
 * a fixed table and runs the matching member, which calls the application's shared services and
 * managers. Results come back later through completion handlers, notification observers registered
 * at construction, the voice-call delegate and a log hook, and each one prints a single line to
 * stdout. Text that goes out is escaped so an event never spans two lines, and text that comes in
 * is unescaped. Members share nickname_, nextMessageID_ and quitting_; handlers that capture this
 * need the Peerbot to outlive them.
 */
#include "support/peerbot/peerbot.h"

#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "Foundation/notification_names.h"
#include "Core/client_notification_listener.h"
#include "Core/message_delivery.h"
#include "Core/communicator_service.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/invite_manager.h"
#include "Core/presence_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "Core/sip_client_service.h"
#include "core/agent/sip_client.h"
#include "core/foundation/log.h"

namespace {

// The one user name passed to every service call and stored in the user model, so every command
// acts for the same user.
const QString kUser = QStringLiteral("default_user");

// A function-local static, so the mutex exists on the first print from any thread; it keeps lines
// written by handlers on different threads from interleaving.
std::mutex& printMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString number(std::int64_t value) { return QString::number(value); }

}  // namespace

// The agent's call events as lines; the voice-call manager of the application hears them
// through the same delegate.
class PeerbotEvents : public ClientNotificationListenerVoiceCallDelegate {
public:
    // Prints "call incoming ID KEY"; the other events print "call WHAT ID".
    void onDidReceiveVoiceCall(std::int64_t callID, const QString& publicKey) override
    {
        Peerbot::print("call incoming " + number(callID) + " " + publicKey);
    }
    void onVoiceCallWasRejected(std::int64_t callID) override { Peerbot::print("call rejected " + number(callID)); }
    void onVoiceCallWasAccepted(std::int64_t callID) override { Peerbot::print("call accepted " + number(callID)); }
    void onVoiceCallDidFail(std::int64_t callID) override { Peerbot::print("call failed " + number(callID)); }
    void onVoiceCallDidStart(std::int64_t callID) override { Peerbot::print("call started " + number(callID)); }
    void onVoiceCallDidEnd(std::int64_t callID) override { Peerbot::print("call ended " + number(callID)); }
    void onVoiceCallIsRinging(std::int64_t callID) override { Peerbot::print("call ringing " + number(callID)); }
};

// Splits on single spaces only, so a tab stays inside a word, and runs of spaces are skipped. The
// first word is the command name; each later word keeps its offset in line_ so the raw text can be
// taken from it later. For example, "send K hi  there" gives the name "send", the words K, hi and
// there, and the starts 5, 7 and 11.
PeerbotArguments::PeerbotArguments(const QString& line) : line_(line)
{
    int i = 0;
    const int n = static_cast<int>(line.size());
    bool first = true;
    while (i < n) {
        while (i < n && line[i] == QLatin1Char(' ')) ++i;
        if (i >= n) break;
        const int start = i;
        while (i < n && line[i] != QLatin1Char(' ')) ++i;
        const QString word = line.mid(start, i - start);
        if (first) {
            name_ = word;
            first = false;
        } else {
            words_.push_back(word);
            starts_.push_back(start);
        }
    }
}

// Takes the rest of the raw line from word i, so blanks inside the text survive. For "send K hi
// there", textFrom(1) gives "hi  there". The result is empty when i is past the last word.
QString PeerbotArguments::textFrom(int i) const
{
    if (i >= count()) return {};
    return Peerbot::unescape(line_.mid(starts_[static_cast<std::size_t>(i)]));
}

// Needs at least two words from i on. For "whisper K a b 5", from is 10 and last is 14, so mid
// gives "a b " and the chop leaves "a b". If several blanks come before the last word, only one of
// them is removed.
QString PeerbotArguments::textFromWithoutLast(int i) const
{
    if (i >= count() - 1) return {};
    const int from = starts_[static_cast<std::size_t>(i)];
    const int last = starts_.back();
    QString text = line_.mid(from, last - from);
    // The one blank before the last word separates it; blanks of the text stay.
    if (text.endsWith(QLatin1Char(' '))) text.chop(1);
    return Peerbot::unescape(text);
}

// Each entry holds the name, the fewest words that must follow it, the usage text and the member
// to run. Built once on first use; execute checks the minimum, so members may read words up to
// that count unchecked.
const std::vector<Peerbot::Command>& Peerbot::commands()
{
    static const std::vector<Command> table{
        {"create", 1, "create NICKNAME", &Peerbot::create},
        {"nickname", 1, "nickname NICKNAME", &Peerbot::nickname},
        {"key", 0, "key", &Peerbot::key},
        {"start", 0, "start", &Peerbot::start},
        {"stop", 0, "stop", &Peerbot::stop},
        {"register", 0, "register", &Peerbot::registerUser},
        {"subscribe", 1, "subscribe KEY", &Peerbot::subscribe},
        {"send", 2, "send KEY TEXT", &Peerbot::send},
        {"whisper", 3, "whisper KEY TEXT SECONDS", &Peerbot::whisper},
        {"call", 1, "call KEY", &Peerbot::call},
        {"answer", 1, "answer ID", &Peerbot::answer},
        {"reject", 1, "reject ID", &Peerbot::reject},
        {"hangup", 1, "hangup ID", &Peerbot::hangup},
        {"contact", 1, "contact KEY", &Peerbot::contact},
        {"keepalive", 1, "keepalive MS", &Peerbot::keepAlive},
        {"invite", 1, "invite KEY", &Peerbot::invite},
        {"poll", 1, "poll MS", &Peerbot::poll},
        {"contacts", 0, "contacts", &Peerbot::listContacts},
        {"quit", 0, "quit", &Peerbot::quit},
    };
    return table;
}

// Observers are registered before anything can run, and events_ is held here so the delegate lives
// as long as the bot. The hook compares whole messages, so only these two exact log texts print.
Peerbot::Peerbot() : events_(std::make_shared<PeerbotEvents>())
{
    observe();
    SIPClientService::sharedService()->setVoiceCallDelegate(events_);
    // The core's stop runs beside the agent's: its first and last lines tell when it ran.
    set_log_hook([](log_level, std::string_view message) {
        if (message == "stopping communicator")
            print("core stopping");
        else if (message == "stopped")
            print("core stopped");
    });
}

// Clears the hook set in the constructor, so core log messages stop printing lines once the bot is
// gone.
Peerbot::~Peerbot() { set_log_hook({}); }

// Builds the whole line and newline before taking the lock, then writes it in one fwrite and
// flushes, so a reader of stdout sees each line as soon as it is printed.
void Peerbot::print(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(printMutex());
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// The backslash is doubled so unescape can undo the other two. For example, a newline between a
// and b becomes the three characters a, backslash, n, then b.
QString Peerbot::escape(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

// A backslash followed by n or r turns into a newline or carriage return; followed by any other
// character it yields that character, so two backslashes give one. A backslash at the very end is
// kept as it is.
QString Peerbot::unescape(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\\') || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const QChar next = text[++i];
        if (next == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (next == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else
            out += next;
    }
    return out;
}

// The application's managers read the user's name and nickname from the user model.
void Peerbot::takeUser()
{
    // Called after create and after each nickname change, so the model always holds kUser and the
    // current nickname_.
    auto user = UserManager::sharedManager()->user();
    user->setStringValue(kUser);
    user->setNickname(nickname_);
}

void Peerbot::contact(const PeerbotArguments& a)
{
    // A pending inviter is accepted; anyone else is added as an accepted contact.
    auto contact = ContactModel::modelForPublicKey(a.word(0));
    // When no model comes back for the key, only the error line prints.
    if (!contact) return print(QStringLiteral("error contact"));
    contact->setHasPendingInvitation(false);
    // The handler prints the key and the error code, 0 on success, and subscribes to the contact's
    // presence whether or not the update failed.
    ContactsManager::sharedManager()->updateOrAddContact(contact, [contact](const OptionalError& error) {
        print("contact " + escape(*contact->publicKey()) + " " + number(error ? error->code : 0));
        PresenceManager::sharedManager()->subscribeToContact(contact);
    });
}

void Peerbot::keepAlive(const PeerbotArguments& a)
{
    // toLongLong yields 0 for text that is not a number, so "abc" fails the check just as 0 or a
    // negative value does. A good value replaces the shared presence manager with one that uses
    // this interval, then starts its keepalive.
    const auto interval = std::chrono::milliseconds(a.word(0).toLongLong());
    if (interval.count() <= 0) return print(QStringLiteral("error keepalive"));
    PresenceManager::replaceSharedManager(PresenceManager::make({}, interval));
    PresenceManager::sharedManager()->startKeepAlive();
}

void Peerbot::invite(const PeerbotArguments& a)
{
    InviteManager::sharedManager()->inviteInviteeWithPublicKey(
        a.word(0), [](const OptionalError& error) { print("invited " + number(error ? error->code : 0)); });
}

void Peerbot::poll(const PeerbotArguments& a)
{
    // Parsed like keepalive. The interval is set on the service before polling starts, so polling
    // begins with it.
    const auto interval = std::chrono::milliseconds(a.word(0).toLongLong());
    if (interval.count() <= 0) return print(QStringLiteral("error poll"));
    CommunicatorService::sharedService()->setInvitationPollInterval(interval);
    InviteManager::sharedManager()->startPollingForInvitationsForUser();
}

void Peerbot::listContacts(const PeerbotArguments&)
{
    // The error is ignored. Each contact prints "listed KEY PENDING NICK", with PENDING as 1 or 0,
    // and the count comes last so a reader knows the list has ended.
    ContactsManager::sharedManager()->fetchAllContacts([](const QList<ContactModelPtr>& contacts, const OptionalError&) {
        for (const ContactModelPtr& contact : contacts)
            print("listed " + escape(contact->publicKey().value_or(QString())) + " " +
                  number(contact->hasPendingInvitation()) + " " + escape(contact->nickname().value_or(QString())));
        print("contacts " + number(contacts.size()));
    });
}

// Blocks run on the thread that posts the notification, which is why print locks. Each
// registration is kept in observers_ with its center.
void Peerbot::observe()
{
    auto& center = NotificationCenter::defaultCenter();
    const auto add = [&](const char* name, NotificationCenter::Block block) {
        observers_.emplace_back(center, center.addObserver(QString::fromLatin1(name), QVariant(),
                                                           NotificationDelivery::PostingThread, std::move(block)));
    };
    add(kDidRegisterUser, [](const Notification& n) {
        // Prints "registered CODE" with the response code, which answers the register command.
        print("registered " + number(n.userInfo.value(SIPClientServiceNotificationResponseCodeKey).toLongLong()));
    });
    add(kDidSubscribeToContact, [](const Notification&) { print(QStringLiteral("subscribed")); });
    add(kDidReceiveNotification, [](const Notification& n) {
        // Each presence entry is a map; its contactPublicKey and status print as one line.
        for (const QVariant& entry : n.userInfo.value(SIPClientServiceNotificationPresenceListKey).toList()) {
            const QVariantMap contact = entry.toMap();
            print("presence " + escape(contact.value(QStringLiteral("contactPublicKey")).toString()) + " " +
                  escape(contact.value(QStringLiteral("status")).toString()));
        }
    });
    add(kDidSendMessageConfirmed, [](const Notification& n) {
        // The message ID prints unsigned, the same way sendText numbered it, so a "confirmed ID
        // CODE" line can be matched to its "sending ID".
        print("confirmed " + QString::number(n.userInfo.value(SIPClientServiceNotificationMessageIDKey).toULongLong()) +
              " " + number(n.userInfo.value(SIPClientServiceNotificationResponseCodeKey).toLongLong()));
    });
    // Shared by every copy of the handler below; the mutex guards keys because messages may arrive
    // on different threads.
    struct PrintedMessages {
        std::mutex mutex;
        std::set<QString> keys;
    };
    add(kDidReceiveMessage, [printed = std::make_shared<PrintedMessages>()](const Notification& n) {
        const QString from = escape(n.userInfo.value(SIPClientServiceNotificationFromUserKey).toString());
        const QString id = QString::number(n.userInfo.value(SIPClientServiceNotificationMessageIDKey).toULongLong());
        const QString text = escape(n.userInfo.value(SIPClientServiceNotificationMessageKey).toString());
        const auto timeout = n.userInfo.value(SIPClientServiceNotificationTimeoutKey).toLongLong();
        // Known again by the key the application's store uses; without a store the program
        // keeps the keys itself.
        const QString key = ConversationsManager::receivedMessageID(
            n.userInfo.value(SIPClientServiceNotificationFromUserKey).toString(),
            n.userInfo.value(QString::fromLatin1(SIPClientServiceNotificationCallIDOfMessageKey)).toString(),
            n.userInfo.value(SIPClientServiceNotificationMessageIDKey).toULongLong());
        // An empty key is never recorded, so such a message never counts as a repeat. insert fails
        // only when the key was seen before.
        bool repeat = false;
        if (!key.isEmpty()) {
            std::lock_guard<std::mutex> lock(printed->mutex);
            repeat = !printed->keys.insert(key).second;
        }
        // Repeat wins over whisper, and whisper over message; a nonzero timeout marks a whisper.
        if (repeat)
            print("repeat " + from + " " + id + " " + text);
        else if (timeout != 0)
            print("whisper " + from + " " + id + " " + number(timeout) + " " + text);
        else
            print("message " + from + " " + id + " " + text);
        // The peer keeps no store: a message it printed is delivered.
        if (auto delivery = n.userInfo.value(SIPClientServiceNotificationDeliveryKey).value<MessageDeliveryPtr>())
            delivery->kept(true);
    });
    // Prints one "contact presence KEY 1" or "... 0" line per changed contact.
    add(kPresenceDidChangeForContacts, [](const Notification& n) {
        for (const auto& contact : n.userInfo.value(PresenceManagerNotificationUpdatedContactsKey).value<QList<ContactModelPtr>>())
            print("contact presence " + escape(contact->publicKey().value_or(QString())) + " " + number(contact->isOnline()));
    });
    // Prints each pending inviter's key and nickname.
    add(kDidReceiveInvitations, [](const Notification& n) {
        for (const auto& contact :
             n.userInfo.value(InviteManagerNotificationPendingContactsKey).value<QList<ContactModelPtr>>())
            print("invitation " + escape(contact->publicKey().value_or(QString())) + " " +
                  escape(contact->nickname().value_or(QString())));
    });
    // A nonzero status is a failure code; zero means the communicator is up, and the port it
    // listens on is printed.
    add(kDidStartCommunicator, [](const Notification& n) {
        const auto status = n.userInfo.value(SIPClientServiceNotificationCommunicatorStatusKey).toLongLong();
        if (status != 0)
            print("start failed " + number(status));
        else
            print("listening " + number(n.userInfo.value(SIPClientServiceNotificationCommunicatorPortKey).toLongLong()));
    });
}

// A blank line does nothing. The table is searched in order for an exact name. Too few words print
// the usage and run nothing: "send K" has one word against a minimum of two, so it prints "error
// usage: send KEY TEXT".
void Peerbot::execute(const QString& line)
{
    const PeerbotArguments arguments(line);
    if (arguments.name().isEmpty()) return;
    for (const Command& command : commands()) {
        if (arguments.name() != QLatin1String(command.name)) continue;
        if (arguments.count() < command.minimumWords) {
            print(QStringLiteral("error usage: ") + QLatin1String(command.usage));
            return;
        }
        (this->*command.run)(arguments);
        return;
    }
    print("error unknown command " + escape(arguments.name()));
}

// The nickname is stored before the call so takeUser in the handler sees it. The handler prints
// the error code, then asks for the new key.
void Peerbot::create(const PeerbotArguments& a)
{
    nickname_ = a.textFrom(0);
    CommunicatorService::sharedService()->createUserwithCompletionHandler([this](const OptionalError& error) {
        takeUser();
        print("created " + number(error ? error->code : 0));
        printKey();
    });
}

// Takes effect in the user model at once, with no call to the core.
void Peerbot::nickname(const PeerbotArguments& a)
{
    nickname_ = a.textFrom(0);
    takeUser();
    print("nickname " + escape(nickname_));
}

void Peerbot::key(const PeerbotArguments&) { printKey(); }

// The key prints unescaped.
void Peerbot::printKey()
{
    CommunicatorService::sharedService()->publicKeyForUser(kUser,
                                                           [](const QString& key) { print("key " + key); });
}

void Peerbot::start(const PeerbotArguments&)
{
    SIPClientService::sharedService()->startWithCompletionHandler([] { print(QStringLiteral("started")); });
}

void Peerbot::stop(const PeerbotArguments&)
{
    // The time is taken before the stop call, so the printed milliseconds cover the whole stop up
    // to its handler.
    const auto began = std::chrono::steady_clock::now();
    SIPClientService::sharedService()->stopWithCompletionHandler([began] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        print("stopped " + number(ms.count()));
    });
}

// The result comes back only through the register notification as "registered CODE".
void Peerbot::registerUser(const PeerbotArguments&) { SIPClientService::sharedService()->registerUser(kUser); }

void Peerbot::subscribe(const PeerbotArguments& a)
{
    // The result comes back only as the "subscribed" line from its notification.
    SIPClientService::sharedService()->subscribeToContactWithPublicKey(a.word(0), kUser);
}

void Peerbot::send(const PeerbotArguments& a) { sendText(a.word(0), a.textFrom(1), 0); }

// The seconds come from the last word, and the text lies between the key and that word. "whisper K
// hi 5" sends "hi" for 5 seconds; "whisper K hi x" prints the usage.
void Peerbot::whisper(const PeerbotArguments& a)
{
    bool ok = false;
    const std::int64_t seconds = a.word(a.count() - 1).toLongLong(&ok);
    if (!ok || seconds <= 0) {
        print(QStringLiteral("error usage: whisper KEY TEXT SECONDS"));
        return;
    }
    sendText(a.word(0), a.textFromWithoutLast(1), seconds);
}

void Peerbot::call(const PeerbotArguments& a)
{
    SIPClientService::sharedService()->initiateVoiceCallForUser(
        kUser, a.word(0), [](std::int64_t id, const OptionalError& error) {
            if (error)
                print("call not placed " + number(error->code));
            else
                print("call placed " + number(id));
        });
}

// Prints the usage and returns false when the word is not a number or is negative; 0 is accepted.
bool Peerbot::callID(const PeerbotArguments& a, const char* usage, std::int64_t& id)
{
    bool ok = false;
    id = a.word(0).toLongLong(&ok);
    if (!ok || id < 0) print(QStringLiteral("error usage: ") + QLatin1String(usage));
    return ok && id >= 0;
}

namespace {

// Given string literals, so the stored pointer stays valid. Only a failure prints; success shows
// up through the call events.
SIPClientServiceHandlerWithError reportFailureOf(const char* operation)
{
    return [operation](const OptionalError& error) {
        if (error) Peerbot::print(QStringLiteral("error ") + QLatin1String(operation) + " " + number(error->code));
    };
}

}  // namespace

void Peerbot::answer(const PeerbotArguments& a)
{
    std::int64_t id = 0;
    if (callID(a, "answer ID", id)) SIPClientService::sharedService()->acceptIncomingVoiceCall(id, reportFailureOf("answer"));
}

void Peerbot::reject(const PeerbotArguments& a)
{
    std::int64_t id = 0;
    if (callID(a, "reject ID", id)) SIPClientService::sharedService()->rejectIncomingVoiceCall(id, reportFailureOf("reject"));
}

void Peerbot::hangup(const PeerbotArguments& a)
{
    std::int64_t id = 0;
    if (callID(a, "hangup ID", id)) SIPClientService::sharedService()->dropCurrentVoiceCall(id, reportFailureOf("hangup"));
}

// Each send takes the next ID and prints "sending ID" before sending, so the later confirmation
// can be matched to it.
void Peerbot::sendText(const QString& key, const QString& text, std::int64_t whisperSeconds)
{
    const std::int64_t id = nextMessageID_++;
    print("sending " + number(id));
    SIPClientService::sharedService()->sendMessage(text, key, id, whisperSeconds, kUser);
}

// quitting_ makes a second quit do nothing. After the stop completes it prints "bye" and then
// calls onQuit, if one is set.
void Peerbot::quit(const PeerbotArguments&)
{
    if (quitting_) return;
    quitting_ = true;
    // A stop with nothing started does nothing but answer, so this is always safe.
    SIPClientService::sharedService()->stopWithCompletionHandler([this] {
        print(QStringLiteral("bye"));
        if (onQuit) onQuit();
    });
}
