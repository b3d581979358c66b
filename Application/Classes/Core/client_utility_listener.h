#pragma once

#include <cstdint>

#include "core/agent/client_notify.h"

// The host's clock for the user agent.
class ClientUtilityListener final : public IClientUtil {
public:
    // Milliseconds since 1970, rounded to the nearest, halves away from zero.
    std::int64_t GetCurrentTimeMs() override;
};
