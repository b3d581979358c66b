#pragma once

#include <QString>

#include <cstddef>

// The longest text, in UTF-8 bytes, that one MESSAGE or WHISPER of the user agent can carry:
// the core refuses a request from the agent that is larger than its limit (513), so the text
// gets what the limit leaves after the request's start line and headers, measured at their
// longest (every number at its widest, the whisper header and the relay header present) for
// the local user's SIP name.
std::size_t maximumMessageTextBytes(const QString& localUserName);

