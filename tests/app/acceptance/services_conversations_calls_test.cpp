// The application's services as the program wires them, in this process on core 0 of the
// namespace test bed, and the other user as a peerbot on core 1, under a bus and a sound
// server of the test's own: messages and whispers each way with their statuses, stored rows,
// unread counts, badge and notices; a forged notice action; an answered and an unanswered
// call with the ringtone measured on the sink and the call events stored; the counters the
// core got at start and at stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSoundEffect>
#include <QStandardPaths>

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Foundation/notification_names.h"
#include "Core/analytics_provider.h"
#include "Core/communicator_service.h"
#include "Core/conversations_manager.h"
#include "Core/core_data_manager.h"
#include "Core/dock_manager.h"
#include "Core/notification_manager.h"
#include "Core/sound_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"
#include "Models/voice_call_session.h"
#include "app/support/app_wait.h"
#include "app/support/private_pulse_audio.h"
#include "services_stack.h"
#include "support/netns.h"
#include "support/notifications/fake_notification_server.h"
#include "support/notifications/launcher_entry_recorder.h"
#include "support/notifications/private_session_bus.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/two_core_bed.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::bed_peerbot_options;
using tavlo::test::fake_notification_server;
using tavlo::test::launcher_entry_recorder;
using tavlo::test::main_thread_in;
using tavlo::test::peerbot;
using tavlo::test::private_pulse_audio;
using tavlo::test::private_session_bus;
using tavlo::test::ServicesStack;
using tavlo::test::spin_for;
using tavlo::test::spin_until;
using tavlo::test::two_core_bed;
using clock_type = std::chrono::steady_clock;

// Empty when the program is not found on the search path, so a test can skip before starting
// anything that needs it.
bool on_path(const char* program) { return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty(); }

// Where the time went, printed with the test's output.
class stopwatch {
public:
    // Prints the time since the previous lap, or since construction for the first lap, then
    // restarts the count from now.
    void lap(const char* what)
    {
        const auto now = clock_type::now();
        std::printf("  %-44s %7.2f s\n", what, std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

private:
    clock_type::time_point last_ = clock_type::now();
};

// One stored message as the test compares it.
struct stored_row {
    // The fields follow the column order of the SELECT in stored_messages, which fills them
    // positionally by brace initialisation.
    int type;
    int status;
    std::string data;
    std::string from;
    std::string to;
    std::string conversation;
    int read;
    // The defaulted equality compares all seven fields, so EXPECT_EQ on rows or vectors of rows
    // fails on any difference.
    bool operator==(const stored_row&) const = default;
};

// Found by googletest through argument lookup; keys are cut to their first eight characters so
// that a failing comparison stays readable.
void PrintTo(const stored_row& r, std::ostream* os)
{
    *os << "{type " << r.type << ", status " << r.status << ", \"" << r.data << "\", from " << r.from.substr(0, 8)
        << ", to " << r.to.substr(0, 8) << ", conversation " << r.conversation.substr(0, 8) << ", read " << r.read << "}";
}

std::string text_at(sqlite3_stmt* statement, int column)
{
    const auto* text = sqlite3_column_text(statement, column);
    // A NULL column comes back as an empty string, which is why the missed call's row is expected
    // with empty data.
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Every stored message, oldest first, read from the store's file beside the application.
std::vector<stored_row> stored_messages(const QString& path)
{
    std::vector<stored_row> rows;
    sqlite3* db = nullptr;
    // SQLite may hand out a handle even when opening fails, so it is closed here; an unreadable
    // store yields no rows.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    // The rowid breaks ties between equal timestamps, so messages stored in the same instant keep
    // their insertion order.
    sqlite3_prepare_v2(db,
                       "SELECT type, status, data, fromKey, toKey, conversationKey, hasBeenRead FROM Message "
                       "ORDER BY timestamp, rowid",
                       -1, &statement, nullptr);
    // A failed prepare leaves the statement null, and the loop then reads nothing.
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int(statement, 0), sqlite3_column_int(statement, 1), text_at(statement, 2),
                        text_at(statement, 3), text_at(statement, 4), text_at(statement, 5),
                        sqlite3_column_int(statement, 6)});
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

using counters = std::array<quint64, AnalyticsCounterCount>;

// The core's stats.dat counters, or none while it is missing.
std::optional<counters> stats_file(const QString& folder)
{
    QFile file(QDir(folder).filePath(QStringLiteral("stats.dat")));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // A file shorter than the whole array reads as missing, so a caller that polls simply tries
    // again.
    if (bytes.size() < static_cast<qsizetype>(sizeof(counters))) return std::nullopt;
    counters values{};
    // The counters are taken as raw native quint64 values from the start of the file; any bytes
    // past the array are ignored.
    std::memcpy(values.data(), bytes.constData(), sizeof values);
    return values;
}

std::string printed(const std::optional<counters>& values)
{
    // Used only in failure messages, where a missing file prints as "missing".
    return values ? testing::PrintToString(*values) : std::string("missing");
}

// The session statuses the voice-call manager announces, in order (0: none).
class session_statuses {
public:
    // The observer is registered on construction and held by the scoped observer, so statuses are
    // only collected while this object lives; each arrives on the main thread.
    session_statuses()
        : observer_(NotificationCenter::defaultCenter(),
                    NotificationCenter::defaultCenter().addObserver(
                        QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), QVariant(),
                        NotificationDelivery::MainThread, [this](const Notification& n) {
                            const auto session = n.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey))
                                                     .value<VoiceCallSessionPtr>();
                            // A notice without a session is recorded as 0, matching
                            // current_status.
                            seen.push_back(session ? session->status() : 0);
                        }))
    {
    }
    std::vector<std::int64_t> seen;

