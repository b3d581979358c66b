/*
 * Tests NotificationCenter, which delivers named notifications to observers, filtered by name and
 * by sending object. Delivery happens either on the posting thread before post returns or on the
 * main thread. Each test builds its own centre, registers observers with addObserver, posts and
 * counts the calls. removeObserver takes the token that addObserver returned, and
 * ScopedNotificationObserver removes its token when it is destroyed. The tests cover filtering,
 * payloads, delivery threads, removal (including of a delivery already queued), changes made from
 * inside an observer, throwing observers, concurrent posting and the text of the name and key
 * constants.
 */
#include "Foundation/notification_center.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/notification_names.h"
#include "app/support/app_wait.h"

namespace {

using tavlo::test::spin_for;
using tavlo::test::spin_until;
using namespace std::chrono_literals;

// Both instances keep tag 0, yet the other-object case must not deliver, so the object filter does
// not go by tag.
struct Sender {
    int tag = 0;
};

TEST(NotificationCenter, DeliversByNameAndObjectFilter)
{
    auto alice = std::make_shared<Sender>();
    auto bob = std::make_shared<Sender>();
    const QVariant none;
    const QVariant a = QVariant::fromValue(alice);
    const QVariant b = QVariant::fromValue(bob);
    struct Case {
        const char* what;
        QString observedName;
        QVariant observedObject;
        QString postedName;
        QVariant postedObject;
        bool delivered;
    };
    // An empty name observes every name and a null QVariant observes every object. An object
    // filter never matches a post that carries no object, and names compare case-sensitively.
    const Case cases[] = {
        {"same name, any object", kDidReceiveMessage, none, kDidReceiveMessage, a, true},
        {"same name, no object posted", kDidReceiveMessage, none, kDidReceiveMessage, none, true},
        {"other name", kDidReceiveMessage, none, kDidRegisterUser, none, false},
        {"any name", QString(), none, kDidRegisterUser, b, true},
        {"same object", kDidReceiveMessage, a, kDidReceiveMessage, a, true},
        {"other object", kDidReceiveMessage, a, kDidReceiveMessage, b, false},
        {"object filter, none posted", kDidReceiveMessage, a, kDidReceiveMessage, none, false},
        {"any name, object filter", QString(), b, kDidSubscribeToContact, b, true},
        {"name differs only in case", "kdidreceivemessage", none, kDidReceiveMessage, none, false},
    };
    for (const Case& c : cases) {
        // A new centre for each case keeps observers from earlier cases from adding calls.
        NotificationCenter center;
        int calls = 0;
        center.addObserver(c.observedName, c.observedObject, NotificationDelivery::PostingThread,
                           [&](const Notification&) { ++calls; });
        center.post(c.postedName, c.postedObject);
        EXPECT_EQ(calls, c.delivered ? 1 : 0) << c.what;
    }
}

TEST(NotificationCenter, CarriesNameObjectAndUserInfoUnchanged)
{
    NotificationCenter center;
    auto sender = std::make_shared<Sender>();
    sender->tag = 7;
    Notification seen;
    center.addObserver(kDidSendMessageConfirmed, {}, NotificationDelivery::PostingThread,
                       [&](const Notification& n) { seen = n; });
    // An id above the signed 64-bit range checks that userInfo keeps the full unsigned value
    // without narrowing it.
    const std::uint64_t bigId = 0xFFFFFFFFFFFFFFF0ull;
    center.post(kDidSendMessageConfirmed, QVariant::fromValue(sender),
                {{SIPClientServiceNotificationMessageIDKey, QVariant::fromValue<quint64>(bigId)},
                 {SIPClientServiceNotificationResponseCodeKey, QVariant::fromValue<qint64>(480)}});
    EXPECT_EQ(seen.name, QString(kDidSendMessageConfirmed));
    ASSERT_TRUE(seen.object.canConvert<std::shared_ptr<Sender>>());
    EXPECT_EQ(seen.object.value<std::shared_ptr<Sender>>()->tag, 7);
    EXPECT_EQ(seen.userInfo.value(SIPClientServiceNotificationMessageIDKey).toULongLong(), bigId);
    EXPECT_EQ(seen.userInfo.value(SIPClientServiceNotificationResponseCodeKey).toLongLong(), 480);
}

TEST(NotificationCenter, PostingThreadObserversRunOnThePosterBeforePostReturns)
{
    NotificationCenter center;
    std::thread::id ranOn;
    bool ranBeforeReturn = false;
    bool returned = false;
    // returned is set only after post returns, so ranBeforeReturn being true shows the observer
    // ran inside post on the worker's thread.
    center.addObserver(kDidReceiveNotification, {}, NotificationDelivery::PostingThread, [&](const Notification&) {
        ranOn = std::this_thread::get_id();
        ranBeforeReturn = !returned;
    });
    std::thread::id poster;
    std::thread worker([&] {
        poster = std::this_thread::get_id();
        center.post(kDidReceiveNotification);
        returned = true;
    });
    worker.join();
    EXPECT_EQ(ranOn, poster);
    EXPECT_TRUE(ranBeforeReturn);
}

TEST(NotificationCenter, MainThreadObserversRunOnTheMainThread)
{
    struct Case {
        const char* what;
        bool postFromWorker;
        bool deliveredBeforePostReturns;
    };
    // Posted from a worker, the call is queued, so no call has happened when post returns; posted
    // from the main thread, it runs at once, so one call has.
    const Case cases[] = {
        {"posted on a worker: queued to the main thread", true, false},
        {"posted on the main thread: at once", false, true},
    };
    for (const Case& c : cases) {
        NotificationCenter center;
        std::atomic<bool> onMain{false};
        std::atomic<int> calls{0};
        center.addObserver(kDidRegisterUser, {}, NotificationDelivery::MainThread, [&](const Notification&) {
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            ++calls;
        });
        int callsWhenPostReturned = -1;
        if (c.postFromWorker) {
            std::thread worker([&] {
                center.post(kDidRegisterUser);
                callsWhenPostReturned = calls.load();
            });
            worker.join();
        } else {
            center.post(kDidRegisterUser);
            callsWhenPostReturned = calls.load();
        }
        EXPECT_EQ(callsWhenPostReturned, c.deliveredBeforePostReturns ? 1 : 0) << c.what;
        // spin_until waits for the single call; the later 20 ms spin then checks that no second
        // delivery follows.
        EXPECT_TRUE(spin_until([&] { return calls.load() == 1; })) << c.what;
        EXPECT_TRUE(onMain.load()) << c.what;
        spin_for(20ms);
        EXPECT_EQ(calls.load(), 1) << c.what;
    }
}

TEST(NotificationCenter, RemovedObserverIsNotCalled)
{
    NotificationCenter center;
    int kept = 0;
    int removed = 0;
    center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread, [&](const Notification&) { ++kept; });
    auto token = center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread,
                                    [&](const Notification&) { ++removed; });
    center.post(kDidReceiveMessage);
    // The second removal of the same token must do nothing. Only the first observer remains
    // afterwards, so kept counts both posts and removed counts only the first.
    center.removeObserver(token);
    center.removeObserver(token);  // a second removal is harmless
    center.post(kDidReceiveMessage);
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenter, RemovalCancelsADeliveryAlreadyQueuedToTheMainThread)
{
    NotificationCenter center;
    std::atomic<int> calls{0};
    auto token = center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::MainThread,
                                    [&](const Notification&) { ++calls; });
    std::thread worker([&] { center.post(kDidReceiveMessage); });
    worker.join();
    // The delivery is queued to the main thread, which has not run it yet.
    center.removeObserver(token);
    // The spin gives the main thread time to run anything still queued; a count of 0 shows that
    // removal cancelled the pending call as well as future posts.
    spin_for(50ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST(NotificationCenter, TokensOfAnotherCentreAreIgnored)
{
    NotificationCenter first;
    NotificationCenter second;
    int calls = 0;
    first.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread, [&](const Notification&) { ++calls; });
    auto foreign = second.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread, [](const Notification&) {});
    // Removing a token issued by another centre must leave this centre's observer in place.
    first.removeObserver(foreign);
    first.post(kDidReceiveMessage);
    EXPECT_EQ(calls, 1);
    // A null handler is refused, and the token that comes back is invalid.
    EXPECT_FALSE(first.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread, nullptr).isValid());
}

