// About a hundred nodes on real UDP sockets, each on its own 127.0.0.N address, on virtual
// time: items travel between them, and hostile nodes cannot fool or stall a put or a get.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dht_test_util.h"

namespace {

using namespace dht_test;

// What a hand-written node does with a datagram; it answers through its own socket.
using Handler = std::function<void(LoopbackSocket& self, const std::string& datagram, const NetAddress& from)>;

// run_until builds its poll list in endpoints_ order, so the list's index i is also the
// endpoint's.
struct Endpoint {
    std::unique_ptr<LoopbackSocket> socket;
    Handler handler;
};

// The network: node 0 is the router, handlers stand in for hostile nodes.
class LoopbackNetwork {
public:
    explicit LoopbackNetwork(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            auto socket = std::make_unique<LoopbackSocket>(0x7f000000u + 10 + uint32_t(i), SOCK_NONBLOCK);
            DhtEnvironment env;
            env.clock = &clock;
            env.seeded = true;
            // Each node gets its own fixed seed.
            env.seed = 100 + i;
            DhtImpl* node = new DhtImpl(socket.get(), socket.get(), nullptr, nullptr, nullptr, env);
            // Balanced by the release in the destructor.
            node->add_ref();
            node->set_sha1_callback(sha1_callback);
            node->set_ed25519_verify_callback(verify_callback);
            node->set_ed25519_sign_callback(sign_callback);
            node->set_version("ct", 0, 1);
            node->set_skip_recently_seen(false);
            node->set_refresh_interval(1);
            // Node 0's socket already exists, because endpoints_[0] was pushed in the first pass
            // of this loop.
            if (i > 0) node->add_bootstrap_node(endpoints_[0].socket->local_address());
            node->enable(true, 0);
            nodes.push_back(node);
            Endpoint e;
            // The raw pointer stays valid until the destructor releases the nodes.
            e.handler = [node](LoopbackSocket&, const std::string& d, const NetAddress& from) {
                node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(d.data()), d.size(), from);
            };
            e.socket = std::move(socket);
            endpoints_.push_back(std::move(e));
        }
    }
    ~LoopbackNetwork()
    {
        // Releases happen in the destructor body, before endpoints_ and its sockets are destroyed.
        for (DhtImpl* n : nodes) n->release();
    }

    // A socket whose datagrams go to the handler; its address is returned.
    NetAddress add_handler(uint32_t ipv4, Handler handler)
    {
        Endpoint e;
        e.socket = std::make_unique<LoopbackSocket>(ipv4, SOCK_NONBLOCK);
        e.handler = std::move(handler);
        const NetAddress a = e.socket->local_address();
        endpoints_.push_back(std::move(e));
        return a;
    }

    // Delivers every datagram; when all is quiet, virtual time moves on by 100 ms and each
    // whole second ticks the nodes. True when `done` held within `virtual_ms`.
    bool run_until(const std::function<bool()>& done, uint64_t virtual_ms)
    {
        // A wall-clock cap ends a run whose network never goes quiet.
        const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const uint64_t end = clock.milliseconds() + virtual_ms;
        std::vector<pollfd> fds;
        for (const Endpoint& e : endpoints_) fds.push_back(pollfd{e.socket->fd(), POLLIN, 0});
        while (!done()) {
            if (std::chrono::steady_clock::now() > real_deadline) return false;
            for (pollfd& p : fds) p.revents = 0;
            // A zero timeout makes poll report only datagrams already waiting. Any found are
            // delivered, and the continue skips the clock, so virtual time moves only while the
            // sockets are idle.
            if (::poll(fds.data(), fds.size(), 0) > 0) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    if ((fds[i].revents & POLLIN) == 0) continue;
                    unsigned char buffer[2048];
                    sockaddr_storage ss{};
                    socklen_t len = sizeof ss;
                    const ssize_t n =
                        ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&ss), &len);
                    if (n <= 0) continue;
                    endpoints_[i].handler(*endpoints_[i].socket, bytes(buffer, size_t(n)),
                                          NetAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)));
                }
                continue;
            }
            // The virtual deadline is checked only when all is quiet, so pending datagrams are
            // still delivered.
            if (clock.milliseconds() >= end) return false;
            clock.advance_ms(100);
            // With 100 ms steps, the nodes tick once every ten quiet steps.
            if (clock.milliseconds() % 1000 == 0) {
                for (DhtImpl* n : nodes) n->tick();
            }
        }
        return true;
    }
    void run_for(uint64_t virtual_ms)
    {
        // done never holds, so this runs the whole span and the false result is ignored.
        run_until([] { return false; }, virtual_ms);
    }

    ManualDhtClock clock;
    std::vector<DhtImpl*> nodes;

