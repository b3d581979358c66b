/*
 * Builds a network of namespaces for two-core tests. A bridge namespace joins, through veth pairs,
 * a swarm of core processes serving as DHT nodes and the namespaces where tests start their cores.
 * core_process forks the core host into a namespace and sends it one-line commands on its standard
 * input, while a reader thread collects its output lines and reads its SIP port and external DHT
 * port from them. Swarm node 0 starts first because its port becomes every later core's router.
 * start_core must come before make_agent and registered_key for that core, and it seeds the core's
 * DHT state file from the other swarm nodes.
 */
#include "support/two_core_bed.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "support/wait.h"

extern char** environ;

namespace tavlo::test {

namespace {

using namespace std::chrono_literals;

// The number after the last occurrence of the text in the line; 0 when absent.
unsigned number_after(const std::string& line, const std::string& text)
{
    // Uses the last occurrence and strtoul: "listening 40123" with "listening " gives 40123, while
    // no match, or no digits after the match, gives 0.
    const auto at = line.rfind(text);
    if (at == std::string::npos) return 0;
    return static_cast<unsigned>(std::strtoul(line.c_str() + at + text.size(), nullptr, 10));
}

// What a core that did not come up printed, for the failure message.
std::string last_lines(const core_process& process)
{
    const auto lines = process.lines();
    std::string text;
    // Keeps only the last 12 lines, each on its own indented line.
    for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) text += "\n  " + lines[i];
    return text;
}

}  // namespace

// The ids are made up; the nodes answer with their own.
void write_dht_state(const std::string& path, const std::vector<std::pair<std::string, std::uint16_t>>& nodes)
{
    // Each node becomes 26 bytes: 20 random id bytes, then the IPv4 address in network order, then
    // the port with its high byte first, so port 6881 ends in 0x1A 0xE1. The file is a bencoded
    // dictionary with the current time under "age" and the concatenated entries under "nodes".
    std::string entries;
    std::random_device random;
    for (const auto& [address, port] : nodes) {
        unsigned char entry[26];
        for (int i = 0; i < 20; ++i) entry[i] = static_cast<unsigned char>(random());
        in_addr ip{};
        ::inet_pton(AF_INET, address.c_str(), &ip);
        std::memcpy(entry + 20, &ip.s_addr, 4);
        entry[24] = static_cast<unsigned char>(port >> 8);
        entry[25] = static_cast<unsigned char>(port);
        entries.append(reinterpret_cast<const char*>(entry), sizeof entry);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "d3:agei" << std::time(nullptr) << "e5:nodes" << entries.size() << ":" << entries << "e";
}

std::optional<std::chrono::microseconds> dht_ping(const netns& ns, const std::string& node)
{
    using clock_type = std::chrono::steady_clock;
    return ns.run([&]() -> std::optional<std::chrono::microseconds> {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // node is "address:port"; std::stoi throws when the port part is not a number.
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(node.substr(node.find(':') + 1))));
        if (::inet_pton(AF_INET, node.substr(0, node.find(':')).c_str(), &to.sin_addr) != 1) return std::nullopt;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        const std::string ping = "d1:ad2:id20:01234567890123456789e1:q4:ping1:t2:rt1:y1:qe";
        const auto sent = clock_type::now();
        std::optional<std::chrono::microseconds> took;
        if (::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(ping.size())) {
            pollfd ready{fd, POLLIN, 0};
            // Waits at most about 2 s in 100 ms polls. Only a reply that carries the ping's
            // transaction value "rt" and the response type ends the wait with the elapsed time;
            // anything else is read and ignored.
            while (!took && clock_type::now() - sent < 2s && ::poll(&ready, 1, 100) >= 0) {
                char answer[1500];
                // An error waiting on the socket is taken (and cleared) by the read too.
                const ssize_t n = ready.revents != 0 ? ::recv(fd, answer, sizeof answer, 0) : -1;
                const std::string text = n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : std::string();
                if (text.find("1:t2:rt") != std::string::npos && text.find("1:y1:r") != std::string::npos)
                    took = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - sent);
            }
        }
        ::close(fd);
        // nullopt when the address is invalid, the socket or the send fails, or no matching reply
        // came.
        return took;
    });
}

