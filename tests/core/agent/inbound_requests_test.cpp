/*
 * Drives handle_inbound_request with built SIP requests and checks what it answers and what
 * reaches the recording listener. A shared recent_message_keys, keyed by Call-ID plus messageid,
 * holds back repeats among the last 20 distinct messages. When a completion factory is passed, a
 * message is answered only after settle reports whether the host kept it, and its repeats wait on
 * that verdict. Other tests check the fields read from headers and body, NOTIFY presence handling,
 * methods left to the stack, and a null listener.
 */
#include "core/agent/inbound_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agent/presence_document.h"
#include "recording_listeners.h"

namespace {

using vmccore::sip_request_view;

// Builds a MESSAGE from a 64-character sender to default_user; an empty id adds no messageid
// header.
sip_request_view message(const std::string& call_id, const std::string& id, const std::string& body = "hello")
{
    sip_request_view r;
    r.method = "MESSAGE";
    r.from_user = std::string(64, 'a');
    r.to_user = "default_user";
    r.call_id = call_id;
    r.content_type = "text/plain";
    if (!id.empty()) r.headers.emplace_back("messageid", id);
    r.body = body;
    return r;
}

// Each test gets a fresh listener, presence handler and key memory, so the counts in notify start
// at zero.
struct inbound : testing::Test {
    vmccore::inbound_answer handle(const sip_request_view& r)
    {
        return vmccore::handle_inbound_request(r, &notify, presence, recent);
    }
    tavlo::test::recording_notify notify;
    vmccore::CClientNotifyHandler presence{&notify};
    vmccore::recent_message_keys recent;
};

TEST_F(inbound, a_repeat_is_answered_and_not_delivered_until_twenty_others_came)
{
    const auto first = handle(message("c1", "5"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.message_id, 5u);
    EXPECT_EQ(handle(message("c1", "5")).message_id, 5u) << "the repeat is answered too";
    EXPECT_EQ(notify.of("message").size(), 1u);

    // A new id on the same Call-ID ("c16") and the same id on another Call-ID ("c25") are both new
    // keys, so both are delivered.
    handle(message("c1", "6"));
    handle(message("c2", "5"));
    EXPECT_EQ(notify.of("message").size(), 3u) << "Call-ID and id together make the key";

    // 17 more distinct keys make 20 in all with c15, c16 and c25, so c15 is still remembered and
    // the next repeat is not delivered.
    for (int i = 0; i < 17; ++i) handle(message("other", std::to_string(100 + i)));
    handle(message("c1", "5"));
    EXPECT_EQ(notify.of("message").size(), 20u) << "still among the last 20";
    // The 21st distinct key pushes out the oldest, c15, so the following c15 is delivered as new:
    // 20 + 1 + 1 = 22.
    handle(message("more", "1"));
    handle(message("c1", "5"));
    EXPECT_EQ(notify.of("message").size(), 22u) << "forgotten when the 21st distinct message came";
}

// With completions, a message is answered only once the host kept it; the completions
// given out are kept here, by key.
struct inbound_kept : inbound {
    // The factory records each key and id it is asked for and returns a completion that settles
    // that key in recent with the host's verdict.
    vmccore::inbound_answer handle_later(const sip_request_view& r)
    {
        return vmccore::handle_inbound_request(r, &notify, presence, recent,
                                               [this](const std::string& key, std::uint64_t id) {
                                                   given.push_back({key, id});
                                                   return [this, key](bool kept) { recent.settle(key, kept); };
                                               });
    }
    std::vector<std::pair<std::string, std::uint64_t>> given;
};

TEST_F(inbound_kept, a_message_waits_for_the_host_and_its_repeats_for_the_first)
{
    // The recording host keeps at once, through the interface's default: settle by hand.
    struct holding_notify : tavlo::test::recording_notify {
        // Records the delivery and its Call-ID and holds the completion without calling it, so the
        // message stays waiting until settled by hand.
        void OnMessageArrived(const std::string& text, const std::string& receiver, const std::string& sender,
                              const std::vector<std::string>& ids, const std::vector<std::string>& keys,
                              const std::vector<std::uint32_t>& sizes, std::int64_t timestamp, std::uint16_t timeout,
                              std::uint64_t id, const std::string& call_id, MessageKept kept) override
        {
            OnMessageReceived(text, receiver, sender, ids, keys, sizes, timestamp, timeout, id);
            call_ids.push_back(call_id);
            pending.push_back(std::move(kept));
        }
        std::vector<std::string> call_ids;
        std::vector<MessageKept> pending;
    } host;
    auto handle_held = [&](const sip_request_view& r) {
        // The completions from this factory do nothing, so only recent.settle ends a wait here.
        return vmccore::handle_inbound_request(r, &host, presence, recent, [](const std::string& key, std::uint64_t) {
            return IClientNotify::MessageKept([key](bool) {});
        });
    };

    const auto first = handle_held(message("c1", "5"));
    EXPECT_TRUE(first.later) << "nothing is answered before the host kept it";
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.message_id, 5u);
    // The key is the Call-ID followed by the messageid: "c1" + "5".
    EXPECT_EQ(first.key, "c15");
    ASSERT_EQ(host.of("message").size(), 1u);
    EXPECT_EQ(host.call_ids, std::vector<std::string>{"c1"});
    // being_kept counts the keys still waiting for a verdict.
    EXPECT_EQ(recent.being_kept(), 1u);

    const auto repeat = handle_held(message("c1", "5"));
    EXPECT_TRUE(repeat.later) << "a repeat waits for the first one's answer";
    EXPECT_EQ(repeat.key, "c15");
    EXPECT_EQ(host.of("message").size(), 1u) << "and is not handed on again";

    struct row {
        const char* what;
        bool kept;
        int repeat_status;
        bool repeat_later;
    } rows[] = {
        {"kept: the repeat is answered 200 at once", true, 200, false},
        {"not kept: the repeat is handed on again", false, 0, true},
    };
    // Deliveries so far; the first c15 above is one.
    std::size_t delivered = 1;
    int n = 0;
    for (const auto& r : rows) {
        const std::string call_id = "k" + std::to_string(n++);
        handle_held(message(call_id, "7"));
        ++delivered;
        // Settles key "k07" or "k17", the Call-ID plus "7", with this row's verdict.
        recent.settle(call_id + "7", r.kept);
        const auto again = handle_held(message(call_id, "7"));
        EXPECT_EQ(again.status, r.repeat_status) << r.what;
        EXPECT_EQ(again.later, r.repeat_later) << r.what;
        // After a not-kept verdict the repeat counts as new and is delivered again.
        if (!r.kept) ++delivered;
        EXPECT_EQ(host.of("message").size(), delivered) << r.what;
    }
}

// The plain recording host calls the completion inside the callback, so the key is settled before
// handle_later returns.
TEST_F(inbound_kept, the_default_host_keeps_at_once)
{
    const auto answer = handle_later(message("d1", "9"));
    EXPECT_TRUE(answer.later);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0], (std::pair<std::string, std::uint64_t>{"d19", 9}));
    EXPECT_EQ(notify.of("message").size(), 1u) << "delivered through OnMessageReceived";
    EXPECT_EQ(recent.being_kept(), 0u) << "and kept at once";
    // Since the first was kept, the repeat is answered 200 at once.
    EXPECT_EQ(handle_later(message("d1", "9")).status, 200);
}