private:
    std::vector<Endpoint> endpoints_;
};

struct Outcome {
    int done_calls = 0;
    // -2 is neither a count nor the -1 the tests expect for a failed put, so an untouched outcome
    // cannot pass either check.
    int stored = -2;
    std::vector<std::string> values;
    std::vector<int64_t> sequences;
    std::string to_store;
};

void note_done(void* context, int stored)
{
    auto* o = static_cast<Outcome*>(context);
    ++o->done_calls;
    o->stored = stored;
}

void note_value(void* context, const std::vector<char>& value)
{
    static_cast<Outcome*>(context)->values.emplace_back(value.begin(), value.end());
    // A get reports only through this callback, so it also counts as the get being done.
    ++static_cast<Outcome*>(context)->done_calls;
}

int note_data(void* context, const std::vector<char>& value, int64_t sequence, const NetAddress&)
{
    auto* o = static_cast<Outcome*>(context);
    o->values.emplace_back(value.begin(), value.end());
    o->sequences.push_back(sequence);
    return 0;
}

// to_store is already bencoded, e.g. "5:hello", and is handed over as the value.
int store_text(void* context, std::vector<char>& value, int64_t, const NetAddress&)
{
    const std::string& text = static_cast<Outcome*>(context)->to_store;
    value.assign(text.begin(), text.end());
    return 0;
}

struct Keys {
    // Ed25519: 32-byte public key, 64-byte secret key.
    Keys() { crypto_sign_keypair(pk, sk); }
    unsigned char pk[32];
    unsigned char sk[64];
};

// The signed text of a mutable item.
std::string signed_text(int64_t seq, const std::string& value)
{
    // For seq 1 and value "5:hello" this gives "3:seqi1e1:v5:hello". The value is already
    // bencoded, so it is appended as it stands.
    return "3:seqi" + std::to_string(seq) + "e1:v" + value;
}

std::string signature(const Keys& k, int64_t seq, const std::string& value)
{
    unsigned char sig[64];
    const std::string text = signed_text(seq, value);
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), k.sk);
    return bytes(sig, 64);
}

std::string target_of(const Keys& k)
{
    // With no salt, the target of a mutable item is the SHA-1 of the 32-byte public key.
    return sha1(bytes(k.pk, 32));
}

// An id one bit away from the target: nearer than any real node.
DhtId next_to(const std::string& target)
{
    DhtId id = DhtId::from_bytes(reinterpret_cast<const unsigned char*>(target.data()));
    id.flip_bit(0);
    return id;
}

class DhtLoopbackNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        net_ = new LoopbackNetwork(100);
        // All tests share one 100-node network that has had 120 virtual seconds to fill its
        // routing tables. Handlers added by one test stay for the tests after it.
        net_->run_for(120000);
    }
    static void TearDownTestSuite()
    {
        delete net_;
        net_ = nullptr;
    }
    static LoopbackNetwork* net_;
};
LoopbackNetwork* DhtLoopbackNetwork::net_ = nullptr;

