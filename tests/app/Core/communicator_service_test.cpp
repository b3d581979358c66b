/*
 * Runs CommunicatorService against the real core and the test server from core_services_test. It
 * covers user creation and key lookup, sign-up and verification with summons hand-over, invitation
 * polling, folder reset, export and import, settings, missing handlers and picture fetching. Most
 * operations answer asynchronously, so waitForError and the other helpers spin the event loop
 * until a handler fires. TearDown clears the static CommunicatorWrapper summons receiver and
 * main-window flag before the base fixture runs, so one test's settings do not reach the next.
 */
#include "Core/communicator_service.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/communicator_wrapper.h"
#include "core/api/libcommunicator.h"
#include "core_services_fixture.h"
#include "app/support/app_wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_for;
using tavlo::test::spin_until;

class CommunicatorServiceTest : public core_services_test {
protected:
    void TearDown() override
    {
        CommunicatorWrapper::setSummonsReceiver({});
        CommunicatorWrapper::setApplicationHasMainWindow(false);
        service.reset();
        core_services_test::TearDown();
    }

    // Runs the operation with a handler that stores its error and spins for up to 20 s; on timeout
    // it returns an error with code -1000, so the caller's checks fail visibly.
    OptionalError waitForError(const std::function<void(CommunicatorServiceHandlerWithError)>& operation)
    {
        std::optional<OptionalError> result;
        operation([&](const OptionalError& error) { result = error; });
        EXPECT_TRUE(spin_until([&] { return result.has_value(); }, 20s));
        return result.value_or(Error{"timeout", -1000, {}});
    }

    void createUser()
    {
        const OptionalError error = waitForError([&](auto h) { service->createUserwithCompletionHandler(h); });
        // The error code is streamed into the failure message.
        ASSERT_FALSE(error.has_value()) << error->code;
    }

    QString publicKey()
    {
        std::optional<QString> key;
        // default_user is the user that createUserwithCompletionHandler makes, as the users list
        // in the next test shows.
        service->publicKeyForUser("default_user", [&](const QString& k) { key = k; });
        EXPECT_TRUE(spin_until([&] { return key.has_value(); }));
        return key.value_or(QString());
    }

    std::size_t invitationPolls()
    {
        std::size_t n = 0;
        // Counts GET requests whose target starts with /invite; rfind at position 0 works as a
        // prefix test.
        for (const auto& request : server.http().requests())
            if (request.method == "GET" && request.target.rfind("/invite", 0) == 0) ++n;
        return n;
    }

    std::shared_ptr<CommunicatorService> service = std::make_shared<CommunicatorService>();
};

TEST_F(CommunicatorServiceTest, creates_the_user_and_its_key)
{
    createUser();
    const QString key = publicKey();
    // The key is checked only for a length of 64 and for being lowercase.
    EXPECT_EQ(key.size(), 64);
    EXPECT_EQ(key, key.toLower());
    std::optional<QStringList> users;
    service->getAllUsersWithCompletionHandler([&](const QStringList& u) { users = u; });
    ASSERT_TRUE(spin_until([&] { return users.has_value(); }));
    EXPECT_EQ(*users, QStringList{"default_user"});
    // A second creation finds it there; the key stays.
    const OptionalError again = waitForError([&](auto h) { service->createUserwithCompletionHandler(h); });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->domain, CommunicatorServiceErrorDomain);
    // A second creation is refused with code 3 in the service's error domain, and the existing
    // user and key stay as they were.
    EXPECT_EQ(again->code, 3);
    EXPECT_EQ(publicKey(), key);
    // Creating the user writes settings.dat into the application folder.
    EXPECT_TRUE(QFile::exists(folder() + "/settings.dat"));
}

