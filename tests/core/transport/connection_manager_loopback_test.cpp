// Two connection managers on real loopback sockets, each on its own thread, talking
// through a proxy that loses, reorders and duplicates datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "core/transport/manager_node_traffic.h"
#include "support/manager_node.h"
#include "support/udp_proxy.h"
#include "support/wait.h"

using namespace tavlo::test;
using udp_endpoint = boost::asio::ip::udp::endpoint;

namespace {

// One side: a socket, a manager and a tick timer on a thread of their own.
class node : public manager_node {
public:
    explicit node(std::uint8_t seed, bool answer_first = false)
        : manager_node(seed, [&] {
              manager_node_options options;
              options.answer_first = answer_first;
              return options;
          }())
    {
    }
};

// The numbers of the payloads with the prefix, in arrival order.
std::vector<int> numbers(node& at, const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(at.mutex);
    std::vector<int> out;
    for (const auto& p : at.payloads)
        if (p.rfind(prefix, 0) == 0) out.push_back(std::stoi(p.substr(prefix.size())));
    return out;
}

// Sends count payloads "<prefix><n>" in batches, keeping only a few dozen on their way as an
// application would: a sender that outruns a busy receiver only measures the kernel
// dropping datagrams.
void send_paced(node& from, node& to, unsigned id, const std::string& prefix, int first, int count)
{
    const public_key_t to_key = to.public_key();
    for (int n = first; n < first + count; n += 20) {
        wait_until(
            [&] {
                const auto got = numbers(to, prefix);
                return n - first < 40 || (!got.empty() && *std::max_element(got.begin(), got.end()) >= n - 40);
            },
            std::chrono::seconds(2));
        from.run([&] {
            for (int i = n; i < std::min(n + 20, first + count); ++i) {
                const std::string text = prefix + std::to_string(i);
                from.manager->send(id, text.data(), text.size(), to_key);
            }
        });
    }
}

TEST(ConnectionManagerLoopbackTest, ThousandDataEachWayThroughALossyReorderingDuplicatingProxy)
{
    node alice(1);
    node bob(2, true);
    // The handshake and the queued payloads cross a link that loses and duplicates; the bulk
    // traffic also gets reordered.
    udp_proxy proxy(bob.address, {0.05, 0, 0.05}, 7);

    chat_endpoint to_bob;
    to_bob.fixed[0] = proxy.front();
    const unsigned id = alice.run([&] {
        const unsigned made = alice.manager->connect(to_bob, bob.public_key(), 1, chat_endpoint());
        for (int i = 0; i < 10; ++i) {
            const std::string text = "queued" + std::to_string(i);
            alice.manager->send(made, text.data(), text.size(), bob.public_key());
        }
        return made;
    });
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wait_until([&] { return alice.run([&] { return alice.manager->is_established(id); }); }))
        << "handshake did not complete";

    const auto queued = numbers(bob, "queued");
    EXPECT_TRUE(std::is_sorted(queued.begin(), queued.end()));
    EXPECT_EQ(std::set<int>(queued.begin(), queued.end()).size(), queued.size());

    proxy.set_faults({0.05, 0.05, 0.05});
    send_paced(alice, bob, id, "a", 0, 1000);
    ASSERT_TRUE(wait_until([&] { return last_data_id(bob) != 0; }));
    const unsigned bob_id = last_data_id(bob);
    send_paced(bob, alice, bob_id, "b", 0, 1000);

    // After the lossy stretch a clean one: everything sent now must arrive, so neither
    // receive window has stuck.
    wait_until([&] { return numbers(bob, "a").size() >= 900 && numbers(alice, "b").size() >= 900; },
               std::chrono::seconds(5));
    proxy.set_faults({0, 0, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let held datagrams drain
    send_paced(alice, bob, id, "a", 1000, 20);
    send_paced(bob, alice, bob_id, "b", 1000, 20);
    EXPECT_TRUE(wait_until([&] {
        const auto a = numbers(bob, "a");
        const auto b = numbers(alice, "b");
        return std::count_if(a.begin(), a.end(), [](int n) { return n >= 1000; }) == 20 &&
               std::count_if(b.begin(), b.end(), [](int n) { return n >= 1000; }) == 20;
    })) << "a receive window stuck";

    for (auto* side : {&alice, &bob}) {
        const auto got = numbers(*side, side == &bob ? "a" : "b");
        EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << "a payload was delivered twice";
        EXPECT_GE(got.size(), 900u) << "far more lost than the proxy dropped";
        std::lock_guard<std::mutex> lock(side->mutex);
        EXPECT_TRUE(side->errors.empty()) << "connection ended with error " << side->errors.front();
    }
    EXPECT_GT(proxy.lost(), 0u);
    EXPECT_GT(proxy.reordered(), 0u);
    EXPECT_GT(proxy.duplicated(), 0u);
}

}  // namespace
