#include "core/agent/presence_document.h"

#include <expat.h>

#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/client_notify.h"
#include "core/agent/loopback_sip_texts.h"

namespace vmccore {

namespace {

struct parse_state {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string contact;
    std::string status;
    // The text element being read and its text so far; expat may hand it over in pieces
    // (an entity splits it), so it is kept whole until the element closes.
    std::string open_element;
    std::string text;
};

constexpr std::string_view basic = "impp:basic";
constexpr std::string_view contact = "impp:contact";

std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

void XMLCALL OnPidfStartElement(void* user, const XML_Char* name, const XML_Char**)
{
    auto& state = *static_cast<parse_state*>(user);
    state.open_element = name;
    state.text.clear();
}

void XMLCALL OnPidfCharacterData(void* user, const XML_Char* bytes, int length)
{
    auto& state = *static_cast<parse_state*>(user);
    if (state.open_element == basic || state.open_element == contact) state.text.append(bytes, static_cast<std::size_t>(length));
}

void XMLCALL OnPidfEndElement(void* user, const XML_Char* name)
{
    auto& state = *static_cast<parse_state*>(user);
    const std::string_view n(name);
    if (n == state.open_element) {
        // Blanks around the value are layout, not status.
        if (n == basic) state.status = trimmed(state.text);
        if (n == contact) state.contact = cut_contact(trimmed(state.text));
    }
    state.open_element.clear();
    state.text.clear();
    if (n == "impp:presence") {
        // A document without a tuple names nobody.
        if (!state.contact.empty() || !state.status.empty())
            state.pairs.emplace_back(std::move(state.contact), std::move(state.status));
        state.contact.clear();
        state.status.clear();
    }
}

}  // namespace

bool ParsePresenceDocument(CClientNotifyHandler& handler, const char* bytes, std::size_t length)
{
    parse_state state;
    if (XML_Parser parser = XML_ParserCreate(nullptr)) {
        XML_SetUserData(parser, &state);
        XML_SetElementHandler(parser, OnPidfStartElement, OnPidfEndElement);
        XML_SetCharacterDataHandler(parser, OnPidfCharacterData);
        // Bodies are small; anything that does not fit an int is not a presence document.
        if (length <= static_cast<std::size_t>(INT_MAX))
            XML_Parse(parser, bytes, static_cast<int>(length), XML_TRUE);
        XML_ParserFree(parser);
    }
    if (auto* notify = handler.notify()) notify->OnPresenceNotify(state.pairs);
    return true;
}

}  // namespace vmccore
