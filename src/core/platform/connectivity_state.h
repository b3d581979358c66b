#pragma once

namespace libcommunicator {

// What the core believes about its network; the network monitor reports ONLINE,
// OFFLINE and CHANGED, the application may also set UNKNOWN.
enum connectivity_state {
    UNKNOWN = 0,
    ONLINE = 1,
    OFFLINE = 2,
    CHANGED = 3,
};

}  // namespace libcommunicator
