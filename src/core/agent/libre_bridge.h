#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/agent/inbound_requests.h"

struct sip_msg;
struct pl;

// The seam between the SIP stack's parsed messages and the agent's own reading of them.
namespace vmccore {

std::string text_of(const pl& text);

// User part of the From or To URI, or its host part when the user part is empty.
std::string GetFromUser(const sip_msg& message);
std::string GetToUser(const sip_msg& message);
std::string GetCallId(const sip_msg& message);

sip_request_view view_of(const sip_msg& message);

// Decodes one datagram as the stack would; false when it is no SIP request.
bool decode_sip_request(const std::uint8_t* bytes, std::size_t length, sip_request_view& request);

}  // namespace vmccore
