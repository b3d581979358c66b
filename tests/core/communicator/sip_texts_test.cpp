#include "core/communicator/sip_texts.h"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_rewrite.h"
#include "core/foundation/hex.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/udp_socket.h"
#include "support/wait.h"

namespace {

using boost::asio::ip::udp;

// Returns the n characters random_token writes right after srand(seed); callers set the same seed
// again before the code under test so its tokens equal these.
std::string tokens_after_seed(unsigned seed, int n) {
    std::srand(seed);
    std::string out(static_cast<std::size_t>(n), '\0');
    random_token(out.data(), n);
    return out;
}

// A steady-clock reading `ahead` in the future, in nanoseconds since that clock's epoch; this is
// how a dialog's expiry is given here.
std::int64_t steady_ns_from_now(std::chrono::milliseconds ahead) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (std::chrono::steady_clock::now() + ahead).time_since_epoch())
        .count();
}

// Wall-clock milliseconds since the system clock's epoch, read before and after a call to bracket
// the X-Timestamp it writes.
unsigned long long now_ms() {
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
}

// Cuts the value of "name: " out of a text, up to the end of its line.
std::string line_value(const std::string& text, const std::string& name) {
    // The name is searched after a CRLF so that it matches only at a line start, which means a
    // match on the first line is never found. The value starts 4 bytes past the name's length,
    // skipping the CRLF before the name and the ": " after it. "<absent>" cannot be mistaken for a
    // real value.
    const std::size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<absent>";
    const std::size_t begin = at + name.size() + 4;
    return text.substr(begin, text.find("\r\n", begin) - begin);
}

// One contact's subscription as the communicator keeps it.
struct contact_record {
    std::string from = "<sip:alice@127.0.0.1>;tag=agent7";
    // The user is 64 'c's, the hex text of contact_key's 32 bytes of 0xcc, so texts built from the
    // address and from the key agree; the From text below is likewise 64 'a's from user_key.
    std::string to = "<sip:" + std::string(64, 'c') + "@127.0.0.1>";
    std::string call_id = "sub-call-1";
    std::int32_t etag = 4242;
    // 3600.5 seconds ahead: the extra half second keeps the whole seconds left at 3600 while the
    // test runs, as the NOTIFY's expires=3600 requires.
    std::int64_t expiry = steady_ns_from_now(std::chrono::milliseconds(3600500));
    udp::endpoint agent{boost::asio::ip::address_v4::loopback(), 5060};
    std::array<std::uint8_t, 32> contact_key{};
    std::array<std::uint8_t, 32> user_key{};
    std::int32_t cseq = 1;

    contact_record() {
        contact_key.fill(0xcc);
        user_key.fill(0xaa);
    }
    // The checks below find record.cseq advanced after each text, so the dialog built here writes
    // back into this record rather than into a copy.
    sip_dialog dialog() {
        return sip_dialog{from, to, call_id, etag, expiry, agent, contact_key, user_key, cseq};
    }
};

// The core's loopback socket and the agent's socket, both real, on 127.0.0.1.
class LoopbackAgent : public ::testing::Test {
protected:
    void SetUp() override {
        core = std::make_shared<udp_socket>(io);
        boost::system::error_code error;
        // Port 0 takes any free loopback port; the handler ignores what arrives, because only the
        // agent's socket is read.
        core->bind_and_receive([](char*, unsigned long, const udp::endpoint&) {},
                               udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), error);
        ASSERT_FALSE(error) << error.message();
        agent.open(udp::v4());
        agent.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // Non-blocking, so received() can poll without hanging when nothing has come.
        agent.non_blocking(true);
        // The dialog's agent endpoint is this socket's real bound port, so every text sent to the
        // agent lands here.
        record.agent = agent.local_endpoint();
    }
    void TearDown() override { core->shutdown(); }

    // The datagrams the agent has got, waiting until `expected` arrived or the deadline passed.
    // Loopback sends are synchronous, so what was sent is already queued.
    std::vector<std::string> received(std::size_t expected,
                                      std::chrono::milliseconds deadline = std::chrono::milliseconds(2000)) {
        std::vector<std::string> out;
        tavlo::test::wait_until(
            [&] {
                std::array<char, 4096> buffer;
                udp::endpoint sender;
                boost::system::error_code error;
                // Each poll reads at most one datagram. A would-block error leaves out unchanged,
                // and the wait retries until `expected` datagrams are in or the deadline passes.
                const std::size_t n = agent.receive_from(boost::asio::buffer(buffer), sender, 0, error);
                if (!error) out.emplace_back(buffer.data(), n);
                return out.size() >= expected;
            },
            deadline);
        return out;
    }
    // A short wait that shows nothing more arrived; the count of one is only a reason to stop
    // early.
    std::vector<std::string> drain() { return received(1, std::chrono::milliseconds(50)); }

    boost::asio::io_service io;
    std::shared_ptr<udp_socket> core;
    udp::socket agent{io};
    contact_record record;
};

