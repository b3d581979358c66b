/*
 * Tests the communicator core against a live instance from the running_core_test fixture. Loopback
 * SIP agents register, subscribe and send messages to it, and raw sockets flood or corrupt its SIP
 * and external sockets. Outcomes are judged from its replies, its log lines and the global
 * tracking counters. Helpers hold the core's loop thread (core_hold), occupy port ranges
 * (port_block), feed chosen port draws (listed_ports) and send bare datagrams (raw_sender). Each
 * test starts the core through the fixture, drives it from the test thread or by posting to
 * core->service(), and stops it; multi-case tests reset `core` between starts. The last three
 * tests call free helpers and device_id_for without a running core.
 */
#include "core/communicator/communicator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager.h"
#include "core/transport/random_source.h"
#include "core/transport/udp_socket.h"
#include "core/settings/settings_file.h"
#include "online_namespace.h"
#include "running_core_fixture.h"
#include "support/netns.h"
#include "support/other_user.h"
#include "support/relay_double.h"
#include "support/sip_agent.h"
#include "support/temp_dir.h"
#include "support/turn_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::sip_agent;
using tavlo::test::wait_until;

// Sixty-four characters, the length of a 32-byte key in hex as hex_encode gives it, naming a
// contact the core has no record of.
const std::string unknown_contact(64, 'a');

// Whole seconds since then, rounded up: a bound on the core's once-a-second log lines.
long seconds_since(std::chrono::steady_clock::time_point then)
{
    const auto elapsed = std::chrono::steady_clock::now() - then;
    // Rounding up makes the bound generous: 1.2 s elapsed gives 2, and callers add one more for a
    // line logged at the very start.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(elapsed).count());
}

// Sends raw datagrams from a loopback socket of its own.
class raw_sender {
public:
    // The socket is left unbound, so the kernel picks an ephemeral source port at the first sendto
    // and every datagram from one raw_sender shares a single source.
    raw_sender()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~raw_sender() { ::close(fd_); }
    // `port` is in host order and goes through htons; nothing reports a lost datagram, so tests
    // judge delivery from the core's counters or replies.
    void send(std::uint16_t port, const std::string& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
};

// Holds the core's thread in a handler of its loop, as a slow handler would: timers fall due
// and work queues behind it meanwhile. `then` runs on that thread at the release.
class core_hold {
public:
    // Posts a handler that signals it has started and then blocks on `released_`, and the
    // constructor waits for that signal, so when it returns the core's thread is truly inside the
    // handler. The shared_ptr promise and shared_future keep the lambda copyable and keep both
    // promises alive after the constructor returns.
    explicit core_hold(communicator& core, std::function<void()> then = {})
    {
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        // This is the only get_future call on `released_`, as a promise allows just one.
        core.service().post([started, released = released_->get_future().share(), then = std::move(then)] {
            started->set_value();
            released.wait();
            if (then) then();
        });
        // Without this wait, `since_` could be taken before the loop reached the handler, and
        // past() would hold for less than it claims.
        running.wait();
        since_ = std::chrono::steady_clock::now();
    }
    // Releasing here means an ASSERT that leaves a test early never leaves the core's thread
    // blocked for good.
    ~core_hold() { release(); }
    core_hold(const core_hold&) = delete;
    core_hold& operator=(const core_hold&) = delete;

    // Holds on until `period` after the hold began: a timer armed before it for no longer has
    // fallen due.
    void past(std::chrono::milliseconds period) const { std::this_thread::sleep_until(since_ + period); }
    // A second set_value on the same promise would throw std::future_error, so `released_now_`
    // makes release() idempotent; the destructor relies on that after an explicit release.
    void release()
    {
        if (released_now_) return;
        released_now_ = true;
        released_->set_value();
    }

private:
    // Shared with the posted handler, which waits on its future until release() runs.
    std::shared_ptr<std::promise<void>> released_ = std::make_shared<std::promise<void>>();
    bool released_now_ = false;
    // Taken once the handler is running; past() counts from here.
    std::chrono::steady_clock::time_point since_;
};

// Adds helpers for the core's ports, its log and its SIP agents to the fixture. The fixture's
// `log_lines` are only read under `log_mutex`.
class communicator_test : public running_core_test {
protected:
    // listening_port() returns an int; it is narrowed to the 16-bit port the agents send to.
    std::uint16_t sip_port() { return static_cast<std::uint16_t>(core->listening_port()); }
    std::uint16_t external_port() { return core->external_socket()->local_endpoint().port(); }

