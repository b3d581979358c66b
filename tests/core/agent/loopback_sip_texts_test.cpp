/*
 * Checks the text helpers of the loopback SIP link: building sip: URIs, splitting and joining
 * lists, reading number prefixes, cutting a user out of a contact, and composing whole REGISTER,
 * SUBSCRIBE, MESSAGE and WHISPER requests byte for byte.
 */
#include "core/agent/loopback_sip_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vmccore;

// A user URI drops a port of zero or below; the server form ignores the user and always writes the
// port, even 0.
TEST(loopback_sip_uri, forms)
{
    struct row {
        const char* user;
        int port;
        bool server;
        const char* expected;
    } rows[] = {
        {"default_user", 0, false, "sip:default_user@127.0.0.1"},
        {"default_user", -5, false, "sip:default_user@127.0.0.1"},
        {"default_user", 7013, false, "sip:default_user@127.0.0.1:7013"},
        {"", 7013, true, "sip:127.0.0.1:7013"},
        {"ignored", 0, true, "sip:127.0.0.1:0"},
    };
    for (const auto& r : rows) EXPECT_EQ(MakeLoopbackSipUri(r.user, r.port, r.server), r.expected) << r.expected;
    // 2000 characters of user come back cut to 1023.
    EXPECT_EQ(MakeLoopbackSipUri(std::string(2000, 'u'), 7013, false).size(), 1023u) << "cut to the buffer";
}

TEST(loopback_sip_texts, split_and_join)
{
    struct row {
        const char* text;
        std::vector<std::string> pieces;
    } rows[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b,", {"a", "", "b", ""}},
        {",", {"", ""}},
    };
    // Empty pieces are kept and an empty text gives one empty piece, so joining these splits with
    // the same separator gives back the text.
    for (const auto& r : rows) EXPECT_EQ(SplitString(r.text, ','), r.pieces) << r.text;
    EXPECT_EQ(JoinStrings({}, ','), "");
    EXPECT_EQ(JoinStrings({"a"}, ','), "a");
    EXPECT_EQ(JoinStrings({"a", "", "b"}, ','), "a,,b");
}