TEST(SipTexts, AddressHelpers) {
    struct Case {
        const char* address;
        const char* user;
        const char* angle;
    };
    // sip_user_of takes the text after the scheme, in any case, up to an at sign, semicolon or
    // closing angle. angle_uri returns what is inside the angles, or the tail after an unclosed
    // angle, or the whole value when there are no angles.
    const Case cases[] = {
        {"<sip:abc@127.0.0.1>;tag=9", "abc", "sip:abc@127.0.0.1"},
        {"\"Bob\" <SIP:Bob@host:5060;transport=udp>", "Bob", "SIP:Bob@host:5060;transport=udp"},
        {"bob@host;x=1", "bob", "bob@host;x=1"},
        {"bob;x=1", "bob", "bob;x=1"},
        {"<sip:@127.0.0.1>", "", "sip:@127.0.0.1"},
        {"<sip:open", "open", "sip:open"},
        {"sip:", "", "sip:"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sip_user_of(c.address), c.user) << c.address;
        EXPECT_EQ(angle_uri(c.address), c.angle) << c.address;
    }
    EXPECT_EQ(strip_loopback_host("<sip:abc@127.0.0.1>"), "<sip:abc>");
    EXPECT_EQ(strip_loopback_host("<sip:abc@10.0.0.1>"), "<sip:abc@10.0.0.1>");

    // random_token draws from rand(), so the seed fixes its output; every character must be a
    // letter or a digit.
    std::srand(3);
    char token[20];
    random_token(token, 20);
    for (char c : std::string(token, 20)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(SipTexts, ResponsesCarryTheRequestHeaders) {
    const std::string request =
        "MESSAGE sip:x@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
        "To: <sip:x@127.0.0.1>\r\n"
        "X-Device-Id: 99\r\n"
        "Content-Length: 12\r\n"
        "\r\n"
        "hello world!";
    sip::packet p(request.data(), request.size(), false);
    struct Case {
        int etag;
        unsigned device;
        std::string expected;
    };
    const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n";
    // With etag 0, no Sip-etag line is written and To is copied as it stands. A non-zero etag adds
    // Sip-etag before Via and tags To with it, except that a negative one (-5) adds no tag. A
    // non-zero device replaces X-Device-Id with its value in lower-case hex, so 0x1a2b gives 1a2b.
    // The body is always dropped and Content-Length is 0.
    const Case cases[] = {
        {0, 0,
         "SIP/2.0 200 OK\r\n" + via + "to: <sip:x@127.0.0.1>\r\nX-Device-Id: 99\r\ncontent-length: 0\r\n\r\n"},
        {77, 0,
         "SIP/2.0 200 OK\r\nSip-etag: 77\r\n" + via +
             "to: <sip:x@127.0.0.1>;tag=77\r\nX-Device-Id: 99\r\ncontent-length: 0\r\n\r\n"},
        {-5, 0x1a2b,
         "SIP/2.0 200 OK\r\nSip-etag: -5\r\n" + via +
             "to: <sip:x@127.0.0.1>\r\nx-device-id: 1a2b\r\ncontent-length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        char buffer[2000];
        const int n = make_response(p.headers(), 200, "OK", c.etag, buffer, sizeof buffer, c.device);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), c.expected) << c.etag;
    }
    char small[40];
    // A 40-byte buffer cannot hold the response, and the result is 0 rather than a cut text.
    EXPECT_EQ(make_response(p.headers(), 200, "OK", 0, small, sizeof small, 0), 0);
}

TEST(SipTexts, PresenceRequestText) {
    contact_record record;
    record.cseq = 9;
    const unsigned seed = 11;
    // 22 characters: the request draws 7 for the Via branch, then 15 for the Call-ID, in that
    // order, as the substr split below shows.
    const std::string random = tokens_after_seed(seed, 22);
    std::srand(seed);
    char buffer[2000];
    const auto before = now_ms();
    // The device 0x00ab12 goes out as ab12, lower-case hex with no leading zeros.
    const int n = make_presence_request(record.dialog(), true, 0x00ab12, buffer, sizeof buffer);
    const auto after = now_ms();
    const std::string text(buffer, static_cast<std::size_t>(n));

    const std::string stamp = line_value(text, "x-timestamp");
    ASSERT_NE(stamp, "<absent>");
    EXPECT_GE(std::stoull(stamp), before);
    EXPECT_LE(std::stoull(stamp), after);
    // The request line names the contact's 64-character user, From is the bare hex of user_key,
    // and the Via port is written as 0.
    const std::string expected = "ONLINE " + std::string(64, 'c') + " SIP/2.0\r\n" +
                                 "to: " + record.to + "\r\n" +
                                 "max-forwards: 10\r\n"
                                 "cseq: 9 ONLINE\r\n"
                                 "from: " + std::string(64, 'a') + "\r\n" +
                                 "via: SIP/2.0/UDP 127.0.0.1:0;branch=noforward" + random.substr(0, 7) + "\r\n" +
                                 "content-type: text/plain\r\n"
                                 "user-agent: Velmora Chat/0.1\r\n"
                                 "call-id: " + random.substr(7, 15) + "\r\n" +
                                 "x-device-id: ab12\r\n"
                                 "x-timestamp: " + stamp + "\r\n" +
                                 "content-length: 0\r\n"
                                 "\r\n";
    EXPECT_EQ(text, expected);
    // The request used cseq 9 and left 10 behind for the next text.
    EXPECT_EQ(record.cseq, 10);

    const int m = make_presence_request(record.dialog(), false, 1, buffer, sizeof buffer);
    const std::string offline(buffer, static_cast<std::size_t>(m));
    EXPECT_EQ(offline.substr(0, 8), "OFFLINE ");
    EXPECT_EQ(line_value(offline, "cseq"), "10 OFFLINE");
    EXPECT_NE(line_value(offline, "call-id"), random.substr(7, 15));  // a new Call-ID every time

    // A contact address too long for the buffer: nothing usable is written.
    record.to.assign(3000, 'x');
    // 0 means failure, as it does for make_response.
    EXPECT_EQ(make_presence_request(record.dialog(), true, 1, buffer, sizeof buffer), 0);
}

TEST_F(LoopbackAgent, PresenceNotifyAndErrorMessageTexts) {
    const unsigned seed = 5;
    const std::string branch = tokens_after_seed(seed, 6);
    std::srand(seed);
    // socket_wrapper sends through the core socket, so the Via lines carry that socket's port.
    socket_wrapper wrapper(core.get());
    make_presence_notify(wrapper, record.dialog(), "open");
    const std::string port = std::to_string(core->local_endpoint().port());
    const std::string contact_uri = "sip:" + std::string(64, 'c') + "@127.0.0.1";
    const std::string pidf =
        "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + contact_uri +
        "\"><impp:tuple id=\"Velmora Communicator\"><impp:status><impp:basic>open</impp:basic></impp:status>"
        "<impp:contact priority=\"1.0\">" + contact_uri + "</impp:contact></impp:tuple></impp:presence>";
    // The contact's address appears as From, tagged with the etag 4242, and the agent's own From,
    // with its tag, appears as To. expires is the whole seconds left until record.expiry, and cseq
    // 1 is the record's starting value.
    const std::string notify =
        "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=noforward" + branch + "\r\n" +
        "From: " + record.to + ";tag=4242\r\n" +
        "Sip-etag: 4242\r\n"
        "Contact: " + record.to + ";methods=\"MESSAGE, WHISPER, SUBSCRIBE, NOTIFY\"\r\n" +
        "To: <sip:alice@127.0.0.1>;tag=agent7\r\n"
        "User-Agent: Velmora Chat/0.1\r\n"
        "Call-ID:  sub-call-1\r\n"
        "Event: presence\r\n"
        "Subscription-State: active;expires=3600\r\n"
        "Max-Forwards: 10\r\n"
        "CSeq: 1 NOTIFY\r\n"
        "Content-Type: application/pidf+xml\r\n"
        "Content-Length: " + std::to_string(pidf.size()) + "\r\n" +
        "\r\n" + pidf;

    const std::string message_branch = tokens_after_seed(seed + 1, 7);
    std::srand(seed + 1);
    // The message takes the next cseq, 2, and its From is the contact's address without the
    // loopback host.
    make_local_message(wrapper, record.dialog(), "*FAILED TO DELIVER MESSAGE*");
    const std::string message =
        "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\n"
        "to: <sip:alice@127.0.0.1>;tag=agent7\r\n"
        "max-forwards: 10\r\n"
        "cseq: 2 MESSAGE\r\n"
        "from: <sip:" + std::string(64, 'c') + ">\r\n" +
        "via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=noforward" + message_branch + "\r\n" +
        "content-type: text/plain\r\n"
        "user-agent: Velmora Chat/0.1\r\n"
        "call-id: sub-call-1\r\n"
        "content-length: 27\r\n"
        "\r\n"
        "*FAILED TO DELIVER MESSAGE*";

    const auto got = received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], notify);
    EXPECT_EQ(got[1], message);
    EXPECT_EQ(record.cseq, 3);  // one counter for every request written for the contact

    // A subscription the agent ended (expiry "never") still gets a well-formed number.
    record.expiry = INT64_MIN;
    make_presence_notify(wrapper, record.dialog(), "closed");
    const auto closed = received(1);
    ASSERT_EQ(closed.size(), 1u);
    // "never" less the steady clock's reading: at most INT64_MIN seconds' worth, whatever the uptime.
    const std::string state = line_value(closed[0], "Subscription-State");
    // Even for an ended subscription the state is written as active; only the number changes.
    ASSERT_EQ(state.substr(0, 15), "active;expires=");
    const long long seconds = std::stoll(state.substr(15));
    EXPECT_LE(seconds, INT64_MIN / 1000000000);
    EXPECT_GT(seconds, INT64_MIN / 1000000000 - 10LL * 365 * 24 * 3600);
}