// Each override is a "NAME=value" string; an inherited entry of the same name is dropped and the
// overrides are appended.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& o : overrides)
            if (o.substr(0, o.find('=')) == name) replaced = true;
        if (!replaced) out.push_back(text);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

core_process::core_process(const netns& ns, const std::string& dir, const std::vector<std::string>& env)
{
    const std::string program = TAVLO_CORE_HOST_PATH;
    if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("no core host program at " + program);
    const std::string ns_path = "/run/netns/" + ns.name();
    // --sip-port 0 leaves the choice of port to the core; read_loop learns the port from the
    // "listening" line.
    std::vector<std::string> args{program, "--dir", dir, "--sip-port", "0"};
    std::vector<std::string> environment = merged_environment(env);
    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    // Both pipes are close-on-exec: the copies dup2 places on 0, 1 and 2 lose that flag and
    // survive exec, while the original descriptors close.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const int ns_fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) throw std::runtime_error("open " + ns_path + ": " + std::strerror(errno));
    pid_ = ::fork();
    if (pid_ == 0) {
        // In the child only setns, dup2, execve and _exit run; exit code 126 means entering the
        // namespace failed and 127 that exec failed. Standard output and standard error share one
        // pipe.
        if (::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::dup2(from_child[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ns_fd);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    // The child's pipe ends are closed before this check, so the reader sees end of file once the
    // core exits.
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    reader_ = std::thread([this] { read_loop(); });
}

core_process::~core_process()
{
    if (pid_ > 0) kill_now();
    if (input_ >= 0) ::close(input_);
    // The reader is joined before output_ is closed, so it never reads a closed descriptor; ending
    // the core first lets its read return end of file.
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
}

void core_process::read_loop()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        partial_.append(chunk, static_cast<std::size_t>(n));
        // Output arrives in arbitrary chunks; only complete lines are taken, and the rest stays in
        // partial_ for the next read.
        for (auto newline = partial_.find('\n'); newline != std::string::npos; newline = partial_.find('\n')) {
            std::string line = partial_.substr(0, newline);
            partial_.erase(0, newline + 1);
            if (line.rfind("listening ", 0) == 0) sip_port_ = static_cast<std::uint16_t>(number_after(line, "listening "));
            if (const unsigned port = number_after(line, "dht external port to ")) external_port_ = static_cast<std::uint16_t>(port);
            // Either line may set the external DHT port; the latest one read wins.
            if (const unsigned port = number_after(line, "retrying with dht port ")) external_port_ = static_cast<std::uint16_t>(port);
            lines_.push_back(std::move(line));
        }
    }
}

bool core_process::wait_started(std::chrono::milliseconds deadline)
{
    return wait_until([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return sip_port_ != 0;
    }, deadline);
}

std::string core_process::wait_for_line(const std::string& text, std::chrono::milliseconds deadline)
{
    std::string found;
    wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Searches every line seen since the start, so a match printed earlier also counts; found
        // stays empty on timeout.
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        return false;
    }, deadline);
    return found;
}