private:
    ScopedNotificationObserver observer_;
};

// Follows the same convention as session_statuses: 0 when there is no current session.
std::int64_t current_status()
{
    const auto session = VoiceCallManager::sharedManager()->currentSession();
    return session ? session->status() : 0;
}

TEST(services_acceptance, messages_notices_calls_and_counters_through_the_whole_stack)
{
    // Each missing helper program skips the whole test; GTEST_SKIP returns from the test body, so
    // the loop ends at the first one missing.
    TAVLO_REQUIRE_NETNS();
    for (const char* program : {"dbus-daemon", "pulseaudio", "parecord"})
        if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
    stopwatch time;

    // The sound server first: nothing in the process may open a sound device before it.
    private_pulse_audio pulse;
    ASSERT_TRUE(pulse.running()) << pulse.problem().toStdString();
    private_session_bus bus;
    ASSERT_TRUE(bus.failure().isEmpty()) << bus.failure().toStdString();
    // The notice server, the dock recorder, the application and the forger each get a connection
    // of their own, so a signal's sender tells the real server from another client.
    fake_notification_server notices(bus.connect(QStringLiteral("server")));
    ASSERT_TRUE(notices.start());
    launcher_entry_recorder dock(bus.connect(QStringLiteral("dock")));
    ASSERT_TRUE(dock.listening());
    QDBusConnection forger = bus.connect(QStringLiteral("forger"));
    time.lap("sound server and bus");

    two_core_bed bed(12);
    time.lap("bed with its swarm");

    // Bob: the peerbot on core 1.
    auto bob = std::make_unique<peerbot>(&bed.core_namespace(1), bed_peerbot_options(bed, 1));
    const std::string bob_key = bob->create("Bob");
    bob->start();
    ASSERT_EQ(bob->register_user(), 200) << bob->last_words();

    // Alice: this process, on core 0, over that core's folder.
    main_thread_in inside(bed.core_namespace(0));
    tavlo::test::configureServicesOnBed(bed, 0);
    ServicesStack::Options options;
    options.bus = bus.connect(QStringLiteral("application"));
    options.sip.communicatorPort = 0;
    // Matches the 5000 ms keep-alive Bob is given later, so presence settles on both sides at the
    // same pace.
    options.sip.runLocally = false;
    options.keepAliveInterval = 5s;
    ServicesStack stack(options);

    QString alice;
    bool created = false;
    // The key arrives in a callback; the flag is polled below because the key alone cannot tell
    // whether the callback has run.
    ServicesStack::createUser(QStringLiteral("Alice"), [&](const QString& key) {
        alice = key;
        created = true;
    });
    ASSERT_TRUE(spin_until([&] { return created; }, 30s));
    ASSERT_EQ(alice.size(), 64);
    const QString bobKey = QString::fromStdString(bob_key);
    // The outer optional records that the callback ran, and the inner value is empty on success,
    // which ASSERT_FALSE checks.
    std::optional<OptionalError> kept;
    ServicesStack::keepContact(bobKey, QStringLiteral("Bob"), [&](const OptionalError& error) { kept = error; });
    ASSERT_TRUE(spin_until([&] { return kept.has_value(); }, 10s));
    ASSERT_FALSE(*kept);
    // Taken before start so that the expected stats.dat counters are built from what had been
    // counted up to here.
    const auto beforeStart = AnalyticsProvider::sharedProvider()->statisticsArray();
    bool started = false;
    stack.start([&] { started = true; });
    ASSERT_TRUE(spin_until([&] { return started; }, 60s));
    // Nothing is unread yet, so the start adds nothing to the badge.
    EXPECT_EQ(stack.badgeAddedAtStart(), 0);
    time.lap("both users made, started, registered");

    // The trackers handed the counters over at start: the contact count and the user type
    // as the services report them, the rest as counted so far.
    const QString coreFolder = CommunicatorService::applicationDirectory();
    // Only the contact count, the photo count and the user type are replaced; every other counter
    // must equal the pre-start snapshot. The contact count is 1 because Bob is the only kept
    // contact.
    counters atStart = beforeStart;
    atStart[AnalyticsCounterTotalContacts] = 1;
    atStart[AnalyticsCounterContactsWithPhoto] = 0;
    atStart[AnalyticsCounterUserType] = static_cast<quint64>(AnalyticsProvider::standardServices()->getUserType());
    // The file is written some time after start, so it is polled for an exact match; a missing or
    // short file never equals the array.
    EXPECT_TRUE(spin_until([&] { return stats_file(coreFolder) == atStart; }, 20s))
        << "stats.dat " << printed(stats_file(coreFolder)) << ", expected " << testing::PrintToString(atStart);

    // Each keep-alive subscribes the other until both are seen online.
    bob->command("contact " + alice.toStdString());
    ASSERT_TRUE(bob->wait_for("contact " + alice.toStdString() + " 0", 30s)) << bob->last_words();
    bob->command("keepalive 5000");
    // Bob's model exists because keepContact succeeded above; its online flag is polled next.
    const ContactModelPtr bobContact = ContactModel::findModelForPublicKey(bobKey);
    ASSERT_TRUE(bobContact);
    ASSERT_TRUE(spin_until([&] { return bobContact->isOnline(); }, 120s)) << bob->last_words();
    ASSERT_TRUE(bob->wait_for("contact presence " + alice.toStdString() + " 1", 120s)) << bob->last_words();
    time.lap("each sees the other online");

    // Alice sends three messages and a whisper.
    const auto conversations = ConversationsManager::sharedManager();
    // Sent with 0 as the second argument; the whisper below passes 25, and that number comes back
    // in Bob's whisper event.
    const std::vector<std::string> aliceTexts{"one from alice", "two from alice", "three from alice"};
    std::vector<MessageModelPtr> sent;
    for (const auto& text : aliceTexts)
        conversations->sendMessageString(QString::fromStdString(text), 0, bobContact,
                                         [&](const MessageModelPtr& m) { sent.push_back(m); });
    // The callbacks append in the order they run, and sent[i] is later paired with aliceTexts[i]
    // by index.
    ASSERT_TRUE(spin_until([&] { return sent.size() == 3; }, 10s));
    MessageModelPtr aliceWhisper;
    conversations->sendMessageString(QStringLiteral("psst from alice"), 25, bobContact,
                                     [&](const MessageModelPtr& m) { aliceWhisper = m; });
    ASSERT_TRUE(spin_until([&] { return aliceWhisper != nullptr; }, 10s));
    // A callback may hand over no model, so each is checked before its status is read.
    for (const auto& m : sent) ASSERT_TRUE(m);
    ASSERT_TRUE(aliceWhisper);
    ASSERT_TRUE(spin_until(
        [&] {
            for (const auto& m : sent)
                if (m->status() != MessageModel::StatusSent) return false;
            return aliceWhisper->status() == MessageModel::StatusSent;
        },
        30s))
        << "statuses " << sent[0]->status() << " " << sent[1]->status() << " " << sent[2]->status() << " whisper "
        << aliceWhisper->status();
    // Bob must report each message with the same ID the sender's model was given, along with its
    // text.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(bob->wait_for("message " + alice.toStdString() + " " + std::to_string(sent[i]->messageID()) + " " +
                                      aliceTexts[i],
                                  10s))
            << bob->last_words();
    EXPECT_TRUE(bob->wait_for("whisper " + alice.toStdString() + " " + std::to_string(aliceWhisper->messageID()) +
                                  " 25 psst from alice",
                              10s))
        << bob->last_words();
    time.lap("Alice's messages sent and received");

    // Bob sends three messages, one with markup in it, and a whisper.
    const std::vector<std::string> bobTexts{"one from bob", "<b>&amp; markup", "three from bob"};
    for (const auto& text : bobTexts) bob->send(alice.toStdString(), text);
    bob->send(alice.toStdString(), "psst from bob", 25);
    // Four confirmations: three texts and the whisper; the last word of each line must be 200.
    ASSERT_TRUE(spin_until([&] { return bob->events("confirmed ").size() == 4; }, 30s)) << bob->last_words();
    for (const auto& line : bob->events("confirmed ")) EXPECT_EQ(line.substr(line.rfind(' ') + 1), "200") << line;
    // The conversation is keyed by Bob's public key, the same key the stored rows carry as their
    // conversation.
    const ConversationModelPtr conversation = conversations->conversationForConversationKey(bobKey);
    ASSERT_TRUE(conversation);
    ASSERT_TRUE(spin_until([&] { return conversation->unreadMessagesCount() == 3 && conversation->unreadWhisperCount() == 1; },
                           30s))
        << conversation->unreadMessagesCount() << " unread, " << conversation->unreadWhisperCount() << " whispers";
    ASSERT_TRUE(spin_until([&] { return notices.notices().size() >= 4; }, 10s)) << notices.notices().size();
    // The dock's last count is 4: three unread texts and one unread whisper.
    ASSERT_TRUE(spin_until([&] { return !dock.updates().empty() && dock.updates().back().count == 4; }, 10s));
    time.lap("Bob's messages received");

    // The store holds the six texts and neither whisper.
    const std::string a = alice.toStdString();
    // Alice's rows are read and Bob's are not; every row carries Bob's key as its conversation,
    // whichever way it went. Neither whisper appears.
    const std::vector<stored_row> expectedRows{
        {0, 1, aliceTexts[0], a, bob_key, bob_key, 1}, {0, 1, aliceTexts[1], a, bob_key, bob_key, 1},
        {0, 1, aliceTexts[2], a, bob_key, bob_key, 1}, {0, 3, bobTexts[0], bob_key, a, bob_key, 0},
        {0, 3, bobTexts[1], bob_key, a, bob_key, 0},   {0, 3, bobTexts[2], bob_key, a, bob_key, 0},
    };
    EXPECT_EQ(stored_messages(CoreDataManager::defaultStorePath()), expectedRows);
    // The live conversation also holds both whispers: six texts plus two whispers make 8.
    EXPECT_EQ(conversation->messagesCount(), 8) << "six texts and two whispers in the live conversation";

    // One notice per received text, bodies escaped, and one for the whisper without its text
    // (the whisper skips the store, so its notice may come first); the launcher entry counts
    // the unread texts and the whisper.
    const auto shown = notices.notices();
    ASSERT_EQ(shown.size(), 4u);
    std::vector<QString> bodies;
    std::vector<quint32> textNotices;
    for (const auto& notice : shown) {
        EXPECT_EQ(notice.summary, QStringLiteral("Bob"));
        // The whisper's notice is recognised by its fixed body and left out, so bodies and
        // textNotices hold only the three texts, in the order they were shown.
        if (notice.body == QLatin1String(kWhisperNoticeText)) continue;
        bodies.push_back(notice.body);
        textNotices.push_back(notice.id);
    }
    // Bodies are escaped: "<b>&amp; markup" becomes "&lt;b&gt;&amp;amp; markup", with < and >
    // turned into entities and the existing & escaped once more.
    EXPECT_EQ(bodies, (std::vector<QString>{QStringLiteral("one from bob"), QStringLiteral("&lt;b&gt;&amp;amp; markup"),
                                            QStringLiteral("three from bob")}));
    ASSERT_EQ(textNotices.size(), 3u);
    EXPECT_EQ(DockManager::sharedManager()->badgeCount(), 4);
    std::vector<qint64> counts;
    // Updates without a count are skipped and repeated counts are collapsed, so the list shows
    // each step of the badge only once, for example 0, 0, 1 gives 0, 1.
    for (const auto& update : dock.updates())
        if (update.count && (counts.empty() || counts.back() != *update.count)) counts.push_back(*update.count);
    EXPECT_EQ(counts, (std::vector<qint64>{0, 1, 2, 3, 4}));

    // An action signal forged by another connection changes nothing; the server's own does.
    std::vector<QString> opened;
    ScopedNotificationObserver openedObserver(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kDidReceiveMessageNotificationForConversationKey), QVariant(),
            NotificationDelivery::MainThread, [&](const Notification& n) {
                opened.push_back(n.userInfo.value(QString::fromLatin1(NotificationCenterReceivedMessageConversationKey)).toString());
            }));
    // The forger uses the real ID of a shown notice, so the request is refused for its sender and
    // not for an unknown ID. After half a second nothing has opened and the notice is still held.
    tavlo::test::send_action_invoked(forger, textNotices[0], QString::fromLatin1(NotificationActionDefault));
    spin_for(500ms);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(NotificationManager::sharedManager()->holdsNotice(textNotices[0]));
    // The same action emitted by the notice server's own connection opens Bob's conversation.
    notices.emit_action_invoked(textNotices[0], QString::fromLatin1(NotificationActionDefault));
    EXPECT_TRUE(spin_until([&] { return !opened.empty(); }, 10s));
    EXPECT_EQ(opened, std::vector<QString>{bobKey});
    time.lap("notices checked, forged action ignored");

    // Bob calls; the ringtone plays on the sink until Alice answers.
    ASSERT_TRUE(pulse.startRecording());
    session_statuses statuses;
    // Bob's events from before this mark are not considered, so a call line left over from earlier
    // cannot satisfy the waits.
    std::size_t mark = bob->event_count();
    bob->command("call " + a);
    auto placed = bob->wait_for("call placed ", 30s, mark);
    ASSERT_TRUE(placed) << bob->last_words();
    // The call's identifier is the rest of the "call placed" line, and the later waits and the
    // hangup use it.
    std::string call = placed->substr(std::string("call placed ").size());
    ASSERT_TRUE(spin_until([&] { return current_status() == VoiceCallSession::VoiceCallStatusIncoming; }, 30s));
    ASSERT_TRUE(spin_until([&] { return SoundManager::sharedManager()->ringtonePlayer() &&
                                        SoundManager::sharedManager()->ringtonePlayer()->isPlaying(); },
                           5s));
    // The RMS level on the sink over one and a half seconds of ringing must be above 0.02; after
    // the answer it must fall below 0.001.
    const double ringing = pulse.levelDuring(1500ms);
    EXPECT_GT(ringing, 0.02);
    const auto answered = clock_type::now();
    VoiceCallManager::sharedManager()->answerIncomingVoiceCall();
    ASSERT_TRUE(spin_until([&] { return current_status() == VoiceCallSession::VoiceCallStatusInProgress; }, 30s));
    ASSERT_TRUE(bob->wait_for("call started " + call, 30s, mark)) << bob->last_words();
    spin_for(1000ms);  // the stopped player's last buffer leaves the sink
    const double talking = pulse.levelDuring(600ms);
    EXPECT_GE(talking, 0.0);
    EXPECT_LT(talking, 0.001);
    std::printf("  RMS on the sink: ringing %.4f, after the answer %.5f\n", ringing, talking);
    // The call lasts at least 2.5 s after the answer, so its stored duration is more than zero
    // seconds.
    spin_until([&] { return clock_type::now() - answered >= 2500ms; }, 5s);
    bob->command("hangup " + call);
    // The answered call goes through three statuses: incoming, in progress and completed.
    ASSERT_TRUE(spin_until([&] { return statuses.seen.size() >= 3; }, 30s));
    // Measured from the answer to the moment the third status was seen; the stored duration must
    // be within one second of it.
    const auto talked = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - answered).count();
    EXPECT_EQ(statuses.seen, (std::vector<std::int64_t>{VoiceCallSession::VoiceCallStatusIncoming,
                                                        VoiceCallSession::VoiceCallStatusInProgress,
                                                        VoiceCallSession::VoiceCallStatusCompleted}));
    time.lap("call rung, answered, hung up");

    // Bob calls again and gives up before Alice answers: a missed call.
    statuses.seen.clear();
    mark = bob->event_count();
    bob->command("call " + a);
    placed = bob->wait_for("call placed ", 30s, mark);
    ASSERT_TRUE(placed) << bob->last_words();
    call = placed->substr(std::string("call placed ").size());
    ASSERT_TRUE(spin_until([&] { return current_status() == VoiceCallSession::VoiceCallStatusIncoming; }, 30s));
    // Waiting for Bob's "ringing" event makes the hangup end a call that was ringing, so the call
    // counts as missed.
    ASSERT_TRUE(bob->wait_for("call ringing " + call, 30s, mark)) << bob->last_words();
    bob->command("hangup " + call);
    ASSERT_TRUE(spin_until([&] { return statuses.seen.size() >= 2; }, 30s));
    EXPECT_EQ(statuses.seen,
              (std::vector<std::int64_t>{VoiceCallSession::VoiceCallStatusIncoming, VoiceCallSession::VoiceCallStatusEnded}));
    // The player exists from the first call, and after the missed call it must no longer be
    // playing.
    EXPECT_FALSE(SoundManager::sharedManager()->ringtonePlayer()->isPlaying());
    time.lap("missed call");

    // The completed call's event carries its duration, the missed one is unread.
    ASSERT_TRUE(spin_until([&] { return stored_messages(CoreDataManager::defaultStorePath()).size() == 8; }, 10s));
    const auto rows = stored_messages(CoreDataManager::defaultStorePath());
    // Ordered by timestamp, the completed call is row 6 and the missed call row 7. Call events
    // have type 1, come from Bob and belong to Bob's conversation.
    const stored_row completed = rows[6];
    EXPECT_EQ(completed, (stored_row{1, 1, completed.data, bob_key, a, bob_key, 1}));
    ASSERT_EQ(completed.data.size(), 5u) << completed.data;
    // The data is "MM:SS"; for example "00:03" gives 0 × 60 + 3 = 3 seconds, which is then
    // compared with the measured time.
    const long seconds = std::stol(completed.data.substr(0, 2)) * 60 + std::stol(completed.data.substr(3));
    EXPECT_GE(seconds, talked - 1) << completed.data;
    EXPECT_LE(seconds, talked + 1) << completed.data;
    EXPECT_EQ(rows[7], (stored_row{1, 2, "", bob_key, a, bob_key, 0}));

    // The termination hands the counters over once more: stats.dat adds them.
    counters atStop = atStart;
    atStop[AnalyticsCounterTotalContacts] += 1;
    atStop[AnalyticsCounterUserType] += static_cast<quint64>(AnalyticsProvider::standardServices()->getUserType());
    bool stopped = false;
    stack.stop([&] { stopped = true; });
    ASSERT_TRUE(spin_until([&] { return stopped; }, 60s));
    // Read once with no polling, because the stop callback has already run.
    EXPECT_EQ(stats_file(coreFolder), atStop) << "expected " << testing::PrintToString(atStop);
    time.lap("stopped");
    // Bob's peerbot must end with exit status 0.
    EXPECT_EQ(bob->quit(), 0);
}

}  // namespace