// X-Timeout 65561 arrives as 25, that is 65561 - 65536. Images are delivered only when ids, keys
// and sizes come in equal counts and every size reads fully as a 32-bit number; otherwise the
// image list is empty. Each bad UTF-8 byte becomes U+FFFD.
TEST_F(inbound, fields_of_a_delivered_message)
{
    struct row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string text;
        std::int64_t timestamp;
        std::uint16_t timeout;
        std::uint64_t id;
        std::vector<std::string> image_ids;
    } rows[] = {
        {"no messageid", {}, "x", "x", 0, 0, 0, {}},
        {"X-Created wins", {{"X-Created", "1700000000123"}, {"messageTS", "1700000000"}}, "x", "x", 1700000000123, 0, 0, {}},
        {"messageTS alone", {{"messageTS", "1700000000"}}, "x", "x", 1700000000, 0, 0, {}},
        {"timeout kept to 16 bits", {{"X-Timeout", "65561"}, {"messageid", "9"}}, "x", "x", 0, 25, 9, {}},
        {"bad UTF-8 replaced", {}, std::string("a\xff" "b\xc3", 4), "a\xef\xbf\xbd" "b\xef\xbf\xbd", 0, 0, 0, {}},
        {"empty body", {}, "", "", 0, 0, 0, {}},
        {"images", {{"X-Image-ID", "i1,i2"}, {"X-Image-Key", "k1,k2"}, {"X-Image-Size", "1,2"}}, "x", "x", 0, 0, 0,
         {"i1", "i2"}},
        {"two ids, one key", {{"X-Image-ID", "i1,i2"}, {"X-Image-Key", "k1"}, {"X-Image-Size", "1,2"}}, "x", "x", 0, 0,
         0, {}},
        {"size out of range", {{"X-Image-ID", "i1"}, {"X-Image-Key", "k1"}, {"X-Image-Size", "4294967296"}}, "x", "x", 0,
         0, 0, {}},
        {"size not a number", {{"X-Image-ID", "i1"}, {"X-Image-Key", "k1"}, {"X-Image-Size", "1a"}}, "x", "x", 0, 0, 0,
         {}},
        {"missing sizes", {{"X-Image-ID", "i1"}, {"X-Image-Key", "k1"}}, "x", "x", 0, 0, 0, {}},
    };
    int n = 0;
    for (const auto& r : rows) {
        // A fresh Call-ID per row keeps rows from being taken as repeats; the empty id leaves the
        // headers wholly to the row.
        auto request = message("fields" + std::to_string(n++), "");
        request.headers = r.headers;
        request.body = r.body;
        const auto answer = handle(request);
        EXPECT_EQ(answer.message_id, r.id) << r.what;
        // The latest delivery is this row's message, since no row is held back.
        const auto got = notify.of("message").back().message;
        EXPECT_EQ(got.text, r.text) << r.what;
        EXPECT_EQ(got.timestamp, r.timestamp) << r.what;
        EXPECT_EQ(got.timeout, r.timeout) << r.what;
        EXPECT_EQ(got.message_id, r.id) << r.what;
        EXPECT_EQ(got.ids, r.image_ids) << r.what;
        EXPECT_EQ(got.sender, std::string(64, 'a')) << r.what;
        EXPECT_EQ(got.receiver, "default_user") << r.what;
    }
}