    // Matches substrings, so "refused" also counts lines such as those ending "refused in all)".
    int log_count(std::string_view text)
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        int n = 0;
        for (const auto& line : log_lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    // Whether the core's loop ran out of work within the deadline once stopped; when it did
    // not, it is ended so that the test can.
    bool loop_ends_within(std::chrono::milliseconds deadline)
    {
        // Polls `stopped()` on the core's io_service until the deadline and returns false if it
        // never becomes true.
        const bool ended = wait_until([&] { return core->service().stopped(); }, deadline);
        // Forcing the loop to stop lets the join below return even when the core's work never ran
        // out.
        if (!ended) core->service().stop();
        // The join comes after the stop, so the fixture's thread is finished whichever way the
        // wait ended.
        thread.join();
        return ended;
    }

    // Lines with `text` logged after the first with `marker`.
    int log_count_after(std::string_view marker, std::string_view text)
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        // When no line holds `marker`, `from` is the end and the count is 0.
        const auto from = std::find_if(log_lines.begin(), log_lines.end(),
                                       [&](const std::string& line) { return line.find(marker) != std::string::npos; });
        return static_cast<int>(std::count_if(from, log_lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // An agent named and registered, which gives the core the user's keys and its connections.
    std::unique_ptr<sip_agent> registered_agent()
    {
        // The agent's destination is the core's SIP port; its own port is what the program names
        // next.
        auto agent = std::make_unique<sip_agent>(sip_port());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(name_agent(agent->port()));
        // register_agent's ASSERTs return from register_agent alone; the test goes on and the
        // failure is still recorded.
        register_agent(*agent);
        return agent;
    }

    // Starts a handshake with a device at `silent`, which never answers: it is still running
    // when the user quits, and keeps the quit waiting on peers. Needs a registered user.
    void connect_to_silent_device(const boost::asio::ip::udp::socket& silent)
    {
        unsigned char peer_key[32];
        unsigned char peer_secret[32];
        // A fresh key pair for each call, so the silent device looks like a new peer to the core.
        crypto_box_keypair(peer_key, peer_secret);
        // Captured by reference in the posted lambda; the get() below blocks until that lambda has
        // run, so the locals it uses are still alive.
        std::promise<unsigned> connected;
        core->service().post([&] {
            chat_endpoint route;
            route.fixed[0] = silent.local_endpoint();
            route.flags = 1;
            const auto key = public_key_t::from_bytes(static_cast<const void*>(peer_key));
            // With no connection manager yet (no registered user) the value is 0, which the ASSERT
            // below rejects.
            connected.set_value(core->connections() ? core->connections()->connect(route, key, 1, chat_endpoint()) : 0);
        });
        // A nonzero value shows that connect() began a handshake.
        ASSERT_NE(connected.get_future().get(), 0u);
    }

    // Registers the agent and checks the answer.
    void register_agent(sip_agent& agent)
    {
        // send_register returns the Call-ID, and wait_for_response waits for a reply carrying it.
        const auto response = agent.wait_for_response(agent.send_register("default_user"));
        ASSERT_TRUE(response) << "no answer to REGISTER";
        // Streaming the whole response puts it in the failure message.
        ASSERT_EQ(sip_agent::status_of(*response), "200") << *response;
    }

    // The core answers the agent's OPTIONS: everything sent before it has been handled.
    bool still_answers(sip_agent& agent, std::chrono::milliseconds deadline = 5s)
    {
        // A probe that arrives while a flood fills the core's socket buffer is dropped, as UDP
        // may: ask again, as a SIP client would, until the deadline.
        const auto until = std::chrono::steady_clock::now() + deadline;
        // Each probe waits for `left`, clamped to 1–500 ms. A 5 s deadline allows about ten
        // probes, and a probe sent after the deadline still waits 1 ms instead of a zero or
        // negative time.
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const auto response = agent.wait_for_response(agent.send_options("default_user", true),
                                                          std::clamp(left, 1ms, std::chrono::milliseconds(500)));
            // The first answer decides: a non-200 status returns false without another try.
            if (response) return sip_agent::status_of(*response) == "200";
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
};

// stop() returns how long the quit took; under five seconds counts as prompt.
TEST_F(communicator_test, StartsListensAndShutsDownPromptly)
{
    ASSERT_EQ(start(), 0);
    EXPECT_GT(sip_port(), 0);
    EXPECT_EQ(core->state(), 1);

    EXPECT_LT(stop(), 5000ms);
    EXPECT_EQ(core->state(), 2);
    EXPECT_TRUE(core->shutdown_done());
    // Exactly one completion line: the shutdown path runs once even though two waits lead to it.
    EXPECT_EQ(log_count("shutdown complete. exiting"), 1);
    // The cancelled fallback wait finds the shutdown done.
    EXPECT_EQ(log_count("shutdown complete (already completed, ignoring)"), 1);
    // After shutdown the core reports no listening port.
    EXPECT_EQ(core->listening_port(), 0);
}

// Runs the same communicator object again after it has stopped, handing run() a promise; the value
// must arrive within five seconds rather than run() blocking on a finished loop.
TEST_F(communicator_test, RunningAgainAnswersInsteadOfHanging)
{
    ASSERT_EQ(start(), 0);
    stop();

    std::promise<int> again;
    auto answer = again.get_future();
    std::thread second([&] { core->run(&again); });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 4);
    second.join();
}

// The bound socket stays open for the whole test, so the core's bind to the same port must fail.
TEST_F(communicator_test, TakenSipPortGivesFive)
{
    udp_socket::endpoint local(boost::asio::ip::address_v4::loopback(), 0);
    boost::asio::io_service service;
    boost::asio::ip::udp::socket taken(service, local);
    const int port = taken.local_endpoint().port();

    // start(port) asks for that SIP port; the start is expected to report 5.
    EXPECT_EQ(start(port), 5);
    // The core's thread is joined before the log is read, so every line the failed run wrote is in
    // log_lines.
    thread.join();
    EXPECT_EQ(log_count("Failed to bind SIP socket to port"), 1);
    EXPECT_EQ(core->state(), 1);
}

// Holds `count` consecutive UDP ports on all addresses, from a base that was free.
class port_block {
public:
    // Tries up to 50 random bases in 20000–59999 and binds `count` consecutive ports from each on
    // 0.0.0.0. Any failed bind drops the sockets already held and moves to a new base. With count
    // 10 and base 59995, ports 59995–60004 are held. When all 50 tries fail, held() is false and
    // base() is the last base tried.
    explicit port_block(int count)
    {
        std::mt19937 pick(std::random_device{}());
        for (int attempt = 0; attempt < 50 && sockets_.empty(); ++attempt) {
            base_ = 20000 + static_cast<int>(pick() % 40000);
            for (int i = 0; i < count; ++i) {
                auto socket = std::make_unique<boost::asio::ip::udp::socket>(service_, boost::asio::ip::udp::v4());
                boost::system::error_code error;
                socket->bind({boost::asio::ip::address_v4::any(), static_cast<unsigned short>(base_ + i)}, error);
                if (error) {
                    // Clearing destroys the unique_ptrs, closing the ports already bound for this
                    // base.
                    sockets_.clear();
                    break;
                }
                sockets_.push_back(std::move(socket));
            }
        }
    }
    int base() const { return base_; }
    bool held() const { return !sockets_.empty(); }

private:
    // Declared before `sockets_`, so it is destroyed after them, because members are destroyed in
    // reverse order.
    boost::asio::io_service service_;
    std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> sockets_;
    int base_ = 0;
};

// Hands out the ports it is given, in turn, as the core's draws of a port read them: those of
// an external port from 20000 up, those of a SIP port from 1024 up.
class listed_ports final : public random_source {
public:
    // `lowest` is subtracted from each port, so a draw read as an offset from that lowest port
    // gives the listed port back.
    explicit listed_ports(std::vector<int> ports, int lowest = 20000) : ports_(std::move(ports)), lowest_(lowest) {}
    void fill(unsigned char* out, std::size_t length) override
    {
        // `next_` wraps modulo the list's size, so draws repeat the list in order. Example: port
        // 30001 with lowest 1024 writes 28977.
        const auto value = static_cast<std::uint32_t>(ports_[next_++ % ports_.size()] - lowest_);
        // The bytes are zeroed, then at most four are copied in host byte order; longer requests
        // keep zeros beyond the fourth byte.
        std::memset(out, 0, length);
        std::memcpy(out, &value, std::min(length, sizeof value));
    }

private:
    std::vector<int> ports_;
    int lowest_;
    std::size_t next_ = 0;
};

TEST_F(communicator_test, BusyExternalPortsGiveWayToDrawnOnesThenToTheSystemsChoice)
{
    // Ten consecutive busy ports: one is handed to start() as the configured external port, and
    // all ten serve as draws that must fail.
    port_block busy(10);
    ASSERT_TRUE(busy.held());
    int free_port = 0;
    {
        // This block is closed at the end of the scope, so `free_port` was bindable a moment ago
        // and is likely still free.
        port_block one(1);
        ASSERT_TRUE(one.held());
        free_port = one.base();
    }
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) held.push_back(busy.base() + i);
    struct port_case {
        const char* name;
        std::vector<int> draws;
        // The name `bound` is taken by `retries` in the case below; a nonzero value is the port
        // the core must end up on.
        int bound;  // 0: whichever the system chose
        int retries;
    };
    // With a free first draw, only the configured port fails, so one retry is logged. When every
    // draw is busy, four retries are logged before the system's choice.
    const port_case cases[] = {
        {"the first drawn port is free", {free_port}, free_port, 1},
        {"every drawn port is busy", held, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Cleared per case, so the counts below belong to this start alone.
            std::lock_guard<std::mutex> lock(log_mutex);
            log_lines.clear();
        }
        listed_ports draws(c.draws);
        // The callback runs before the start and installs `draws` as the core's random source.
        // `core.reset()` below comes before `draws` is destroyed at the end of the body.
        ASSERT_EQ(start(0, busy.base(), [&](communicator& core) { core.set_port_random(draws); }), 0);
        EXPECT_EQ(log_count("port busy; retrying with dht port"), c.retries);
        // The DHT must publish the port the socket actually holds, whichever path chose it.
        EXPECT_EQ(core->dht_port(), external_port()) << "the port published and mapped is the bound one";
        if (c.bound != 0) {
            EXPECT_EQ(external_port(), c.bound);
            EXPECT_EQ(log_count("of the system's choice"), 0);
        } else {
            // The system's choice must not be one of the held ports.
            EXPECT_EQ(std::count(held.begin(), held.end(), external_port()), 0) << external_port();
            EXPECT_EQ(log_count("bound the dht external port to " + std::to_string(external_port()) +
                                ", of the system's choice"),
                      1);
        }
        stop();
        core.reset();
    }
}

// Another user holds every port the core draws its external port from, and most of those
// the system hands out: the core still starts, on a port the system chose.
TEST_F(communicator_test, AnotherUserHoldingTheExternalPortRangeCannotStopTheStart)
{
    TAVLO_REQUIRE_NETNS();
    // Its own namespace, so that the ports held are no other test's concern.
    tavlo::test::netns network;
    network.ip("link set lo up");
    // Sockets opened from this thread from now on are made in the namespace.
    tavlo::test::main_thread_in here(network);
    // Every port from 20000 through 59999 is held, 40000 in all, so only ports of 60000 and above
    // remain for the system to choose.
    const tavlo::test::ports_held_by_other_user range(20000, 59999);
    ASSERT_EQ(range.held(), 40000u);
    // Three rounds, each with a fresh core, show the start does not depend on one lucky choice.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(start(0, -1), 0);
        EXPECT_GE(external_port(), 60000);
        EXPECT_EQ(core->dht_port(), external_port());
        stop();
        core.reset();
    }
}

// The system may choose a SIP port that another user holds on 127.0.0.2; the core then takes
// another instead of failing its start. It draws 16 ports before it asks the system, each held
// elsewhere here too.
TEST_F(communicator_test, ASipPortOfTheSystemsChoiceHeldElsewhereIsChosenAgain)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::netns network;
    network.ip("link set lo up");
    // The system then hands out only 40000 and 40001.
    ASSERT_TRUE(network.set_local_port_range(40000, 40001));
    tavlo::test::main_thread_in here(network);
    const tavlo::test::ports_held_by_other_user held(40000, 40000, INADDR_LOOPBACK + 1);
    ASSERT_EQ(held.held(), 1u);
    const tavlo::test::ports_held_by_other_user drawn(30001, 30004, INADDR_LOOPBACK + 1);
    ASSERT_EQ(drawn.held(), 4u);
    // Each start has even odds of being offered the held port first.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_lines.clear();
        }
        // With lowest 1024, each draw reads back as 30001–30004 in turn and then wraps.
        listed_ports draws({30001, 30002, 30003, 30004}, 1024);
        ASSERT_EQ(start(0, 30000, [&](communicator& core) { core.set_port_random(draws); }), 0);
        EXPECT_EQ(sip_port(), 40001);
        int drawn_and_held = 0;
        for (int port = 30001; port <= 30004; ++port)
            drawn_and_held += log_count("SIP port " + std::to_string(port) + " is held on another address");
        // Sixteen refused draws cycle four times through the four ports, after which the system's
        // choice is used; only 40001 is left usable.
        EXPECT_EQ(drawn_and_held, 16);
        stop();
        core.reset();
    }
}

