/*
 * Runs the blocking NAT-PMP and UPnP port-mapping jobs, and schedules them from the communicator
 * thread. port_mapping reads the external port when it posts a job and captures it by value, so
 * each job uses the port of that moment. Every job goes to the worker io_service through post,
 * which wraps both the body and the on_job_done callback in run_guarded, so an exception ends only
 * that job. natpmp_mapped_ and upnp_gateways_ are written only by the jobs. The list that
 * upnp_add_port_mapping fills is the one that upnp_delete_port_mapping later walks and empties. A
 * steady_timer on the communicator loop posts the NAT-PMP mapping again each renewal period until
 * it is cancelled or the state reads stopping.
 */
#include "core/communicator/port_mapping.h"

#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "core/foundation/log.h"

namespace {

// The communicator's stopping value (2), which the jobs only compare against and never write.
constexpr int state_stopping = 2;
constexpr int upnp_discovery_wait_ms = 1000;
constexpr unsigned char upnp_discovery_ttl = 2;
// Bound on every read of a service type: the string is measured with strnlen or printed with %.*s
// up to this size, so a field without a NUL is never read past it.
constexpr std::size_t upnp_service_type_size = MINIUPNPC_URL_MAXSIZE;
// Description text that the gateway stores with each mapping it adds.
constexpr const char* upnp_description = "Velmora Tavlo";
// A gateway's device description is a few kilobytes.
constexpr std::size_t gateway_description_limit = 64 * 1024;
// Only this prefix is compared, so the version digit after the final colon may be any value.
constexpr const char* interface_config_service = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:";

// errno is passed in rather than read here, so a caller can capture it before other calls, such as
// logging, change it.
void log_natpmp_failure(int result, int error_number)
{
    log_error("NAT-PMP failed : %s", strnatpmperr(result));
    log_error("  errno=%d '%s'", error_number, std::strerror(error_number));
}

// Waits for the gateway's answer, letting the library resend until it gives up. Returns the
// library's last result.
int natpmp_wait_for_answer(natpmp_t& handle, bool stopping_at_start, const bool& mapped)
{
    // Starts at the library's negative TRYAGAIN code, so a return before any answer fails
    // natpmp_map_port's >= 0 test and leaves `mapped` unchanged.
    int result = NATPMP_TRYAGAIN;
    do {
        timeval timeout{};
        // The library reports the time left until it next resends the request.
        const int timeout_result = getnatpmprequesttimeout(&handle, &timeout);
        if (timeout_result < 0) {
            log_error("getnatpmprequesttimeout() failed: %d\n", timeout_result);
            return timeout_result;
        }
        if (timeout.tv_sec < 0) timeout.tv_sec = 1;
        if (timeout.tv_usec < 0) timeout.tv_usec = 0;
        // Checked on every round: while stopping, the wait goes on only when there is a held
        // mapping to remove.
        if (stopping_at_start && !mapped) return result;

        // poll rather than select: the handle's descriptor may lie beyond FD_SETSIZE in a
        // process with many files open.
        pollfd waiting{handle.s, POLLIN, 0};
        // Microseconds are rounded up so a fraction of a millisecond still waits. For example,
        // tv_sec 0 and tv_usec 1500 give (1500 + 999) / 1000 = 2 ms.
        const long long wait_ms =
            static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000;
        int polled;
        do {
            // Each wait is capped at 60 s and restarted after EINTR. A timeout (polled == 0) still
            // goes on to readnatpmpresponseorretry, which resends once its timer has run out.
            polled = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
        } while (polled < 0 && errno == EINTR);
        if (polled < 0) {
            log_error("select()");
            return result;
        }

        natpmpresp_t response{};
        // Returns TRYAGAIN while no answer has come and the library still has resends left. The
        // loop ends on an answer or on any other result.
        result = readnatpmpresponseorretry(&handle, &response);
        if (result < 0 && result != NATPMP_TRYAGAIN) log_natpmp_failure(result, errno);
    } while (result == NATPMP_TRYAGAIN);
    return result;
}

// Runs a job body, keeping any failure inside the job: one bad gateway never ends the worker.
void run_guarded(const std::function<void()>& body)
{
    // Both std::exception and any other thrown type are caught, so the worker loop keeps running
    // the next queued job.
    try {
        body();
    } catch (const std::exception& e) {
        log_error("port mapping job failed: %s", e.what());
    } catch (...) {
        log_error("port mapping job failed");
    }
}

// Fills `urls` and `data` from the description of `device` when it is a connected Internet
// gateway, trying its second connection service when the first is not connected; leaves
// `urls` empty otherwise. The description is fetched and parsed here rather than by
// UPNP_GetValidIGD, which hands its parser the fetched body as it is.
bool connected_gateway(const UPNPDev& device, UPNPUrls& urls, IGDdatas& data, char* lan_address, int lan_address_size)
{
    int size = 0;
    int status = 0;
    // Besides the body, this fills lan_address with the local address of the connection to the
    // gateway. That address becomes the internal client of the mapping.
    void* body = miniwget_getaddr(device.descURL, &size, lan_address, lan_address_size, device.scope_id, &status);
    if (!body) return false;
    // A negative size is treated as 0. The body is copied first and then freed at once, so no
    // return path keeps the buffer.
    const std::string description(static_cast<const char*>(body), static_cast<std::size_t>(std::max(size, 0)));
    std::free(body);
    if (!parse_gateway_description(description, data)) {
        log_error("UPnP device description refused (%zu bytes)", description.size());
        return false;
    }
    // A device whose WANCommonInterfaceConfig service is missing is not an Internet gateway and is
    // skipped before any URL is built.
    if (std::strncmp(data.CIF.servicetype, interface_config_service, std::strlen(interface_config_service)) != 0)
        return false;
    // Builds the control URLs from data.first. When they are not connected, they are freed and
    // reset, so the caller's FreeUPNPUrls runs on an empty struct.
    const auto connected = [&] {
        GetUPNPUrls(&urls, &data, device.descURL, device.scope_id);
        if (UPNPIGD_IsConnected(&urls, &data)) return true;
        FreeUPNPUrls(&urls);
        urls = UPNPUrls{};
        return false;
    };
    if (connected()) return true;
    if (data.second.servicetype[0] == '\0') return false;
    // The swap puts the second connection service into data.first, which is the field the caller
    // passes to AddPortMapping.
    std::swap(data.first, data.second);
    return connected();
}

}  // namespace