TEST_F(inbound, notify_and_other_methods)
{
    sip_request_view notify_request;
    notify_request.method = "NOTIFY";
    // Mixed-case content type is still taken as PIDF and parsed into a presence event.
    notify_request.content_type = "Application/PIDF+XML";
    notify_request.body = "<impp:presence><impp:basic>open</impp:basic><impp:contact>sip:k@h</impp:contact></impp:presence>";
    EXPECT_EQ(handle(notify_request).status, 200);
    ASSERT_EQ(notify.of("presence").size(), 1u);

    notify_request.content_type = "text/plain";
    EXPECT_EQ(handle(notify_request).status, 200) << "answered, not parsed";
    EXPECT_EQ(notify.of("presence").size(), 1u);

    sip_request_view invite;
    invite.method = "INVITE";
    // Status 0 means the request is not answered here.
    EXPECT_EQ(handle(invite).status, 0) << "left to the stack";
}

TEST(inbound_without_listener, answers_with_id_zero)
{
    vmccore::CClientNotifyHandler presence(nullptr);
    vmccore::recent_message_keys recent;
    // Without a listener the message is still answered 200, but with message id 0.
    const auto answer = vmccore::handle_inbound_request(message("c", "5"), nullptr, presence, recent);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.message_id, 0u);
}

}  // namespace
