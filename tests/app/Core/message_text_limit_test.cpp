/*
 * Checks maximumMessageTextBytes against a running core. A text of exactly the limit, built to an
 * exact UTF-8 size, is sent through the SIP client wrapper and must not be refused as too large,
 * while a text 200 bytes longer must be. Send confirmations arrive as notifications on the posting
 * thread and are gathered by message id under a mutex. The second test checks the limit's range
 * and how it shrinks with the user name.
 */
#include "Core/message_text_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/sip_client_wrapper.h"
#include "support/core_host_runner.h"
#include "support/udp_port_pair.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Multi-byte text of exactly the given UTF-8 size: three-byte characters, then ASCII.
QString textOfBytes(std::size_t bytes)
{
    const QString euro = QString::fromUtf8("\xE2\x82\xAC");
    QString text;
    while (bytes >= 3) {
        text += euro;
        bytes -= 3;
    }
    // For 7 bytes the loop adds two three-byte characters and the tail adds one 'a': 3 + 3 + 1.
    text += QString(static_cast<qsizetype>(bytes), QLatin1Char('a'));
    return text;
}

// The longest text goes through the real agent to the real core, whose answer is not the
// refusal of a request too large; a text a little longer is refused.
TEST(message_text_limit, the_longest_text_reaches_the_core_and_a_longer_one_is_refused)
{
    tavlo::test::core_host_runner core(TAVLO_CORE_HOST);
    ASSERT_NE(core.sip_port(), 0);
    std::mutex mutex;
    std::vector<std::pair<quint64, qint64>> codes;
    // With delivery on the posting thread the callback runs off the test thread, hence the mutex
    // around codes.
    ScopedNotificationObserver observer(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kDidSendMessageConfirmed), {}, NotificationDelivery::PostingThread,
            [&](const Notification& n) {
                std::lock_guard lock(mutex);
                codes.emplace_back(n.userInfo.value(SIPClientServiceNotificationMessageIDKey).value<quint64>(),
                                   n.userInfo.value(SIPClientServiceNotificationResponseCodeKey).value<qint64>());
            }));
    auto wrapper = SIPClientWrapper::sipClientWithPort(0, core.sip_port(), tavlo::test::free_udp_pair());
    ASSERT_TRUE(wrapper->hasAgent());
    ASSERT_EQ(core.name_agent(wrapper->sipPort()), 0);
    ASSERT_EQ(wrapper->registerUser("default_user"), 0);

    const std::size_t limit = maximumMessageTextBytes(QStringLiteral("default_user"));
    const QString text = textOfBytes(limit);
    ASSERT_EQ(static_cast<std::size_t>(text.toUtf8().size()), limit);
    // Message id 1 carries the text of exactly the limit; id 2 carries one 200 bytes over it.
    ASSERT_EQ(wrapper->sendMessage(text, QString(64, 'f'), 1, "default_user", 25, 0), 0);
    ASSERT_EQ(wrapper->sendMessage(textOfBytes(limit + 200), QString(64, 'f'), 2, "default_user", 25, 0), 0);
    ASSERT_TRUE(tavlo::test::wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return codes.size() >= 2;
        },
        20s));
    std::lock_guard lock(mutex);
    for (const auto& [id, code] : codes) {
        if (id == 1)
            EXPECT_EQ(code, 404) << "the longest text was refused";
        else
            EXPECT_EQ(code, 513);
    }
    wrapper->stop();
}

TEST(message_text_limit, every_byte_of_the_user_name_costs_two_bytes_of_text)
{
    const std::size_t base = maximumMessageTextBytes(QStringLiteral("default_user"));
    // The bounds keep the limit within a plausible range without fixing its exact value.
    EXPECT_GT(base, 1100u);
    EXPECT_LT(base, 1800u);
    // Two extra bytes of name cost four bytes of text.
    EXPECT_EQ(maximumMessageTextBytes(QStringLiteral("default_userxx")), base - 4);
    // No name is the agent's default one.
    EXPECT_EQ(maximumMessageTextBytes(QString()), base);
}

}  // namespace
