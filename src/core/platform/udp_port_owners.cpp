#include "core/platform/udp_port_owners.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/foundation/log.h"

namespace {

// One dump request: every UDP socket of a family whose local port is the one asked for.
struct port_dump_request {
    nlmsghdr header;
    inet_diag_req_v2 request;
    rtattr filter_header;
    std::array<inet_diag_bc_op, 2> filter;
};

// Whether the socket of a dump message is IPv6 and v6-only, so that it cannot send from an
// IPv4 address; a kernel that does not say counts it, the safe side.
bool ipv6_only(const nlmsghdr* message)
{
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (socket->idiag_family != AF_INET6) return false;
    int left = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(socket) +
                                                           NLMSG_ALIGN(sizeof(inet_diag_msg)));
         left >= static_cast<int>(sizeof(rtattr)) && attribute->rta_len >= sizeof(rtattr) &&
         attribute->rta_len <= static_cast<unsigned>(left);
         attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            return *static_cast<const unsigned char*>(RTA_DATA(attribute)) != 0;
    }
    return false;
}

// false on a reply that is not the whole answer; errno then tells why.
bool read_dump(int fd, std::uint32_t sequence, std::uint16_t port, std::vector<uid_t>& uids)
{
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        int left = static_cast<int>(got);
        // NLMSG_OK, without its comparison of a signed length with the unsigned one.
        const auto whole = [](const nlmsghdr* message, int bytes) {
            return bytes >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
                   message->nlmsg_len <= static_cast<unsigned>(bytes);
        };
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); whole(message, left);
             message = NLMSG_NEXT(message, left)) {
            // A late answer to an earlier request that timed out.
            if (message->nlmsg_seq != sequence) continue;
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                errno = message->nlmsg_len >= NLMSG_LENGTH(sizeof *failure) && failure->error < 0 ? -failure->error
                                                                                                 : EPROTO;
                return false;
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                errno = EPROTO;
                return false;
            }
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // The filter is the kernel's; the port is checked here all the same.
            if (ntohs(socket->id.idiag_sport) == port && !ipv6_only(message)) uids.push_back(socket->idiag_uid);
        }
    }
}

bool parse_proc_file(const std::string& path, std::uint16_t port, std::vector<uid_t>& uids)
{
    std::ifstream file(path);
    if (!file) return false;
    std::string line;
    if (!std::getline(file, line)) return false;  // the column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) return false;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) return false;
        unsigned long local_port = 0;
        try {
            local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            return false;
        }
        if (local_port == port) uids.push_back(static_cast<uid_t>(uid));
    }
    return file.eof();
}

}  // namespace

linux_udp_port_owners::~linux_udp_port_owners()
{
    if (netlink_fd_ >= 0) ::close(netlink_fd_);
}

std::optional<std::vector<uid_t>> linux_udp_port_owners::owners_of(std::uint16_t port)
{
    if (!netlink_unavailable_) {
        if (auto uids = owners_from_netlink(port)) return uids;
    }
    return owners_from_proc(port);
}

std::optional<std::vector<uid_t>> linux_udp_port_owners::owners_from_netlink(std::uint16_t port)
{
    if (netlink_fd_ < 0) {
        netlink_fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (netlink_fd_ < 0) {
            log_error("socket diagnostics unavailable (%s): reading /proc/net/udp instead", std::strerror(errno));
            netlink_unavailable_ = true;
            return std::nullopt;
        }
        // The kernel always answers; a bound keeps a fault there from stopping the caller.
        timeval limit{1, 0};
        ::setsockopt(netlink_fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::vector<uid_t> uids;
    for (const unsigned char family : {AF_INET, AF_INET6}) {
        const std::uint32_t sequence = ++sequence_;
        port_dump_request message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = sequence;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_UDP;
        message.request.idiag_states = ~0u;
        message.filter_header.rta_type = INET_DIAG_REQ_BYTECODE;
        message.filter_header.rta_len = RTA_LENGTH(sizeof message.filter);
        // Source port equal: on a match jump to the end (accept), else past it (reject).
        constexpr auto step = static_cast<unsigned char>(sizeof(inet_diag_bc_op));
        message.filter[0] = {INET_DIAG_BC_S_EQ, 2 * step, static_cast<unsigned short>(2 * step + 4)};
        message.filter[1] = {0, 0, port};
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(netlink_fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
                static_cast<ssize_t>(sizeof message) ||
            !read_dump(netlink_fd_, sequence, port, uids)) {
            const int error = errno;
            if (error == ENOENT || error == EOPNOTSUPP || error == EINVAL || error == EPROTONOSUPPORT) {
                log_error("socket diagnostics of UDP unavailable (%s): reading /proc/net/udp instead",
                          std::strerror(error));
                netlink_unavailable_ = true;
            } else {
                log_error("socket diagnostics failed (%s)", std::strerror(error));
                // What is left of this answer must not be read as the next one's.
                ::close(netlink_fd_);
                netlink_fd_ = -1;
            }
            return std::nullopt;
        }
    }
    return uids;
}

std::optional<std::vector<uid_t>> linux_udp_port_owners::owners_from_proc(std::uint16_t port,
                                                                          const std::string& proc_net)
{
    std::vector<uid_t> uids;
    if (!parse_proc_file(proc_net + "/udp", port, uids)) return std::nullopt;
    // A system without IPv6 has no udp6.
    std::ifstream probe(proc_net + "/udp6");
    if (probe && !parse_proc_file(proc_net + "/udp6", port, uids)) return std::nullopt;
    return uids;
}

bool port_held_only_by(udp_port_owners_interface& owners, std::uint16_t port, uid_t uid)
{
    const auto uids = owners.owners_of(port);
    if (!uids || uids->empty()) return false;
    return std::all_of(uids->begin(), uids->end(), [uid](uid_t owner) { return owner == uid; });
}
