#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/netns.h"

namespace tavlo::test {

// A home router for port-mapping tests: a NAT-PMP responder on UDP 5351, an SSDP responder on
// 239.255.255.250:1900 and an HTTP server with the gateway's description and its SOAP control
// (GetStatusInfo, GetExternalIPAddress, AddPortMapping, DeletePortMapping). It lives on a
// thread inside a test namespace and records everything it is asked.

struct natpmp_request_record {
    int opcode = 0;  // 0 public address, 1 UDP mapping, 2 TCP mapping
    std::uint16_t private_port = 0;
    std::uint16_t public_port = 0;
    std::uint32_t lifetime = 0;
};

struct upnp_call_record {
    std::string action;                            // "AddPortMapping", ...
    std::map<std::string, std::string> arguments;  // "NewExternalPort" -> "20001", ...
    std::string argument(const std::string& name) const;
};

struct fake_gateway_options {
    bool natpmp = true;               // false: UDP 5351 stays closed and requests are refused
    std::uint16_t natpmp_result = 0;  // result code of every NAT-PMP answer
    int ssdp_answers = 1;             // answers per search, each a device of its own; 0: silent
    bool connected = true;            // what GetStatusInfo reports
    int add_port_mapping_error = 0;   // UPnP error code for AddPortMapping; 0 grants it
};

class fake_gateway {
public:
    // `address` must already be set on an interface of `ns`.
    fake_gateway(const netns& ns, const std::string& address, fake_gateway_options options = {});
    ~fake_gateway();
    fake_gateway(const fake_gateway&) = delete;
    fake_gateway& operator=(const fake_gateway&) = delete;

    std::vector<natpmp_request_record> natpmp_requests() const;
    // SOAP calls in arrival order; only those of `action` when given.
    std::vector<upnp_call_record> upnp_calls(const std::string& action = {}) const;
    // UDP ports mapped through UPnP and not yet deleted, as "port/protocol".
    std::vector<std::string> upnp_mappings() const;
    int ssdp_searches() const;
    // Every datagram and connection that reached the gateway, whatever it was.
    int contacts() const;

    struct state;

private:
    std::shared_ptr<state> state_;
};

// Two namespaces joined by a veth pair: "client" (10.77.0.2) with its default route through
// "gateway" (10.77.0.1). The gateway does not forward, so nothing the client sends goes further.
class gateway_network {
public:
    static constexpr const char* client_address = "10.77.0.2";
    static constexpr const char* gateway_address = "10.77.0.1";

    gateway_network();
    const netns& client() const { return client_; }
    const netns& gateway() const { return gateway_; }

private:
    netns client_;
    netns gateway_;
};

// Moves the process's main thread into `ns` for its lifetime and back afterwards. Some
// libraries find the default gateway through /proc/net, which shows the main thread's
// namespace, not the calling thread's. Must be made on the main thread.
class main_thread_in_netns {
public:
    explicit main_thread_in_netns(const netns& ns);
    ~main_thread_in_netns();
    main_thread_in_netns(const main_thread_in_netns&) = delete;
    main_thread_in_netns& operator=(const main_thread_in_netns&) = delete;

private:
    int home_ = -1;
};

}  // namespace tavlo::test