TEST_F(LoopbackAgent, ErrorMessageOnlyForPlainTextFromPurpleAgents) {
    const std::string key_user = std::string(64, 'c');
    struct Case {
        std::string method;
        std::string content_type;
        std::string user_agent;
        std::string to_user;
        bool known_contact;
        bool error_message;
    };
    // The error MESSAGE is sent only under four conditions. The method must be MESSAGE or WHISPER,
    // Content-Type exactly text/plain and User-Agent must start with the agent name used here, all
    // matched in any case. The To user must also be a known 64-character key. The 404 response
    // goes out in every case.
    const Case cases[] = {
        {"MESSAGE", "text/plain", "purple/2.14", key_user, true, true},
        {"WHISPER", "TEXT/PLAIN", "PURPLE/2.14", key_user, true, true},
        {"MESSAGE", "text/plain; charset=utf-8", "purple/2.14", key_user, true, false},
        {"MESSAGE", "text/plain", "Other/1.0", key_user, true, false},
        {"INVITE", "text/plain", "purple/2.14", key_user, true, false},
        {"MESSAGE", "text/plain", "purple/2.14", key_user.substr(1), true, false},
        {"MESSAGE", "text/plain", "purple/2.14", "bob", true, false},
        {"MESSAGE", "text/plain", "purple/2.14", key_user, false, false},
    };
    for (const Case& c : cases) {
        const std::string request = c.method + " sip:" + c.to_user + "@127.0.0.1 SIP/2.0\r\n" +
                                    "To: <sip:" + c.to_user + "@127.0.0.1>\r\n" +
                                    "Content-Type: " + c.content_type + "\r\n" +
                                    "User-Agent: " + c.user_agent + "\r\n" + "Content-Length: 2\r\n\r\nhi";
        sip::packet p(request.data(), request.size(), false);
        std::string looked_up;
        const sip_dialog_lookup lookup = [&](const std::string& key) -> sip_dialog {
            looked_up = hex_encode(key);
            // An unknown contact throws out_of_range; send_error_to_local_agent goes on without
            // it, and only the response is sent.
            if (!c.known_contact) throw std::out_of_range("user_not_found");
            return record.dialog();
        };
        send_error_to_local_agent(p, *core, record.agent, 404, "Not Found", "*FAILED TO DELIVER MESSAGE*", lookup);
        // Asking for two datagrams when no message is due would wait the full deadline, so the
        // count follows the case.
        const auto got = received(c.error_message ? 2 : 1);
        ASSERT_GE(got.size(), 1u) << request;
        EXPECT_EQ(got[0].substr(0, 23), "SIP/2.0 404 Not Found\r\n") << request;
        EXPECT_EQ(line_value(got[0], "content-length"), "0");
        if (c.error_message) {
            ASSERT_EQ(got.size(), 2u) << request;
            EXPECT_EQ(got[1].substr(0, 8), "MESSAGE ");
            EXPECT_EQ(looked_up, key_user);
        } else {
            EXPECT_EQ(got.size(), 1u) << request;
            // drain confirms that no error message follows the response late.
            const auto late = drain();
            EXPECT_TRUE(late.empty()) << request;
        }
    }
}

