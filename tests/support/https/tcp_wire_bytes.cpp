// Kept apart from the server: the kernel's tcp_info (with the byte counts) and the C
// library's (which Asio pulls in) cannot share a translation unit.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace tavlo::test {

bool tcp_wire_bytes(int fd, std::uint64_t& received, std::uint64_t& sent)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    received = info.tcpi_bytes_received;
    sent = info.tcpi_bytes_acked;
    return true;
}

}  // namespace tavlo::test