// Another user holds every port the system hands out on 127.0.0.2, where the core could not
// guard its SIP port: the core draws one from the whole unprivileged range and starts.
TEST_F(communicator_test, AnotherUserHoldingTheSystemsPortRangeElsewhereCannotStopTheSipPort)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::netns network;
    network.ip("link set lo up");
    ASSERT_TRUE(network.set_local_port_range(40000, 40007));
    tavlo::test::main_thread_in here(network);
    // All eight ports the system may hand out are held on 127.0.0.2.
    const tavlo::test::ports_held_by_other_user range(40000, 40007, INADDR_LOOPBACK + 1);
    ASSERT_EQ(range.held(), 8u);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(start(0, 30000), 0);
        // The chosen SIP port must lie outside 40000–40007, so it came from a draw of the core's
        // own.
        EXPECT_TRUE(sip_port() < 40000 || sip_port() > 40007) << sip_port();
        stop();
        core.reset();
    }
}

TEST_F(communicator_test, RegisterIsAnsweredWithTheCoresOwnResponse)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    const std::string call_id = agent.send_register("default_user");
    const auto response = agent.wait_for_response(call_id);
    ASSERT_TRUE(response);
    EXPECT_EQ(sip_agent::first_line(*response), "SIP/2.0 200 OK");
    // Besides the status, the reply must carry an entity tag, an empty body and a To tag of the
    // core's own.
    EXPECT_FALSE(sip_agent::header_of(*response, "sip-etag").empty()) << *response;
    EXPECT_EQ(sip_agent::header_of(*response, "content-length"), "0");
    EXPECT_NE(sip_agent::header_of(*response, "to").find(";tag="), std::string::npos);
    // The registration names the user once in the log.
    EXPECT_TRUE(wait_until([&] { return log_count("my name: \"default_user\"") == 1; }));
}

TEST_F(communicator_test, SubscribeAnswersAndNotifies)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);

    struct subscribe_case {
        const char* name;
        std::string from_user;
        std::string target;
        const char* status;
        const char* notify;  // presence status of the NOTIFY, or null for none
    };
    // The user's own presence is open and any contact's closed. A 63-character target is not a key
    // but still gets 200 and closed. A From user other than the registered one gets 404 and no
    // NOTIFY.
    const subscribe_case cases[] = {
        {"self", "default_user", "default_user", "200", "open"},
        {"contact", "default_user", unknown_contact, "200", "closed"},
        {"target not a key", "default_user", std::string(63, 'b'), "200", "closed"},
        {"unknown watcher", "mallory", unknown_contact, "404", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting before the SUBSCRIBE lets wait_for search only datagrams that arrive after it.
        const std::size_t before = agent.received_count();
        const std::string call_id = agent.send_subscribe(c.from_user, c.target);
        const auto response = agent.wait_for_response(call_id);
        ASSERT_TRUE(response);
        EXPECT_EQ(sip_agent::status_of(*response), c.status) << *response;
        if (!c.notify) continue;
        const auto notify = agent.wait_for(
            [&](const std::string& d) {
                // rfind at position 0 is a starts-with test for the NOTIFY request line.
                return d.rfind("NOTIFY ", 0) == 0 && sip_agent::header_of(d, "call-id") == call_id;
            },
            5s, before);
        ASSERT_TRUE(notify);
        EXPECT_NE(notify->find(std::string("<impp:basic>") + c.notify + "</impp:basic>"), std::string::npos)
            << *notify;
        EXPECT_EQ(sip_agent::header_of(*notify, "user-agent"), "Velmora Chat/0.1");
    }
}

TEST_F(communicator_test, SubscriptionLengthFollowsExpires)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);

    struct expiry_case {
        int expires;
        int seconds;
    };
    // Pairs of requested Expires and expected seconds left. 30 and -5 both give 60, 3600 and 60
    // are kept, and -1 or no Expires header gives 300.
    const expiry_case cases[] = {{30, 60}, {3600, 3600}, {-5, 60}, {-1, 300}, {sip_agent::no_expires, 300}, {60, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires);
        // Only NOTIFYs arriving after this point are examined.
        const std::size_t seen = agent.received_count();
        const std::string call_id = agent.send_subscribe("default_user", unknown_contact, c.expires);
        const auto notify = agent.wait_for(
            [&](const std::string& d) {
                return d.rfind("NOTIFY ", 0) == 0 && sip_agent::header_of(d, "call-id") == call_id;
            },
            5s, seen);
        ASSERT_TRUE(notify);
        const std::string state = sip_agent::header_of(*notify, "subscription-state");
        const auto at = state.find("expires=");
        ASSERT_NE(at, std::string::npos) << state;
        // The offset 8 skips "expires=" to the number that follows.
        const int left = std::stoi(state.substr(at + 8));
        EXPECT_LE(left, c.seconds);
        // Up to two seconds may pass between the SUBSCRIBE and the NOTIFY being read.
        EXPECT_GE(left, c.seconds - 2);
    }
}

TEST_F(communicator_test, SipFromAnotherLocalPortIsRefused)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);

    // A second agent on another local port, never named by the program.
    sip_agent intruder(sip_port());
    intruder.send_register("default_user");
    intruder.send_subscribe("default_user", unknown_contact);
    intruder.send_message("MESSAGE", "default_user", unknown_contact, "hi");
    // Once the agent's later OPTIONS is answered, the intruder's earlier datagrams have had their
    // chance to be answered.
    ASSERT_TRUE(still_answers(agent));
    EXPECT_EQ(intruder.received_count(), 0u);
    EXPECT_EQ(log_count("refused"), 0) << "the kernel keeps other sources out of the core's queue";

    // Once the agent unregisters, the one the program names next takes its place.
    const auto bye = agent.wait_for_response(agent.send_register("default_user", 0));
    ASSERT_TRUE(bye);
    EXPECT_EQ(sip_agent::status_of(*bye), "200");
    ASSERT_TRUE(name_agent(intruder.port()));
    register_agent(intruder);
}