TEST(NotificationCenter, ObserversMayChangeTheCentreWhileCalled)
{
    NotificationCenter center;
    int lateCalls = 0;
    int selfCalls = 0;
    NotificationObserverToken self;
    // While it runs, the observer removes itself, adds a new observer and posts another name, all
    // from inside the outer post.
    self = center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread, [&](const Notification&) {
        ++selfCalls;
        center.removeObserver(self);
        center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread,
                           [&](const Notification&) { ++lateCalls; });
        center.post(kDidRegisterUser);
    });
    center.post(kDidReceiveMessage);
    // The observer list was taken before the first call: the one added then starts next time.
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(lateCalls, 0);
    // On the second post the removed observer stays silent and the late observer runs once.
    center.post(kDidReceiveMessage);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(lateCalls, 1);
}

TEST(NotificationCenter, AThrowingObserverStopsNothing)
{
    NotificationCenter center;
    int after = 0;
    // Both a std::exception and a thrown int stay inside post: the observer added after them still
    // runs, and nothing reaches the caller.
    center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread,
                       [](const Notification&) { throw std::runtime_error("observer failed"); });
    center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread, [](const Notification&) { throw 42; });
    center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread, [&](const Notification&) { ++after; });
    EXPECT_NO_THROW(center.post(kDidReceiveMessage));
    EXPECT_EQ(after, 1);
}

