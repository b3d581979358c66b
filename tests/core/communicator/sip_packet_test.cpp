/*
 * Checks how sip::packet reads a datagram. The first line is split into three tokens, the headers
 * into a name and value list, and the body is everything after the blank line. Parse failures come
 * from the accessors, not the constructor, as packet::parse_error with a numeric code; a failed
 * parse repeats its error on every later access. Header edits are held beside the bytes, which
 * stay as given. The owning flag decides whether a packet copies the bytes or points at the
 * caller's, and copies, moves, resets and dump are each checked against those rules.
 */
#include "core/communicator/sip_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/foundation/log.h"

namespace {

using sip::packet;

// A complete request with CRLF line ends, seven headers and a Content-Length of 5 that matches its
// body "hello"; several tests reuse it and count on those seven headers.
const std::string kMessage =
    "MESSAGE sip:abc@127.0.0.1:7013 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:alice@127.0.0.1>;tag=1\r\n"
    "To: <sip:abc@127.0.0.1>\r\n"
    "Call-ID: 42\r\n"
    "CSeq: 7 MESSAGE\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 5\r\n"
    "\r\n"
    "hello";

// Runs one accessor and returns the code of the parse_error it throws; -100 is no code the tests
// expect, so an accessor that throws nothing fails the comparison.
int error_code_of(const std::function<void()>& access) {
    try {
        access();
    } catch (const packet::parse_error& e) {
        return e.code();
    }
    return -100;
}

// Copies the body's view into a string so that gtest can compare and print it.
std::string body_of(packet& p) { return std::string(p.body().view()); }

TEST(SipPacket, FirstLineOfRequestsAndResponses) {
    struct Case {
        const char* text;
        const char* method;
        const char* uri;
        const char* version;
    };
    // The method is lower-cased while the URI and version keep their case; runs of spaces between
    // tokens count as one, even inside a response's reason phrase. A last line with no line end,
    // or with a bare line feed, is still read. A response reads as method "sip/2.0", the status
    // code as uri and the reason phrase as version.
    const Case cases[] = {
        {"MESSAGE sip:a@b SIP/2.0\r\nX: 1\r\n\r\n", "message", "sip:a@b", "SIP/2.0"},
        {"INVITE  sip:a@b   SIP/2.0\r\n", "invite", "sip:a@b", "SIP/2.0"},
        {"SIP/2.0 480 Temporarily Unavailable\r\n", "sip/2.0", "480", "Temporarily Unavailable"},
        {"SIP/2.0 480 Temporarily   Unavailable\r\n", "sip/2.0", "480", "Temporarily Unavailable"},
        {"SIP/2.0 200 OK", "sip/2.0", "200", "OK"},
        {"ReGiStEr Sip:X@Y sip/2.0\n", "register", "Sip:X@Y", "sip/2.0"},
    };
    for (const Case& c : cases) {
        // false makes the packet borrow c.text without copying it, so the text must outlive p;
        // string literals do.
        packet p(c.text, std::strlen(c.text), false);
        EXPECT_EQ(p.method(), c.method) << c.text;
        EXPECT_EQ(p.uri(), c.uri) << c.text;
        EXPECT_EQ(p.version(), c.version) << c.text;
    }
}

TEST(SipPacket, BadFirstLinesThrowCodeZero) {
    // An empty text, two tokens followed by headers, and a single token all fail the first-line
    // rule.
    const std::vector<std::string> texts = {"", "SIP/2.0 200\r\nX: 1\r\n\r\n", "ONEWORD\r\n", std::string(" a b")};
    for (const std::string& text : texts) {
        packet p(text.data(), text.size(), false);
        if (text == " a b") {
            // A leading space is an empty first token: three tokens, an empty method.
            EXPECT_EQ(p.method(), "");
            EXPECT_EQ(p.uri(), "a");
            continue;
        }
        // Both first-line accessors must throw code 0; if either returns quietly, the -100
        // fallback fails the check.
        EXPECT_EQ(error_code_of([&] { p.method(); }), 0) << text;
        EXPECT_EQ(error_code_of([&] { p.uri(); }), 0) << text;
    }
    // describe() gives the text for the code, while what() gives the exception's fixed name.
    EXPECT_STREQ(packet::parse_error(0).describe(), "the first row of the packet does not have 3 tokens");
    EXPECT_STREQ(packet::parse_error(0).what(), "parse_error");
}

TEST(SipPacket, HeaderErrorsAndTheirTexts) {
    struct Case {
        std::string text;
        int code;
        const char* description;
    };
    // Code 1 means no header line comes before the end or the blank line, which includes a first
    // line followed directly by the blank line. Code 2 means a header line has no colon, and code
    // 3 means the headers run to the end of the data with no blank line.
    const Case cases[] = {
        {"", 1, "packet has no headers"},
        {"MESSAGE a SIP/2.0", 1, "packet has no headers"},
        {"MESSAGE a SIP/2.0\r\n\r\nbody", 1, "packet has no headers"},
        {"MESSAGE a SIP/2.0\r\nTo: x\r\nbroken line\r\n\r\n", 2, "a colon was not found in the header"},
        // Folded continuation lines are not supported: the continuation has no colon.
        {"MESSAGE a SIP/2.0\r\nSubject: one\r\n two\r\n\r\n", 2, "a colon was not found in the header"},
        {"MESSAGE a SIP/2.0\r\nTo: x\r\nFrom: y", 3, "blank line after headers is missing"},
        // Cut in the middle of the headers, as a datagram cut to the receive buffer is.
        {kMessage.substr(0, 60), 3, "blank line after headers is missing"},
    };
    for (const Case& c : cases) {
        packet p(c.text.data(), c.text.size(), false);
        try {
            // headers() starts the parse here, so reaching the next line means no error was
            // thrown.
            p.headers();
            ADD_FAILURE() << "no error for: " << c.text;
        } catch (const packet::parse_error& e) {
            EXPECT_EQ(e.code(), c.code) << c.text;
            EXPECT_STREQ(e.describe(), c.description);
        }
        // A failed parse repeats its error rather than handing out a partial list.
        EXPECT_EQ(error_code_of([&] { p.header("to"); }), c.code) << c.text;
    }
    // Codes outside those in use, such as 4 and -1, fall back to one shared text.
    EXPECT_STREQ(packet::parse_error(4).describe(), "undefined error");
    EXPECT_STREQ(packet::parse_error(-1).describe(), "undefined error");
}

TEST(SipPacket, HeaderLookupIgnoresCaseButNotSpacing) {
    // Whitespace around a value, a trailing tab included, is trimmed. The name, however, is taken
    // exactly up to the colon, and a prefix of a name does not match it.
    const std::string text =
        "NOTIFY a SIP/2.0\r\n"
        "Call-ID:   abc  \t\r\n"
        "Event :presence\r\n"
        "Empty:\r\n"
        "Via: first\r\n"
        "via: second\r\n"
        "\r\n";
    packet p(text.data(), text.size(), false);
    EXPECT_EQ(p.header("call-id"), "abc");
    EXPECT_EQ(p.header("CALL-ID"), "abc");
    EXPECT_EQ(p.header("Event"), "");  // the space before the colon belongs to the name
    EXPECT_EQ(p.header("Event "), "presence");
    // An empty value and a missing header both read as an empty string, so header() cannot tell
    // the two apart.
    EXPECT_EQ(p.header("empty"), "");
    EXPECT_EQ(p.header("Call-I"), "");
    EXPECT_EQ(p.header("VIA"), "first");  // duplicates are kept, lookups take the first
    // All five lines are listed, the empty one and both Via lines among them; index 4 is the
    // later, lower-case via.
    ASSERT_EQ(p.headers().size(), 5u);
    EXPECT_EQ(p.headers()[4].value.view(), "second");
    // Compact forms are names of their own: "i" is not Call-ID.
    EXPECT_EQ(p.header("i"), "");
}

TEST(SipPacket, BodyEndsAtTheDatagramWhateverContentLengthSays) {
    struct Case {
        std::string text;
        std::string body;
    };
    const std::string head = "MESSAGE a SIP/2.0\r\nTo: b\r\n";
    // Content-Length is never consulted. A smaller value, a larger one and a non-number all leave
    // the body as every byte after the first blank line, and blank lines inside the body stay part
    // of it.
    const Case cases[] = {
        {kMessage, "hello"},
        {head + "Content-Length: 2\r\n\r\nhello", "hello"},
        {head + "Content-Length: 99\r\n\r\nhel", "hel"},
        {head + "Content-Length: x\r\n\r\nhello", "hello"},
        {head + "\r\nline1\r\n\r\nline3\r\n", "line1\r\n\r\nline3\r\n"},
        {head + "\r\n", ""},
        {head + "\r", ""},  // the blank line's line feed is missing: the body is empty
        // Bare line feeds: the headers parse, the body is given up.
        {"MESSAGE a SIP/2.0\nTo: b\nContent-Length: 5\n\nhello", ""},
    };
    for (const Case& c : cases) {
        packet p(c.text.data(), c.text.size(), false);
        EXPECT_EQ(body_of(p), c.body) << c.text;
        // Each case must still parse its headers, so an empty body comes from the body rule and
        // not from a failed parse.
        EXPECT_FALSE(p.header("to").empty());
    }
}

TEST(SipPacket, SetHeaderReplacesTheFirstMatchOrAppends) {
    packet p(kMessage.data(), kMessage.size(), false);
    p.add_header("Via", "second");  // a second Via, after the parsed one
    // The name match ignores case, so "VIA" replaces the value of the first Via (index 0) but
    // keeps its spelling, and leaves the appended Via alone. A name that matches nothing is
    // appended at the end.
    p.set_header("VIA", "replaced");
    p.set_header("X-New", "1");
    const auto& headers = p.headers();
    // Seven parsed headers, the added Via and the new X-New make nine.
    ASSERT_EQ(headers.size(), 9u);
    EXPECT_EQ(headers[0].name.view(), "Via");
    EXPECT_EQ(headers[0].value.view(), "replaced");
    EXPECT_EQ(headers[7].value.view(), "second");
    EXPECT_EQ(headers[8].name.view(), "X-New");
    EXPECT_EQ(p.header("x-new"), "1");
    // Edits never touch the bytes.
    EXPECT_EQ(std::string(p.data(), p.size()), kMessage);
    // The method can be replaced too, and method() then reports the new text.
    p.set_method("x-tavlo-busy");
    EXPECT_EQ(p.method(), "x-tavlo-busy");
}

TEST(SipPacket, CopiesParseAfreshAndOwnOrBorrowLikeTheSource) {
    std::string bytes = kMessage;
    packet borrowed(bytes.data(), bytes.size(), false);
    borrowed.set_header("To", "edited");
    packet owned(bytes.data(), bytes.size(), true);
    EXPECT_FALSE(borrowed.owns_buffer());
    EXPECT_TRUE(owned.owns_buffer());

    // A copy of a borrowing packet points at the same caller bytes and parses them again, so the
    // To edit made on the source does not appear.
    packet borrowed_copy(borrowed);
    EXPECT_EQ(borrowed_copy.data(), bytes.data());
    EXPECT_EQ(borrowed_copy.header("to"), "<sip:abc@127.0.0.1>");  // edits are not copied

    // Copying an owner allocates new bytes, so the copy keeps parsing correctly after the caller's
    // string is overwritten below.
    packet owned_copy(owned);
    EXPECT_TRUE(owned_copy.owns_buffer());
    EXPECT_NE(owned_copy.data(), owned.data());
    bytes.assign(bytes.size(), 'x');  // the owners do not see the caller's bytes any more
    EXPECT_EQ(owned_copy.header("call-id"), "42");
    // owned took its own copy when it was built with true, so it too ignores the overwrite.
    EXPECT_EQ(owned.method(), "message");

    // Moving takes the buffer and leaves the source with size zero.
    packet moved(std::move(owned_copy));
    EXPECT_EQ(moved.header("cseq"), "7 MESSAGE");
    EXPECT_EQ(owned_copy.size(), 0u);

    // A default-constructed packet accepts an assignment, then reparses the assigned bytes and
    // finds the same body.
    packet assigned;
    assigned = moved;
    EXPECT_EQ(body_of(assigned), "hello");

    // A null buffer of zero length with owning set copies nothing: data stays null and a header
    // parse reports code 1.
    packet empty(nullptr, 0, true);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(error_code_of([&] { empty.headers(); }), 1);
}

TEST(SipPacket, ResetKeepsEditsOnlyForItsOwnBuffer) {
    const std::string other = "SIP/2.0 200 OK\r\nTo: t\r\n\r\n";
    packet p(kMessage.data(), kMessage.size(), false);
    p.set_header("To", "edited");
    // A reset to the same pointer and size keeps the edits already made; a different buffer drops
    // them and is parsed afresh.
    p.reset(kMessage.data(), kMessage.size(), false);
    EXPECT_EQ(p.header("to"), "edited");

    p.reset(other.data(), other.size(), false);
    EXPECT_EQ(p.header("to"), "t");
    EXPECT_EQ(p.method(), "sip/2.0");

    packet owner(kMessage.data(), kMessage.size(), true);
    owner.set_header("To", "edited");
    // An owner reset onto its own whole buffer keeps its edits as well.
    owner.reset(owner.data(), owner.size(), true);
    EXPECT_EQ(owner.header("to"), "edited");
    // A part of its own buffer: the new bytes are taken before the old buffer goes.
    owner.reset(owner.data() + kMessage.find("hello"), 5, true);
    EXPECT_EQ(std::string(owner.data(), owner.size()), "hello");
}

TEST(SipPacket, DumpWritesFirstLineHeadersAndBody) {
    std::vector<std::string> lines;
    packet p(kMessage.data(), kMessage.size(), false);
    set_log_hook([&](log_level, std::string_view m) { lines.emplace_back(m); });
    // dump writes at debug level, so with debug logging off the hook hears nothing.
    p.dump(true);
    EXPECT_EQ(lines.size(), 0u) << "a whole message, addresses and all, is a debug line";
    set_log_debug(true);
    p.dump(true);
    set_log_hook({});
    // Nine lines come out: the first line, seven headers and the body, each wrapped in terminal
    // colour escapes. The first line is bold, the header lines are coloured and the body is
    // magenta, set off by a newline.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "\x1b[1mMESSAGE sip:abc@127.0.0.1:7013 SIP/2.0\x1b[0m");
    EXPECT_EQ(lines[4], "\x1b[34mCall-ID: 42\x1b[0m");
    EXPECT_EQ(lines[8], "\n\x1b[35mhello\x1b[0m");

    lines.clear();
    const std::string no_body = "OPTIONS a SIP/2.0\r\nTo: b\r\n\r\n";
    packet q(no_body.data(), no_body.size(), false);
    set_log_hook([&](log_level, std::string_view m) { lines.emplace_back(m); });
    // With an empty body no body line is written: the first line and its single header make two
    // lines.
    q.dump(false);
    set_log_hook({});
    // Debug logging goes back off, as it was when the test began.
    set_log_debug(false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "\x1b[32mTo: b\x1b[0m");
}

}  // namespace