TEST_F(CommunicatorServiceTest, signs_up_and_verifies_and_hands_each_summoner_on_once)
{
    createUser();
    // Ann's key appears twice, so a repeated key can be seen reaching the receiver only once.
    server.set_summoners({{std::string(64, 'a'), "Ann", std::nullopt},
                          {std::string(64, 'b'), "Bob", std::string("email:bob@example.org")},
                          {std::string(64, 'a'), "Ann again", std::nullopt}});
    std::vector<std::pair<InvitationModels, bool>> summons;
    CommunicatorWrapper::setSummonsReceiver(
        [&](const InvitationModels& s, bool onboarding) { summons.emplace_back(s, onboarding); });

    const QString identity = "phone:+16502530000";
    ASSERT_FALSE(waitForError([&](auto h) { service->signUpWithIdentity(identity, h); }).has_value());
    // The test server hands out the code it issued for the identity, so the test reads it back
    // instead of receiving it.
    const std::string code = server.code_for("phone:+16502530000");
    ASSERT_FALSE(code.empty());

    const OptionalError wrong =
        waitForError([&](auto h) { service->verifyIdentity(identity, "000000", "default_user", h); });
    ASSERT_TRUE(wrong.has_value());
    // A wrong code fails with code 8, and no summons are handed on.
    EXPECT_EQ(wrong->code, 8);
    EXPECT_TRUE(summons.empty());

    const OptionalError right = waitForError(
        [&](auto h) { service->verifyIdentity(identity, QString::fromStdString(code), "default_user", h); });
    EXPECT_FALSE(right.has_value()) << right->code;
    ASSERT_EQ(summons.size(), 1u);
    EXPECT_TRUE(summons[0].second);  // no main window yet: onboarding
    // Two summoners remain: the second entry for Ann's key is dropped, and the first, with its
    // message, is kept.
    ASSERT_EQ(summons[0].first.size(), 2);
    const InvitationModel& ann = summons[0].first[0];
    EXPECT_EQ(ann.publicKey, QString(64, 'a'));
    EXPECT_EQ(ann.customMessage, "Ann");
    // summonedIdentity is the identity just verified, while Bob's own identity field stays empty
    // even though the server sent one.
    EXPECT_EQ(ann.summonedIdentity, identity);
    EXPECT_TRUE(ann.didSummon);
    EXPECT_EQ(summons[0].first[1].customMessage, "Bob");
    EXPECT_TRUE(summons[0].first[1].identity.isEmpty());
}

TEST_F(CommunicatorServiceTest, summons_tell_onboarding_by_the_main_window_flag)
{
    createUser();
    std::vector<bool> onboarding;
    CommunicatorWrapper::setSummonsReceiver([&](const InvitationModels& s, bool o) {
        EXPECT_TRUE(s.isEmpty());
        onboarding.push_back(o);
    });
    // With a main window the receiver is told it is not onboarding; it is still called, with an
    // empty list, when nobody summoned.
    CommunicatorWrapper::setApplicationHasMainWindow(true);
    const QString identity = "email:me@example.org";
    ASSERT_FALSE(waitForError([&](auto h) { service->signUpWithIdentity(identity, h); }).has_value());
    const QString code = QString::fromStdString(server.code_for("email:me@example.org"));
    ASSERT_FALSE(waitForError([&](auto h) { service->verifyIdentity(identity, code, "default_user", h); }).has_value());
    EXPECT_EQ(onboarding, std::vector<bool>{false});
}

TEST_F(CommunicatorServiceTest, polls_invitations_at_once_then_per_tick_on_the_service_thread_and_the_first_start_wins)
{
    createUser();
    // Short enough that three polls arrive well within the 20 s wait.
    service->setInvitationPollInterval(400ms);
    std::vector<std::chrono::steady_clock::time_point> polls;
    std::vector<std::string> order;
    bool offMain = false;
    int otherHandler = 0;
    const auto started = std::chrono::steady_clock::now();
    // offMain turns true if any call of the handler runs off the main thread, and the test expects
    // that never to happen.
    service->startPollingForInvitationsForUser("default_user", [&](const InvitationModels& invitations) {
        offMain = offMain || !isMainThread();
        EXPECT_TRUE(invitations.isEmpty());
        polls.push_back(std::chrono::steady_clock::now());
        order.push_back("poll");
    });
    // Queued behind the first poll on the same thread, so it answers after it.
    service->getAllUsersWithCompletionHandler([&](const QStringList&) { order.push_back("users"); });
    // Polling runs: a second start changes nothing, and its handler is not even looked at.
    service->startPollingForInvitationsForUser("someone_else", [&](const InvitationModels&) { ++otherHandler; });
    // An empty handler throws on a first start, as the missing-handler test shows, but here it
    // passes unnoticed.
    service->startPollingForInvitationsForUser("default_user", {});

    ASSERT_TRUE(spin_until([&] { return polls.size() >= 3; }, 20s));
    EXPECT_EQ(order[0], "poll");
    EXPECT_EQ(order[1], "users");
    // The first poll comes at once, before one interval has passed; later polls must be at least
    // 300 ms apart, which leaves 100 ms of slack below the 400 ms interval for timer jitter.
    EXPECT_LT(polls[0] - started, 400ms);
    EXPECT_GE(polls[1] - polls[0], 300ms);
    EXPECT_GE(polls[2] - polls[1], 300ms);
    EXPECT_FALSE(offMain);
    EXPECT_EQ(otherHandler, 0);
    // Each poll is a GET to /invite on the test server.
    EXPECT_GE(invitationPolls(), 3u);

    // Stopped: no more ticks. Started again: a poll at once, and ticks again.
    service->stopPollingForInvitationsForUser();
    // Queued after the stop, this request's answer shows the stop has been handled.
    bool drained = false;
    service->getAllUsersWithCompletionHandler([&](const QStringList&) { drained = true; });
    ASSERT_TRUE(spin_until([&] { return drained; }));
    const std::size_t afterStop = polls.size();
    // 1.2 s is three intervals with no new poll.
    spin_for(1200ms);
    EXPECT_EQ(polls.size(), afterStop);
    int restarted = 0;
    service->startPollingForInvitationsForUser("default_user", [&](const InvitationModels&) { ++restarted; });
    ASSERT_TRUE(spin_until([&] { return restarted >= 2; }, 20s));
    // The restart uses only the new handler; the old one sees no more polls.
    EXPECT_EQ(polls.size(), afterStop);
    EXPECT_EQ(otherHandler, 0);
}