TEST(NotificationCenter, ConcurrentPostsReachAStableObserverExactlyOnceEach)
{
    NotificationCenter center;
    std::atomic<int> stable{0};
    center.addObserver(kDidSendMessageConfirmed, {}, NotificationDelivery::PostingThread,
                       [&](const Notification&) { ++stable; });
    // With 4 posters of 2000 posts each, the stable observer must be called 8000 times while the
    // churn thread keeps adding and removing a second observer.
    constexpr int posters = 4;
    constexpr int postsEach = 2000;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            auto token = center.addObserver(kDidSendMessageConfirmed, {}, NotificationDelivery::PostingThread,
                                            [](const Notification&) {});
            center.removeObserver(token);
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < posters; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < postsEach; ++j) center.post(kDidSendMessageConfirmed);
        });
    for (auto& t : threads) t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(stable.load(), posters * postsEach);
    // Every churned observer was removed again, so only the stable observer is left.
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenter, ScopedObserverRemovesOnDestruction)
{
    NotificationCenter center;
    int calls = 0;
    {
        ScopedNotificationObserver scoped(
            center, center.addObserver(kDidReceiveMessage, {}, NotificationDelivery::PostingThread,
                                       [&](const Notification&) { ++calls; }));
        // The move hands the token to moved. After the scope ends, the second post reaches no
        // observer and the centre holds none.
        ScopedNotificationObserver moved = std::move(scoped);
        center.post(kDidReceiveMessage);
    }
    center.post(kDidReceiveMessage);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationNames, EachConstantHoldsTheSystemText)
{
    struct Case {
        const char* constant;
        const char* text;
    };
    const Case cases[] = {
        {kDidReceiveNotification, "kDidReceiveNotification"},
        {kDidRegisterUser, "kDidRegisterUser"},
        {kDidSubscribeToContact, "kDidSubscribeToContact"},
        {kDidSendMessageConfirmed, "kDidSendMessageConfirmed"},
        {kDidReceiveMessage, "kDidReceiveMessage"},
        {kDidReceiveUserStatus, "kDidReceiveUserStatus"},
        {SIPClientServiceNotificationPresenceListKey, "SIPClientServiceNotificationPresenceListKey"},
        {SIPClientServiceNotificationResponseCodeKey, "SIPClientServiceNotificationResponseCodeKey"},
        {SIPClientServiceNotificationMessageIDKey, "SIPClientServiceNotificationMessageIDKey"},
        {SIPClientServiceNotificationToUserKey, "SIPClientServiceNotificationToUserKey"},
        {SIPClientServiceNotificationFromUserKey, "SIPClientServiceNotificationFromUserKey"},
        {SIPClientServiceNotificationMessageKey, "SIPClientServiceNotificationMessageKey"},
        {SIPClientServiceNotificationImageUUIDKey, "SIPClientServiceNotificationImageUUIDKey"},
        {SIPClientServiceNotificationImageEnckeyKey, "SIPClientServiceNotificationImageEnckeyKey"},
        {SIPClientServiceNotificationImageSizeKey, "SIPClientServiceNotificationImageSizeKey"},
        {SIPClientServiceNotificationTimestampKey, "SIPClientServiceNotificationTimestampKey"},
        {SIPClientServiceNotificationTimeoutKey, "SIPClientServiceNotificationTimeoutKey"},
        {SIPClientServiceNotificationCustomIDKey, "SIPClientServiceNotificationCustomIDKey"},
        {SIPClientServiceNotificationCallIDKey, "SIPClientServiceNotificationCallIDKey"},
    };
    // Each name and userInfo key constant must hold exactly its own identifier as text.
    for (const Case& c : cases) EXPECT_STREQ(c.constant, c.text);
}

}  // namespace
