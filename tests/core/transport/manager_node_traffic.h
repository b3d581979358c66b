#pragma once

// Traffic between two loopback manager nodes, for the tests that carry data through relays.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

#include "support/manager_node.h"
#include "support/wait.h"

namespace tavlo::test {

// Sends "<prefix><n>" for n below count in batches, each waiting until the other side has it.
inline bool exchange(manager_node& from, unsigned id, manager_node& to, const std::string& prefix, int count)
{
    const std::size_t before = to.received();
    for (int n = 0; n < count; n += 50) {
        from.run([&] {
            for (int i = n; i < std::min(n + 50, count); ++i) {
                const std::string text = prefix + std::to_string(i);
                from.manager->send(id, text.data(), text.size(), to.public_key());
            }
        });
        const std::size_t expected = before + static_cast<std::size_t>(std::min(n + 50, count));
        if (!wait_until([&] { return to.received() >= expected; })) return false;
    }
    return true;
}

// The connection the node last received data on; 0 before any.
inline unsigned last_data_id(manager_node& node)
{
    std::lock_guard<std::mutex> lock(node.mutex);
    return node.data_id;
}

}  // namespace tavlo::test