TEST_F(CommunicatorServiceTest, polling_without_a_user_asks_nothing_and_calls_nothing)
{
    service->setInvitationPollInterval(100ms);
    int called = 0;
    // With an empty user name polling starts, yet it sends no request and calls no handler.
    service->startPollingForInvitationsForUser(QString(), [&](const InvitationModels&) { ++called; });
    spin_for(600ms);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(invitationPolls(), 0u);
    // Polling runs all the same: another start is ignored.
    service->startPollingForInvitationsForUser("default_user", [&](const InvitationModels&) { ++called; });
    spin_for(300ms);
    EXPECT_EQ(called, 0);
}

TEST_F(CommunicatorServiceTest, reset_empties_the_folder_and_keeps_it)
{
    createUser();
    QDir root(folder());
    // A nested folder, a hidden file and a link cover recursion, hidden entries and links during
    // the reset.
    ASSERT_TRUE(root.mkpath("Cache/Images/deep"));
    QFile file(folder() + "/Cache/Images/deep/picture");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    QFile hidden(folder() + "/.hidden");
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    // A link to a folder outside: the link goes, never what it points to.
    tavlo::test::temp_dir outside;
    const QString kept = QString::fromStdString(outside.str()) + "/kept";
    QFile keptFile(kept);
    ASSERT_TRUE(keptFile.open(QIODevice::WriteOnly));
    keptFile.close();
    ASSERT_TRUE(QFile::link(QString::fromStdString(outside.str()), folder() + "/outside"));

    service->resetService();
    EXPECT_TRUE(root.exists());
    // Every entry is gone, hidden and system ones included, while the folder itself remains.
    EXPECT_TRUE(root.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    // The file behind the link survives, so the link was removed rather than followed.
    EXPECT_TRUE(QFile::exists(kept));

    // An empty folder, or none at all, is no failure.
    service->resetService();
    CommunicatorService::setApplicationDirectory(folder() + "/missing");
    service->resetService();
    EXPECT_FALSE(QDir(folder() + "/missing").exists());
}

TEST_F(CommunicatorServiceTest, the_exported_user_comes_only_on_request_and_imports_back)
{
    std::optional<QByteArray> none;
    service->encodedRepresentationFromUser("nobody", [&](const QByteArray& b) { none = b; });
    ASSERT_TRUE(spin_until([&] { return none.has_value(); }));
    // An unknown user exports as an empty array rather than an error.
    EXPECT_TRUE(none->isEmpty());

    createUser();
    const QString key = publicKey();
    std::optional<QByteArray> exported;
    service->encodedRepresentationFromUser("default_user", [&](const QByteArray& b) { exported = b; });
    ASSERT_TRUE(spin_until([&] { return exported.has_value(); }));
    ASSERT_FALSE(exported->isEmpty());

    // Importing the export over the existing user succeeds and keeps the same public key.
    EXPECT_FALSE(waitForError([&](auto h) { service->importUserWithEncodedUserRepresentation(*exported, h); }).has_value());
    EXPECT_EQ(publicKey(), key);
    // wipeSecretBytes overwrites the buffer in place with zeros and keeps its size.
    CommunicatorWrapper::wipeSecretBytes(*exported);
    EXPECT_EQ(*exported, QByteArray(exported->size(), '\0'));

    const OptionalError refused =
        waitForError([&](auto h) { service->importUserWithEncodedUserRepresentation("not a user", h); });
    ASSERT_TRUE(refused.has_value());
    // Bytes that are not an exported user are refused with code 7.
    EXPECT_EQ(refused->code, 7);
}

TEST_F(CommunicatorServiceTest, user_type_and_onboarding_state)
{
    createUser();
    EXPECT_EQ(service->getUserType(), 0);
    // Without a handler the user type is neither written nor refused.
    service->setUserType(2, {});
    // The users request is queued after setUserType, so its answer shows the call has been handled
    // before the type is read.
    bool drained = false;
    service->getAllUsersWithCompletionHandler([&](const QStringList&) { drained = true; });
    ASSERT_TRUE(spin_until([&] { return drained; }));
    EXPECT_EQ(service->getUserType(), 0);
    EXPECT_FALSE(waitForError([&](auto h) { service->setUserType(2, h); }).has_value());
    EXPECT_EQ(service->getUserType(), 2);
    EXPECT_FALSE(waitForError([&](auto h) { service->setOnboardingState(2, h); }).has_value());
    // The core's integer setting read here holds the state just set.
    EXPECT_EQ(communicator_get_int_setting(3), 2);
}

TEST_F(CommunicatorServiceTest, a_missing_handler_raises_with_its_type_and_does_nothing)
{
    struct row {
        const char* type;
        std::function<void()> call;
    };
    // Each row passes an empty handler and names the handler type its exception message must cite.
    const std::vector<row> rows{
        {"CommunicatorServiceHandlerWithUsers", [&] { service->getAllUsersWithCompletionHandler({}); }},
        {"CommunicatorServiceHandlerWithError", [&] { service->createUserwithCompletionHandler({}); }},
        {"CommunicatorServiceHandlerWithPublicKey", [&] { service->publicKeyForUser("default_user", {}); }},
        {"CommunicatorServiceHandlerWithError", [&] { service->signUpWithIdentity("email:a@b.c", {}); }},
        {"CommunicatorServiceHandlerWithError", [&] { service->verifyIdentity("email:a@b.c", "1", "default_user", {}); }},
        {"CommunicatorServiceHandlerWithPublicKey", [&] { service->findPublicKeyWithIdentity("email:a@b.c", {}); }},
        {"CommunicatorServiceHandlerWithPublicKeys", [&] { service->findPublicKeysWithIdentities({"email:a@b.c"}, {}); }},
        {"CommunicatorServiceHandlerWithError", [&] { service->inviteForUser("default_user", QString(64, 'a'), {}, {}, {}); }},
        {"CommunicatorServiceHandlerWithError",
         [&] { service->inviteForUser("default_user", {}, QString(64, 'a'), {}, {}, {}); }},
        {"CommunicatorServiceHandlerWithError", [&] { service->importUserWithEncodedUserRepresentation("x", {}); }},
        {"CommunicatorServiceHandlerWithEncodedRepresentation",
         [&] { service->encodedRepresentationFromUser("default_user", {}); }},
        {"CommunicatorServiceHandlerWithError", [&] { service->setOnboardingState(9, {}); }},
        {"CommunicatorServiceHandlerWithError", [&] { service->reportCallRating("{}", {}); }},
        {"CommunicatorServiceHandlerWithInvitations", [&] { service->startPollingForInvitationsForUser("default_user", {}); }},
    };
    for (const row& r : rows) {
        try {
            r.call();
            // Reaching this line means the call returned without throwing.
            ADD_FAILURE() << "no exception for " << r.type;
        } catch (const std::invalid_argument& e) {
            // The message ends with the handler's type name.
            EXPECT_EQ(std::string(e.what()), std::string("Must pass in a completion handler of type: ") + r.type);
        }
    }
    bool drained = false;
    service->getAllUsersWithCompletionHandler([&](const QStringList&) { drained = true; });
    ASSERT_TRUE(spin_until([&] { return drained; }));
    // The refused calls changed nothing: the setting is still 0, and the server saw no sign-up.
    EXPECT_EQ(communicator_get_int_setting(3), 0);
    EXPECT_TRUE(server.signups().empty());
    // The refused polling start left polling idle: a start with a handler polls.
    int polled = 0;
    createUser();
    service->startPollingForInvitationsForUser("default_user", [&](const InvitationModels&) { ++polled; });
    // polled reaching 1 shows the immediate first poll, so the refused start did not leave polling
    // marked as running.
    ASSERT_TRUE(spin_until([&] { return polled == 1; }));
}

QByteArray pngBytes()
{
    // A small 4 by 3 image encoded as PNG in memory, so the size of the decoded picture can be
    // checked.
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST_F(CommunicatorServiceTest, fetches_a_picture_on_a_global_queue)
{
    const QByteArray png = pngBytes();
    std::string key;
    std::string identifier;
    // The image is uploaded through the core directly, which returns the key and identifier a peer
    // would send.
    ASSERT_EQ(communicator_upload_image(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                        static_cast<std::size_t>(png.size()), key, identifier),
              0);
    // The spec joins the identifier, the key and the byte size with commas, the three parts
    // getImage expects.
    const QString spec = QString("%1,%2,%3").arg(QString::fromStdString(identifier), QString::fromStdString(key)).arg(png.size());
    std::optional<QImage> image;
    bool onMain = false;
    service->getImage(spec, [&](const QImage& i) {
        onMain = isMainThread();
        image = i;
    });
    ASSERT_TRUE(spin_until([&] { return image.has_value(); }, 20s));
    // The fetch runs on a global queue, but the handler is called on the main thread.
    EXPECT_TRUE(onMain);
    EXPECT_EQ(image->size(), QSize(4, 3));
}

// Picture specs come from peers: what the core would refuse never reaches it, and nothing
// is set aside for a size it would refuse.
TEST_F(CommunicatorServiceTest, picture_specs_are_checked_before_anything_is_set_aside)
{
    const QString key(64, 'a');
    // Identifiers that start with a dot, contain a slash, are empty or run to 129 characters are
    // refused along with the bad counts and sizes.
    const std::vector<QString> specs{
        "abc," + key,                          // two parts
        "abc," + key + ",12,4",                // four parts
        "abc," + key + ",0",                   // empty
        "abc," + key + ",-5",                  // negative
        "abc," + key + ",twelve",              // no number
        "abc," + key + ",33554433",            // one byte over the core's cap
        "abc," + key + ",4294967297",          // over 32 bits
        "abc," + key + ",1099511627776",       // a terabyte
        "abc," + key + ",99999999999999999999", // over 64 bits
        "../settings.dat," + key + ",10",       // outside the cache
        ".hidden," + key + ",10",
        "a/b," + key + ",10",
        "," + key + ",10",
        QString(129, 'x') + "," + key + ",10",
    };
    for (const QString& spec : specs) {
        std::optional<QImage> image;
        service->getImage(spec, [&](const QImage& i) { image = i; });
        ASSERT_TRUE(spin_until([&] { return image.has_value(); })) << spec.toStdString();
        // A refusal still calls the handler, with a null image.
        EXPECT_TRUE(image->isNull()) << spec.toStdString();
    }
    // No request at all reached the server, so every spec was turned down before the core.
    EXPECT_EQ(server.http().request_count(), 0u);
}

TEST(CommunicatorWrapper, finding_into_a_list_that_is_not_empty_raises_and_asks_nothing)
{
    QStringList keys{"x"};
    try {
        // The output list must start empty; one that holds "x" throws before any lookup.
        CommunicatorWrapper::findUsersWithIdentities({"email:a@b.c"}, keys);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "An empty mutable array must be passed in.");
    }
    // The list is left untouched.
    EXPECT_EQ(keys, QStringList{"x"});
}

TEST(CommunicatorWrapper, parameter_strings_are_utf8_and_a_null_text_is_empty)
{
    EXPECT_EQ(CommunicatorWrapper::sanitizeParameterString(QString()), "");
    // Non-ASCII text is encoded as UTF-8, so ë becomes two bytes.
    EXPECT_EQ(CommunicatorWrapper::sanitizeParameterString(QStringLiteral("Zoë")), "Zo\xc3\xab");
}

}  // namespace
