/*
 * Wraps one asio UDP socket with a receive loop that hands each datagram to a handler, and repairs
 * the socket when its descriptor goes bad by closing, reopening and rebinding it to the recorded
 * local endpoint. Receiving runs through async_receive_from, or, once stamp_arrivals has turned on
 * kernel timestamps, through a readiness wait followed by recvmsg so that the arrival time can be
 * read from control data. Each pending receive carries the generation it started under:
 * drop_received raises the generation so that older completions restart the loop instead of
 * delivering, and shutdown sets closing_ so that completions end it. reopen restores the recorded
 * options, the connected peer and the loop; the file also converts between endpoints and
 * NetAddress and lists local IPv4 addresses.
 */
#include "core/transport/udp_socket.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/foundation/log.h"

namespace {

// The errors after which send_to reopens the socket and tries once more.
bool is_bad_descriptor(const boost::system::error_code& error)
{
    return error == boost::asio::error::bad_descriptor || error == boost::asio::error::broken_pipe;
}

}  // namespace

// Opened for IPv4 at once, but bound only by bind_and_receive.
udp_socket::udp_socket(boost::asio::io_service& service) : socket_(service, boost::asio::ip::udp::v4()) {}

udp_socket::~udp_socket()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void udp_socket::bind_and_receive(receive_handler handler, const endpoint& local, boost::system::error_code& error)
{
    if (!socket_.is_open()) {
        error = boost::asio::error::bad_descriptor;
        return;
    }
    socket_.bind(local, error);
    if (error) return;

    // Remembered so that reopen may fall back to any port when the old one is taken.
    any_port_ = local.port() == 0;
    local_ = socket_.local_endpoint(error);
    // When the bound endpoint cannot be read, the requested one is kept and the failure is not
    // reported.
    if (error) local_ = local;
    error.clear();
    closing_ = false;
    handler_ = std::move(handler);
    // handler_ must be set before the first receive completes into it.
    start_receive();
}

udp_socket::endpoint udp_socket::local_endpoint() const
{
    boost::system::error_code error;
    const endpoint bound = socket_.local_endpoint(error);
    if (error) return endpoint(boost::asio::ip::address_v4::any(), 0);
    return bound;
}

void udp_socket::start_receive()
{
    if (stamped_) {
        // The stamp comes with the datagram's control data, which only recvmsg reads.
        socket_.async_wait(boost::asio::ip::udp::socket::wait_read,
                           boost::bind(&udp_socket::on_readable, shared_from_this(),
                                       boost::asio::placeholders::error, generation_));
        return;
    }
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               boost::bind(&udp_socket::on_receive, shared_from_this(),
                                           boost::asio::placeholders::error,
                                           boost::asio::placeholders::bytes_transferred, generation_));
}

// Returns whether the loop should go on. Descriptor errors reopen the socket, and reopen restarts
// the loop itself, so false here avoids a second pending receive.
bool udp_socket::handle_receive_error(const boost::system::error_code& error)
{
    if (error == boost::asio::error::bad_descriptor || error == boost::asio::error::broken_pipe ||
        error == boost::asio::error::not_connected) {
        boost::system::error_code reopen_error;
        reopen(reopen_error);
        if (reopen_error)
            log_error("udp_socket::on_receive re-opening socket failed: %s", reopen_error.message().c_str());
        return false;
    }
    if (error == boost::asio::error::operation_aborted) {
        log_info("udp_socket::on_receive canceled, exiting: %s", error.message().c_str());
        return false;
    }
    log_error("udp_socket::on_receive ignoring error: %s", error.message().c_str());
    return true;
}

bool udp_socket::receive_is_current(unsigned generation)
{
    if (closing_) {
        log_info("udp_socket::on_receive aborted, exiting");
        return false;
    }
    if (generation != generation_) {
        // Cancelled by drop_received, or it read a datagram that came before it.
        start_receive();
        return false;
    }
    return true;
}

void udp_socket::on_receive(const boost::system::error_code& error, std::size_t length, unsigned generation)
{
    if (!receive_is_current(generation)) return;
    if (error) {
        if (!handle_receive_error(error)) return;
    } else {
        // buffer_ and sender_ are reused by the next receive, so the handler must finish with them
        // before returning.
        handler_(buffer_.data(), length, sender_);
    }
    start_receive();
}

