/*
 * Follows whether the machine has a default route and on which interface, and reports ONLINE,
 * OFFLINE or CHANGED through a callback. start() subscribes a netlink socket to link and route
 * events and reads a dump of the links. Each datagram is classified into an expected direction,
 * and arm() schedules a route check that compares the result with current_up_ and name_. Checks
 * repeat at the retry delay while the observed state differs from the expected one and the budget
 * lasts. Every asynchronous handler holds a weak copy of alive_ and does nothing once the monitor
 * is gone.
 */
#include "core/platform/network_monitor.h"
#include "core/foundation/fd_guard.h"

#include <asm/types.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/foundation/log.h"

namespace {

// Returns the message body as Body, or nullptr when nlmsg_len is too short to hold one.
template <typename Body>
const Body* payload(const nlmsghdr* h)
{
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(Body))) return nullptr;
    return static_cast<const Body*>(NLMSG_DATA(h));
}

// Walks the messages of one datagram, as NLMSG_OK and NLMSG_NEXT do, until `visit`
// answers false or a message does not fit.
template <typename Visit>
void for_each_message(const void* data, std::size_t length, Visit&& visit)
{
    auto* at = static_cast<const unsigned char*>(data);
    while (length >= sizeof(nlmsghdr)) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(at);
        // A length shorter than a header, or longer than what is left, ends the walk, so a damaged
        // message is never read past the end of the datagram.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length) return;
        if (!visit(h)) return;
        const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
        // An aligned step that reaches the end means no further header fits.
        if (step >= length) return;
        at += step;
        length -= step;
    }
}

// Asks the kernel for a dump (RTM_GETLINK, RTM_GETROUTE) and hands each answer to `visit`.
// Returns 0 or an errno value.
template <typename Body, typename Visit>
int netlink_dump(std::uint16_t type, unsigned char family, Visit&& visit)
{
    // Each dump uses a socket of its own, which fd_guard closes on every return, so these answers
    // never reach the event socket of start().
    fd_guard fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return errno;
    // A kernel that never answers must not stall the communicator thread for good.
    timeval timeout{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        Body body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    std::memcpy(&request.body, &family, 1);  // both bodies start with their family byte

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return errno;

    // The storage is uint32 so that the nlmsghdr casts in for_each_message land on aligned
    // addresses.
    std::vector<std::uint32_t> buffer(32768 / sizeof(std::uint32_t));
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_length = sizeof from;
        // A dump spans several datagrams. The loop reads until a DONE or ERROR message of this
        // request sets result. The two-second receive timeout ends the loop with EAGAIN or
        // EWOULDBLOCK.
        const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size() * sizeof(std::uint32_t), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Messages not sent by the kernel, whose port id is 0, are skipped.
        if (from.nl_pid != 0) continue;
        int result = -1;
        for_each_message(buffer.data(), static_cast<std::size_t>(n), [&](const nlmsghdr* h) {
            if (h->nlmsg_seq != request.header.nlmsg_seq) return true;
            if (h->nlmsg_type == NLMSG_DONE) {
                // A dump that failed half-way says so here.
                int status = 0;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(h), sizeof status);
                result = status < 0 ? -status : 0;
                return false;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* error = payload<nlmsgerr>(h);
                // An error message whose body is short, or whose code is zero, reports EPROTO;
                // otherwise the kernel's negative errno is turned positive.
                result = error && error->error ? -error->error : EPROTO;
                return false;
            }
            visit(h);
            return true;
        });
        if (result >= 0) return result;
    }
}

// The attributes of a route that matter for a default-route search.
struct route_info {
    bool default_route = false;
    unsigned char family = 0;
    std::uint32_t metric = 0;
    int interface_index = 0;
};

route_info read_route(const nlmsghdr* h)
{
    // Only main-table unicast routes in IPv4 or IPv6 with a zero-length destination come back with
    // default_route set; anything else returns a default route_info.
    route_info info;
    const auto* route = payload<rtmsg>(h);
    if (!route) return info;
    if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return info;
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return info;
    // rtm_table holds only eight bits. An RTA_TABLE attribute, when present, gives the full table
    // number and replaces it.
    std::uint32_t table = route->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        const auto size = RTA_PAYLOAD(a);
        switch (a->rta_type) {
        case RTA_TABLE:
            if (size >= sizeof(std::uint32_t)) std::memcpy(&table, RTA_DATA(a), sizeof table);
            break;
        case RTA_PRIORITY:
            // RTA_PRIORITY is the route's metric, where the lower value wins; a route without one
            // keeps metric 0.
            if (size >= sizeof(std::uint32_t)) std::memcpy(&info.metric, RTA_DATA(a), sizeof info.metric);
            break;
        case RTA_OIF:
            if (size >= sizeof(int)) std::memcpy(&info.interface_index, RTA_DATA(a), sizeof(int));
            break;
        case RTA_MULTIPATH:
            // A route over several links is named after its first one.
            if (info.interface_index == 0 && size >= sizeof(rtnexthop)) {
                rtnexthop hop;
                std::memcpy(&hop, RTA_DATA(a), sizeof hop);
                info.interface_index = hop.rtnh_ifindex;
            }
            break;
        default:
            break;
        }
    }
    info.default_route = table == RT_TABLE_MAIN;
    info.family = route->rtm_family;
    return info;
}