TEST(loopback_sip_texts, number_readers)
{
    // Leading digits are read and the rest ignored; a leading space gives 0, and values past
    // 4294967295 wrap: 4294967296 gives 0 and 4294967297 gives 1.
    struct u32_row {
        const char* text;
        std::uint32_t value;
    } u32_rows[] = {
        {"", 0}, {"abc", 0}, {"42", 42}, {"42abc", 42}, {" 42", 0}, {"4294967295", 4294967295u},
        {"4294967296", 0}, {"4294967297", 1},
    };
    for (const auto& r : u32_rows) EXPECT_EQ(read_u32_prefix(r.text), r.value) << r.text;

    // Leading whitespace and a sign are accepted, and out-of-range values clamp to the int64
    // limits.
    struct i64_row {
        const char* text;
        std::int64_t value;
    } i64_rows[] = {
        {"", 0},
        {"x", 0},
        {"1700000000123", 1700000000123},
        {"  -15x", -15},
        {"+7", 7},
        {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& r : i64_rows) EXPECT_EQ(read_i64_prefix(r.text), r.value) << r.text;
}

TEST(loopback_sip_texts, contact_cut)
{
    // Only text that starts with sip: and holds an @ is cut to the part between them; other text
    // comes back whole, and sip:@ gives an empty user.
    struct row {
        const char* text;
        const char* user;
    } rows[] = {
        {"sip:abcd@127.0.0.1", "abcd"},
        {"abcd@127.0.0.1", "abcd@127.0.0.1"},
        {"sip:abcd", "sip:abcd"},
        {"a@b:c", "a@b:c"},
        {"sip:@127.0.0.1", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(cut_contact(r.text), r.user) << r.text;
}

// Fixed ids make the Via branch, From tag and Call-ID predictable in the expected texts.
const request_ids ids{"z9hG4bKbranch", "tag1", "call1"};

TEST(loopback_sip_texts, register_and_unregister)
{
    // 40000 shows as the local port in Via and 7013 as the core's port in the request URI and To;
    // the Contact is the user form, with no port for 0.
    EXPECT_EQ(register_text("default_user", true, 0, 40000, 7013, ids),
              "REGISTER sip:127.0.0.1:7013 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bKbranch\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:default_user@127.0.0.1>;tag=tag1\r\n"
              "To: <sip:default_user@127.0.0.1:7013>\r\n"
              "Contact: <sip:default_user@127.0.0.1>\r\n"
              "Call-ID: call1\r\n"
              "CSeq: 1 REGISTER\r\n"
              "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, WHISPER, NOTIFY\r\n"
              "Content-Length: 0\r\n\r\n");
    const std::string off = register_text("default_user", false, 0, 40000, 7013, ids);
    // Unregistering puts Expires: 0 right after CSeq and leaves the other lines as they were.
    EXPECT_NE(off.find("CSeq: 1 REGISTER\r\nExpires: 0\r\nAllow: "), std::string::npos) << off;
}

TEST(loopback_sip_texts, subscribe_and_unsubscribe)
{
    const std::string key(64, 'a');
    // The request URI and To carry the contact key; here the Contact is the server form, which
    // writes port 0.
    EXPECT_EQ(subscribe_text("default_user", key, true, 0, 40000, 7013, ids),
              "SUBSCRIBE sip:" + key + "@127.0.0.1:7013 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bKbranch\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:default_user@127.0.0.1>;tag=tag1\r\n"
              "To: <sip:" + key + "@127.0.0.1>\r\n"
              "Contact: <sip:127.0.0.1:0>\r\n"
              "Call-ID: call1\r\n"
              "CSeq: 1 SUBSCRIBE\r\n"
              "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, WHISPER, NOTIFY\r\n"
              "Event: presence\r\n"
              "Content-Length: 0\r\n\r\n");
    const std::string off = subscribe_text("default_user", key, false, 0, 40000, 7013, ids);
    EXPECT_NE(off.find("CSeq: 1 SUBSCRIBE\r\nExpires: 0\r\nAllow: INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, WHISPER, NOTIFY\r\nEvent: presence\r\n"),
              std::string::npos)
        << off;
}

TEST(loopback_sip_texts, message_whisper_and_images)
{
    outgoing_message m;
    m.text = "hi";
    m.contact = std::string(64, 'b');
    m.user = "default_user";
    m.message_id = 7;
    // messageTS is X-Created in whole seconds: 1700000000999 / 1000 = 1700000000.
    m.created = 1700000000999;
    const std::string head = "Via: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bKbranch\r\n"
                             "Max-Forwards: 70\r\n"
                             "From: <sip:default_user@127.0.0.1>;tag=tag1\r\n"
                             "To: <sip:" + m.contact + "@127.0.0.1:7013>\r\n"
                             "Contact: <sip:default_user@127.0.0.1>\r\n"
                             "Call-ID: call1\r\n";
    // CSeq takes its number from the second argument, 5; Content-Length is the 2 bytes of "hi".
    EXPECT_EQ(message_text(m, 5, 0, 40000, 7013, ids),
              "MESSAGE sip:127.0.0.1:7013 SIP/2.0\r\n" + head +
                  "CSeq: 5 MESSAGE\r\n"
                  "messageid: 7\r\n"
                  "X-Created: 1700000000999\r\n"
                  "messageTS: 1700000000\r\n"
                  "Content-Type: text/plain\r\n"
                  "Content-Length: 2\r\n\r\nhi");

    // A nonzero whisper timeout turns the method into WHISPER and adds X-Timeout; relay_allowed
    // false adds X-Relay: no right after CSeq.
    m.whisper_timeout = 25;
    m.relay_allowed = false;
    m.image_ids = {"id1", "id2"};
    m.image_keys = {"k1", "k2"};
    // 4294967295 checks that the largest 32-bit size is written in full.
    m.image_sizes = {10, 4294967295u};
    EXPECT_EQ(message_text(m, 6, 0, 40000, 7013, ids),
              "WHISPER sip:127.0.0.1:7013 SIP/2.0\r\n" + head +
                  "CSeq: 6 WHISPER\r\n"
                  "X-Relay: no\r\n"
                  "messageid: 7\r\n"
                  "X-Created: 1700000000999\r\n"
                  "messageTS: 1700000000\r\n"
                  "X-Image-ID: id1,id2\r\n"
                  "X-Image-Key: k1,k2\r\n"
                  "X-Image-Size: 10,4294967295\r\n"
                  "X-Timeout: 25\r\n"
                  "Content-Type: text/plain\r\n"
                  "Content-Length: 2\r\n\r\nhi");

    // Without keys all three image headers are left out together.
    m.image_keys.clear();
    EXPECT_EQ(message_text(m, 6, 0, 40000, 7013, ids).find("X-Image"), std::string::npos)
        << "images go only as a complete set";
}

}  // namespace
