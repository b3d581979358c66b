/*
 * Checks the presence-document parser by feeding it one document per row and comparing the single
 * presence report it sends to a recording listener. Each row gives a label, a raw body and the
 * expected (contact, status) pairs. The parser must return true and report once even when the list
 * is empty. A second test parses with a handler that has no listener at all.
 */
#include "core/agent/presence_document.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "recording_listeners.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a document in the core's own layout, with the contact string both as the entity attribute
// and as the contact text, and basic as the status text.
std::string document(const std::string& basic, const std::string& contact)
{
    return "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + contact +
           "\"><impp:tuple id=\"Velmora Communicator\"><impp:status><impp:basic>" + basic +
           "</impp:basic></impp:status><impp:contact priority=\"1.0\">" + contact +
           "</impp:contact></impp:tuple></impp:presence>";
}

// A 64-character key; the URI puts it before the host, and the expected report carries the key
// alone.
const std::string key(64, 'c');
const std::string uri = "sip:" + key + "@127.0.0.1";

TEST(presence_document, what_each_document_reports)
{
    // An empty expected list means one report with no contacts. Rows cover whitespace layout,
    // entities inside the status and the contact, text outside the status element, several tuples
    // where the last contact and status win, another namespace prefix, and broken or empty input.
    struct row {
        const char* what;
        std::string body;
        pairs expected;
    } rows[] = {
        {"as the core writes it", document("open", uri), {{key, "open"}}},
        {"closed", document("closed", uri), {{key, "closed"}}},
        {"a contact that is no URI is taken whole", document("open", "plainkey"), {{"plainkey", "open"}}},
        {"at sign before the colon", document("open", "a@b:c"), {{"a@b:c", "open"}}},
        {"pretty-printed: layout is not the status",
         "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\">\n  <impp:tuple id=\"t\">\n    <impp:status>\n"
         "      <impp:basic>\n        open\n      </impp:basic>\n    </impp:status>\n"
         "    <impp:contact priority=\"1.0\"> " + uri + " </impp:contact>\n  </impp:tuple>\n</impp:presence>\n",
         {{key, "open"}}},
        {"text split at an entity stays whole", document("op&#101;n", uri), {{key, "open"}}},
        {"an entity inside the contact", document("open", "sip:ab&amp;cd@127.0.0.1"), {{"ab&cd", "open"}}},
        {"text after a closing tag is no status",
         "<impp:presence><impp:tuple><impp:status><impp:basic>open</impp:basic>junk</impp:status>"
         "<impp:contact>" + uri + "</impp:contact></impp:tuple></impp:presence>",
         {{key, "open"}}},
        {"two tuples: the last contact and status", 
         "<impp:presence><impp:tuple><impp:basic>open</impp:basic><impp:contact>sip:one@h</impp:contact></impp:tuple>"
         "<impp:tuple><impp:basic>closed</impp:basic><impp:contact>sip:two@h</impp:contact></impp:tuple></impp:presence>",
         {{"two", "closed"}}},
        {"another prefix", "<p:presence><p:basic>open</p:basic></p:presence>", {}},
        {"no tuples", "<impp:presence></impp:presence>", {}},
        {"truncated", document("open", uri).substr(0, 120), {}},
        {"not XML", "open", {}},
        {"empty", "", {}},
    };
    for (const auto& r : rows) {
        // A fresh listener and handler per row, so each row's reports are counted on their own.
        tavlo::test::recording_notify notify;
        vmccore::CClientNotifyHandler handler(&notify);
        // True is expected for every row, including truncated and non-XML bodies: an unreadable
        // document shows up as an empty report, not as a false return.
        EXPECT_TRUE(vmccore::ParsePresenceDocument(handler, r.body.data(), r.body.size()));
        const auto reports = notify.of("presence");
        ASSERT_EQ(reports.size(), 1u) << r.what << ": one report, also when empty";
        EXPECT_EQ(reports[0].presence, r.expected) << r.what;
    }
}

TEST(presence_document, no_listener_no_report)
{
    // With a null listener the parse must still succeed; the return value is all there is to
    // check.
    vmccore::CClientNotifyHandler handler(nullptr);
    const std::string body = document("open", uri);
    EXPECT_TRUE(vmccore::ParsePresenceDocument(handler, body.data(), body.size()));
}

}  // namespace
