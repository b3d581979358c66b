/*
 * Copies the fields of the stack's parsed sip_msg into the agent's string-based sip_request_view,
 * and runs raw datagrams through the stack's own SIP decoder.
 */
#include "core/agent/libre_bridge.h"

#include <algorithm>

extern "C" {
#include <re.h>
}

namespace vmccore {

// A pl with a null pointer gives an empty string.
std::string text_of(const pl& text) { return text.p ? std::string(text.p, text.l) : std::string(); }

namespace {

std::string user_of(const sip_taddr& address)
{
    return address.uri.user.l > 0 ? text_of(address.uri.user) : text_of(address.uri.host);
}

}  // namespace

std::string GetFromUser(const sip_msg& message) { return user_of(message.from); }
std::string GetToUser(const sip_msg& message) { return user_of(message.to); }
std::string GetCallId(const sip_msg& message) { return text_of(message.callid); }

sip_request_view view_of(const sip_msg& message)
{
    sip_request_view view;
    view.method = text_of(message.met);
    view.from_user = GetFromUser(message);
    view.to_user = GetToUser(message);
    view.call_id = GetCallId(message);
    // Filled only when a type is present, as "type/subtype" without parameters.
    if (message.ctyp.type.l > 0)
        view.content_type = text_of(message.ctyp.type) + "/" + text_of(message.ctyp.subtype);
    for (le* element = list_head(&message.hdrl); element; element = element->next) {
        const auto* header = static_cast<const sip_hdr*>(element->data);
        view.headers.emplace_back(text_of(header->name), text_of(header->val));
    }
    if (message.mb) {
        std::size_t left = mbuf_get_left(message.mb);
        // Bytes past the stated length are not part of the body.
        if (message.clen.l > 0) left = std::min<std::size_t>(left, pl_u32(&message.clen));
        if (left > 0) view.body.assign(reinterpret_cast<const char*>(mbuf_buf(message.mb)), left);
    }
    return view;
}

bool decode_sip_request(const std::uint8_t* bytes, std::size_t length, sip_request_view& request)
{
    // At least one byte is allocated, even for an empty datagram.
    mbuf* buffer = mbuf_alloc(length > 0 ? length : 1);
    if (!buffer) return false;
    bool ok = false;
    if (mbuf_write_mem(buffer, bytes, length) == 0) {
        // Writing moved the position to the end; it goes back to 0 so the decoder reads from the
        // start.
        buffer->pos = 0;
        sip_msg* message = nullptr;
        if (sip_msg_decode(&message, buffer) == 0 && message) {
            // A response decodes but gives false, leaving request untouched.
            if (message->req) {
                request = view_of(*message);
                ok = true;
            }
            mem_deref(message);
        }
    }
    mem_deref(buffer);
    return ok;
}

}  // namespace vmccore