const char* up_text(bool up)
{
    return up ? "up" : "down";
}

}  // namespace

bool get_default_route_if(char* name)
{
    // Writes the interface name into name, which must hold IF_NAMESIZE bytes when it is given, and
    // returns whether a default route exists.
    if (name) name[0] = '\0';
    route_info best4, best6;
    const int error = netlink_dump<rtmsg>(RTM_GETROUTE, AF_UNSPEC, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        const route_info info = read_route(h);
        if (!info.default_route) return;
        route_info& best = info.family == AF_INET ? best4 : best6;
        // The lowest metric in each family wins: with IPv4 default routes of metric 600 and 100,
        // the one with 100 is kept. When metrics are equal, the first route seen is kept.
        if (!best.default_route || info.metric < best.metric) best = info;
    });
    if (error) {
        log_error("route dump failed: (%d) %s", error, std::strerror(error));
        // A failed dump is reported as connected with an empty name, so a netlink failure does not
        // by itself produce OFFLINE.
        return true;
    }
    // The DHT and most peers speak IPv4, so an IPv4 default route names the link.
    const route_info& found = best4.default_route ? best4 : best6;
    if (!found.default_route) return false;
    // An interface that vanished since the dump, or a route without an output interface, leaves
    // the name empty but still counts as up.
    if (name && found.interface_index > 0 && !::if_indextoname(static_cast<unsigned>(found.interface_index), name))
        name[0] = '\0';
    return true;
}

network_monitor::network_monitor(callback report, boost::asio::io_service& io, network_monitor_delays delays)
    : report_(std::move(report)),
      socket_(io),
      recheck_timer_(io),
      backoff_timer_(io),
      delays_(std::move(delays))
{
    // The first state comes from a route check and is not reported; later checks compare against
    // current_up_ and name_.
    current_up_ = check(name_);
    log_info("internet connection is %s [device %s]", up_text(current_up_), name_.c_str());
}

network_monitor::~network_monitor()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void network_monitor::start()
{
    // A second call to start() does nothing; after stop() it subscribes anew.
    if (started_) return;
    fd_guard fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) < 0) {
        log_error("cannot filter network event for event socket");
        return;
    }
    // Bursts of route changes (a VPN coming up) should not overrun the socket.
    const int receive_buffer = 256 * 1024;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);

    boost::system::error_code error;
    // On success the asio socket owns the descriptor, hence the release below; on failure fd_guard
    // closes it.
    socket_.assign(boost::asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), fd.get(), error);
    if (error) {
        log_error("cannot filter network event for event socket");
        return;
    }
    fd.release();
    // A new run number makes any backoff wait left over from an earlier run ignore itself.
    ++run_;
    // Subscribed before the dump, so no link change falls between the two.
    load_links();
    started_ = true;
    receive();
}

void network_monitor::stop()
{
    if (!started_) return;
    started_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
    recheck_timer_.cancel();
    backoff_timer_.cancel();
}

void network_monitor::receive()
{
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& error,
                                                                           std::size_t bytes) {
                                   if (!alive.expired()) on_event(error, bytes);
                               });
}

void network_monitor::on_event(const boost::system::error_code& error, std::size_t bytes)
{
    if (error == boost::asio::error::operation_aborted) return;
    if (!started_) return;
    // ENOBUFS on a netlink socket means the kernel dropped events because the receive buffer was
    // full.
    if (error == boost::system::errc::no_buffer_space) {
        // Events were lost: the links are read again and the route checked as after any change.
        log_info("network events overran, checking the default route");
        load_links();
        // Expecting the current state gives one check with no retries: a changed state is reported
        // as ONLINE or OFFLINE, and an unchanged up route reports CHANGED.
        arm(current_up_);
        receive();
        return;
    }
    if (error) {
        log_error("network event socket failed: (%d) %s", error.value(), error.message().c_str());
        backoff_timer_.expires_after(delays_.error_backoff);
        // Receiving pauses for error_backoff, so a socket that keeps failing does not spin.
        backoff_timer_.async_wait([this, run = run_, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& e) {
            // A wait that expired just before a stop must not add a second receive after a restart.
            if (!alive.expired() && !e && run == run_) on_backoff(e);
        });
        return;
    }
    // Only the kernel speaks on these groups; anything else is ignored.
    const auto* from = reinterpret_cast<const sockaddr_nl*>(sender_.data());
    if (sender_.size() >= sizeof(sockaddr_nl) && from->nl_pid == 0) handle_datagram(buffer_.data(), bytes);
    receive();
}

