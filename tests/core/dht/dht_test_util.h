/*
 * Shared DHT test helpers: SHA-1 and Ed25519 callbacks built on sha1_digest and libsodium, address
 * parsing, and builders for hand-encoded KRPC messages. Two UDPSocketInterface implementations
 * carry a node's traffic. CapturingSocket queues every outgoing datagram in send order so a test
 * can inspect replies without a network. LoopbackSocket binds a real kernel socket for tests that
 * need actual packets. NodeFixture wires a DhtImpl to one of these sockets with a manual clock and
 * a fixed seed, so the test drives all time and randomness, and it holds the node's reference for
 * its own lifetime.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/dht/dht_clock.h"
#include "core/dht/dht_impl.h"
#include "core/dht/net_address.h"
#include "core/dht/udp_socket_interface.h"
#include "core/foundation/sha1.h"

namespace dht_test {

inline std::string bytes(const void* p, size_t n)
{
    // Copies exactly n bytes, so zero bytes inside digests and compact addresses are kept rather
    // than ending the string.
    return std::string(static_cast<const char*>(p), n);
}

inline std::string sha1(const std::string& s)
{
    const sha1_hash h = sha1_digest(s.data(), s.size());
    // The result is the raw 20-byte digest, not hex, so it compares directly with the ids and
    // targets the node returns.
    return bytes(h.data(), 20);
}

// Has the shape set_sha1_callback takes and writes the 20-byte digest into out.
inline void sha1_callback(unsigned char out[20], const unsigned char* b, size_t n)
{
    const sha1_hash h = sha1_digest(b, n);
    std::memcpy(out, h.data(), 20);
}

inline bool verify_callback(const unsigned char sig[64], const unsigned char* msg, size_t n, const unsigned char pk[32])
{
    // libsodium returns 0 only when the signature checks against pk, and any other result becomes
    // false.
    return crypto_sign_verify_detached(sig, msg, n, pk) == 0;
}

inline void sign_callback(unsigned char sig[64], const unsigned char* msg, size_t n, const unsigned char sk[64])
{
    crypto_sign_detached(sig, nullptr, msg, n, sk);
}

inline NetAddress addr(const char* text)
{
    bool ok = false;
    NetAddress a = NetAddress::parse(text, &ok);
    // Throws so a mistyped test address fails at once instead of turning into an unset address.
    if (!ok) throw std::runtime_error(std::string("bad address ") + text);
    return a;
}

inline std::string compact(const NetAddress& a)
{
    unsigned char out[18];
    // The buffer fits the largest form, 16 address bytes plus 2 port bytes, and only the count
    // that compact reports is kept.
    return bytes(out, a.compact(out, true));
}

// A socket that keeps what the node sends instead of sending it.
class CapturingSocket : public UDPSocketInterface {
public:
    // One captured send: the destination and the exact payload bytes.
    struct Datagram {
        NetAddress to;
        std::string data;
    };
    void send_to(const NetAddress& to, const unsigned char* b, size_t n, uint32_t) override
    {
        // Appends in send order and ignores the flags argument.
        sent.push_back({to, bytes(b, n)});
    }
    NetAddress local_address() override { return NetAddress(0x7f000001u, 6881); }

    Datagram take()
    {
        // Throwing instead of returning an empty datagram makes a test fail exactly where it
        // expected a reply.
        if (sent.empty()) throw std::runtime_error("nothing was sent");
        // Takes the oldest datagram first, so repeated take() calls walk the replies in the order
        // they were sent.
        Datagram d = sent.front();
        sent.pop_front();
        return d;
    }

    std::deque<Datagram> sent;
};

// A real UDP socket with a free port on 127.0.0.1, or on another loopback address;
// `type_flags` (SOCK_NONBLOCK) go to socket(2).
class LoopbackSocket : public UDPSocketInterface {
public:
    explicit LoopbackSocket(uint32_t ipv4 = INADDR_LOOPBACK, int type_flags = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | type_flags, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(ipv4);
        // The port is left at 0, so the kernel picks a free one and parallel tests do not clash.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        // Stores the port the kernel chose so local_address reports the real endpoint.
        local_ = NetAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa));
    }
    ~LoopbackSocket() override { ::close(fd_); }

    void send_to(const NetAddress& to, const unsigned char* b, size_t n, uint32_t) override
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // Builds only IPv4 destinations, which matches the AF_INET socket.
        sa.sin_addr.s_addr = htonl(to.ipv4());
        sa.sin_port = htons(to.port);
        ::sendto(fd_, b, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    void send(const NetAddress& to, const std::string& data)
    {
        send_to(to, reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0);
    }
    NetAddress local_address() override { return local_; }
    int fd() const { return fd_; }

    // One datagram, or false when none came before the deadline.
    bool receive(std::string* data, NetAddress* from, std::chrono::milliseconds deadline = std::chrono::seconds(5))
    {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on timeout and a negative value on error, and both mean no datagram.
        if (::poll(&p, 1, int(deadline.count())) <= 0) return false;
        // 64 KiB holds the largest UDP payload, so a datagram is never cut short.
        unsigned char buffer[65536];
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) return false;
        *data = bytes(buffer, size_t(n));
        *from = NetAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        return true;
    }

private:
    int fd_ = -1;
    NetAddress local_;
};

// KRPC text builders for the tests' own queries.
inline std::string str(const std::string& s)
{
    // Bencoded byte string: length, colon, then the raw bytes, so "ping" becomes "4:ping".
    return std::to_string(s.size()) + ":" + s;
}

inline std::string query(const std::string& name, const std::string& args, const std::string& tid,
                         const std::string& extra_top = "")
{
    // args must already be encoded key/value pairs, and extra_top entries land between a and q.
    // For example, query("ping", "2:id20:<id>", "aa") gives
    // d1:ad2:id20:<id>e1:q4:ping1:t2:aa1:y1:qe.
    return "d1:ad" + args + "e" + extra_top + "1:q" + str(name) + "1:t" + str(tid) + "1:y1:qe";
}

inline std::string reply_tail(const std::string& tid)
{
    // Tail of a reply: the transaction id, a v entry, y set to r, and the closing e. The caller
    // supplies the opening d and the r dictionary.
    return "1:t" + str(tid) + "1:v4:" + std::string("ct\x00\x01", 4) + "1:y1:re";
}

inline std::string id_of(char fill)
{
    // A 20-byte id made of one repeated character, which gives easy-to-read distinct ids.
    return std::string(20, fill);
}

// A node with libsodium-backed callbacks on virtual time and a fixed seed.
struct NodeFixture {
    // The manual clock and a fixed seed go in through DhtEnvironment, so random ids and timings
    // repeat from run to run. The same socket is passed for both socket parameters.
    explicit NodeFixture(UDPSocketInterface* socket, ExternalAddressVoter* voter = nullptr, uint64_t seed = 1,
                         DhtLoadCallback load = nullptr, DhtSaveCallback save = nullptr)
    {
        DhtEnvironment env;
        env.clock = &clock;
        env.seeded = true;
        env.seed = seed;
        node = new DhtImpl(socket, socket, std::move(save), std::move(load), voter, env);
        // The fixture takes one reference here and gives it back in the destructor, so the node
        // lives exactly as long as the fixture.
        node->add_ref();
        node->set_sha1_callback(sha1_callback);
        node->set_ed25519_verify_callback(verify_callback);
        node->set_ed25519_sign_callback(sign_callback);
        node->set_version("ct", 0, 1);
        // Enabled with rate 0. Tests that need a byte quota call enable again with their own rate.
        node->enable(true, 0);
    }
    ~NodeFixture() { node->release(); }
    // A copy would release the same node a second time.
    NodeFixture(const NodeFixture&) = delete;
    NodeFixture& operator=(const NodeFixture&) = delete;

    std::string own_id() const { return bytes(node->own_id_bytes(), 20); }

    // The node keeps a pointer to this clock, so the fixture must outlive every use of the node.
    ManualDhtClock clock;
    DhtImpl* node = nullptr;
};

}  // namespace dht_test