TEST_F(communicator_test, UntilAnAgentIsNamedNothingIsAnswered)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);
    const auto bye = agent.wait_for_response(agent.send_register("default_user", 0));
    ASSERT_TRUE(bye);
    ASSERT_EQ(sip_agent::status_of(*bye), "200");
    // Replies to the agent are counted from here; none more may come once it has left.
    const std::size_t agent_seen = agent.received_count();

    sip_agent stranger(sip_port());
    const auto begin = std::chrono::steady_clock::now();
    struct request_case {
        const char* name;
        sip_agent& from;
        std::function<std::string(sip_agent&)> send;
    };
    // Requests from a port never named and from the agent that unregistered, sent while no agent
    // is named.
    const request_case cases[] = {
        {"REGISTER from a port never named", stranger, [](sip_agent& a) { return a.send_register("default_user"); }},
        {"SUBSCRIBE from a port never named", stranger,
         [](sip_agent& a) { return a.send_subscribe("default_user", unknown_contact); }},
        {"MESSAGE from a port never named", stranger,
         [](sip_agent& a) { return a.send_message("MESSAGE", "default_user", unknown_contact, "hi"); }},
        {"OPTIONS from a port never named", stranger, [](sip_agent& a) { return a.send_options("default_user", false); }},
        {"REGISTER from the agent that left", agent, [](sip_agent& a) { return a.send_register("default_user"); }},
        {"MESSAGE from the agent that left", agent,
         [](sip_agent& a) { return a.send_message("MESSAGE", "default_user", unknown_contact, "hi"); }},
    };
    std::vector<std::string> early;
    // The Call-IDs are kept so that replies to these early requests can be recognised later.
    for (const auto& c : cases) early.push_back(c.send(c.from));
    // The stranger's never reach the core: its socket still takes only the agent's port.
    EXPECT_TRUE(wait_until([&] {
        // The agent's old port is what the core refuses and logs.
        return log_count("packet from 127.0.0.1:" + std::to_string(agent.port()) + " refused") >= 1;
    })) << "refused and said";

    // Named now: what it sent before is dropped, what it sends from now on is answered.
    ASSERT_TRUE(name_agent(stranger.port()));
    const auto welcome = stranger.wait_for_response(stranger.send_register("default_user"));
    ASSERT_TRUE(welcome);
    EXPECT_EQ(sip_agent::status_of(*welcome), "200");
    ASSERT_TRUE(still_answers(stranger));
    // None of the stranger's replies may answer a request sent before it was named.
    for (const auto& d : stranger.received())
        EXPECT_EQ(std::count(early.begin(), early.end(), sip_agent::header_of(d, "call-id")), 0) << d;
    EXPECT_EQ(agent.received_count(), agent_seen) << "the agent that left is answered no more";
    // Per source, the refusal lines are at most one per whole second elapsed plus one.
    for (const sip_agent* source : {&stranger, &agent})
        EXPECT_LE(log_count("packet from 127.0.0.1:" + std::to_string(source->port()) + " refused"),
                  seconds_since(begin) + 1)
            << "logged at most once a second";
}

// A flood from many ports must not write a line per port: refusals are counted, and one line a
// second at most carries their total.
TEST_F(communicator_test, RefusedDatagramsAreCountedAndLoggedOnceASecond)
{
    ASSERT_EQ(start(), 0);
    // No agent named: every source is refused by the core itself.
    std::vector<std::unique_ptr<sip_agent>> intruders;
    // Eight sources, each sending 500 REGISTERs below, 4000 in all.
    for (int i = 0; i < 8; ++i) intruders.push_back(std::make_unique<sip_agent>(sip_port()));
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i)
        for (auto& intruder : intruders) intruder->send_register("default_user");
    sip_agent agent(sip_port());
    // The substring of the refusal lines that carry a running total.
    const std::string refusal = "refused in all)";
    ASSERT_TRUE(wait_until([&] { return log_count(refusal) >= 1; }));
    ASSERT_TRUE(name_agent(agent.port()));
    // A longer deadline, since the flood may still fill the core's socket buffer when probing
    // starts.
    ASSERT_TRUE(still_answers(agent, 30s));
    const long seconds = seconds_since(begin);
    const int lines = log_count(refusal);
    // One line a second at most, plus the first, over the time the flood took to drain.
    EXPECT_LE(lines, seconds + 1) << "refusals logged over " << seconds << " s";
    EXPECT_EQ(log_count("(1 refused in all)"), 1) << "the first refusal is logged, with the count";
    // With no agent named, no intruder gets any reply.
    for (const auto& intruder : intruders) EXPECT_EQ(intruder->received_count(), 0u);
}

// A MESSAGE as the agent writes it, kept so that the very same request can be sent again.
std::string message_text(const sip_agent& agent, const std::string& to, const std::string& call_id)
{
    const std::string uri = "sip:" + to + "@127.0.0.1";
    // Content-Length 5 matches the five-byte body "hello".
    return "MESSAGE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(agent.port()) +
           ";branch=z9hG4bK" + call_id + "\r\nFrom: <sip:default_user@127.0.0.1>;tag=t" + call_id + "\r\nTo: <" +
           uri + ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n"
           "Content-Length: 5\r\n\r\nhello";
}

TEST_F(communicator_test, MessagesStoredBeforeAnUnregisterStillWaitForTheContact)
{
    struct comeback_case {
        const char* name;
        bool restart;
    };
    for (const auto& c : {comeback_case{"registering again", false}, comeback_case{"after a restart", true}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            log_lines.clear();
        }
        unsigned char contact_key[32];
        unsigned char contact_secret[32];
        crypto_box_keypair(contact_key, contact_secret);
        // A real key in hex: a contact the core can name but for which it knows no device.
        const std::string contact = hex_encode(contact_key, 32);

        ASSERT_EQ(start(), 0);
        sip_agent agent(sip_port());
        ASSERT_TRUE(name_agent(agent.port()));
        register_agent(agent);
        ASSERT_TRUE(agent.wait_for_response(agent.send_subscribe("default_user", contact)));
        // The case name's first letter ('r' or 'a') keeps the two cases' Call-IDs apart.
        const std::string message = message_text(agent, contact, std::string("kept-") + c.name[0]);
        const std::string message_call_id = sip_agent::header_of(message, "call-id");
        agent.send_raw(message);
        const auto stored = agent.wait_for_response(message_call_id);
        ASSERT_TRUE(stored);
        // 202 means the message is stored for a contact that has no device yet.
        ASSERT_EQ(sip_agent::status_of(*stored), "202") << "the contact has no device: kept for later";

        const auto bye = agent.wait_for_response(agent.send_register("default_user", 0));
        ASSERT_TRUE(bye);
        ASSERT_EQ(sip_agent::status_of(*bye), "200");
        // The record's last announce has ended and the subscription is gone.
        ASSERT_TRUE(wait_until([&] { return log_count("subscriptions left") >= 1; }));

        if (c.restart) {
            stop();
            ASSERT_EQ(start(), 0);
            // A restarted core listens on a new SIP port, and the agent must send there.
            agent.set_core_port(sip_port());
        }
        // Left, the agent speaks for the user again once the program names it again.
        ASSERT_TRUE(name_agent(agent.port()));
        register_agent(agent);
        ASSERT_TRUE(agent.wait_for_response(agent.send_subscribe("default_user", contact)));
        const std::size_t seen = agent.received_count();
        agent.send_raw(message);
        // The reply is matched by Call-ID only, among datagrams received after `seen`.
        const auto again = agent.wait_for([&](const std::string& d) { return sip_agent::header_of(d, "call-id") == message_call_id; }, 10s, seen);
        ASSERT_TRUE(again);
        EXPECT_EQ(sip_agent::status_of(*again), "202");
        // One store line across both sends shows the resent message was recognised rather than
        // stored again.
        EXPECT_EQ(log_count("Storing offline msg"), 1) << "the message waited all along: the same one again is a resend";
        EXPECT_EQ(log_count("Updating offline msg last_sent"), 1);
        stop();
        core.reset();
    }
}