TEST_F(LoopbackAgent, ResponsesAndAcksOfTheAgentAreNeverAnswered) {
    const std::string key_user = std::string(64, 'c');
    for (const std::string& first_line : {std::string("SIP/2.0 200 OK"), "ACK sip:" + key_user + "@127.0.0.1 SIP/2.0"}) {
        const std::string text = first_line + "\r\nTo: <sip:" + key_user +
                                 "@127.0.0.1>\r\nContent-Type: text/plain\r\nUser-Agent: purple/2\r\n\r\n";
        sip::packet p(text.data(), text.size(), false);
        // Responses and ACKs get neither a response nor an error message, even with a matching To
        // user, content type and agent.
        send_error_to_local_agent(p, *core, record.agent, 404, "Not Found", "*FAILED TO DELIVER MESSAGE*",
                                  [&](const std::string&) { return record.dialog(); });
        EXPECT_TRUE(drain().empty()) << first_line;
    }
}

TEST_F(LoopbackAgent, ResponseToTheLargestRequestFits) {
    // The largest request the core takes: the 513 answer carries all its headers.
    std::string request = "MESSAGE sip:" + std::string(64, 'c') + "@127.0.0.1 SIP/2.0\r\nTo: <sip:x@y>\r\n";
    while (request.size() + 100 < sip_max_request_size) request += "X-Pad: 0123456789012345678901234567890\r\n";
    const std::string last = "X-Last: ";
    request += last + std::string(sip_max_request_size - request.size() - last.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), sip_max_request_size);
    sip::packet p(request.data(), request.size(), false);
    // The response copies every header of the request, so it is nearly the request's size, yet it
    // must still be built and sent.
    send_local_response(p.headers(), *core, record.agent, sip_too_large_code, sip_too_large_reason, 0);
    const auto got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 31), "SIP/2.0 513 Message Too Large\r\n");
}

