#pragma once

#include <QMetaType>

#include <functional>
#include <memory>
#include <mutex>

// User-info keys of "kDidReceiveMessage" beside those of notification_names.h: the message's
// delivery (a MessageDeliveryPtr), and the sender's Call-ID, which with the message id names
// the message across repeats.
inline constexpr const char SIPClientServiceNotificationDeliveryKey[] = "SIPClientServiceNotificationDeliveryKey";
inline constexpr const char SIPClientServiceNotificationCallIDOfMessageKey[] =
    "SIPClientServiceNotificationCallIDOfMessageKey";

// The user agent's answer to one received message, carried with "kDidReceiveMessage" under
// SIPClientServiceNotificationDeliveryKey. The sender is told the message was delivered only
// when kept(true) is called: once it is committed to the store, or dropped by the user's own
// rules (a stranger, a blocked contact). kept(false), or the last copy going without an
// answer, tells the sender's side to send it again. Any thread; the first answer counts.
class MessageDelivery {
public:
    explicit MessageDelivery(std::function<void(bool kept)> answer);
    ~MessageDelivery();
    MessageDelivery(const MessageDelivery&) = delete;
    MessageDelivery& operator=(const MessageDelivery&) = delete;

    void kept(bool kept);

private:
    std::mutex mutex_;
    std::function<void(bool kept)> answer_;
};

using MessageDeliveryPtr = std::shared_ptr<MessageDelivery>;
Q_DECLARE_METATYPE(MessageDeliveryPtr)