TEST_F(communicator_test, AnswersRequestsButNeverResponsesOrAcks)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));

    // Before REGISTER nothing is forwarded and nothing answered.
    agent.send_message("MESSAGE", "default_user", unknown_contact, "early");
    ASSERT_TRUE(still_answers(agent));
    // The single datagram received is the answer to still_answers' OPTIONS.
    EXPECT_EQ(agent.received_count(), 1u);
    EXPECT_EQ(log_count("not registered!"), 1);

    register_agent(agent);
    const auto not_found = agent.wait_for_response(agent.send_message("MESSAGE", "default_user", unknown_contact, "hi"));
    ASSERT_TRUE(not_found);
    EXPECT_EQ(sip_agent::first_line(*not_found), "SIP/2.0 404 Not Found");
    // An unknown method is answered 404 like a message to an unknown contact.
    const auto whisper = agent.wait_for_response(agent.send_message("WHISPER", "default_user", unknown_contact, "t"));
    ASSERT_TRUE(whisper);
    EXPECT_EQ(sip_agent::status_of(*whisper), "404");

    const std::size_t before = agent.received_count();
    // A response and an ACK must draw no reply; the next line's OPTIONS is then the only new
    // answer.
    agent.send_raw("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bKx\r\nFrom: <sip:a@127.0.0.1>\r\n"
                   "To: <sip:" + unknown_contact + "@127.0.0.1>\r\nCall-ID: r1\r\nCSeq: 1 MESSAGE\r\n"
                   "Content-Length: 0\r\n\r\n");
    agent.send_raw("ACK sip:" + unknown_contact + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bKy\r\n"
                   "From: <sip:a@127.0.0.1>\r\nTo: <sip:" + unknown_contact + "@127.0.0.1>\r\nCall-ID: a1\r\n"
                   "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(still_answers(agent));
    EXPECT_EQ(agent.received_count(), before + 1) << "only the OPTIONS may be answered";
}

TEST_F(communicator_test, OversizeRequestsAreRefusedAtIntake)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);

    struct size_case {
        std::size_t size;
        const char* status;
    };
    // 1800 bytes passes intake and reaches the contact lookup (404); one byte more is refused with
    // 513.
    for (const auto& c : {size_case{1800, "404"}, size_case{1801, "513"}, size_case{1999, "513"}}) {
        SCOPED_TRACE(c.size);
        const auto response = agent.wait_for_response(agent.send_sized_message("default_user", unknown_contact, c.size));
        ASSERT_TRUE(response);
        EXPECT_EQ(sip_agent::status_of(*response), c.status) << sip_agent::first_line(*response);
        if (std::string(c.status) == "513") {
            EXPECT_EQ(sip_agent::first_line(*response), "SIP/2.0 513 Message Too Large");
        }
    }
}

TEST_F(communicator_test, CorruptDatagramsOnBothSocketsDoNotStopTheCore)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);

    // Bytes that are neither SIP nor valid bencoding, truncated SIP, a well-formed KRPC ping, and
    // oversized runs, each sent to both sockets.
    const std::string garbage[] = {
        std::string("\x00\x01\x02\x03\x04\x05", 6),
        "abcd",
        "NOT A SIP PACKET",
        "MESSAGE sip:x SIP/2.0\r\nno colon here\r\n\r\n",
        "MESSAGE sip:x SIP/2.0\r\nTo: <sip:x>\r\n",
        "d1:ad2:id20:01234567890123456789e1:q4:ping1:t2:aa1:y1:qe",
        "d30:this is not valid bencodinge",
        "dxxxxxxxxxxxxxxxxxxxxxxxxxxxxe",
        std::string(1500, '\xff'),
        std::string(3000, 'd'),
    };
    raw_sender outside;
    for (const auto& bytes : garbage) {
        agent.send_raw(bytes);
        outside.send(external_port(), bytes);
    }
    EXPECT_TRUE(still_answers(agent));
    // The core still reaches ONLINE after the garbage.
    EXPECT_TRUE(wait_until([&] { return core->connectivity() == libcommunicator::ONLINE; }));
    EXPECT_EQ(core->state(), 1);
    EXPECT_LT(stop(), 5000ms);
}

TEST_F(communicator_test, AFloodFromOneSourceWritesABoundedNumberOfLines)
{
    // An eight-byte header, 32 bytes of 0x5a and 200 zero bytes: 240 bytes in all.
    std::string challenge("VMCH\0K\0\1", 8);
    challenge += std::string(32, '\x5a') + std::string(200, '\0');
    struct flood_case {
        const char* name;
        bool relay_only;
        std::string datagram;
    };
    const flood_case cases[] = {
        {"bytes of no protocol", false, "NOT A SIP PACKET"},
        {"halite challenges for no connection", false, challenge},
        {"anything while relay-only", true, "NOT A SIP PACKET"},
    };
    // Ten batches of 100 give 1000 datagrams, which may write at most 40 log lines.
    constexpr int batches = 10;
    constexpr int batch_size = 100;
    constexpr std::size_t most_lines = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(), 0);
        sip_agent agent(sip_port());
        ASSERT_TRUE(name_agent(agent.port()));
        register_agent(agent);
        // Posted to the core's loop rather than called from the test thread.
        if (c.relay_only) core->service().post([this] { core->set_relay_only(true); });
        ASSERT_TRUE(still_answers(agent));
        {
            // Cleared after setup, so only lines caused by the flood are counted.
            std::lock_guard<std::mutex> lock(log_mutex);
            log_lines.clear();
        }
        raw_sender stranger;
        const auto received = [] { return tracking_snapshot()[BytesRx]; };
        const std::int64_t before = received();
        std::int64_t expected = 0;
        for (int batch = 0; batch < batches; ++batch) {
            for (int i = 0; i < batch_size; ++i) stranger.send(external_port(), c.datagram);
            // tracking_datagram_bytes gives what one datagram of this size adds to BytesRx, so
            // `expected` grows by 100 datagrams' worth per batch.
            expected += batch_size * tracking_datagram_bytes(c.datagram.size());
            // Each batch is taken in before the next, so that none is lost in the socket's queue.
            ASSERT_TRUE(wait_until([&] { return received() - before >= expected; }))
                << "batch " << batch << " was not received whole";
        }
        ASSERT_TRUE(still_answers(agent));
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            lines = log_lines;
        }
        std::string sample;
        // The first ten lines go into the failure message as a sample.
        for (std::size_t i = 0; i < lines.size() && i < 10; ++i) sample += lines[i] + "\n";
        EXPECT_LE(lines.size(), most_lines) << batches * batch_size << " datagrams from one source wrote\n"
                                            << sample << "...";
        stop();
        core.reset();
    }
}

TEST_F(communicator_test, ForcedSendErrorDoesNotStopTheCore)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);

    // Every send on either socket now fails until the socket is repaired. The DHT answers
    // the ping through the external one.
    ::shutdown(core->external_socket()->native_socket().native_handle(), SHUT_WR);
    raw_sender outside;
    outside.send(external_port(), "d1:ad2:id20:01234567890123456789e1:q4:ping1:t2:aa1:y1:qe");
    ::shutdown(core->sip_socket()->native_socket().native_handle(), SHUT_WR);
    // Datagrams that wait in the socket while it is repaired may be lost, as on any network.
    EXPECT_TRUE(wait_until([&] { return still_answers(agent, 300ms); }, 10s));
    EXPECT_TRUE(still_answers(agent));
    EXPECT_EQ(core->state(), 1);
}

TEST_F(communicator_test, AFailingHandlerLosesOnlyItsOwnWork)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    // Both handlers throw on the core's thread, before the REGISTER is handled.
    core->service().post([] { throw std::runtime_error("handler failed"); });
    core->service().post([] { throw boost::system::system_error(make_error_code(boost::system::errc::io_error)); });
    register_agent(agent);
    EXPECT_TRUE(still_answers(agent));
    // The runtime_error's text is logged once, and the REGISTER and OPTIONS that follow are still
    // answered.
    EXPECT_EQ(log_count("Error: handler failed"), 1);
    EXPECT_LT(stop(), 5000ms);
}