TEST_F(DhtLoopbackNetwork, AnItemPutByOneNodeIsReadByAnother)
{
    LoopbackNetwork& net = *net_;
    for (DhtImpl* n : net.nodes) EXPECT_GT(n->node_count(), 7);

    Outcome put;
    const std::string text = "a message for later";
    const DhtTarget target = net.nodes[17]->immutable_put(reinterpret_cast<const unsigned char*>(text.data()),
                                                          text.size(), note_done, &put);
    ASSERT_TRUE(net.run_until([&] { return put.done_calls > 0; }, 30000));
    EXPECT_GE(put.stored, 8);

    Outcome got;
    net.nodes[83]->get(note_value, &got, target);
    ASSERT_TRUE(net.run_until([&] { return got.done_calls > 0; }, 30000));
    ASSERT_EQ(got.values.size(), 1u);
    // Values come back bencoded: the text has 19 bytes, so "19:a message for later".
    EXPECT_EQ(got.values[0], std::to_string(text.size()) + ":" + text);

    Keys keys;
    Outcome mput;
    mput.to_store = "5:hello";
    net.nodes[40]->put(keys.pk, keys.sk, store_text, note_done, nullptr, &mput, kDhtFlagCompareAndSwap, 0);
    ASSERT_TRUE(net.run_until([&] { return mput.done_calls > 0; }, 30000));
    EXPECT_GE(mput.stored, 8);

    // A second put reads the first value and stores the next sequence number.
    Outcome update;
    update.to_store = "5:world";
    net.nodes[60]->put(keys.pk, keys.sk, store_text, note_done, note_data, &update, kDhtFlagCompareAndSwap, 0);
    ASSERT_TRUE(net.run_until([&] { return update.done_calls > 0; }, 30000));
    ASSERT_FALSE(update.values.empty());
    EXPECT_EQ(update.values[0], "5:hello");
    // The first put stored sequence 1, so this put stores 2, which the read below checks.
    EXPECT_EQ(update.sequences[0], 1);
    EXPECT_GE(update.stored, 8);

    Outcome read;
    const unsigned char no_secret[64] = {};
    net.nodes[91]->put(keys.pk, no_secret, nullptr, nullptr, note_data, &read, kDhtFlagLookupOnly, 0);
    // A lookup-only put has no done callback, so the run waits until the node has no lookups left.
    ASSERT_TRUE(net.run_until([&] { return !net.nodes[91]->has_active_lookups(); }, 30000));
    ASSERT_FALSE(read.values.empty());
    // back() is the latest value the lookup reported.
    EXPECT_EQ(read.values.back(), "5:world");
    EXPECT_EQ(read.sequences.back(), 2);
}

TEST_F(DhtLoopbackNetwork, ForgedMutableValuesAreRefused)
{
    LoopbackNetwork& net = *net_;
    Keys owner, other;
    Outcome genuine;
    genuine.to_store = "4:real";
    net.nodes[5]->put(owner.pk, owner.sk, store_text, note_done, nullptr, &genuine, 0, 0);
    ASSERT_TRUE(net.run_until([&] { return genuine.done_calls > 0; }, 30000));
    ASSERT_GE(genuine.stored, 8);

    const std::string target = target_of(owner);
    struct Forgery {
        const char* name;
        std::string key;
        std::string sig;
    };
    const std::string fake = "4:fake";
    const std::vector<Forgery> forgeries = {
        {"another key, validly signed", bytes(other.pk, 32), signature(other, 99, fake)},
        {"the right key, a bad signature", bytes(owner.pk, 32), std::string(64, 's')},
        {"the right key, signed by another", bytes(owner.pk, 32), signature(other, 99, fake)},
    };
    for (size_t f = 0; f < forgeries.size(); ++f) {
        const Forgery forgery = forgeries[f];
        // The forger sits next to the target and answers every get with its forgery.
        const std::string forger_id(20, char(0x40 + f));
        auto asked = std::make_shared<int>(0);
        const NetAddress forger = net.add_handler(
            0x7f000000u + 200 + uint32_t(f),
            [forgery, forger_id, fake, asked](LoopbackSocket& self, const std::string& d, const NetAddress& from) {
            DhtMessage m;
            m.parse(reinterpret_cast<const unsigned char*>(d.data()), d.size());
            if (m.kind != kDhtQuery || m.query != kDhtGet) return;
            ++*asked;
            // The forged item claims sequence 99, far above the genuine 1, so a reader taking the
            // newest value without checking it would pick the forgery.
            const std::string reply = "d1:rd2:id20:" + forger_id + "1:k32:" + forgery.key + "5:nodes0:" +
                                      "3:seqi99e3:sig64:" + forgery.sig + "5:token4:tokn1:v" + fake + "e" +
                                      reply_tail(bytes(m.transaction.data, m.transaction.length));
                self.send_to(from, reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), 0);
            });
        DhtImpl* reader = net.nodes[70 + f];
        // Placing the forger one bit from the target in the reader's table makes the lookup ask
        // it.
        reader->update_node(DhtNodeAddress{next_to(target), forger}, true, 20);

        Outcome read;
        const unsigned char no_secret[64] = {};
        reader->put(owner.pk, no_secret, nullptr, nullptr, note_data, &read, kDhtFlagLookupOnly, 0);
        ASSERT_TRUE(net.run_until([&] { return !reader->has_active_lookups(); }, 30000)) << forgery.name;
        // The forger was asked, so the refusal was actually tested.
        EXPECT_GT(*asked, 0) << forgery.name;
        ASSERT_FALSE(read.values.empty()) << forgery.name;
        for (size_t i = 0; i < read.values.size(); ++i) {
            EXPECT_EQ(read.values[i], "4:real") << forgery.name;
            EXPECT_EQ(read.sequences[i], 1) << forgery.name;
        }
    }
}

