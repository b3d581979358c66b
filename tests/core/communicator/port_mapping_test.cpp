/*
 * Tests the port mapping code against a fake gateway that runs in its own network namespace. The
 * code under test is the port_mapping object, which sends UPnP and NAT-PMP jobs from a
 * communicator loop to a worker loop, and its free functions for adding, removing and parsing.
 * captured_log swaps in a log hook for its lifetime, and mapping_bed connects the two loops and
 * records each finished job. Checks compare what the gateway received, which jobs were reported
 * done and which log lines appeared. The full lifecycle runs in order: start, run the loop, set
 * state to 2 so renewal stops, wait for the loop to end, remove, then finish the worker.
 */
#include "core/communicator/port_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <miniupnpc/igd_desc_parse.h>

#include "core/foundation/log.h"
#include "support/fake_gateway.h"
#include "support/netns.h"
#include "support/wait.h"

// Every test here that lets mapping code run does so with the process's main thread and the
// worker inside the client namespace of a gateway_network; the only gateway there is the fake.

namespace {

using tavlo::test::fake_gateway;
using tavlo::test::fake_gateway_options;
using tavlo::test::gateway_network;
using tavlo::test::main_thread_in_netns;
using tavlo::test::wait_until;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Used as both the private and public port, so the code under test maps the port to itself;
// port_text is its decimal form for matching SOAP arguments and log lines.
constexpr int external_port = 24680;
const std::string port_text = std::to_string(external_port);

// Gathers every log message, ignoring its level. Messages may arrive from the loop and worker
// threads while the test thread reads, so the mutex guards both sides.
class captured_log {
public:
    captured_log()
    {
        set_log_hook([this](log_level, std::string_view message) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(message);
        });
    }
    // Clears the hook so the lambda, which captures this, can no longer be called once the object
    // is gone.
    ~captured_log() { set_log_hook({}); }

    // Returns a copy so callers can iterate without holding the lock while more lines arrive.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    bool has(const std::string& prefix) const
    {
        const auto all = lines();
        // rfind(prefix, 0) == 0 is a starts-with check: "NAT-PMP failed : timeout" matches the
        // prefix "NAT-PMP failed : ", but " NAT-PMP failed" does not.
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The two loops of a communicator, run on threads inside the client namespace, and a
// port_mapping between them that reports finished jobs.
class mapping_bed {
public:
    // state is declared before every private member, and mapping_ after io_, worker_, work_ and
    // done_, so everything the mapping and its callback refer to already exists when it is built.
    // The work guard keeps worker_.run() from returning while no job is queued.
    mapping_bed(const gateway_network& network, bool enabled, std::chrono::milliseconds renewal)
        : network_(network),
          work_(boost::asio::make_work_guard(worker_)),
          mapping_(io_, worker_, state, [] { return external_port; }, enabled,
                   [this](port_mapping::job kind) {
                       std::lock_guard<std::mutex> lock(mutex_);
                       done_.push_back(kind);
                   },
                   renewal)
    {
        worker_thread_ = network_.client().thread([this] { worker_.run(); });
    }
    // Stops the communicator loop first and then releases and joins the worker, so neither thread
    // outlives the members it uses. A thread still joinable when it is destroyed would end the
    // process.
    ~mapping_bed()
    {
        io_.stop();
        finish_worker();
        if (io_thread_.joinable()) io_thread_.join();
    }

    // Runs the communicator loop until it has no more work.
    void run_loop() { io_thread_ = network_.client().thread([this] { io_.run(); }); }
    // True once run() has returned, either because the loop ran out of work or because it was
    // stopped.
    bool loop_ended() const { return io_.stopped(); }
    // Dropping the guard lets worker_.run() return after the queued jobs finish. The joinable
    // check makes a second call, such as the one in the destructor, do nothing.
    void finish_worker()
    {
        work_.reset();
        if (worker_thread_.joinable()) worker_thread_.join();
    }

    int done(port_mapping::job kind) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(done_.begin(), done_.end(), kind));
    }
    // Polls for up to 30 seconds until at least count jobs of this kind have finished; the default
    // count is 1.
    bool wait_done(port_mapping::job kind, int count = 1) const
    {
        return wait_until([&] { return done(kind) >= count; }, std::chrono::seconds(30));
    }

