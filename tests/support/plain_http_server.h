#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavlo::test {

struct plain_request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct plain_reply {
    int status = 200;
    std::string body;
};

// A plain HTTP/1.1 server on 127.0.0.1 at a port of the system's choice, with a thread
// per connection. Requests with a Content-Length body are recorded when they arrive
// whole, then answered by the handler; connections are kept alive. With answering off
// the server still reads and records, but never replies.
class plain_http_server {
public:
    using handler = std::function<plain_reply(const plain_request&)>;

    explicit plain_http_server(handler on_request);
    ~plain_http_server();
    plain_http_server(const plain_http_server&) = delete;
    plain_http_server& operator=(const plain_http_server&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/"
    std::string base_url() const;

    void set_answering(bool answer);
    std::vector<plain_request> requests() const;
    std::size_t request_count() const;
    void clear_records();

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace tavlo::test