void network_monitor::on_backoff(const boost::system::error_code& error)
{
    if (error) return;
    if (started_) receive();
}

void network_monitor::handle_datagram(const void* data, std::size_t length)
{
    if (!started_) return;
    // The last message that implies a direction decides. For example, a datagram holding a new
    // default route followed by a link going down arms for down.
    expectation expected = expectation::none;
    for_each_message(data, length, [&](const nlmsghdr* h) {
        const expectation e = classify(h);
        if (e != expectation::none) expected = e;
        return true;
    });
    if (expected != expectation::none) arm(expected == expectation::up);
}

network_monitor::expectation network_monitor::classify(const nlmsghdr* h)
{
    switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        const auto* link = payload<ifinfomsg>(h);
        // Bridge-port messages share the group and say nothing about connectivity.
        if (!link || link->ifi_family != AF_UNSPEC || (link->ifi_flags & IFF_LOOPBACK)) return expectation::none;
        const bool running = (link->ifi_flags & IFF_RUNNING) != 0;
        const auto known = links_.find(link->ifi_index);
        // Removing a link, known or not, always expects down.
        if (h->nlmsg_type == RTM_DELLINK) {
            if (known != links_.end()) links_.erase(known);
            return expectation::down;
        }
        // A link seen for the first time, running or not, expects up.
        if (known == links_.end()) {
            links_.emplace(link->ifi_index, running);
            return expectation::up;
        }
        // Repeated NEWLINK messages with an unchanged running flag ask for no check.
        if (known->second == running) return expectation::none;
        known->second = running;
        return running ? expectation::up : expectation::down;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        // Only default-route changes arm a check: NEWROUTE expects up and DELROUTE expects down.
        if (!read_route(h).default_route) return expectation::none;
        return h->nlmsg_type == RTM_NEWROUTE ? expectation::up : expectation::down;
    default:
        return expectation::none;
    }
}

void network_monitor::arm(bool expected_up)
{
    // Each new event restarts the budget and the first-check delay. expires_after cancels a
    // pending wait, whose handler then sees an error and returns.
    budget_ = delays_.budget;
    expected_up_ = expected_up;
    recheck_timer_.expires_after(delays_.first_check);
    recheck_timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& error) {
        if (!alive.expired()) on_recheck(error);
    });
}

void network_monitor::on_recheck(const boost::system::error_code& error)
{
    if (error) return;
    if (!started_) return;
    std::string name;
    const bool up = check(name);
    log_info("internet connection is %s [device %s]", up_text(up), name.c_str());
    // A switch to another interface while up also counts as a change; it reports ONLINE again and
    // keeps the new name.
    if (up != current_up_ || (up && name != name_)) {
        current_up_ = up;
        name_ = name;
        if (report_) report_(up ? libcommunicator::ONLINE : libcommunicator::OFFLINE);
        return;
    }
    // Example with a budget of 3 and an expectation that is not met: the first two checks leave
    // the budget at 2 and then 1, each scheduling a retry, and the third check leaves 0 and stops.
    // A budget of 0 or 1 gives a single check.
    if (budget_ > 0) --budget_;
    if (current_up_ != expected_up_ && budget_ > 0) {
        log_info("  expected %s, trying again", up_text(expected_up_));
        recheck_timer_.expires_after(delays_.retry);
        recheck_timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& e) {
            if (!alive.expired()) on_recheck(e);
        });
        return;
    }
    // The default route stayed on the same link, but something under it changed.
    if (up && report_) report_(libcommunicator::CHANGED);
}

bool network_monitor::check(std::string& name)
{
    // A route_check supplied in the delays replaces the netlink query.
    if (delays_.route_check) return delays_.route_check(name);
    char buffer[IF_NAMESIZE + 1] = {};
    const bool up = get_default_route_if(buffer);
    name = buffer;
    return up;
}

void network_monitor::load_links()
{
    // The map is rebuilt from scratch, so links removed while events were lost disappear too. A
    // dump that fails part-way leaves the map partly filled and is only logged.
    links_.clear();
    const int error = netlink_dump<ifinfomsg>(RTM_GETLINK, AF_UNSPEC, [this](const nlmsghdr* h) {
        const auto* link = payload<ifinfomsg>(h);
        if (h->nlmsg_type == RTM_NEWLINK && link) links_[link->ifi_index] = (link->ifi_flags & IFF_RUNNING) != 0;
    });
    if (error) log_error("link dump failed: (%d) %s", error, std::strerror(error));
}