    port_mapping& mapping() { return mapping_; }
    // The tests use 1 while running and 2 once stopping has begun.
    std::atomic<int> state{1};

private:
    const gateway_network& network_;
    boost::asio::io_service io_;
    boost::asio::io_service worker_;
    boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work_;
    mutable std::mutex mutex_;
    std::vector<port_mapping::job> done_;
    port_mapping mapping_;
    std::thread worker_thread_;
    std::thread io_thread_;
};

// Returns the lifetime of each recorded request, in the order the gateway received them.
std::vector<std::uint32_t> lifetimes(const std::vector<tavlo::test::natpmp_request_record>& requests)
{
    std::vector<std::uint32_t> all;
    for (const auto& r : requests) all.push_back(r.lifetime);
    return all;
}

TEST(port_mapping, maps_renews_and_removes_on_a_gateway_speaking_both_protocols)
{
    TAVLO_REQUIRE_NETNS();
    gateway_network network;
    fake_gateway gateway(network.gateway(), gateway_network::gateway_address);
    main_thread_in_netns here(network.client());
    captured_log log;
    // A 150 ms renewal period lets several NAT-PMP renewals happen within the test's wait.
    mapping_bed bed(network, true, std::chrono::milliseconds(150));

    bed.mapping().start();
    bed.run_loop();
    // A single AddPortMapping is expected, so UPnP is not renewed along with NAT-PMP.
    ASSERT_TRUE(bed.wait_done(port_mapping::job::upnp_add));
    // The first mapping and at least two renewals.
    ASSERT_TRUE(wait_until([&] { return gateway.natpmp_requests().size() >= 3; }, std::chrono::seconds(30)));

    const auto adds = gateway.upnp_calls("AddPortMapping");
    ASSERT_EQ(adds.size(), 1u);
    const std::map<std::string, std::string> expected{
        {"NewRemoteHost", "*"},           {"NewExternalPort", port_text},
        {"NewProtocol", "UDP"},           {"NewInternalPort", port_text},
        {"NewInternalClient", gateway_network::client_address},
        {"NewPortMappingDescription", "Velmora Tavlo"}, {"NewLeaseDuration", "0"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(adds[0].argument(name), value) << name;
    EXPECT_THAT(gateway.upnp_mappings(), ElementsAre(port_text + "/UDP"));

    // Stopping: the renewal timer sees the state and is not armed again, so the loop ends.
    bed.state = 2;
    ASSERT_TRUE(wait_until([&] { return bed.loop_ended(); }, std::chrono::seconds(10)));
    // Waits until as many NAT-PMP jobs have finished as the gateway has seen requests, so no job
    // is still running while the requests are checked.
    ASSERT_TRUE(bed.wait_done(port_mapping::job::natpmp_map, static_cast<int>(gateway.natpmp_requests().size())));
    for (const auto& request : gateway.natpmp_requests()) {
        // Opcode 1 is the NAT-PMP request to map a UDP port.
        EXPECT_EQ(request.opcode, 1);
        EXPECT_EQ(request.private_port, external_port);
        EXPECT_EQ(request.public_port, external_port);
        EXPECT_EQ(request.lifetime, 720u);
    }

    // After the loop: both removals, and the worker ends once they have run.
    bed.mapping().remove();
    bed.finish_worker();
    // The removal is the last request and carries lifetime 0.
    EXPECT_EQ(lifetimes(gateway.natpmp_requests()).back(), 0u);
    const auto deletes = gateway.upnp_calls("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].argument("NewExternalPort"), port_text);
    EXPECT_EQ(deletes[0].argument("NewProtocol"), "UDP");
    EXPECT_EQ(deletes[0].argument("NewRemoteHost"), "*");
    EXPECT_THAT(gateway.upnp_mappings(), IsEmpty());
    EXPECT_FALSE(bed.mapping().natpmp_mapped());
    EXPECT_THAT(bed.mapping().upnp_gateways(), IsEmpty());

    for (const std::string& line : std::vector<std::string>{
             "adding UPnP port mapping", "List of UPNP devices found on the network:", "UPnP port mapping successful",
          "NAT-PMP: new port mapping " + port_text, "NAT-PMP: deleting port mapping " + port_text,
          "NAT-PMP: port mapping complete", "deleting UPnP port mapping", "UPnP port mapping deletion successful"})
        EXPECT_THAT(log.lines(), Contains(line));
    // Only the fake gateway can answer, so the logged description URL must point to its address.
    EXPECT_TRUE(log.has(" desc: http://" + std::string(gateway_network::gateway_address)));
    EXPECT_FALSE(log.has("NAT-PMP failed"));
}

TEST(port_mapping, with_the_switch_off_nothing_is_posted_or_sent)
{
    TAVLO_REQUIRE_NETNS();
    gateway_network network;
    fake_gateway gateway(network.gateway(), gateway_network::gateway_address);
    main_thread_in_netns here(network.client());
    captured_log log;

    boost::asio::io_service io;
    boost::asio::io_service worker;
    std::atomic<int> state{1};
    int jobs = 0;
    {
        port_mapping mapping(io, worker, state, [] { return external_port; }, false,
                             [&](port_mapping::job) { ++jobs; }, std::chrono::milliseconds(1));
        mapping.start();
        mapping.refresh();
        state = 2;
        mapping.stop_renewal();
        mapping.remove();
        // No renewal timer is armed and no job is queued.
        EXPECT_EQ(io.poll(), 0u);
        EXPECT_TRUE(io.stopped());
        // The worker is polled inside the client namespace; run returns the value of the callable,
        // which here is the number of jobs that ran.
        EXPECT_EQ(network.client().run([&] { return worker.poll(); }), 0u);
    }
    EXPECT_EQ(jobs, 0);
    EXPECT_EQ(gateway.contacts(), 0);
    EXPECT_FALSE(log.has("NAT-PMP") || log.has("adding UPnP") || log.has("deleting UPnP"));
}

TEST(port_mapping, a_gateway_that_answers_neither_protocol_leaves_nothing_mapped)
{
    TAVLO_REQUIRE_NETNS();
    gateway_network network;
    fake_gateway_options silent;
    silent.natpmp = false;  // the closed port refuses at once instead of after the library's retries
    // No device answers discovery, so UPnP finds nothing to map.
    silent.ssdp_answers = 0;
    fake_gateway gateway(network.gateway(), gateway_network::gateway_address, silent);
    main_thread_in_netns here(network.client());
    captured_log log;
    // A one hour renewal period means no renewal happens during the test.
    mapping_bed bed(network, true, std::chrono::hours(1));

    bed.mapping().start();
    ASSERT_TRUE(bed.wait_done(port_mapping::job::upnp_add));
    ASSERT_TRUE(bed.wait_done(port_mapping::job::natpmp_map));
    EXPECT_GE(gateway.ssdp_searches(), 1);
    EXPECT_TRUE(log.has("NAT-PMP failed : "));
    EXPECT_TRUE(log.has("  errno="));
    EXPECT_THAT(log.lines(), Contains("List of UPNP devices found on the network:"));
    // With no device found, no description is fetched or logged.
    EXPECT_FALSE(log.has(" desc: "));

    // Shutdown with nothing mapped: the NAT-PMP removal does nothing at all, the UPnP one
    // only says so.
    log.clear();
    bed.state = 2;
    // With state at 2 and renewal stopped, the loop started next has nothing left to do and ends
    // by itself.
    bed.mapping().stop_renewal();
    bed.run_loop();
    ASSERT_TRUE(wait_until([&] { return bed.loop_ended(); }));
    bed.mapping().remove();
    bed.finish_worker();
    EXPECT_THAT(log.lines(), ElementsAre("deleting UPnP port mapping"));
    EXPECT_FALSE(bed.mapping().natpmp_mapped());
    EXPECT_THAT(gateway.upnp_calls(), IsEmpty());
}

TEST(port_mapping, two_devices_in_front_of_one_gateway_map_and_remove_twice)
{
    TAVLO_REQUIRE_NETNS();
    gateway_network network;
    fake_gateway_options two;
    // Two discovery answers both lead to the same control URL, so one gateway is listed twice.
    two.ssdp_answers = 2;
    fake_gateway gateway(network.gateway(), gateway_network::gateway_address, two);
    main_thread_in_netns here(network.client());
    captured_log log;

    network.client().run([&] {
        std::vector<upnp_gateway> gateways;
        // Gets one entry per AddPortMapping the gateway granted, here two.
        upnp_add_port_mapping(external_port, gateways);
        ASSERT_EQ(gateways.size(), 2u);
        EXPECT_EQ(gateways[0].control_url, gateways[1].control_url);
        EXPECT_EQ(gateways[0].service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
        EXPECT_EQ(gateway.upnp_calls("AddPortMapping").size(), 2u);

        upnp_delete_port_mapping(external_port, gateways);
        // The list is emptied even though one of the two deletions fails.
        EXPECT_THAT(gateways, IsEmpty());
    });
    // The gateway holds one mapping, so the second removal is refused; both are tried.
    EXPECT_EQ(gateway.upnp_calls("DeletePortMapping").size(), 2u);
    EXPECT_TRUE(log.has("UPnP port mapping deletion successful"));
    EXPECT_TRUE(log.has("DeletePortMapping(" + port_text + ") failed with code 714 ("));
}

TEST(port_mapping, upnp_maps_only_on_a_connected_gateway_that_grants_it)
{
    TAVLO_REQUIRE_NETNS();
    struct row {
        const char* name;
        bool connected;
        int add_error;
        std::size_t add_calls;
        std::optional<std::string> error_line;
    };
    // Both rows leave nothing mapped. A refusal still costs one AddPortMapping call, while a
    // gateway that is not connected gets none.
    const row rows[] = {
        {"refused", true, 718, 1,
         "AddPortMapping(" + port_text + ", " + gateway_network::client_address + ") failed with code 718 ("},
        {"disconnected", false, 0, 0, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        gateway_network network;
        fake_gateway_options options;
        options.connected = r.connected;
        options.add_port_mapping_error = r.add_error;
        fake_gateway gateway(network.gateway(), gateway_network::gateway_address, options);
        main_thread_in_netns here(network.client());
        captured_log log;

        std::vector<upnp_gateway> gateways;
        network.client().run([&] { upnp_add_port_mapping(external_port, gateways); });
        EXPECT_THAT(gateways, IsEmpty());
        EXPECT_EQ(gateway.upnp_calls("AddPortMapping").size(), r.add_calls);
        // The description is fetched and logged in both rows, before the add is attempted or
        // skipped.
        EXPECT_TRUE(log.has(" desc: "));
        EXPECT_FALSE(log.has("UPnP port mapping successful"));
        if (r.error_line) {
            EXPECT_TRUE(log.has(*r.error_line));
        }
    }
}

TEST(port_mapping, natpmp_job_follows_state_and_mapped_flag)
{
    TAVLO_REQUIRE_NETNS();
    struct row {
        const char* name;
        int state;
        bool mapped;
        int lifetime;
        std::uint16_t gateway_result;
        std::optional<std::uint32_t> sent_lifetime;  // nothing sent when empty
        bool mapped_after;
        bool logs;
    };
    // Each row traces how natpmp_map_port depends on state, lifetime and the mapped flag. Lifetime
    // 0 with nothing mapped sends nothing, but while running it still logs. At state 2 a mapping
    // is never sent, and removal of nothing is silent. A failing result code leaves mapped
    // unchanged: refused mapping stays false, refused removal stays true.
    const row rows[] = {
        {"map", 1, false, 720, 0, 720u, true, true},
        {"renew", 1, true, 720, 0, 720u, true, true},
        {"remove", 2, true, 0, 0, 0u, false, true},
        {"remove while running", 1, true, 0, 0, 0u, false, true},
        {"remove what was never mapped", 1, false, 0, 0, std::nullopt, false, true},
        {"remove at shutdown, never mapped", 2, false, 0, 0, std::nullopt, false, false},
        {"map after stopping began", 2, false, 720, 0, std::nullopt, false, false},
        {"mapping refused", 1, false, 720, 3, 720u, false, true},
        {"removal refused", 2, true, 0, 2, 0u, true, true},
    };
    gateway_network network;
    main_thread_in_netns here(network.client());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fake_gateway_options options;
        options.natpmp_result = r.gateway_result;
        std::optional<fake_gateway> gateway;
        // A fresh gateway is built for each row, so its request list holds only that row's
        // requests.
        gateway.emplace(network.gateway(), gateway_network::gateway_address, options);
        captured_log log;

        // Declared const, the state is only read by natpmp_map_port here.
        const std::atomic<int> state{r.state};
        bool mapped = r.mapped;
        network.client().run([&] { natpmp_map_port(external_port, r.lifetime, state, mapped); });

        const auto requests = gateway->natpmp_requests();
        if (r.sent_lifetime) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].lifetime, *r.sent_lifetime);
        } else {
            EXPECT_THAT(requests, IsEmpty());
        }
        EXPECT_EQ(mapped, r.mapped_after);
        // The failure line appears exactly when the gateway answers with a nonzero result.
        EXPECT_EQ(log.has("NAT-PMP failed : "), r.gateway_result != 0);
        if (r.logs) {
            EXPECT_TRUE(log.has(r.lifetime > 0 ? "NAT-PMP: new port mapping " + port_text
                                               : "NAT-PMP: deleting port mapping " + port_text));
            // "complete" is logged as the last line even when the gateway refused.
            EXPECT_EQ(log.lines().back(), "NAT-PMP: port mapping complete");
        } else {
            EXPECT_THAT(log.lines(), IsEmpty());
        }
    }
}

// What the process's descriptors point to, sorted.
std::vector<std::string> open_descriptors()
{
    std::vector<std::string> open;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        open.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
    std::sort(open.begin(), open.end());
    return open;
}

// Whatever the network, a NAT-PMP job gives back the socket the library opened: the job runs
// every eight minutes for as long as the program does.
TEST(port_mapping, natpmp_job_leaves_no_descriptor_open)
{
    TAVLO_REQUIRE_NETNS();
    const std::atomic<int> running{1};
    auto check = [&](const tavlo::test::netns& client) {
        main_thread_in_netns here(client);
        const std::vector<std::string> before = open_descriptors();
        // Twenty runs in a row would add up to twenty leaked descriptors if a job kept its socket
        // open.
        for (int i = 0; i < 20; ++i) {
            bool mapped = false;
            client.run([&] { natpmp_map_port(external_port, natpmp_lifetime_seconds, running, mapped); });
            EXPECT_FALSE(mapped);
        }
        EXPECT_THAT(open_descriptors(), ElementsAreArray(before));
    };
    {
        SCOPED_TRACE("no default route");
        captured_log log;
        // A namespace with no default route, where the library cannot find a gateway at all.
        tavlo::test::netns unconnected;
        check(unconnected);
        EXPECT_TRUE(log.has("NAT-PMP failed : "));
    }
    {
        SCOPED_TRACE("a gateway that refuses");
        gateway_network network;
        fake_gateway_options refusing;
        refusing.natpmp_result = 3;
        fake_gateway gateway(network.gateway(), gateway_network::gateway_address, refusing);
        check(network.client());
        // The library resends a request whose answer is late, so at least one each.
        EXPECT_GE(gateway.natpmp_requests().size(), 20u);
    }
}

// Bytes that end right where an unreadable page begins: a read past them faults.
class bytes_before_a_hole {
public:
    // Rounds the size up to whole pages (47 bytes on 4096-byte pages gives 4096), maps one extra
    // page and makes it inaccessible. The bytes are copied so that their last byte sits just
    // before that page. With empty input, readable_ is 0 and the view starts at the inaccessible
    // page.
    explicit bytes_before_a_hole(const std::string& bytes)
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        readable_ = (bytes.size() + page - 1) / page * page;
        void* mapped = ::mmap(nullptr, readable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(mapped);
        if (::mprotect(base_ + readable_, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        std::memcpy(base_ + readable_ - bytes.size(), bytes.data(), bytes.size());
        view_ = std::string_view(base_ + readable_ - bytes.size(), bytes.size());
    }
    // Unmaps the same length that was mapped, including the protected page.
    ~bytes_before_a_hole() { ::munmap(base_, readable_ + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))); }
    // Copying is deleted, since two copies would unmap the same pages twice.
    bytes_before_a_hole(const bytes_before_a_hole&) = delete;
    bytes_before_a_hole& operator=(const bytes_before_a_hole&) = delete;

    std::string_view view() const { return view_; }

private:
    char* base_ = nullptr;
    std::size_t readable_ = 0;
    std::string_view view_;
};

// Any device on the network that answers discovery hands us its description: whatever it
// holds, nothing past its last byte is read, and a gateway's own still parses.
TEST(port_mapping, a_device_description_is_parsed_without_reading_past_its_end)
{
    const std::string gateway =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
        "urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList><service><serviceType>"
        "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL>"
        "</service></serviceList></device></root>";
    // The explicit length of 47 keeps the embedded NUL bytes, which a C string constructor would
    // stop at.
    const std::string cut_by_nul("<as-upnp-org:service:WANIPConnection\0\0\0\0erwire:", 47);
    std::string cut_by_spaces = cut_by_nul;
    std::replace(cut_by_spaces.begin(), cut_by_spaces.end(), '\0', ' ');
    struct description_case {
        const char* what;
        std::string bytes;
        bool parsed;
        const char* service_type;
        const char* control_url;
    };
    // Parsing fails on embedded or trailing NUL bytes and on very long input. When it fails, and
    // for inputs without a complete service, the service type and control URL are expected to be
    // empty.
    const description_case cases[] = {
        {"a gateway's description", gateway, true, "urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn"},
        {"a service type cut by NUL bytes", cut_by_nul, false, "", ""},
        {"the same cut by spaces", cut_by_spaces, true, "", ""},
        {"an unclosed tag", "<root><device><serviceType", true, "", ""},
        {"a NUL as the last byte", gateway + std::string(1, '\0'), false, "", ""},
        {"longer than any gateway's", gateway + std::string(70'000, ' '), false, "", ""},
        {"nothing", "", true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes_before_a_hole placed(c.bytes);
        IGDdatas data{};
        // Filled beforehand so each case shows the field was overwritten, even when parsing fails.
        std::strcpy(data.first.servicetype, "left from before");
        EXPECT_EQ(parse_gateway_description(placed.view(), data), c.parsed);
        EXPECT_STREQ(data.first.servicetype, c.service_type);
        EXPECT_STREQ(data.first.controlurl, c.control_url);
    }
}

}  // namespace