bool parse_gateway_description(std::string_view description, IGDdatas& data)
{
    // Reset first, so a refused description leaves `data` empty, as the header promises.
    data = IGDdatas{};
    if (description.size() > gateway_description_limit) return false;
    // XML text holds no NUL; the parser reads past the end of one that does.
    if (description.find('\0') != std::string_view::npos) return false;
    // The parser is given a copy that ends in a NUL, never the caller's bytes.
    const std::string text(description);
    // The size passed excludes the terminating NUL that the std::string copy guarantees.
    parserootdesc(text.c_str(), static_cast<int>(text.size()), &data);
    return true;
}

void natpmp_map_port(unsigned port, int lifetime, const std::atomic<int>& state, bool& mapped)
{
    // Read once, so the job keeps one view of stopping from start to end.
    const bool stopping = state.load() == state_stopping;
    // While stopping, only a held mapping is worth a request, and here there is none.
    if (stopping && !mapped) return;

    natpmp_t handle{};
    const int opened = initnatpmp(&handle, 0, 0);
    // errno is saved before the log calls below can overwrite it.
    const int open_errno = errno;

    // Zero or a negative lifetime means removal. The request then carries lifetime 0.
    const bool mapping = lifetime > 0;
    if (mapping) log_info("NAT-PMP: new port mapping %d", static_cast<int>(port));
    else log_info("NAT-PMP: deleting port mapping %d", static_cast<int>(port));

    if (opened < 0) {
        // The library keeps the socket it opened when it fails later on (no gateway found,
        // connect refused).
        if (handle.s >= 0) closenatpmp(&handle);
        log_natpmp_failure(opened, open_errno);
        log_info("NAT-PMP: port mapping complete");
        return;
    }

    // A removal sends nothing unless a mapping is held. A mapping request is always sent.
    if (mapping || mapped) {
        const auto natpmp_port = static_cast<std::uint16_t>(port);
        // Internal and external ports are the same. A renewal sends natpmp_lifetime_seconds (720)
        // every 480 s, which leaves 240 s of margin.
        const int sent = sendnewportmappingrequest(&handle, NATPMP_PROTOCOL_UDP, natpmp_port, natpmp_port,
                                                   mapping ? static_cast<std::uint32_t>(lifetime) : 0);
        if (sent < 0) {
            log_natpmp_failure(sent, errno);
        } else if (natpmp_wait_for_answer(handle, stopping, mapped) >= 0) {
            // Set to true after an answered mapping and false after an answered removal. A failed
            // request leaves it as it was, so a later removal still sends.
            mapped = mapping;
        }
    }

    closenatpmp(&handle);
    log_info("NAT-PMP: port mapping complete");
}