TEST_F(communicator_test, ConnectivityReachesTheAgentsOwnPresence)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);
    const std::string self_call = agent.send_subscribe("default_user", "default_user");
    ASSERT_TRUE(agent.wait_for_response(self_call));

    // Waits for a NOTIFY on the self-subscription whose basic status is `status`, among datagrams
    // after `seen`.
    const auto notify_with = [&](const char* status, std::size_t seen) {
        return agent.wait_for(
            [&](const std::string& d) {
                return d.rfind("NOTIFY ", 0) == 0 && sip_agent::header_of(d, "call-id") == self_call &&
                       d.find(std::string("<impp:basic>") + status + "<") != std::string::npos;
            },
            5s, seen);
    };

    std::size_t seen = agent.received_count();
    core->post_connectivity(libcommunicator::OFFLINE);
    EXPECT_TRUE(notify_with("closed", seen));

    // PUBLISH is answered, and repeats the presence the core believes in.
    seen = agent.received_count();
    // An empty PUBLISH, which must not change the presence the core reports.
    agent.send_raw("PUBLISH sip:default_user@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                   std::to_string(agent.port()) + ";branch=z9hG4bKp1\r\nFrom: <sip:default_user@127.0.0.1>;tag=p\r\n"
                   "To: <sip:default_user@127.0.0.1>\r\nCall-ID: publish1\r\nCSeq: 1 PUBLISH\r\n"
                   "Event: presence\r\nContent-Length: 0\r\n\r\n");
    const auto published = agent.wait_for_response("publish1");
    ASSERT_TRUE(published);
    EXPECT_EQ(sip_agent::status_of(*published), "200");
    EXPECT_TRUE(notify_with("closed", seen));

    seen = agent.received_count();
    core->post_connectivity(libcommunicator::ONLINE);
    EXPECT_TRUE(notify_with("open", seen));
    EXPECT_TRUE(wait_until([&] { return core->connectivity() == libcommunicator::ONLINE; }));
}

TEST_F(communicator_test, RelayFromTheSettingsBecomesTheGateway)
{
    const tavlo::test::online_namespace online;
    // Skipped with the reason when the online namespace cannot be set up.
    if (const std::string why = online.unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    tavlo::test::relay_double relay;
    {
        // Scoped so the settings_file is destroyed before the core starts.
        settings_file settings;
        settings.set_string(string_setting::relay_server_host, "127.0.0.1");
        settings.set_int(int_setting::relay_server_port, relay.address().port());
    }
    // Per-packet lines are debug lines: on, so that one for the relay's reply would show.
    set_log_debug(true);
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(wait_until([&] { return relay.pings_received() >= 1; }));
    // The reply gives us a token there, which is worth announcing soon.
    EXPECT_TRUE(wait_until([&] { return log_count("arming reannounce timer (5 seconds)") == 1; }));
    // The startup summary lists the relay from the settings.
    EXPECT_EQ(log_count("  relay-server: 127.0.0.1:" + std::to_string(relay.address().port())), 1);
    EXPECT_EQ(log_count("<=== [external]"), 0) << "a relay's own message is not peer traffic";
    EXPECT_LT(stop(), 5000ms);
    set_log_debug(false);
}

TEST_F(communicator_test, ShutdownWithSubscriptionsFinishesAtOnce)
{
    ASSERT_EQ(start(), 0);
    sip_agent agent(sip_port());
    ASSERT_TRUE(name_agent(agent.port()));
    register_agent(agent);
    const auto response = agent.wait_for_response(agent.send_subscribe("default_user", unknown_contact));
    ASSERT_TRUE(response);
    ASSERT_EQ(sip_agent::status_of(*response), "200");

    EXPECT_LT(stop(), 5000ms);
    EXPECT_EQ(log_count("shutdown complete. exiting"), 1);
    EXPECT_EQ(log_count("initiating graceful shutdown"), 1);
}

TEST_F(communicator_test, AQuitDoesNotWaitOutAHandshakeToAGoneDevice)
{
    ASSERT_EQ(start(), 0);
    // Registration gives the core connections, which connect_to_silent_device needs.
    const auto agent = registered_agent();
    boost::asio::io_service silent_service;
    boost::asio::ip::udp::socket silent(silent_service, boost::asio::ip::udp::endpoint(
                                                             boost::asio::ip::make_address("127.0.0.1"), 0));
    connect_to_silent_device(silent);

    // timed_stop reports both the time until the shutdown completed and the whole quit.
    const auto took = timed_stop();
    // The quit does wait for handshakes, but only briefly: "peers did not answer in time" follows.
    EXPECT_EQ(log_count("waiting for pending handshakes before shutdown"), 1);
    EXPECT_LT(took.until_complete, 2000ms) << "the quit waited out the handshake";
    // The rest is the disk's, which a loaded machine slows.
    EXPECT_LT(took.whole, 5000ms);
    std::printf("[ figures  ] quit during a handshake to a gone device: %lld ms, %lld ms of it for peers\n",
                static_cast<long long>(took.whole.count()), static_cast<long long>(took.until_complete.count()));
    EXPECT_EQ(log_count("peers did not answer in time"), 1);
    EXPECT_EQ(log_count("shutdown complete. exiting"), 1);
}

// A quit at any moment of the start, while the relay is pinged, the TURN allocation made, the
// routers looked up and the agent logs in: the start's work ends with the stop, which ends.
TEST_F(communicator_test, QuitsAtAnyMomentOfTheStartEndPromptly)
{
    tavlo::test::relay_double relay;
    std::optional<tavlo::test::turn_server> turn;
    // The TURN server is used only where one is available and running.
    if (tavlo::test::turn_server::available()) turn.emplace();
    {
        settings_file settings;
        settings.set_string(string_setting::relay_server_host, "127.0.0.1");
        settings.set_int(int_setting::relay_server_port, relay.address().port());
        if (turn && turn->running()) {
            settings.set_string(string_setting::turn_server_host, turn->address().address().to_string());
            settings.set_int(int_setting::turn_server_port, turn->address().port());
        }
    }
    // A router that never answers, and one found by name.
    boost::asio::io_service service;
    // A loopback socket that never answers stands in as a DHT router, reached both by address and
    // through "localhost".
    boost::asio::ip::udp::socket silent(service, {boost::asio::ip::address_v4::loopback(), 0});
    const int silent_port = silent.local_endpoint().port();
    const auto with_routers = [&](communicator& core) {
        core.add_dht_router("127.0.0.1", silent_port);
        core.add_dht_router("localhost", silent_port);
    };
    // Quits are spread from 0 to just under 500 ms after the start: round r sleeps r × 2.5 ms, so
    // round 100 quits 250 ms in.
    constexpr int rounds = 200;
    std::chrono::milliseconds slowest{0};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(start(0, 0, with_routers), 0);
        const auto started = std::chrono::steady_clock::now();
        {
            // Scoped so the agent is gone before `core` is reset.
            sip_agent agent(sip_port());
            ASSERT_TRUE(name_agent(agent.port()));
            agent.send_register("default_user");
            agent.send_subscribe("default_user", unknown_contact);
            std::this_thread::sleep_until(started + std::chrono::microseconds(round * 500'000 / rounds));
            const auto took = timed_stop();
            slowest = std::max(slowest, took.whole);
            // The printed offset is round × 500 / rounds, truncated, in milliseconds.
            EXPECT_LT(took.until_complete, 2000ms) << "a quit " << round * 500 / rounds << " ms after the start";
            // The rest is the loop running out of work and the disk's last writes.
            EXPECT_LT(took.whole, 5000ms) << "a quit " << round * 500 / rounds << " ms after the start";
        }
        core.reset();
    }
    std::printf("[ figures  ] slowest of %d quits during the start: %lld ms\n", rounds,
                static_cast<long long>(slowest.count()));
}

// The work a timer or a look-up brings is not done once a quit has begun, even when it fell
// due just before: each test holds the core's thread until it has, then quits.

TEST_F(communicator_test, ARelayPingDueAsTheQuitBeginsIsNotArmedAgain)
{
    tavlo::test::relay_double relay;
    {
        settings_file settings;
        settings.set_string(string_setting::relay_server_host, "127.0.0.1");
        settings.set_int(int_setting::relay_server_port, relay.address().port());
        // A one-second ping period, so the hold below lasts long enough for the next ping to fall
        // due.
        settings.set_int(int_setting::relay_ping_period, 1);
    }
    ASSERT_EQ(start(), 0);
    // The first ping goes out as the ping timer is armed, for a period.
    ASSERT_TRUE(wait_until([&] { return relay.pings_received() >= 1; }));
    // Holds the core's thread for a second, so the ping timer falls due and its handler queues
    // behind the stop.
    core_hold hold(*core);
    hold.past(1s);
    core->stop();
    hold.release();
    EXPECT_TRUE(loop_ends_within(5s)) << "the relay ping kept the core's loop running";
    // No ping may be rearmed once the shutdown has begun.
    EXPECT_EQ(log_count_after("initiating graceful shutdown", "relay server ping period is"), 0);
}

TEST_F(communicator_test, ARouterLookUpThatEndsAfterTheQuitBeganIsNotUsed)
{
    ASSERT_EQ(start(), 0);
    const auto agent = registered_agent();
    boost::asio::io_service service;
    boost::asio::ip::udp::socket silent(service, {boost::asio::ip::address_v4::loopback(), 0});
    // A pending handshake keeps the quit waiting on peers, leaving time for the look-up to end
    // after the quit began.
    connect_to_silent_device(silent);
    boost::asio::ip::udp::socket router(service, {boost::asio::ip::address_v4::loopback(), 0});
    const auto router_port = router.local_endpoint().port();
    // The look-up begins just before the quit, which is already queued behind it.
    core_hold hold(*core, [&] {
        core->add_dht_router("127.0.0.1", router_port);
        core->set_connectivity(libcommunicator::ONLINE);
    });
    core->stop();
    hold.release();
    EXPECT_TRUE(loop_ends_within(5s));
    EXPECT_EQ(log_count("dht router is at"), 0) << "a router found after the quit began was added";
    // Nothing may have been sent to the router socket.
    EXPECT_EQ(router.available(), 0u) << "the DHT sent to a router found after the quit began";
}

TEST_F(communicator_test, AConnectionTickDueAsTheShutdownEndsIsNotArmedAgain)
{
    ASSERT_EQ(start(), 0);
    const auto agent = registered_agent();
    boost::asio::io_service service;
    boost::asio::ip::udp::socket silent(service, {boost::asio::ip::address_v4::loopback(), 0});
    connect_to_silent_device(silent);
    // A resent handshake shows the connection tick running, every half second while it lasts.
    int handshakes = 0;
    // Drains the silent socket and waits for two handshake datagrams, which shows the connection
    // tick repeating.
    ASSERT_TRUE(wait_until([&] {
        char datagram[2048];
        while (silent.available() > 0) {
            silent.receive(boost::asio::buffer(datagram));
            ++handshakes;
        }
        return handshakes >= 2;
    }));
    core_hold hold(*core);
    // Half a second held, so the tick is due when the loop resumes.
    hold.past(500ms);
    core->stop();
    // The handshake ends, its device gone, as the tick falls due.
    core->service().post([running = core.get()] { running->on_devices_gone(); });
    hold.release();
    EXPECT_TRUE(loop_ends_within(5s)) << "the connection tick kept the core's loop running";
    EXPECT_EQ(log_count("shutdown complete. exiting"), 1);
}

TEST_F(communicator_test, AnAddressChangeAfterTheQuitBeganMapsNoPort)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::gateway_network network;
    tavlo::test::fake_gateway gateway(network.gateway(), tavlo::test::gateway_network::gateway_address);
    tavlo::test::main_thread_in_netns inside(network.client());
    core_config config = tavlo::test::loopback_config();
    config.port_mapping = true;
    set_core_config(config);
    ASSERT_EQ(start(), 0);
    // Counts NAT-PMP requests asking for a positive lifetime, that is, grants rather than
    // removals.
    const auto granted = [&] {
        const auto requests = gateway.natpmp_requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.lifetime > 0; });
    };
    // The start's jobs run one after the other, UPnP first; a slow discovery may find nothing.
    ASSERT_TRUE(wait_until([&] { return log_count("NAT-PMP: port mapping complete") >= 1; }, 60s));
    ASSERT_GT(granted(), 0);
    const auto granted_at_start = granted();
    const auto added_at_start = gateway.upnp_calls("AddPortMapping").size();
    core->stop();
    // The DHT's voters elect a new address just after the quit began.
    core->service().post([running = core.get()] {
        // An address from a documentation range, so nothing real is mapped.
        running->on_ip_changed({boost::asio::ip::make_address("198.51.100.7"), 4000});
    });
    EXPECT_TRUE(loop_ends_within(10s));
    EXPECT_EQ(granted(), granted_at_start) << "a port was mapped after the quit began";
    EXPECT_EQ(gateway.upnp_calls("AddPortMapping").size(), added_at_start);
}

