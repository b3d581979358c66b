/*
 * Runs code in forked children that drop to the uid and gid other_user, so tests can check how the
 * program copes when another local user contends for its ports or sends it traffic.
 * grab_as_other_user tries a list of binds in one short-lived child and returns each errno.
 * other_user_process forks a long-lived child that runs a body function; the body signals
 * readiness with one byte on a pipe and may report back through it. The flood, one-shot RTP,
 * listener and impostor types each hand it a body and a plain argument struct.
 * ports_held_by_other_user binds a port range across several children and holds it until
 * destroyed.
 */
#include "support/other_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace tavlo::test {

namespace {

// Parsed in the parent before fork, so the child only issues calls; the options are ints because
// setsockopt takes them that way.
struct prepared_grab {
    int family = AF_INET;
    sockaddr_storage address{};
    socklen_t length = 0;
    int reuse_address = 0;
    int reuse_port = 0;
    int v6_only = 0;
};

// Runs in the forked child: system calls only, no allocation and no lock, since another
// thread of the parent may have held one at the fork.
int try_grab(const prepared_grab& grab, const std::string& datagram, const sockaddr_in& destination)
{
    const int fd = ::socket(grab.family, SOCK_DGRAM, 0);
    // Each result is an errno, or 0 when the bind succeeded, for example EADDRINUSE for a port
    // already held.
    if (fd < 0) return errno;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &grab.reuse_address, sizeof grab.reuse_address);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &grab.reuse_port, sizeof grab.reuse_port);
    // IPV6_V6ONLY applies only to IPv6 sockets; with v6_only 0, a bind to "::" also covers IPv4.
    if (grab.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &grab.v6_only, sizeof grab.v6_only);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&grab.address), grab.length) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // A datagram is sent only from IPv4 binds, since the destination is an IPv4 address.
    if (!datagram.empty() && grab.family == AF_INET) {
        // The forged source: the bound address is another, the datagram says 127.0.0.1.
        iovec payload{const_cast<char*>(datagram.data()), datagram.size()};
        // Sized and aligned for exactly one IP_PKTINFO control message.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_in*>(&destination);
        message.msg_namelen = sizeof destination;
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
        ::sendmsg(fd, &message, 0);
    }
    ::close(fd);
    // The result of sendmsg is ignored; the return value reports only the bind.
    return 0;
}

// In the forked child, as try_grab: system calls only.
bool become_other_user()
{
    // The group changes before the user, since after setresuid the process could no longer change
    // its groups; setgroups(0) drops the supplementary groups inherited from the parent.
    const gid_t gid = other_user;
    return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, gid, gid, gid) == 0 &&
           ::syscall(SYS_setresuid, other_user, other_user, other_user) == 0;
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

struct flood_arguments {
    std::uint16_t to_port;
    int sockets;
};