void upnp_add_port_mapping(int port, std::vector<upnp_gateway>& gateways)
{
    log_info("adding UPnP port mapping");
    log_info("looking for UPnP gateway devices");
    int error = 0;
    // Waits upnp_discovery_wait_ms (1000 ms) with a multicast TTL of 2. The error code is not
    // inspected: with no devices the loop below does not run.
    UPNPDev* devices = upnpDiscover(upnp_discovery_wait_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0,
                                    upnp_discovery_ttl, &error);
    log_info("List of UPNP devices found on the network:");

    const std::string port_text = std::to_string(port);
    for (UPNPDev* device = devices; device; device = device->pNext) {
        log_info(" desc: %s", device->descURL);
        log_info(" st:   %s", device->st);

        UPNPUrls urls{};
        IGDdatas data{};
        // Filled by connected_gateway with the address this host uses toward the gateway.
        char lan_address[64] = {};
        // Only a connected gateway counts; one that is there but offline cannot forward.
        if (connected_gateway(*device, urls, data, lan_address, sizeof lan_address)) {
            // The same text is used for the external and internal port. Lease "0" asks the gateway
            // to keep the mapping until it is deleted.
            const int result =
                UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port_text.c_str(), port_text.c_str(),
                                    lan_address, upnp_description, "UDP", "*", "0");
            if (result == 0) {
                log_info("UPnP port mapping successful");
                // The control URL and service type are copied into strings, so they stay valid
                // after FreeUPNPUrls below.
                gateways.push_back(
                    {urls.controlURL,
                     std::string(data.first.servicetype, ::strnlen(data.first.servicetype, upnp_service_type_size))});
            } else {
                log_error("AddPortMapping(%s, %s) failed with code %d (%s)", port_text.c_str(), lan_address, result,
                          strupnperror(result));
            }
        }
        // Runs for every device. After a refused or unconnected device, urls is still the empty
        // struct.
        FreeUPNPUrls(&urls);
    }
    freeUPNPDevlist(devices);
}

void upnp_delete_port_mapping(int port, std::vector<upnp_gateway>& gateways)
{
    log_info("deleting UPnP port mapping");
    const std::string port_text = std::to_string(port);
    // Every listed gateway is asked once. A failure is only logged.
    for (const auto& gateway : gateways) {
        log_info(" URL:  %s", gateway.control_url.c_str());
        log_info(" st:   %.*s", static_cast<int>(std::min(gateway.service_type.size(), upnp_service_type_size)),
                 gateway.service_type.c_str());
        const int result =
            UPNP_DeletePortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(), port_text.c_str(), "UDP", "*");
        if (result == 0) log_info("UPnP port mapping deletion successful");
        else log_error("DeletePortMapping(%s) failed with code %d (%s)", port_text.c_str(), result, strupnperror(result));
    }
    // Cleared even after failed deletions, so no removal is ever retried.
    gateways.clear();
}

