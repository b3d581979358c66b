/*
 * Runs the system's turnserver for a test inside a private block of loopback UDP ports. The
 * constructor picks a random 40-port block and holds a socket on its second port so that other
 * processes skip the block. It then checks that the first port is free and calls state::start,
 * which spawns the server and polls it with STUN Binding requests until it answers. state keeps
 * the pid, port and temporary directory, so restart reuses the same block, and the destructor
 * stops the process before the directory goes away.
 */
#include "support/turn_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace tavlo::test {

namespace {

constexpr const char* program = "/usr/bin/turnserver";
// Ports above the kernel's ephemeral range, so that sockets other tests bind to port 0
// never take ours.
constexpr int first_port = 61000;
constexpr int last_port = 65400;
// Each block holds the listening port at its base, the claimed port at base+1, and relay ports
// base+2 to base+39.
constexpr int block_size = 40;

bool udp_port_free(int port)
{
    boost::asio::io_service service;
    boost::asio::ip::udp::socket probe(service);
    boost::system::error_code error;
    probe.open(boost::asio::ip::udp::v4(), error);
    if (error) return false;
    probe.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, error);
    // True when a loopback UDP bind on the port succeeds; the probe socket closes on return.
    return !error;
}

// A STUN Binding request; any reply of the right shape means the server is up.
bool answers_binding(int port)
{
    boost::asio::io_service service;
    boost::asio::ip::udp::socket socket(service);
    boost::system::error_code error;
    socket.open(boost::asio::ip::udp::v4(), error);
    if (error) return false;
    const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2,
                                       3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    socket.send_to(boost::asio::buffer(request),
                   {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, 0, error);
    if (error) return false;
    pollfd fd{socket.native_handle(), POLLIN, 0};
    // Waits 200 ms for a reply; no reply within that time counts as not up yet.
    if (::poll(&fd, 1, 200) <= 0) return false;
    unsigned char reply[512];
    const auto got = ::recv(socket.native_handle(), reply, sizeof(reply), 0);
    // The reply must be at least a header long, begin with the two bytes checked, and echo bytes 8
    // to 19 of the request.
    return got >= 20 && reply[0] == 0x01 && reply[1] == 0x01 && std::memcmp(reply + 8, request + 8, 12) == 0;
}

}  // namespace

struct turn_server::state {
    temp_dir dir;
    options settings;
    // Held on the second port of our block, which the server never uses: another fixture
    // in another test process cannot bind it, so it never picks the same block. (A server
    // whose port is taken keeps retrying instead of exiting, and the other one would answer
    // for it.)
    boost::asio::io_service service;
    boost::asio::ip::udp::socket claim{service};
    pid_t pid = -1;
    int port = 0;
    bool up = false;

    // Records base in port first, so restart can reuse it even when this start fails.
    bool start(const options& settings, int base)
    {
        port = base;
        const std::string p = std::to_string(base);
        std::vector<std::string> args = {program,          "-n",
                                         "--no-cli",       "--no-tls",
                                         "--no-dtls",      "--no-tcp",
                                         "--no-tcp-relay", "--allow-loopback-peers",
                                         "-L",             "127.0.0.1",
                                         "-E",             "127.0.0.1",
                                         "-p",             p,
                                         "--min-port",     std::to_string(base + 2),
                                         "--max-port",     std::to_string(base + block_size - 1),
                                         "-b",             (dir.path() / "turndb").string(),
                                         "-l",             (dir.path() / "turn.log").string(),
                                         "--simple-log",   "--pidfile",
                                         (dir.path() / "turn.pid").string(),
                                         "-r",             "test.local"};
        if (settings.user.empty()) {
            args.push_back("-z");
        } else {
            args.push_back("-a");
            args.push_back("-u");
            args.push_back(settings.user);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // All three standard streams go to /dev/null; the server's own log goes to turn.log in
        // dir, which log_text reads.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int failed = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed) {
            pid = -1;
            return false;
        }

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Keeps probing for up to 15 s; each probe that gets no reply spends its 200 ms of
        // waiting.
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // A server that exits before answering is reaped here, so stop has nothing left to
            // wait for.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            if (answers_binding(port)) return true;
        }
        // Timed out: the process is stopped so that no server lingers on the block.
        stop();
        return false;
    }

    void stop()
    {
        // With no process running this returns at once, so a second call, or a call after a failed
        // start, does nothing.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Polls every 10 ms for up to 5 s after SIGTERM, then sends SIGKILL and waits for the
        // process.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
    }
};

bool turn_server::available()
{
    return ::access(program, X_OK) == 0;
}

turn_server::turn_server(options settings) : state_(std::make_unique<state>())
{
    state_->settings = settings;
    // Without the program, up stays false and port stays 0, so running() is false and restart()
    // fails.
    if (!available()) return;
    std::mt19937 random{std::random_device{}()};
    // Block indexes run from 0 to (65400 - 61000) / 40 - 1 = 109, so the highest base is 65360 and
    // its last relay port is 65399.
    std::uniform_int_distribution<int> block(0, (last_port - first_port) / block_size - 1);
    // Up to eight blocks are tried. After a failed attempt the claim socket is closed so the next
    // attempt can open it again; after a success it stays bound for the object's life.
    for (int attempt = 0; attempt < 8 && !state_->up; ++attempt) {
        const int base = first_port + block(random) * block_size;
        boost::system::error_code error;
        state_->claim.open(boost::asio::ip::udp::v4(), error);
        state_->claim.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(base + 1)}, error);
        if (error || !udp_port_free(base)) {
            state_->claim.close(error);
            continue;
        }
        state_->up = state_->start(settings, base);
        if (!state_->up) state_->claim.close(error);
    }
}

bool turn_server::restart()
{
    state_->stop();
    // A server that never started has port 0 and is not restarted.
    state_->up = state_->port != 0 && state_->start(state_->settings, state_->port);
    return state_->up;
}

turn_server::~turn_server()
{
    // The state's directory is removed only after this returns, once the server has ended.
    state_->stop();
}

bool turn_server::running() const
{
    return state_->up;
}

turn_server::endpoint turn_server::address() const
{
    return {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(state_->port)};
}

std::string turn_server::log_text() const
{
    std::ifstream in((state_->dir.path() / "turn.log").string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tavlo::test