void udp_socket::on_readable(const boost::system::error_code& error, unsigned generation)
{
    if (!receive_is_current(generation)) return;
    if (error) {
        if (handle_receive_error(error)) start_receive();
        return;
    }
    // A few at a time, so that a flood here does not starve the rest of the loop.
    for (int read = 0; read < 64; ++read) {
        sockaddr_storage from{};
        iovec part{buffer_.data(), buffer_.size()};
        // Room for exactly one timespec control message.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
        if (length < 0) {
            // A refusal left by an earlier send is reported once; reading again reaches the
            // datagrams behind it.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // When handle_receive_error ends or restarts the loop itself, return so that no second
            // wait is started.
            if (!handle_receive_error(boost::system::error_code(errno, boost::system::system_category()))) return;
            break;
        }
        // The socket is IPv4, so other families are skipped without a handler call.
        if (from.ss_family != AF_INET) continue;
        arrival_ns_.reset();
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
            // Nanoseconds since the epoch: tv_sec 2 and tv_nsec 500 give 2000000500.
            arrival_ns_ = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000LL + stamp.tv_nsec;
        }
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
        sender_ = endpoint(boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)), ntohs(v4->sin_port));
        handler_(buffer_.data(), static_cast<std::size_t>(length), sender_);
        // arrival_ns_ holds a value only while the handler runs.
        arrival_ns_.reset();
        // The handler may have closed the socket or dropped what came so far.
        if (closing_ || generation != generation_) break;
    }
    if (closing_) return;
    // A changed generation is picked up here, because start_receive uses the current one.
    start_receive();
}

void udp_socket::stamp_arrivals(boost::system::error_code& error)
{
    const int on = 1;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        error = boost::system::error_code(errno, boost::system::system_category());
        return;
    }
    error.clear();
    // Set only after setsockopt succeeds; a pending async_receive_from still completes normally,
    // and its restart switches to the wait.
    stamped_ = true;
}

int udp_socket::send_to(const void* data, std::size_t length, const endpoint& destination,
                        boost::system::error_code& error)
{
    const auto send_once = [&]() -> int {
        error.clear();
        if (!socket_.is_open()) {
            error = boost::asio::error::bad_descriptor;
            return -1;
        }
        // MSG_NOSIGNAL keeps a broken pipe from raising SIGPIPE.
        const std::size_t sent = socket_.send_to(boost::asio::buffer(data, length), destination, MSG_NOSIGNAL, error);
        return error ? -1 : static_cast<int>(sent);
    };

    const int result = send_once();
    // While closing, a failed send is not repaired.
    if (!error || closing_) return result;
    if (!is_bad_descriptor(error)) return result;

    boost::system::error_code reopen_error;
    reopen(reopen_error);
    if (reopen_error) {
        error = reopen_error;
        return -1;
    }
    // Exactly one retry after a successful reopen; its error, if any, is returned.
    return send_once();
}

void udp_socket::close_descriptor()
{
    if (!socket_.is_open()) return;
    boost::system::error_code error;
    // asio deregisters the descriptor and retries in blocking mode when close would block.
    socket_.close(error);
    // A descriptor already gone under us is what is being repaired.
    if (error && error != boost::asio::error::bad_descriptor) throw boost::system::system_error(error, "close");
}

void udp_socket::set_receive_buffer_size(int bytes, boost::system::error_code& error)
{
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(bytes), error);
    // Kept only on success, so that reopen can apply it again.
    if (!error) receive_queue_bytes_ = bytes;
}

void udp_socket::connect(const endpoint& peer, boost::system::error_code& error)
{
    socket_.connect(peer, error);
    // Kept so that reopen connects the new descriptor again.
    if (!error) peer_ = peer;
}

