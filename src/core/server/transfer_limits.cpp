/*
 * Keeps one process-wide set of transfer limits behind a mutex; readers get a copy, so a later set
 * never changes limits already taken.
 */
#include "core/server/transfer_limits.h"

#include <mutex>

namespace {

std::mutex limits_mutex;
transfer_limits limits_in_force;

}  // namespace

transfer_limits current_transfer_limits()
{
    std::lock_guard<std::mutex> lock(limits_mutex);
    return limits_in_force;
}

void set_transfer_limits(const transfer_limits& limits)
{
    std::lock_guard<std::mutex> lock(limits_mutex);
    limits_in_force = limits;
}