void flood_body(int pipe, const void* arguments)
{
    // The argument struct lives on the parent's stack, but fork gave the child its own copy of
    // that memory.
    const auto& a = *static_cast<const flood_arguments*>(arguments);
    int fds[64];
    // Asking for more than 64 sockets yields 64.
    const int count = a.sockets < 64 ? a.sockets : 64;
    for (int i = 0; i < count; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const sockaddr_in any = loopback(0);
        // Any socket or bind failure ends the child before it reports ready, so the parent sees
        // ready_ false.
        if (fds[i] < 0 || ::bind(fds[i], reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) ::_exit(1);
    }
    const char ready = 1;
    if (::write(pipe, &ready, 1) != 1) ::_exit(1);
    // The NUL terminator is left out of the datagram by the size minus one below.
    static const char datagram[] = "OPTIONS sip:default_user@127.0.0.1 SIP/2.0\r\nCall-ID: flood\r\n\r\n";
    const sockaddr_in to = loopback(a.to_port);
    // Sends round-robin over the sockets forever; the child ends only when the destructor kills
    // it.
    for (unsigned n = 0;; ++n)
        ::sendto(fds[n % static_cast<unsigned>(count)], datagram, sizeof datagram - 1, 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

struct one_shot_arguments {
    std::uint16_t first;
    std::uint16_t last;
    int payload_type;
    int rounds;
};

void one_shot_body(int pipe, const void* arguments)
{
    const auto a = *static_cast<const one_shot_arguments*>(arguments);
    const char ready = 1;
    if (::write(pipe, &ready, 1) != 1) ::_exit(1);
    // Version 2, the payload type, then sequence, timestamp and SSRC; 20 ms of quiet after.
    unsigned char packet[12 + 160] = {0x80, static_cast<unsigned char>(a.payload_type & 0x7f)};
    // rounds is sweeps per second: rounds 50 gives a pause of 20,000,000 ns between sweeps, and
    // rounds 0 gives no pause.
    const timespec pause{0, a.rounds > 0 ? 1'000'000'000L / a.rounds : 0};
    for (unsigned n = 0;; ++n) {
        // The sequence number goes big-endian into bytes 2 and 3 and wraps every 65536 sweeps.
        packet[2] = static_cast<unsigned char>(n >> 8);
        packet[3] = static_cast<unsigned char>(n);
        // Every second port from first: first 10000 and last 10006 hits 10000, 10002, 10004 and
        // 10006. A fresh socket per packet gives each one a new source port.
        for (unsigned port = a.first; port <= a.last; port += 2) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            const sockaddr_in to = loopback(static_cast<std::uint16_t>(port));
            ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ::close(fd);
        }
        ::nanosleep(&pause, nullptr);
    }
}

void listener_body(int pipe, const void* arguments)
{
    const sockaddr_in at = loopback(*static_cast<const std::uint16_t*>(arguments));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(1);
    const char ready = 1;
    if (::write(pipe, &ready, 1) != 1) ::_exit(1);
    char buffer[4096 + 4];
    for (;;) {
        // The first 4 bytes are left free for the length prefix.
        const ssize_t n = ::recv(fd, buffer + 4, sizeof buffer - 4, 0);
        if (n < 0) continue;
        const auto length = static_cast<std::uint32_t>(n);
        std::memcpy(buffer, &length, 4);
        // Each datagram reaches the parent as a native-order 4-byte length and its bytes, so a
        // 100-byte datagram writes 104.
        if (::write(pipe, buffer, 4 + length) < 0) ::_exit(1);
    }
}

struct impostor_arguments {
    std::uint16_t port;
    std::uint16_t to_port;
    char request[4096];
    std::size_t length;
    // Offsets of up to four "########" placeholders in request, rewritten with the send count.
    std::size_t numbered_at[4];
    std::size_t numbered;
    int stop_read;
    int stop_write;
    long long limit_ms;
};

long long milliseconds_since(const timespec& start)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative: a start of 5 s 900 ms and now 6 s 100 ms give
    // 1000 + (-800) = 200.
    return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void impostor_body(int pipe, const void* arguments)
{
    const auto& a = *static_cast<const impostor_arguments*>(arguments);
    // The parent's sockets, the core's among them, would hold the port for it.
    const unsigned low = static_cast<unsigned>(std::min(pipe, a.stop_read));
    const unsigned high = static_cast<unsigned>(std::max(pipe, a.stop_read));
    ::close_range(3, low - 1, 0);
    ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0u, 0);
    char datagram[sizeof a.request];
    std::memcpy(datagram, a.request, a.length);
    const char ready = 1;
    if (::write(pipe, &ready, 1) != 1) ::_exit(1);
    impostor_report report;
    const sockaddr_in at = loopback(a.port);
    const sockaddr_in to = loopback(a.to_port);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int fd = -1;
    for (;;) {
        pollfd stop{a.stop_read, POLLIN, 0};
        // Stops when the stop pipe turns readable, which happens at end of file once the parent
        // closes stop_, or after limit_ms.
        if (::poll(&stop, 1, 0) != 0 || milliseconds_since(start) > a.limit_ms) break;
        // Retries the bind every 0.1 ms until the port frees up; bound_after records which try
        // succeeded.
        if (fd < 0) {
            ++report.tries;
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
                report.bound_after = report.tries;
                // continue checks the stop conditions again before the first send.
                continue;
            }
            report.bind_error = errno;
            if (fd >= 0) ::close(fd);
            fd = -1;
            const timespec pause{0, 100000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        for (std::size_t i = 0; i < a.numbered; ++i) {
            unsigned long long n = static_cast<unsigned long long>(report.sent);
            // Writes the count of datagrams sent so far as eight zero-padded digits, so after 42
            // sends the placeholders read "00000042"; larger counts keep only the low eight
            // digits.
            for (int digit = 7; digit >= 0; --digit, n /= 10) datagram[a.numbered_at[i] + digit] = static_cast<char>('0' + n % 10);
        }
        if (::sendto(fd, datagram, a.length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++report.sent;
        pollfd readable{fd, POLLIN, 0};
        ::poll(&readable, 1, 1);
        char answer[2048];
        for (ssize_t got; (got = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT)) > 0;) {
            ++report.answers;
            if (got >= 11 && std::memcmp(answer, "SIP/2.0 200", 11) == 0) ++report.answered_ok;
        }
    }
    // The report goes back as raw bytes, which finish() reads.
    if (::write(pipe, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(1);
}

// Reads exactly `length` bytes; false at an early end.
bool read_all(int fd, void* out, std::size_t length)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, static_cast<char*>(out) + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is end of file, meaning the writer closed its end early.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string describe(const port_grab& grab)
{
    std::string text = grab.address;
    if (grab.reuse_address) text += " SO_REUSEADDR";
    if (grab.reuse_port) text += " SO_REUSEPORT";
    // Only addresses containing ':' are IPv6, so only they show the v6-only flag: "::" with
    // reuse_port and not v6_only gives ":: SO_REUSEPORT dual-stack".
    if (std::strchr(grab.address, ':')) text += grab.v6_only ? " v6-only" : " dual-stack";
    return text;
}

std::vector<int> grab_as_other_user(std::uint16_t port, const std::vector<port_grab>& grabs,
                                    const std::string& datagram, std::uint16_t to_port)
{
    std::vector<prepared_grab> prepared(grabs.size());
    for (std::size_t i = 0; i < grabs.size(); ++i) {
        prepared_grab& p = prepared[i];
        p.reuse_address = grabs[i].reuse_address;
        p.reuse_port = grabs[i].reuse_port;
        p.v6_only = grabs[i].v6_only;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&p.address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&p.address);
        // IPv4 is tried first, then IPv6; an address that is neither returns an empty vector
        // before any fork.
        if (::inet_pton(AF_INET, grabs[i].address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            p.length = sizeof *v4;
        } else if (::inet_pton(AF_INET6, grabs[i].address, &v6->sin6_addr) == 1) {
            p.family = AF_INET6;
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            p.length = sizeof *v6;
        } else {
            return {};
        }
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    destination.sin_port = htons(to_port);
    // The child fills its own copy; the parent's stays -1 until the read below overwrites it.
    std::vector<int> results(grabs.size(), -1);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    if (child == 0) {
        // Raw system calls: glibc's wrappers would signal the parent's other threads.
        if (!become_other_user()) ::_exit(1);
        for (std::size_t i = 0; i < prepared.size(); ++i) results[i] = try_grab(prepared[i], datagram, destination);
        const auto bytes = results.size() * sizeof(int);
        const bool written = ::write(pipe_fds[1], results.data(), bytes) == static_cast<ssize_t>(bytes);
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // The child sends the whole array in one write; a child that exited early, for instance when
    // it could not change user, leaves the read short and it returns false.
    const bool read = read_all(pipe_fds[0], results.data(), results.size() * sizeof(int));
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An empty vector means the check did not run, unlike a vector of errnos.
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return results;
}

other_user_process::~other_user_process()
{
    // SIGKILL, because the bodies loop until killed.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (pipe_ >= 0) ::close(pipe_);
}

void other_user_process::start(void (*body)(int pipe, const void* arguments), const void* arguments)
{
    int fds[2];
    // When the pipe cannot be made, no child is started.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent || !become_other_user()) ::_exit(1);
        ::close(fds[0]);
        body(fds[1], arguments);
        ::_exit(0);
    }
    ::close(fds[1]);
    pipe_ = fds[0];
    if (pid_ < 0) return;
    char ready = 0;
    ssize_t n;
    while ((n = ::read(pipe_, &ready, 1)) < 0 && errno == EINTR) {
    }
    // ready_ is true only when the body wrote its single byte 1; a child that exited first
    // produces end of file instead.
    ready_ = n == 1 && ready == 1;
}

other_user_flood::other_user_flood(std::uint16_t to_port, int sockets)
{
    const flood_arguments arguments{to_port, sockets};
    start(flood_body, &arguments);
}

other_user_one_shot_rtp::other_user_one_shot_rtp(std::uint16_t first, std::uint16_t last, int payload_type, int rounds)
{
    const one_shot_arguments arguments{first, last, payload_type, rounds};
    start(one_shot_body, &arguments);
}

other_user_listener::other_user_listener(std::uint16_t port) { start(listener_body, &port); }

other_user_impostor::other_user_impostor(std::uint16_t port, std::uint16_t to_port, const std::string& request,
                                         std::chrono::milliseconds limit)
{
    auto arguments = std::make_unique<impostor_arguments>();
    impostor_arguments& a = *arguments;
    // Requests longer than the 4096-byte buffer start no child.
    if (request.size() > sizeof a.request) return;
    a.port = port;
    a.to_port = to_port;
    std::memcpy(a.request, request.data(), request.size());
    a.length = request.size();
    a.numbered = 0;
    // Finds up to four non-overlapping placeholders, resuming the search 8 bytes past each one
    // found.
    for (std::size_t at = request.find("########"); at != std::string::npos && a.numbered < 4;
         at = request.find("########", at + 8))
        a.numbered_at[a.numbered++] = at;
    a.limit_ms = limit.count();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    a.stop_read = fds[0];
    a.stop_write = fds[1];
    stop_ = fds[1];
    // The child keeps the stop pipe's read end and the parent keeps the write end in stop_. The
    // parent closes its copy of the read end once start() returns.
    start(impostor_body, &a);
    ::close(fds[0]);
}

other_user_impostor::~other_user_impostor()
{
    if (stop_ >= 0) ::close(stop_);
}

std::optional<impostor_report> other_user_impostor::finish()
{
    // Closing stop_ makes the child's poll see end of file and leave its loop; a second call finds
    // the report pipe at end of file and returns nullopt.
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    impostor_report report;
    if (pipe_ < 0 || !read_all(pipe_, &report, sizeof report)) return std::nullopt;
    return report;
}

std::vector<std::string> other_user_listener::received(std::chrono::milliseconds linger)
{
    const auto end = std::chrono::steady_clock::now() + linger;
    for (;;) {
        // The wait is clamped to 0, so after linger has passed, poll only checks for data; the
        // loop ends at the first poll that finds none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{pipe_, POLLIN, 0};
        if (pipe_ < 0 || ::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
        char chunk[8192];
        const ssize_t n = ::read(pipe_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffered_.append(chunk, static_cast<std::size_t>(n));
        // Moves out each complete length-prefixed frame. A frame whose prefix says 100 while only
        // 60 bytes have come stays in buffered_ for a later read.
        while (buffered_.size() >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, buffered_.data(), 4);
            if (buffered_.size() < 4 + length) break;
            received_.push_back(buffered_.substr(4, length));
            buffered_.erase(0, 4 + length);
        }
    }
    // Returns every datagram received so far, across all calls.
    return received_;
}

ports_held_by_other_user::ports_held_by_other_user(std::uint16_t first, std::uint16_t last, std::uint32_t address_v4)
{
    if (last < first) return;
    rlimit limit{};
    // At least 128 descriptors are needed. The share leaves 64 for pipes and standard streams, so
    // a hard limit of 1024 gives 960 ports per child, and an unlimited one gives 65536.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 128) return;
    const rlim_t share = limit.rlim_max == RLIM_INFINITY ? 65536 : limit.rlim_max - 64;
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    release_ = release[1];
    // With share 960, ports 20000–22999 go to children covering 20000–20959, 20960–21919,
    // 21920–22879 and 22880–22999.
    for (unsigned from = first; from <= last; from += static_cast<unsigned>(share)) {
        const unsigned to = std::min<unsigned>(last, from + static_cast<unsigned>(share) - 1);
        const pid_t child = ::fork();
        if (child < 0) break;
        if (child == 0) {
            // The soft limit is raised to the hard limit so the child can hold a whole share.
            limit.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || !become_other_user()) ::_exit(1);
            // Only its own two pipe ends stay open: another holder's release pipe, kept open
            // here, would keep that holder's children from ever ending.
            const unsigned low = static_cast<unsigned>(std::min(report[1], release[0]));
            const unsigned high = static_cast<unsigned>(std::max(report[1], release[0]));
            ::close_range(3, low - 1, 0);
            ::close_range(low + 1, high - 1, 0);
            ::close_range(high + 1, ~0u, 0);
            std::size_t count = 0;
            for (unsigned port = from; port <= to; ++port) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                if (fd < 0) break;
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<std::uint16_t>(port));
                address.sin_addr.s_addr = htonl(address_v4);
                // Ports that cannot be bound, such as ones already in use, are closed and not
                // counted.
                if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                    ++count;
                else
                    ::close(fd);
            }
            if (::write(report[1], &count, sizeof count) != static_cast<ssize_t>(sizeof count)) ::_exit(1);
            ::close(report[1]);
            // Held until the parent closes its end (or is gone).
            char byte;
            // The read returns at end of file once the parent closes release_ or exits.
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        children_.push_back(child);
    }
    ::close(report[1]);
    ::close(release[0]);
    // A child that could not become the other user reports nothing.
    for (std::size_t count = 0; read_all(report[0], &count, sizeof count);) held_ += count;
    ::close(report[0]);
}

ports_held_by_other_user::~ports_held_by_other_user()
{
    // Closing release ends every child's wait, and each is reaped, so the ports are free when the
    // destructor returns.
    if (release_ >= 0) ::close(release_);
    for (const pid_t child : children_)
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
}

}  // namespace tavlo::test