std::size_t udp_socket::drop_received()
{
    if (!socket_.is_open()) return 0;
    std::size_t dropped = 0;
    boost::system::error_code ignored;
    // The pending receive may have read one already; it completes as cancelled or with
    // that datagram, and either way starts a receive of the new generation.
    if (handler_) {
        // Stale completions then restart the loop instead of delivering.
        ++generation_;
        socket_.cancel(ignored);
    }
    char sink[1];
    for (;;) {
        // MSG_TRUNC with a one-byte sink discards each datagram whole; zero-length ones count too.
        if (::recv(socket_.native_handle(), sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
            ++dropped;
            continue;
        }
        // A refusal reported by an earlier send stands before the datagrams, not instead.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        // EAGAIN, or any other error, ends the drain with the count so far.
        return dropped;
    }
}

void udp_socket::reopen(boost::system::error_code& error)
{
    // A port shared with a guard of the owner's (SO_REUSEPORT) is shared again: the guard
    // still holds it on the wildcard address, and an exclusive bind would fail there.
    int share_port = 0;
    socklen_t length = sizeof share_port;
    // Read from the old descriptor before it is closed; when it is already gone, the previous
    // share_port_ stands.
    if (socket_.is_open() &&
        ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &share_port, &length) == 0)
        share_port_ = share_port != 0;
    close_descriptor();
    socket_.open(local_.protocol(), error);
    if (error) return;
    if (receive_queue_bytes_ > 0) {
        boost::system::error_code ignored;
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_queue_bytes_), ignored);
    }
    if (share_port_) {
        const int on = 1;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (stamped_) {
        const int on = 1;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    socket_.bind(local_, error);
    if (error && any_port_) {
        // The old port was taken meanwhile; any port beats no socket.
        error.clear();
        // local_ then takes the new port below.
        socket_.bind(endpoint(local_.address(), 0), error);
    }
    if (error) {
        boost::system::error_code ignored;
        // A failed bind leaves the socket closed; the next send_to sees bad_descriptor and reopens
        // again.
        socket_.close(ignored);
        return;
    }
    local_ = socket_.local_endpoint(error);
    error.clear();
    if (peer_) {
        socket_.connect(*peer_, error);
        if (error) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            return;
        }
    }
    // A socket that only ever sent has no loop to restart.
    if (handler_) start_receive();
}

void udp_socket::take_port(unsigned short port, boost::system::error_code& error)
{
    // The old port stays bound until the new bind, so that the system cannot hand it back.
    const int old = socket_.is_open() ? ::dup(socket_.native_handle()) : -1;
    local_.port(port);
    // Port 0 lets reopen take any port.
    any_port_ = port == 0;
    reopen(error);
    if (old >= 0) ::close(old);
}

void udp_socket::shutdown()
{
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    // Set between cancel and close, so that cancelled completions end the loop and send_to does
    // not reopen.
    closing_ = true;
    socket_.close(ignored);
}

NetAddress to_dht_address(const boost::asio::ip::udp::endpoint& endpoint)
{
    if (endpoint.address().is_v4()) return NetAddress(endpoint.address().to_v4().to_uint(), endpoint.port());
    // Anything not IPv4 is copied as its 16 IPv6 bytes.
    const auto bytes = endpoint.address().to_v6().to_bytes();
    NetAddress address;
    std::copy(bytes.begin(), bytes.end(), address.address);
    address.port = endpoint.port();
    address.family = NetAddress::kFamilyIPv6;
    return address;
}

boost::asio::ip::udp::endpoint to_udp_endpoint(const NetAddress& address)
{
    // Every family other than IPv4 is read as IPv6.
    if (address.family == NetAddress::kFamilyIPv4)
        return {boost::asio::ip::address_v4(address.ipv4()), address.port};
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(address.address, address.address + 16, bytes.begin());
    return {boost::asio::ip::address_v6(bytes), address.port};
}

std::vector<boost::asio::ip::address> local_ipv4_addresses(boost::system::error_code& error)
{
    std::vector<boost::asio::ip::address> addresses;
    ifaddrs* interfaces = nullptr;
    // On failure error is set and the list is empty; on success error is not cleared.
    if (::getifaddrs(&interfaces) != 0) {
        error = boost::system::error_code(errno, boost::system::system_category());
        return addresses;
    }
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const boost::asio::ip::address_v4 address(ntohl(v4->sin_addr.s_addr));
        // Loopback addresses (127.x.x.x) and addresses seen on an earlier interface are skipped.
        if (address.to_bytes()[0] == 127) continue;
        if (std::find(addresses.begin(), addresses.end(), boost::asio::ip::address(address)) != addresses.end()) continue;
        addresses.emplace_back(address);
    }
    ::freeifaddrs(interfaces);
    return addresses;
}
