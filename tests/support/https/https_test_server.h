#pragma once

#include "support/https/tls_fixtures.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavlo::test {

struct recorded_request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::size_t connection = 0;  // 1 for the first accepted connection, and so on
};

struct http_reply {
    int status = 200;
    std::string body;
};

// What the server does to the next replies instead of answering normally.
enum class server_fault {
    none,
    forced_status,     // the status set with force_status, empty body
    non_bencoded,      // 200 with a body that is not bencoding
    stall,             // reads the request and never answers
    stall_handshake,   // accepts the connection and never starts TLS
    close_mid_reply,   // sends half of the reply, then closes
    oversize_reply,    // 200 with a body of oversize_bytes
};

// An HTTPS server on 127.0.0.1 at a port of the system's choice, running on its own
// thread. Connections are kept alive; every request that arrives whole is recorded
// before it is answered.
class https_test_server {
public:
    using handler = std::function<http_reply(const recorded_request&)>;

    explicit https_test_server(handler on_request, tls_identity identity = tls_identity::good);
    ~https_test_server();
    https_test_server(const https_test_server&) = delete;
    https_test_server& operator=(const https_test_server&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>/"
    std::string base_url() const;

    std::vector<recorded_request> requests() const;
    std::size_t request_count() const;
    std::size_t connections() const;         // TCP connections accepted
    std::size_t handshakes() const;          // TLS handshakes completed
    // TCP payload bytes of connections that have ended, as the kernel counted them.
    std::uint64_t wire_bytes_in() const;
    std::uint64_t wire_bytes_out() const;
    void clear_records();

    void set_fault(server_fault fault);
    void force_status(int status);  // sets the fault forced_status
    static constexpr std::size_t oversize_bytes = (1u << 20) + 1;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace tavlo::test
