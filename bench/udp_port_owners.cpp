// The look-up a call's media makes of its first unknown source: who holds the port, by socket
// diagnostics and by /proc, with a few and with many sockets bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "core/platform/udp_port_owners.h"

namespace {

// Loopback sockets on ports of the system's choice; the first one's port is looked up.
class sockets {
public:
    explicit sockets(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
            fds_.push_back(fd);
        }
        sockaddr_in at{};
        socklen_t length = sizeof at;
        ::getsockname(fds_.front(), reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
    }
    ~sockets()
    {
        for (int fd : fds_) ::close(fd);
    }
    std::uint16_t port() const { return port_; }

private:
    std::vector<int> fds_;
    std::uint16_t port_ = 0;
};

void BM_diagnostics(benchmark::State& state)
{
    const sockets bound(static_cast<int>(state.range(0)));
    linux_udp_port_owners owners;
    for (auto _ : state) benchmark::DoNotOptimize(port_held_only_by(owners, bound.port(), ::geteuid()));
}
BENCHMARK(BM_diagnostics)->Arg(1)->Arg(1000);

void BM_proc(benchmark::State& state)
{
    const sockets bound(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(linux_udp_port_owners::owners_from_proc(bound.port()));
}
BENCHMARK(BM_proc)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
