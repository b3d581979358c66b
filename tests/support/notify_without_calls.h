#pragma once

#include <cstdint>
#include <string>

#include "core/agent/client_notify.h"

namespace tavlo::test {

// A listener for the message and presence paths: call events are dropped.
class notify_without_calls : public IClientNotify {
public:
    void OnCallIncoming(std::int64_t, const std::string&) override {}
    void OnCallRejected(std::int64_t) override {}
    void OnCallAccepted(std::int64_t) override {}
    void OnCallFailed(std::int64_t) override {}
    void OnCallStarted(std::int64_t) override {}
    void OnCallEnded(std::int64_t) override {}
    void OnCallRinging(std::int64_t) override {}
};

}  // namespace tavlo::test
