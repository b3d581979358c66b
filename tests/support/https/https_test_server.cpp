/*
 * Runs a Boost.Beast HTTPS server on its own thread for tests. The constructor loads the chosen
 * certificate identity, binds a loopback port the system picks, arms the accept loop and starts
 * the io_context thread. Each accepted socket becomes a session that does the handshake, then
 * reads requests in a keep-alive loop, records each one and answers through the handler unless a
 * server_fault changes the answer. Everything the test thread reads or sets lives in a
 * server_state guarded by one mutex, which sessions hold by shared_ptr. Destruction stops the
 * io_context, joins the thread, and then releases parked sessions.
 */
#include "support/https/https_test_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavlo::test {

// Fills received and sent for a socket descriptor; a false result makes record_wire_bytes add
// nothing.
bool tcp_wire_bytes(int fd, std::uint64_t& received, std::uint64_t& sent);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string tls_fixture_path(const std::string& name)
{
    // The directory comes from the TAVLO_TLS_FIXTURE_DIR macro, fixed at compile time.
    return std::string(TAVLO_TLS_FIXTURE_DIR) + "/" + name;
}

std::string read_fixture(const std::string& name)
{
    std::ifstream in(tls_fixture_path(name), std::ios::binary);
    // A missing fixture throws a runtime_error that names it.
    if (!in) throw std::runtime_error("missing TLS fixture " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string test_ca_pem()
{
    return read_fixture("ca.pem");
}

namespace {

// Forward declaration so that server_state can hold parked sessions.
class session;

}  // namespace


// What the sessions share with the server object; sessions may outlive the server's other
// members while the io_context tears down its handlers.
struct server_state {
    // Called on the io thread for each request that no fault intercepts.
    https_test_server::handler on_request;
    // Guards every field below; sessions lock it on the io thread and the accessors lock it on the
    // test thread.
    mutable std::mutex mutex;
    std::vector<recorded_request> requests;
    // Also numbers connections: the incremented value is the number, so the first connection after
    // a clear is 1.
    std::size_t connections = 0;
    std::size_t handshakes = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    // Read when each session starts and at each request, so a change affects the next handshake or
    // reply, not one already in flight.
    server_fault fault = server_fault::none;
    int forced_status = 0;

    // Sessions that stall are parked here so that they live until the server stops.
    std::vector<std::shared_ptr<session>> parked;
};

struct https_test_server::impl {
    // Held by shared_ptr so sessions can keep the state alive on their own.
    std::shared_ptr<server_state> state = std::make_shared<server_state>();
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    void accept();
};

namespace {

class session : public std::enable_shared_from_this<session> {
public:
    // server_ is bound to *state_ in the initializer list, which works only because state_ is
    // declared before server_.
    session(std::shared_ptr<server_state> server, asio::ssl::context& tls, tcp::socket socket, std::size_t number)
        : state_(std::move(server)), server_(*state_), stream_(std::move(socket), tls), number_(number)
    {
    }

    // Records the byte counts when a session ends, unless they were already recorded.
    ~session() { record_wire_bytes(); }

    void start()
    {
        // The socket stays open with no TLS started, so the client waits; parking keeps the
        // session alive.
        if (current_fault() == server_fault::stall_handshake) {
            park();
            return;
        }
        stream_.async_handshake(asio::ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code ec) {
                                    // On a failed handshake no handler holds the session any more,
                                    // so it is destroyed and its socket closes.
                                    if (ec) return;
                                    {
                                        std::lock_guard<std::mutex> lock(self->server_.mutex);
                                        ++self->server_.handshakes;
                                    }
                                    self->read();
                                });
    }

private:
    server_fault current_fault()
    {
        std::lock_guard<std::mutex> lock(server_.mutex);
        return server_.fault;
    }

    void park()
    {
        std::lock_guard<std::mutex> lock(server_.mutex);
        server_.parked.push_back(shared_from_this());
    }

    void read()
    {
        // A fresh parser for every request, since a Beast parser handles one message.
        parser_.emplace();
        // 16u << 20 is 16,777,216 bytes; a larger body makes the read fail and ends the session.
        parser_->body_limit(16u << 20);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             // A read error, including the client closing, ends the session.
                             if (ec) return;
                             self->on_request();
                         });
    }

    void on_request()
    {
        auto request = parser_->release();
        recorded_request record;
        record.method = std::string(request.method_string());
        record.target = std::string(request.target());
        for (const auto& field : request) {
            std::string name(field.name_string());
            // Names are lower-cased; a repeated header keeps its last value.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            record.headers[name] = std::string(field.value());
        }
        record.body = request.body();
        record.connection = number_;
        int forced = 0;
        server_fault fault;
        {
            // Recorded under the lock before the reply is chosen, so stalled requests still appear
            // in requests().
            std::lock_guard<std::mutex> lock(server_.mutex);
            server_.requests.push_back(record);
            fault = server_.fault;
            forced = server_.forced_status;
        }

        http_reply reply;
        switch (fault) {
        case server_fault::stall:
        case server_fault::stall_handshake:
            park();
            return;
        // The handler is not called, and the body stays empty.
        case server_fault::forced_status:
            reply.status = forced;
            break;
        case server_fault::non_bencoded:
            reply.body = "<html>not here</html>";
            break;
        case server_fault::oversize_reply:
            // oversize_bytes is 1,048,576 + 1 = 1,048,577 bytes of 'x'.
            reply.body.assign(https_test_server::oversize_bytes, 'x');
            break;
        default:
            // A handler that throws produces a 500 with an empty body.
            try {
                reply = server_.on_request(record);
            } catch (const std::exception&) {
                reply.status = 500;
            }
        }

        // Mirrors the client's keep-alive choice for both the reply and the next step.
        keep_alive_ = request.keep_alive();
        response_.emplace();
        response_->result(static_cast<unsigned>(reply.status));
        response_->version(11);
        response_->set(http::field::content_type, "application/octet-stream");
        response_->keep_alive(keep_alive_);
        response_->body() = std::move(reply.body);
        // Sets Content-Length from the body.
        response_->prepare_payload();

        if (fault == server_fault::close_mid_reply) {
            // A body long enough that the cut falls inside it, after the headers.
            response_->body().assign(4096, 'x');
            response_->prepare_payload();
            // Serialises the whole response to a string so that it can be cut at a byte count.
            std::ostringstream whole;
            whole << *response_;
            raw_ = whole.str();
            // Keeps the first half; with a 4096-byte body and much shorter headers, the cut falls
            // inside the body.
            raw_.resize(raw_.size() / 2);
            asio::async_write(stream_, asio::buffer(raw_),
                              [self = shared_from_this()](beast::error_code, std::size_t) {
                                  // Counts are taken before closing, because record_wire_bytes
                                  // skips a closed socket.
                                  self->record_wire_bytes();
                                  beast::error_code ignored;
                                  // Closes the TCP socket without a TLS shutdown, so the client
                                  // sees the reply cut off.
                                  beast::get_lowest_layer(self->stream_).socket().close(ignored);
                              });
            return;
        }
        http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            // The next request is read on the same session, so it carries the same connection
            // number.
            if (self->keep_alive_) {
                self->read();
            } else {
                // Sends the TLS close notification and ignores the result; the session is freed
                // once this last handler finishes.
                self->stream_.async_shutdown([self](beast::error_code) {});
            }
        });
    }

    void record_wire_bytes()
    {
        // Runs at most once, whether called from the close_mid_reply path or from the destructor.
        if (recorded_) return;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        if (!socket.is_open()) return;
        recorded_ = true;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        if (!tcp_wire_bytes(socket.native_handle(), received, sent)) return;
        std::lock_guard<std::mutex> lock(server_.mutex);
        server_.bytes_in += received;
        server_.bytes_out += sent;
    }

    std::shared_ptr<server_state> state_;
    server_state& server_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    std::size_t number_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::string raw_;
    bool keep_alive_ = true;
    bool recorded_ = false;
};

}  // namespace

