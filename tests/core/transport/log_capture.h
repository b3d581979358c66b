/*
 * Installs a log hook that appends each logged message to lines, clears the hook on destruction,
 * and lets saw search every recorded line for a substring.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/log.h"

namespace tavlo::test {

// Collects what the core logs while it lives.
class log_capture {
public:
    log_capture()
    {
        set_log_hook([this](log_level, std::string_view message) { lines.emplace_back(message); });
    }
    ~log_capture() { set_log_hook({}); }

    bool saw(const std::string& text) const
    {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::vector<std::string> lines;
};

}  // namespace tavlo::test
