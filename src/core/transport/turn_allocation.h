#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/transport/chat_endpoint.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/stun_message.h"

class udp_socket;
class random_source;

// The requests and indications the client sends, byte for byte.
std::string turn_allocate_request(const stun_transaction_id& id);
std::string turn_refresh_request(const stun_transaction_id& id, std::uint32_t lifetime);
std::string turn_create_permission_request(const stun_transaction_id& id,
                                           const std::vector<boost::asio::ip::address>& peers);
std::string turn_send_indication(const stun_transaction_id& id, const boost::asio::ip::udp::endpoint& peer,
                                 const void* data, std::size_t length);

// Our allocation on one TURN server, kept over the external socket so that peers can reach
// us at the relayed address. Unauthenticated: a server that asks for credentials is asked
// again once per timer run and never answered with any. Communicator thread only.
class turn_allocation {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    enum : std::int32_t { state_requested = 0, state_allocated = 1 };

    static constexpr std::uint32_t allocate_lifetime = 300;
    static constexpr std::uint32_t refresh_lifetime = 600;
    // Peers we let in, and peers we remember as reaching us through the allocation; the
    // oldest make way.
    static constexpr std::size_t max_permissions = 64;
    static constexpr std::size_t max_relayed_peers = 64;

    turn_allocation(udp_socket* socket, const endpoint& server, random_source* random = nullptr);

    // Sends an Allocate request; an unanswered one is sent again under the same
    // transaction id, so that the server can recognise the retransmission.
    bool allocate();
    // One run of the relay ping timer: exactly one allocation request (Refresh while
    // allocated, else Allocate), then the permissions for our peers while allocated.
    bool refresh();
    // A reply from the server. Only replies to our own outstanding requests count. True
    // when it taught us the relayed address, or was an error reply (the next timer run
    // asks again); false for anything else.
    bool handle_response(const char* datagram, std::size_t length);
    // A datagram from `source`. True when it is a Data indication from our server: its
    // payload now starts the buffer with its length in `length`, and the peer's TURN slot
    // holds the peer's address as the server saw it (the server's own address when the
    // indication names none), also given in `from_peer`. Answers to that address go back
    // through the allocation (turn_socket). Replies to our requests are handed to
    // handle_response and give false.
    bool unwrap_data(const endpoint& source, char* buffer, std::size_t& length, chat_endpoint& peer,
                     endpoint* from_peer = nullptr);

    // Lets datagrams from that peer address in through the relayed address; kept and
    // renewed at every timer run. False while there is no allocation (the address is let in
    // once there is one).
    bool create_permission(const boost::asio::ip::address& peer);
    // Sends the payload from the relayed address to the peer (a Send indication).
    bool send_indication(const endpoint& peer, const void* data, std::size_t length);
    // Whether that peer has reached us through the allocation, so that answers to it must
    // leave through the relayed address too.
    bool reaches(const endpoint& peer) const;

    std::int32_t state() const { return state_; }
    const endpoint& server() const { return server_; }
    const endpoint& relayed() const { return relayed_; }
    const std::vector<boost::asio::ip::address>& permissions() const { return permissions_; }

private:
    struct outstanding {
        stun_transaction_id id;
        std::uint16_t method;
    };

    stun_transaction_id new_transaction_id(std::uint16_t method);
    bool send_permissions(const std::vector<boost::asio::ip::address>& peers);
    void remember_relayed_peer(const endpoint& peer);
    bool send(const std::string& message);
    const outstanding* find_outstanding(const stun_transaction_id& id) const;
    void forget_outstanding(const stun_transaction_id& id);

    std::int32_t state_ = state_requested;
    udp_socket* socket_;
    endpoint server_;
    endpoint relayed_;
    random_source* random_;
    std::deque<outstanding> outstanding_;
    // Transaction id of an Allocate that has had no reply yet.
    std::optional<stun_transaction_id> allocate_id_;
    std::vector<boost::asio::ip::address> permissions_;
    std::deque<endpoint> relayed_peers_;
};

// What the connection manager sends through when the core keeps a TURN allocation: peers
// that reached us through the allocation are answered through it (Send indications from the
// relayed address, which a standard TURN server requires); everything else goes out
// directly, and the address it goes to is let in through the allocation, so that the peers
// we talk to can also reach us at the relayed address.
class turn_socket final : public socket_interface {
public:
    explicit turn_socket(socket_interface* direct, turn_allocation* turn = nullptr) : direct_(direct), turn_(turn) {}

    // The allocation is replaced whenever the server name resolves again; null for none.
    void set_allocation(turn_allocation* turn) { turn_ = turn; }

    void send(const boost::asio::ip::udp::endpoint& destination, const void* data, int length,
              boost::system::error_code& error) override;
    std::uint16_t local_port() override { return direct_->local_port(); }

private:
    socket_interface* direct_;
    turn_allocation* turn_;
};