std::string serialize(sip::packet& p, const sip_header_filter& filter = keep_all_headers,
                      const sip_body_transform& transform = copy_body, std::string_view uri = "",
                      int capacity = 5000) {
    // The defaults keep every header, copy the body unchanged and leave the request URI alone when
    // uri is empty. A refused text returns 0, which gives an empty string.
    std::vector<char> buffer(static_cast<std::size_t>(capacity));
    const int n = rewrite_serialize(p, buffer.data(), capacity, filter, transform, uri);
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

TEST(SipTexts, SerialiserRoundTrip) {
    const std::string canonical =
        "MESSAGE sip:abc@127.0.0.1 SIP/2.0\r\n"
        "via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
        "to: <sip:abc@127.0.0.1>\r\n"
        "call-id: 42\r\n"
        "content-length: 5\r\n"
        "\r\n"
        "hello";
    sip::packet same(canonical.data(), canonical.size(), false);
    EXPECT_EQ(serialize(same), canonical);

    // Mixed case on the wire: the method goes out upper-cased, header names lower-cased.
    const std::string mixed =
        "message sip:abc@127.0.0.1 SIP/2.0\r\n"
        "Via:  SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1 \r\n"
        "To: <sip:abc@127.0.0.1>\r\n"
        "Call-ID:42\r\n"
        "Content-Length: 5\r\n"
        "\r\n"
        "hello";
    // Spaces around values are normalised to one after the colon, trailing ones dropped, and
    // Call-ID:42 gains its space.
    sip::packet p(mixed.data(), mixed.size(), false);
    EXPECT_EQ(serialize(p), canonical);

    const std::string response = "SIP/2.0 480 Temporarily Unavailable\r\nCSeq: 1 MESSAGE\r\n\r\n";
    sip::packet r(response.data(), response.size(), false);
    // A response's status line is kept as it stands; only the header names change case.
    EXPECT_EQ(serialize(r), "SIP/2.0 480 Temporarily Unavailable\r\ncseq: 1 MESSAGE\r\n\r\n");

    // Edits made on the packet are what goes out; the serialised text parses back to them.
    p.set_header("X-Timestamp", "123");
    const std::string out = serialize(p);
    sip::packet back(out.data(), out.size(), false);
    EXPECT_EQ(back.header("x-timestamp"), "123");
    EXPECT_EQ(back.header("call-id"), "42");
    EXPECT_EQ(std::string(back.body().view()), "hello");
}

TEST(SipTexts, SerialiserFiltersBodiesAndLimits) {
    const std::string head =
        "INVITE sip:abc@10.0.0.2 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.0.0.2:5060\r\n"
        "Contact: <sip:abc@10.0.0.2>\r\n";
    const std::string body(2500, 'b');
    const std::string text = head + "Content-Length: 2500\r\n\r\n" + body;
    sip::packet p(text.data(), text.size(), false);

    // A body larger than the work area is cut, and Content-Length follows it.
    std::string out = serialize(p);
    // The 2500 body bytes are cut to 2000, and the text ends right after them.
    EXPECT_EQ(line_value(out, "content-length"), "2000");
    EXPECT_EQ(out.size(), out.find("\r\n\r\n") + 4 + 2000);

    // The filter may change or drop headers; it never sees a Content-Length it would make wrong.
    std::vector<std::string> seen;
    out = serialize(
        p,
        [&](const std::string& name, std::string& value) {
            seen.push_back(name);
            if (name == "contact") value = replace_contact_host(value, 7013);
            // Names reach the filter already lower-cased, and returning false drops the header, so
            // Via is left out.
            return name != "via";
        },
        [](const char*, int, char* out, int) {
            std::memcpy(out, "v=0\r\n", 5);
            return 5;
        },
        "sip:override@127.0.0.1");
    EXPECT_EQ(out,
              "INVITE sip:override@127.0.0.1 SIP/2.0\r\n"
              "contact: <sip:abc@127.0.0.1:7013>\r\n"
              "content-length: 5\r\n"
              "\r\n"
              "v=0\r\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"via", "contact"}));

    // A body of unchanged length keeps the Content-Length as the filter leaves it.
    const std::string small = head + "Content-Length: 100\r\n\r\n" + std::string(100, 'x');
    sip::packet q(small.data(), small.size(), false);
    out = serialize(q, [](const std::string& name, std::string& value) {
        if (name == "content-length") value = "7";
        return true;
    });
    // The 100-byte body is copied unchanged, so the filter's value of 7 stands.
    EXPECT_EQ(line_value(out, "content-length"), "7");

    // A text larger than the caller's buffer is refused whole, never cut.
    EXPECT_EQ(serialize(q, keep_all_headers, copy_body, "", 150), "");
    // A buffer of exactly the text's size is enough, because no room is kept for a terminator.
    EXPECT_EQ(serialize(q, keep_all_headers, copy_body, "", static_cast<int>(serialize(q).size())).size(),
              serialize(q).size());

    // A packet that does not parse is the caller's to catch.
    const std::string broken = "INVITE x SIP/2.0\r\nno colon\r\n\r\n";
    sip::packet b(broken.data(), broken.size(), false);
    EXPECT_THROW(serialize(b), sip::packet::parse_error);
}

TEST(SipTexts, TimestampHeader) {
    const std::string text = "MESSAGE a SIP/2.0\r\nx-timestamp: 5\r\nTo: b\r\n\r\n";
    const std::string empty_stamp = "MESSAGE a SIP/2.0\r\nX-TIMESTAMP:\r\n\r\n";
    const std::string none = "MESSAGE a SIP/2.0\r\nTo: b\r\n\r\n";
    // Whether the header is absent, empty or spelled in another case, exactly one x-timestamp
    // results, holding the current wall-clock milliseconds.
    for (const std::string* t : {&text, &empty_stamp, &none}) {
        sip::packet p(t->data(), t->size(), false);
        const auto before = now_ms();
        // The stamp's text is written into this caller buffer, which is sized for the digits of a
        // millisecond count.
        char stamp[16];
        set_timestamp_header(p, stamp);
        const std::string value = p.header("x-timestamp");
        ASSERT_FALSE(value.empty()) << *t;
        EXPECT_GE(std::stoull(value), before);
        EXPECT_LE(std::stoull(value), now_ms());
        std::size_t stamps = 0;
        for (const auto& h : p.headers()) stamps += sip::iequals(h.name.view(), "x-timestamp");
        EXPECT_EQ(stamps, 1u) << *t;
    }
}

TEST(SipTexts, LargestRequestStillFitsOneHalitePacketAfterRewriting) {
    // Users empty, so that our 64-digit key adds the most, and no X-Timestamp yet.
    std::string request =
        "MESSAGE sip:" + std::string(64, 'c') + "@127.0.0.1 SIP/2.0\r\n"
        "from: <sip:@127.0.0.1>;tag=1\r\n"
        "contact: <sip:@127.0.0.1:5060>\r\n"
        "content-length: 0\r\n"
        "\r\n";
    // Body bytes fill the request to exactly sip_max_request_size.
    request += std::string(sip_max_request_size - request.size(), 'b');
    sip::packet p(request.data(), request.size(), false);
    // The empty users become 64-character keys, adding 64 bytes to each of From and Contact.
    const std::string from = replace_sip_user(p.header("from"), std::string(64, 'a'));
    const std::string contact = replace_sip_user(p.header("contact"), std::string(64, 'a'));
    char stamp[16];
    set_timestamp_header(p, stamp);
    char buffer[5000];
    // Rewriting adds both keys and a timestamp header to the largest request, and the result must
    // still fit within halite_plaintext_limit.
    const int n = rewrite_serialize(
        p, buffer, sizeof buffer,
        [&](const std::string& name, std::string& value) {
            if (name == "from") value = from;
            if (name == "contact") value = contact;
            return true;
        },
        copy_body, "");
    ASSERT_GT(n, 0);
    const int halite_plaintext_limit = 1968;
    EXPECT_LE(n, halite_plaintext_limit);
}

}  // namespace
