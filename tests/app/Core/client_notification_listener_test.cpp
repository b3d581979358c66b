/*
 * Checks how ClientNotificationListener turns core callbacks into notifications on the default
 * NotificationCenter, and how it forwards call events to a voice call delegate.
 * posted_notifications observes with an empty name and object and delivery on the posting thread.
 * The listener's posts are therefore captured before each call returns and can be read straight
 * away. Each recorder lives for one scenario, so its list holds only that scenario's posts.
 */
#include "Core/client_notification_listener.h"

#include <gtest/gtest.h>

#include <QVariantList>

#include <memory>
#include <mutex>
#include <vector>

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"

namespace {

// Every notification posted on the default centre while it lives.
struct posted_notifications {
    // The centre and the observer token go to ScopedNotificationObserver, which ties the
    // subscription to this object's lifetime.
    posted_notifications()
        : observer(NotificationCenter::defaultCenter(),
                   NotificationCenter::defaultCenter().addObserver(
                       QString(), QVariant(), NotificationDelivery::PostingThread, [this](const Notification& n) {
                           // Guarded because delivery happens on whichever thread posts.
                           std::lock_guard lock(mutex);
                           seen.push_back(n);
                       }))
    {
    }
    std::vector<Notification> all()
    {
        std::lock_guard lock(mutex);
        // Returns a copy, so the caller inspects it without holding the lock.
        return seen;
    }
    std::mutex mutex;
    std::vector<Notification> seen;
    // Declared last, so it is built after mutex and seen, which its callback uses, and destroyed
    // before them.
    ScopedNotificationObserver observer;
};

TEST(client_notification_listener, received_messages)
{
    // Each row pairs the timestamp passed in with the seconds expected in the notification: whole
    // seconds pass through, while 1700000000123 is read as milliseconds and becomes
    // 1700000000.123.
    struct row {
        const char* what;
        std::int64_t timestamp;
        double seconds;
        std::vector<std::string> ids, keys;
        std::vector<std::uint32_t> sizes;
        QString id, key;
        quint32 size;
    } rows[] = {
        {"seconds", 1700000000, 1700000000.0, {}, {}, {}, "", "", 0},
        {"milliseconds", 1700000000123, 1700000000.123, {}, {}, {}, "", "", 0},
        {"zero", 0, 0.0, {}, {}, {}, "", "", 0},
        {"two images: the first", 5, 5.0, {"i1", "i2"}, {"k1", "k2"}, {10, 20}, "i1", "k1", 10},
    };
    // One listener serves every row, and a fresh recorder per row keeps each check to a single
    // post; the last row shows that with two images only the first id, key and size are posted.
    ClientNotificationListener listener;
    for (const auto& r : rows) {
        posted_notifications posted;
        // The arguments, as the assertions map them, are text, recipient, sender, image ids, keys
        // and sizes, timestamp, timeout 25 and message id 7.
        listener.OnMessageReceived("hi", "default_user", "abc", r.ids, r.keys, r.sizes, r.timestamp, 25, 7);
        const auto all = posted.all();
        ASSERT_EQ(all.size(), 1u) << r.what;
        EXPECT_EQ(all[0].name, kDidReceiveMessage);
        // Posting without an object leaves the notification's object an invalid QVariant.
        EXPECT_FALSE(all[0].object.isValid()) << "posted with no object";
        const auto& info = all[0].userInfo;
        // All nine keys are present even with no images, which then carry empty strings and size
        // 0.
        EXPECT_EQ(info.size(), 9) << r.what;
        EXPECT_DOUBLE_EQ(info.value(SIPClientServiceNotificationTimestampKey).toDouble(), r.seconds) << r.what;
        EXPECT_EQ(info.value(SIPClientServiceNotificationImageUUIDKey).toString(), r.id) << r.what;
        EXPECT_EQ(info.value(SIPClientServiceNotificationImageEnckeyKey).toString(), r.key) << r.what;
        EXPECT_EQ(info.value(SIPClientServiceNotificationImageSizeKey).value<quint32>(), r.size) << r.what;
        EXPECT_EQ(info.value(SIPClientServiceNotificationMessageKey).toString(), "hi");
        EXPECT_EQ(info.value(SIPClientServiceNotificationFromUserKey).toString(), "abc");
        EXPECT_EQ(info.value(SIPClientServiceNotificationToUserKey).toString(), "default_user");
        EXPECT_EQ(info.value(SIPClientServiceNotificationTimeoutKey).value<quint16>(), 25);
        EXPECT_EQ(info.value(SIPClientServiceNotificationMessageIDKey).value<quint64>(), 7u);
    }
    posted_notifications posted;
    // The explicit length of 5 keeps the non-UTF-8 byte inside the string.
    listener.OnMessageReceived(std::string("bad \xff", 5), "u", "s", {}, {}, {}, 0, 0, 1);
    EXPECT_EQ(posted.all().at(0).userInfo.value(SIPClientServiceNotificationMessageKey).toString(), QString())
        << "text that is not UTF-8 is posted empty";
}

TEST(client_notification_listener, results_presence_and_subscriptions)
{
    ClientNotificationListener listener;
    posted_notifications posted;
    // The callbacks are called in a fixed order, so each post can be matched by index.
    listener.OnMessageSendResult(9, 480);
    listener.OnRegisterResponse(200);
    listener.OnSubscribeResponse("key", 404);
    listener.OnSubscribeResponse("key", 200);
    // An empty presence list is still posted, as an empty list under the presence key.
    listener.OnPresenceNotify({});
    listener.OnPresenceNotify({{"k1", "open"}});
    listener.OnOptionsResponse(0);
    const auto all = posted.all();
    ASSERT_EQ(all.size(), 6u) << "OPTIONS posts nothing";
    EXPECT_EQ(all[0].name, kDidSendMessageConfirmed);
    EXPECT_EQ(all[0].userInfo.value(SIPClientServiceNotificationMessageIDKey).value<quint64>(), 9u);
    EXPECT_EQ(all[0].userInfo.value(SIPClientServiceNotificationResponseCodeKey).value<qint64>(), 480);
    EXPECT_EQ(all[1].name, kDidRegisterUser);
    EXPECT_EQ(all[1].userInfo.value(SIPClientServiceNotificationResponseCodeKey).value<qint64>(), 200);
    EXPECT_EQ(all[2].name, kDidSubscribeToContact);
    EXPECT_TRUE(all[2].userInfo.isEmpty()) << "a 404 posts the same empty notification as a 200";
    EXPECT_TRUE(all[3].userInfo.isEmpty());
    EXPECT_EQ(all[4].name, kDidReceiveNotification);
    EXPECT_TRUE(all[4].userInfo.value(SIPClientServiceNotificationPresenceListKey).toList().isEmpty());
    const auto list = all[5].userInfo.value(SIPClientServiceNotificationPresenceListKey).toList();
    ASSERT_EQ(list.size(), 1);
    // Each presence entry becomes a map with contactPublicKey and status fields.
    EXPECT_EQ(list[0].toMap().value("contactPublicKey").toString(), "k1");
    EXPECT_EQ(list[0].toMap().value("status").toString(), "open");
}

// Records each delegate callback as text, so order and arguments can be compared in one assertion.
struct call_log : ClientNotificationListenerVoiceCallDelegate {
    void onDidReceiveVoiceCall(std::int64_t id, const QString& key) override { calls.push_back("incoming " + std::to_string(id) + " " + key.toStdString()); }
    void onVoiceCallWasRejected(std::int64_t id) override { calls.push_back("rejected " + std::to_string(id)); }
    void onVoiceCallWasAccepted(std::int64_t id) override { calls.push_back("accepted " + std::to_string(id)); }
    void onVoiceCallDidFail(std::int64_t id) override { calls.push_back("failed " + std::to_string(id)); }
    void onVoiceCallDidStart(std::int64_t id) override { calls.push_back("started " + std::to_string(id)); }
    void onVoiceCallDidEnd(std::int64_t id) override { calls.push_back("ended " + std::to_string(id)); }
    void onVoiceCallIsRinging(std::int64_t id) override { calls.push_back("ringing " + std::to_string(id)); }
    std::vector<std::string> calls;
};

TEST(client_notification_listener, call_events_reach_a_living_delegate_only)
{
    auto delegate = std::make_shared<call_log>();
    // The listener is given the shared_ptr yet keeps no ownership, as the expiry check below
    // shows.
    ClientNotificationListener listener(delegate);
    listener.OnCallIncoming(1, "abc");
    listener.OnCallRinging(2);
    listener.OnCallStarted(2);
    listener.OnCallEnded(2);
    listener.OnCallRejected(3);
    listener.OnCallAccepted(3);
    listener.OnCallFailed(3);
    // Each core event maps to one delegate method, in the order called, and the caller's public
    // key is passed on for incoming calls.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"incoming 1 abc", "ringing 2", "started 2", "ended 2",
                                                         "rejected 3", "accepted 3", "failed 3"}));
    const std::weak_ptr<call_log> gone = delegate;
    delegate.reset();
    EXPECT_TRUE(gone.expired()) << "the listener does not keep it alive";
    // Events after the delegate has expired reach nobody; these calls only need to return
    // normally.
    listener.OnCallIncoming(4, "abc");
    listener.OnCallEnded(4);
}

}  // namespace