TEST_F(communicator_test, RelayOnlyAdmitsNoDirectPeerWhileNoRelayIsUp)
{
    // A core that was never started; the endpoint checks need no running loop.
    core = std::make_unique<communicator>();
    chat_endpoint direct;
    direct.fixed[2] = {boost::asio::ip::make_address_v4("198.51.100.7"), 4000};
    // Only slot 2 of the endpoint is filled, and its flag is set to match.
    direct.flags = chat_endpoint::fixed_bit(2);

    EXPECT_TRUE(core->accept_endpoint(direct, 1));
    core->set_relay_only(true);
    EXPECT_FALSE(core->accept_endpoint(direct, 1));
    // The second argument 2 is the call-tunnel case, refused too.
    EXPECT_FALSE(core->accept_endpoint(direct, 2)) << "relay-only holds for call tunnels too";
    // No relay is up, so the active relays carry no flags.
    EXPECT_EQ(core->active_relays().flags, 0u);
}

// The DHT's datagrams are counted by kind from what the node read and wrote, in and out,
// exactly as a whole parse of each datagram would count it.
TEST_F(communicator_test, DhtDatagramsAreCountedByKindAsAParseWould)
{
    ASSERT_EQ(start(), 0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to an ephemeral loopback port, so the core's replies come back to this socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    sockaddr_in to = self;
    to.sin_port = htons(external_port());

    const std::string id = "2:id20:" + std::string(20, 'L');
    const std::string target = std::string(20, 'T');
    // A bencoded key "v" with a four-byte value.
    const std::string v = std::string("1:v4:Zq\x01\x02", 9);
    const std::string t4 = "1:t4:abcd";
    struct datagram_case {
        const char* what;
        std::string bytes;
        int received_counter;  // -1: not counted by kind
    };
    // Queries in the node's own form and without v, keys out of order, replies, an error, and
    // malformed datagrams. Error and malformed datagrams, like announce_peer, are counted by no
    // kind (-1).
    const datagram_case cases[] = {
        {"ping as we send it", "d1:ad" + id + "e1:q4:ping" + t4 + v + "1:y1:qe", DhtPingRx},
        {"find_node as we send it", "d1:ad" + id + "6:target20:" + target + "e1:q9:find_node" + t4 + v + "1:y1:qe",
         DhtFindRx},
        {"get as we send it", "d1:ad" + id + "6:target20:" + target + "e1:q3:get" + t4 + v + "1:y1:qe", DhtGetRx},
        {"ping without v", "d1:ad" + id + "e1:q4:ping1:t2:aa1:y1:qe", DhtPingRx},
        {"find_node without v", "d1:ad" + id + "6:target20:" + target + "e1:q9:find_node1:t2:ab1:y1:qe", DhtFindRx},
        {"get_peers", "d1:ad" + id + "9:info_hash20:" + target + "e1:q9:get_peers1:t2:ac1:y1:qe", DhtGetpRx},
        {"put with a signature", "d1:ad" + id + "3:sig64:" + std::string(64, 's') + "5:token2:xx1:v1:xe1:q3:put1:t2:ad1:y1:qe",
         DhtPutRx},
        {"put without one", "d1:ad" + id + "5:token2:xx1:v1:xe1:q3:put1:t2:ae1:y1:qe", DhtIPutRx},
        {"announce_peer", "d1:ad" + id + "9:info_hash20:" + target + "4:porti1e5:token2:xxe1:q13:announce_peer1:t2:af1:y1:qe",
         -1},
        {"keys out of order", "d1:q4:ping1:ad" + id + "e1:t2:ag1:y1:qe", DhtPingRx},
        {"a reply nobody asked for", "d1:rd" + id + "e1:t4:zzzz1:y1:re", DhtRspRx},
        {"a reply without r", "d1:t8:zzzzzzzz1:y1:re", DhtRspRx},
        {"an error", "d1:eli201e2:noe1:t2:ah1:y1:ee", -1},
        {"first key of ten letters", "d10:abcdefghiji1e1:y1:re", DhtRspRx},
        {"bytes after the dictionary", "d1:ad" + id + "e1:q4:ping1:t2:ai1:y1:qe" + "1:e", -1},
        {"without its closing e", "d1:ad" + id + "e1:q4:ping1:t2:aj1:y2:qe", -1},
    };
    std::vector<std::string> sent;
    for (const auto& c : cases) sent.push_back(c.bytes);

    // The sent-counter index of each kind; its received counter is the next index.
    const int kinds[] = {DhtPutTx, DhtGetTx, DhtGetPTx, DhtFindTx, DhtPingTx, DhtRspTx, DhtIPutTx};
    // Reads each atomic counter once into a plain array.
    auto snapshot = [] {
        tracking_values values{};
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = tracking_counters[i].load();
        return values;
    };
    // A full parse and classification, the reference the core's counting must match; -1 when the
    // datagram does not parse whole.
    auto reference_kind = [](const std::string& bytes) {
        BencEntity parsed;
        return BencEntity::parse_whole(bytes.data(), bytes.size(), parsed) ? classify_dht_message(parsed) : -1;
    };
    const tracking_values before = snapshot();
    tracking_values expected_received{}, heard_sent{};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const int reference = reference_kind(sent[i]);
        // Keeps the case table and the reference in agreement: each counted kind's received
        // counter is kind + 1.
        EXPECT_EQ(reference < 0 ? -1 : reference + 1, cases[i].received_counter) << cases[i].what;
        if (reference >= 0) expected_received[std::size_t(reference + 1)] += tracking_datagram_bytes(sent[i].size());
        ::sendto(fd, sent[i].data(), sent[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Everything sent was handled once the counters say so; what the core sent back is counted
    // as we read it here.
    auto settled = [&] {
        for (;;) {
            char buffer[2048];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            const int kind = reference_kind(std::string(buffer, std::size_t(n)));
            if (kind >= 0) heard_sent[std::size_t(kind)] += tracking_datagram_bytes(std::size_t(n));
        }
        const tracking_values now = snapshot();
        for (const int kind : kinds) {
            const auto k = std::size_t(kind);
            if (now[k + 1] - before[k + 1] != expected_received[k + 1]) return false;
            if (now[k] - before[k] != heard_sent[k]) return false;
        }
        return true;
    };
    // Retries `settled` until it holds or the default deadline passes; a mismatch is reported per
    // counter below.
    const bool counted = wait_until(settled);
    const tracking_values after = snapshot();
    for (const int kind : kinds) {
        const auto k = std::size_t(kind);
        // tracking_counter_key names the counter in the failure message.
        EXPECT_EQ(after[k + 1] - before[k + 1], expected_received[k + 1]) << tracking_counter_key(k + 1);
        EXPECT_EQ(after[k] - before[k], heard_sent[k]) << tracking_counter_key(k);
    }
    EXPECT_TRUE(counted);
    // At least one query must have drawn a reply from the core.
    EXPECT_GT(heard_sent[DhtRspTx], 0) << "the core answered none of the queries";
    ::close(fd);
}

TEST(communicator_helpers, LooksLikeSip)
{
    struct sip_case {
        std::string payload;
        bool sip;
    };
    // A request line or status line ending in SIP/2.0 and CRLF counts as SIP. An unfinished status
    // line, a missing or trailed version, a control byte, tunnel text and an empty payload do not.
    const sip_case cases[] = {
        {"MESSAGE sip:a@b SIP/2.0\r\n", true},
        {"SIP/2.0 200 OK\r\n", true},
        {"SIP/2.0 ", false},
        {"MESSAGE sip:a@b\r\n", false},
        {"MESSAGE sip:a@b SIP/2.0 x\r\n", false},
        {std::string("MESSAGE sip:a\x01 SIP/2.0\r\n"), false},
        {"tunnel d1:ci1ee", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_sip(c.payload.data(), static_cast<int>(c.payload.size())), c.sip) << c.payload;
}

TEST(communicator_helpers, ClassifiesKrpcMessages)
{
    struct kind_case {
        const char* message;
        int kind;
    };
    // Replies map to DhtRspTx and queries by their "q" value. A put with "sig" is DhtPutTx and one
    // with only "v" is DhtIPutTx; a put without "a", announce_peer, an unknown "y" and an error
    // give -1.
    const kind_case cases[] = {
        {"d1:rd2:id20:01234567890123456789e1:t2:aa1:y1:re", DhtRspTx},
        {"d1:ad2:id20:01234567890123456789e1:q4:ping1:t2:aa1:y1:qe", DhtPingTx},
        {"d1:ad2:id20:01234567890123456789e1:q9:find_node1:t2:aa1:y1:qe", DhtFindTx},
        {"d1:ad2:id20:01234567890123456789e1:q9:get_peers1:t2:aa1:y1:qe", DhtGetPTx},
        {"d1:ad2:id20:01234567890123456789e1:q3:get1:t2:aa1:y1:qe", DhtGetTx},
        {"d1:ad3:sig1:xe1:q3:put1:t2:aa1:y1:qe", DhtPutTx},
        {"d1:ad1:v1:xe1:q3:put1:t2:aa1:y1:qe", DhtIPutTx},
        {"d1:q3:put1:t2:aa1:y1:qe", -1},
        {"d1:ad2:id20:01234567890123456789e1:q13:announce_peer1:t2:aa1:y1:qe", -1},
        {"d1:t2:aa1:y2:qqe", -1},
        {"d1:t2:aa1:y1:ee", -1},
    };
    for (const auto& c : cases) {
        BencEntity parsed;
        ASSERT_TRUE(BencEntity::parse_whole(c.message, std::strlen(c.message), parsed)) << c.message;
        EXPECT_EQ(classify_dht_message(parsed), c.kind) << c.message;
    }
}

TEST(communicator_helpers, DeviceIdDependsOnUuidPrefixAndContact)
{
    const public_key_t a = public_key_t::from_bytes(std::string_view(std::string(32, 'a')));
    const public_key_t b = public_key_t::from_bytes(std::string_view(std::string(32, 'b')));
    const std::string uuid = "01234567-89ab-cdef-0123-456789abcdef";
    // Only the first 20 characters of the uuid matter: replacing what follows them leaves the id
    // unchanged.
    EXPECT_EQ(communicator::device_id_for(uuid, a), communicator::device_id_for(uuid.substr(0, 20) + "zz", a));
    // A different contact key gives a different id.
    EXPECT_NE(communicator::device_id_for(uuid, a), communicator::device_id_for(uuid, b));
}

}  // namespace