std::vector<std::string> core_process::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool core_process::advance_tunnel_clock(std::chrono::milliseconds by, std::chrono::milliseconds deadline)
{
    if (pid_ <= 0) return false;
    const std::string command = "advance " + std::to_string(by.count()) + "\n";
    if (::write(input_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
    // The total is kept because the core reports its cumulative offset: advancing by 500 twice
    // waits for "tunnel clock +1000 ms". The amount is added even if the confirmation never comes.
    tunnel_clock_ahead_ += by;
    return !wait_for_line("tunnel clock +" + std::to_string(tunnel_clock_ahead_.count()) + " ms", deadline).empty();
}

int core_process::name_agent(std::uint16_t port, std::chrono::milliseconds deadline)
{
    if (pid_ <= 0) return -1;
    const std::string answer = "agent " + std::to_string(port) + ": ";
    const auto answers = [&] {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.rfind(answer, 0) == 0) found.push_back(line);
        return found;
    };
    // Earlier answers for the same port are counted first, so only a new one satisfies the wait.
    // The number after "agent <port>: " is returned, so "agent 40000: 0" gives 0.
    const std::size_t before = answers().size();
    const std::string command = "agent " + std::to_string(port) + "\n";
    if (::write(input_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return -1;
    if (!wait_until([&] { return answers().size() > before; }, deadline)) return -1;
    return std::atoi(answers().back().c_str() + answer.size());
}

void core_process::reap(bool block)
{
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done != pid_) return;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
}

int core_process::stop(std::chrono::milliseconds deadline)
{
    if (pid_ <= 0) return exit_status_;
    const char line[] = "stop\n";
    // A failed write is not treated as an error here; the wait below still reaps the process.
    if (::write(input_, line, sizeof line - 1) < 0) {
        // The core is gone already; its status tells how.
    }
    // Polls reap without blocking until the process is gone; past the deadline the process is
    // killed and -1 is returned.
    if (!wait_until([this] {
            reap(false);
            return pid_ <= 0;
        }, deadline)) {
        kill_now();
        return -1;
    }
    return exit_status_;
}

void core_process::kill_now()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(true);
    // Set after reap, so a killed core reports -1 whatever status reap stored.
    exit_status_ = -1;
}

void core_process::pause(bool paused)
{
    if (pid_ > 0) ::kill(pid_, paused ? SIGSTOP : SIGCONT);
}

void two_core_bed::pause_swarm(bool paused)
{
    // Starts at 1, so node 0, the router, keeps running.
    for (std::size_t k = 1; k < swarm_.size(); ++k) swarm_[k]->pause(paused);
}

void two_core_bed::set_link(int i, bool up)
{
    core_ns_[i]->ip(std::string("link set eth0 ") + (up ? "up" : "down"));
    // Taking eth0 down drops the routes through it, so bringing it up adds the default route
    // again.
    if (up) add_default_route(i);
}

void two_core_bed::add_default_route(int i)
{
    core_ns_[i]->ip("route add default via 198.51.100.1 dev eth0");
}

std::string connectivity_lines(const core_process& core)
{
    std::string text;
    for (const auto& line : core.lines())
        if (line.find("connectivity changing") != std::string::npos ||
            line.find("internet connection is") != std::string::npos)
            text += "\n  " + line;
    return text;
}

bool greetings_answered(const core_process& core)
{
    int sent = 0, answered = 0;
    for (const auto& line : core.lines()) {
        if (line.find("notification sent to :") != std::string::npos) ++sent;
        if (line.find("ACKed request: ") != std::string::npos) ++answered;
    }
    // True only when at least one notification was sent and there are at least as many ACK lines;
    // the counts cover all lines, not matched pairs.
    return sent > 0 && answered >= sent;
}

two_core_bed::two_core_bed(int swarm_size)
{
    bridge_ = std::make_unique<netns>();
    bridge_->ip("link add br0 type bridge");
    bridge_->ip("link set br0 up");
    // The bridge's own address is the gateway that add_default_route uses.
    bridge_->ip("addr add 198.51.100.1/24 dev br0");

    const std::vector<std::string> quiet{"TAVLO_PORT_MAPPING=0", "TAVLO_RELAY_HOST=", "TAVLO_TURN_HOST=",
                                         "TAVLO_STATISTICS=0",   "TAVLO_CRASH_HANDLER=0", "TAVLO_KEY_STORE=file"};
    for (int k = 0; k < swarm_size; ++k) {
        swarm_ns_.push_back(attach("198.51.100." + std::to_string(100 + k), 10 + k));
        const std::string dir = (dir_.path() / ("swarm-" + std::to_string(k))).string();
        boost::filesystem::create_directories(dir);
        auto env = quiet;
        // For node 0, routers_ is still empty; it is set just below from node 0's external port.
        env.push_back("TAVLO_DHT_ROUTERS=" + routers_);
        swarm_.push_back(std::make_unique<core_process>(*swarm_ns_.back(), dir, env));
        // The first node is everyone's router; the rest may start together.
        if (k == 0) {
            // Node 0 must be fully up before any later node starts, since its external port is
            // needed; the other nodes are checked together in the next loop.
            if (!swarm_[0]->wait_started() || swarm_[0]->external_port() == 0)
                throw std::runtime_error("the first DHT node did not start:" + last_lines(*swarm_[0]));
            routers_ = "198.51.100.100:" + std::to_string(swarm_[0]->external_port());
        }
    }
    // Every node, node 0 included, must report its external port; all nodes but the router go into
    // swarm_nodes_ for seed_dht_state.
    for (int k = 0; k < swarm_size; ++k) {
        if (!swarm_[k]->wait_started() || swarm_[k]->external_port() == 0)
            throw std::runtime_error("a DHT node did not start:" + last_lines(*swarm_[k]));
        // The router never enters a routing table; the others are what a core knows from before.
        if (k > 0) swarm_nodes_.emplace_back("198.51.100." + std::to_string(100 + k), swarm_[k]->external_port());
    }

    for (int i = 0; i < core_count; ++i) {
        // Core namespace i uses bridge port p<i>, and swarm node k uses p<10+k>.
        core_ns_[i] = attach(core_address(i), i);
        core_dirs_[i] = (dir_.path() / ("core-" + std::to_string(i))).string();
        boost::filesystem::create_directories(core_dirs_[i]);
    }
}

two_core_bed::~two_core_bed()
{
    // Cores are ended before the swarm nodes they talk to.
    for (auto& c : cores_) c.reset();
    swarm_.clear();
}

std::unique_ptr<netns> two_core_bed::attach(const std::string& address, int index)
{
    auto ns = std::make_unique<netns>();
    const std::string port = "p" + std::to_string(index);
    add_veth(*ns, "eth0", *bridge_, port);
    // Each namespace's eth0 is paired with a port in the bridge namespace, which is then attached
    // to br0, putting all addresses on one /24.
    bridge_->ip("link set " + port + " master br0");
    ns->ip("addr add " + address + "/24 dev eth0");
    return ns;
}

std::string two_core_bed::core_address(int i) const
{
    return "198.51.100." + std::to_string(10 + i);
}

core_process& two_core_bed::start_core(int i)
{
    // Ends any earlier core in this slot before a new one uses the same directory.
    cores_[i].reset();
    // A fresh swarm hands out no nodes for its first minutes (they are too new to trust), so
    // a core knowing only the router would find nobody to store on. A core that ran before
    // keeps the nodes it met; this one starts as if it had.
    seed_dht_state(core_dirs_[i]);
    cores_[i] = std::make_unique<core_process>(
        *core_ns_[i], core_dirs_[i],
        std::vector<std::string>{"TAVLO_PORT_MAPPING=0", "TAVLO_RELAY_HOST=", "TAVLO_TURN_HOST=", "TAVLO_STATISTICS=0",
                                 "TAVLO_CRASH_HANDLER=0", "TAVLO_KEY_STORE=file", "TAVLO_DHT_ROUTERS=" + routers_});
    if (!cores_[i]->wait_started())
        throw std::runtime_error("core " + std::to_string(i) + " did not start:" + last_lines(*cores_[i]));
    return *cores_[i];
}

void two_core_bed::seed_dht_state(const std::string& dir) const
{
    const std::string state = dir + "/dht.dat";
    // Written only when there are non-router nodes and the directory has no dht.dat yet, so a
    // restarted core keeps the state it saved.
    if (!swarm_nodes_.empty() && !boost::filesystem::exists(state)) write_dht_state(state, swarm_nodes_);
}

std::unique_ptr<sip_agent> two_core_bed::make_agent(int i)
{
    const std::uint16_t port = cores_[i]->sip_port();
    // The agent socket is created inside the core's namespace, so its loopback is the core's.
    auto agent = core_ns_[i]->run([port] { return std::make_unique<sip_agent>(port); });
    // name_agent returns -1 on a timeout or a failed write; any result other than 0 is treated as
    // a refusal.
    if (cores_[i]->name_agent(agent->port()) != 0)
        throw std::runtime_error("core " + std::to_string(i) + " did not take its agent's port");
    return agent;
}

std::string two_core_bed::registered_key(int i, std::chrono::milliseconds deadline)
{
    const std::string line = cores_[i]->wait_for_line("my name: ", deadline);
    const std::string marker = "key: \"";
    const auto at = line.find(marker);
    if (at == std::string::npos) return "";
    // Takes the 64 characters after the opening quote of the key marker; gives "" when no "my
    // name: " line appears in time or the line lacks the marker.
    return line.substr(at + marker.size(), 64);
}

}  // namespace tavlo::test
