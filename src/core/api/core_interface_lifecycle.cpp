/*
 * Forwards each handle call to the core runtime once the handle and its impl are known to exist,
 * and turns bad input into result codes. A null impl counts as absent: start returns 4, stop and
 * set_agent_port return 2, listening_port returns 0, and the setters do nothing. Creation catches
 * every std::exception, so a failed build is only logged. The relay ping period goes straight to
 * the settings file without the core.
 */
#include "core/api/libcommunicator.h"

#include <boost/system/system_error.hpp>

#include <exception>

#include "core/api/core_runtime.h"
#include "core/foundation/log.h"
#include "core/settings/settings_file.h"

namespace {

// Null both for a null handle and for one whose core was never built, so each caller checks only
// once.
velmora_communicator_impl* impl_of(velmora_communicator* handle)
{
    return handle ? handle->impl : nullptr;
}

}  // namespace

void communicator_create(velmora_communicator* handle)
{
    if (!handle) return;
    try {
        // On a throw the assignment never happens, so impl keeps the value it had.
        handle->impl = core_runtime_create();
    } catch (const boost::system::system_error& e) {
        log_error("cannot create the communicator: (%d) %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("cannot create the communicator: %s", e.what());
    }
}

void communicator_new(velmora_communicator* handle)
{
    communicator_create(handle);
}

int communicator_start(velmora_communicator* handle, int sip_port, int run_locally)
{
    velmora_communicator_impl* impl = impl_of(handle);
    if (!impl) return communicator_failed;
    return core_runtime_start(impl, sip_port, run_locally != 0);
}

int communicator_stop(velmora_communicator* handle)
{
    velmora_communicator_impl* impl = impl_of(handle);
    if (!impl) return communicator_not_found;
    return core_runtime_stop(impl);
}

void communicator_destroy(velmora_communicator* handle)
{
    velmora_communicator_impl* impl = impl_of(handle);
    if (!impl) return;
    // A 2 from a core that is not running is ignored; a running core is stopped and joined before
    // its runtime is freed.
    core_runtime_stop(impl);
    core_runtime_destroy(impl);
}

void communicator_release(velmora_communicator* handle)
{
    communicator_destroy(handle);
}

void communicator_set_connectivity(velmora_communicator* handle, int state)
{
    if (auto* impl = impl_of(handle)) core_runtime_set_connectivity(impl, state);
}

void communicator_set_long_announce_intervals(velmora_communicator* handle, bool long_intervals)
{
    if (auto* impl = impl_of(handle)) core_runtime_set_long_announce_intervals(impl, long_intervals);
}

int communicator_listening_port(velmora_communicator* handle)
{
    auto* impl = impl_of(handle);
    return impl ? core_runtime_listening_port(impl) : 0;
}

int communicator_set_agent_port(velmora_communicator* handle, int port)
{
    auto* impl = impl_of(handle);
    if (!impl) return communicator_not_found;
    // Checked here because the runtime casts the port to 16 bits: 70000 is refused with 6 rather
    // than wrapping to 4464.
    if (port < 0 || port > 65535) return communicator_invalid_argument;
    return core_runtime_set_agent_port(impl, port);
}

void communicator_add_router(velmora_communicator* handle, const std::string& host)
{
    if (auto* impl = impl_of(handle)) core_runtime_add_router(impl, host);
}

void communicator_set_external_port(velmora_communicator* handle, int port)
{
    if (auto* impl = impl_of(handle)) core_runtime_set_external_port(impl, port);
}

void communicator_set_dht_rate_limit(velmora_communicator* handle, int limit)
{
    if (auto* impl = impl_of(handle)) core_runtime_set_dht_rate_limit(impl, limit);
}

int communicator_set_relay_ping_period(velmora_communicator*, int seconds)
{
    // Example: 29 returns 6 without opening the settings file, while 30 is stored and saved.
    if (seconds < 30) return communicator_invalid_argument;
    try {
        settings_file settings;
        settings.set_int(int_setting::relay_ping_period, seconds);
        settings.save();
        return communicator_ok;
    } catch (const boost::system::system_error& e) {
        log_error("settings file error: (%d) %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("settings file error: %s", e.what());
    }
    return communicator_failed;
}

void communicator_set_relay_only(velmora_communicator* handle, bool relay_only)
{
    if (auto* impl = impl_of(handle)) core_runtime_set_relay_only(impl, relay_only);
}

void communicator_send_application_statistics(velmora_communicator* handle, const long long* counters, int count)
{
    // A null pointer or a count of zero or less is dropped before the handle is looked at.
    if (!counters || count <= 0) return;
    if (auto* impl = impl_of(handle)) core_runtime_send_statistics(impl, counters, count);
}