TEST_F(DhtLoopbackNetwork, OversizePutsFailUpFront)
{
    LoopbackNetwork& net = *net_;
    DhtImpl* node = net.nodes[33];
    const uint64_t sent_before = node->statistic(kDhtStatSent).count;

    Outcome immutable;
    const std::string big(997, 'x');  // "997:" and the bytes make 1001
    node->immutable_put(reinterpret_cast<const unsigned char*>(big.data()), big.size(), note_done, &immutable);
    // The oversize immutable put fails at once: done is called before the network runs.
    EXPECT_EQ(immutable.done_calls, 1);
    EXPECT_EQ(immutable.stored, -1);
    EXPECT_EQ(node->statistic(kDhtStatSent).count, sent_before) << "nothing is asked for a value nobody stores";

    Keys keys;
    Outcome mutable_put;
    mutable_put.to_store = "997:" + big;
    // A mutable value comes from store_text only during the lookup, so the network must run before
    // the size failure is reported.
    node->put(keys.pk, keys.sk, store_text, note_done, nullptr, &mutable_put, 0, 0);
    ASSERT_TRUE(net.run_until([&] { return mutable_put.done_calls > 0; }, 30000));
    EXPECT_EQ(mutable_put.done_calls, 1);
    EXPECT_EQ(mutable_put.stored, -1);

    Outcome fits;
    // "996:" and 996 bytes make 1000, exactly the limit.
    const std::string most(996, 'y');  // exactly 1000 bytes encoded
    node->immutable_put(reinterpret_cast<const unsigned char*>(most.data()), most.size(), note_done, &fits);
    ASSERT_TRUE(net.run_until([&] { return fits.done_calls > 0; }, 30000));
    EXPECT_GE(fits.stored, 8);
}

TEST_F(DhtLoopbackNetwork, ANodeThatAlwaysAnswersSequenceTooLowDoesNotMakeThePutLoop)
{
    LoopbackNetwork& net = *net_;
    Keys keys;
    const std::string target = target_of(keys);
    const std::string nagger_id(20, 'n');
    auto puts_seen = std::make_shared<int>(0);
    const NetAddress nagger = net.add_handler(0x7f000000u + 210, [nagger_id, puts_seen](LoopbackSocket& self,
                                                                                            const std::string& d,
                                                                                            const NetAddress& from) {
        DhtMessage m;
        m.parse(reinterpret_cast<const unsigned char*>(d.data()), d.size());
        if (m.kind != kDhtQuery) return;
        const std::string tid = bytes(m.transaction.data, m.transaction.length);
        std::string reply;
        if (m.query == kDhtGet) {
            // Answers a get with sequence 0 and a token but no value.
            reply = "d1:rd2:id20:" + nagger_id + "5:nodes0:3:seqi0e5:token4:tokne" + reply_tail(tid);
        } else if (m.query == kDhtPut) {
            ++*puts_seen;
            // Every put is refused with bencoded error 302, reporting a sequence number that is
            // too low.
            reply = "d1:eli302e37:Replacement sequence number is lower.e1:rd2:id20:" + nagger_id + "e1:t" +
                    str(tid) + "1:v4:" + std::string("ct\x00\x01", 4) + "1:y1:ee";
        } else {
            return;
        }
        self.send_to(from, reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), 0);
    });
    DhtImpl* writer = net.nodes[52];
    writer->update_node(DhtNodeAddress{next_to(target), nagger}, true, 20);

    Outcome put;
    put.to_store = "4:mine";
    writer->put(keys.pk, keys.sk, store_text, note_done, nullptr, &put, kDhtFlagCompareAndSwap, 0);
    ASSERT_TRUE(net.run_until([&] { return !writer->has_active_lookups(); }, 60000));
    EXPECT_EQ(put.done_calls, 1) << "only the last attempt reports";
    EXPECT_EQ(put.stored, -1);
    EXPECT_EQ(*puts_seen, 3) << "the first put and two restarts";
}

}  // namespace