void https_test_server::impl::accept()
{
    // Captures this; impl outlives every handler because the destructor stops and joins the io
    // thread first.
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        std::size_t number;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            number = ++state->connections;
        }
        beast::error_code ignored;
        // Disables Nagle's algorithm so small replies are sent without delay; a failure is
        // ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        // The session is owned only by its pending handlers through shared_from_this.
        std::make_shared<session>(state, tls, std::move(socket), number)->start();
        // Re-arms the accept; an accept error ends the loop.
        accept();
    });
}

https_test_server::https_test_server(handler on_request, tls_identity identity) : impl_(std::make_unique<impl>())
{
    impl_->state->on_request = std::move(on_request);
    // Picks the fixture pair: leaf, rogue_leaf, or wrong_host for any other identity.
    const char* base = identity == tls_identity::good    ? "leaf"
                       : identity == tls_identity::rogue ? "rogue_leaf"
                                                         : "wrong_host";
    // Allows TLS 1.2 and later only.
    impl_->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    impl_->tls.use_certificate_chain_file(tls_fixture_path(std::string(base) + ".pem"));
    impl_->tls.use_private_key_file(tls_fixture_path(std::string(base) + ".key"), asio::ssl::context::pem);

    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Read after bind, since port 0 lets the system choose.
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    // The thread starts after the accept is armed, so io.run() has work and does not return at
    // once.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

https_test_server::~https_test_server()
{
    // After the stop and join, no handler runs again.
    impl_->io.stop();
    impl_->thread.join();
    // Parked sessions refer to the server; let them go while it still exists.
    std::vector<std::shared_ptr<session>> parked;
    {
        std::lock_guard<std::mutex> lock(impl_->state->mutex);
        // Swapped out under the lock and destroyed outside it, because a session's destructor
        // locks the same mutex in record_wire_bytes.
        parked.swap(impl_->state->parked);
    }
    parked.clear();
}

std::string https_test_server::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<recorded_request> https_test_server::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    // Returns a copy taken under the lock, so the caller can read it while sessions keep
    // appending.
    return impl_->state->requests;
}

std::size_t https_test_server::request_count() const
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    return impl_->state->requests.size();
}

std::size_t https_test_server::connections() const
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    return impl_->state->connections;
}

std::size_t https_test_server::handshakes() const
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    return impl_->state->handshakes;
}

std::uint64_t https_test_server::wire_bytes_in() const
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    return impl_->state->bytes_in;
}

std::uint64_t https_test_server::wire_bytes_out() const
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    return impl_->state->bytes_out;
}

void https_test_server::clear_records()
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    impl_->state->requests.clear();
    // Numbering restarts at 1 for new connections; sessions already open keep their numbers.
    impl_->state->connections = 0;
    impl_->state->handshakes = 0;
    impl_->state->bytes_in = 0;
    impl_->state->bytes_out = 0;
}

void https_test_server::set_fault(server_fault fault)
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    // The fault stays in effect until it is set again.
    impl_->state->fault = fault;
}

void https_test_server::force_status(int status)
{
    std::lock_guard<std::mutex> lock(impl_->state->mutex);
    // Sets both the fault and its status under one lock, so a session never sees one without the
    // other.
    impl_->state->fault = server_fault::forced_status;
    impl_->state->forced_status = status;
}

}  // namespace tavlo::test