// Nothing is posted here: the timer is only bound to the communicator loop until start arms it.
port_mapping::port_mapping(boost::asio::io_service& io_service, boost::asio::io_service& worker_io_service,
                           const std::atomic<int>& state, std::function<int()> external_port, bool enabled,
                           job_done on_job_done, std::chrono::steady_clock::duration renewal_period)
    : worker_io_service_(worker_io_service),
      state_(state),
      external_port_(std::move(external_port)),
      enabled_(enabled),
      on_job_done_(std::move(on_job_done)),
      renewal_period_(renewal_period),
      natpmp_timer_(io_service)
{
}

port_mapping::~port_mapping() = default;

void port_mapping::start()
{
    // With mapping disabled, neither jobs nor the timer ever start.
    if (!enabled_) return;
    post_mapping_jobs();
    arm_natpmp_timer();
}

void port_mapping::refresh()
{
    if (!enabled_) return;
    // Does not re-arm the timer: the one armed by start keeps its period.
    post_mapping_jobs();
}

void port_mapping::stop_renewal()
{
    // The pending handler then sees operation_aborted and does not re-arm.
    natpmp_timer_.cancel();
}

void port_mapping::remove()
{
    if (!enabled_) return;
    // Read on the communicator thread, so the removal targets the port in use now.
    const int port = external_port_();
    // Posted before the UPnP removal. On the single worker thread the jobs run in the order
    // posted.
    post(job::natpmp_unmap, [this, port] { natpmp_map_port(static_cast<unsigned>(port), 0, state_, natpmp_mapped_); });
    post(job::upnp_delete, [this, port] { upnp_delete_port_mapping(port, upnp_gateways_); });
}

void port_mapping::post_mapping_jobs()
{
    const int port = external_port_();
    // UPnP discovery is posted first, so the NAT-PMP mapping waits at least for its second of
    // discovery.
    post(job::upnp_add, [this, port] { upnp_add_port_mapping(port, upnp_gateways_); });
    post(job::natpmp_map, [this, port] {
        natpmp_map_port(static_cast<unsigned>(port), natpmp_lifetime_seconds, state_, natpmp_mapped_);
    });
}

void port_mapping::post(job kind, std::function<void()> body)
{
    // `this` is captured, so the object must outlive every queued handler, as the header requires.
    worker_io_service_.post([this, kind, body = std::move(body)] {
        run_guarded(body);
        // Runs after failed jobs too, and is guarded separately so a throwing callback cannot end
        // the worker either.
        if (on_job_done_) run_guarded([this, kind] { on_job_done_(kind); });
    });
}

void port_mapping::arm_natpmp_timer()
{
    // Measured from the moment of arming, which is each firing, so renewals are one period apart.
    natpmp_timer_.expires_after(renewal_period_);
    natpmp_timer_.async_wait([this](const boost::system::error_code& error) { on_natpmp_timer(error); });
}

void port_mapping::on_natpmp_timer(const boost::system::error_code& error)
{
    // A cancel from stop_renewal ends renewal without re-arming.
    if (error == boost::asio::error::operation_aborted) return;
    // Any other timer error also ends renewal for good, since nothing re-arms it.
    if (error) {
        log_error("natpmp timer failed: (%d) %s", error.value(), error.message().c_str());
        return;
    }
    // Once stopping, no renewal is posted and the timer is left unarmed.
    if (state_.load() == state_stopping) return;
    const int port = external_port_();
    post(job::natpmp_map, [this, port] {
        natpmp_map_port(static_cast<unsigned>(port), natpmp_lifetime_seconds, state_, natpmp_mapped_);
    });
    arm_natpmp_timer();
}
