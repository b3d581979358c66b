#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "core/foundation/key_handle.h"
#include "core/transport/chat_endpoint.h"

// What happens to a connection: connected, data, failed (ECONNREFUSED), idle (eof) or reset
// (ECONNRESET). Arguments: error, data, length, local connection id, the peer's long-term
// key, the connection's routes. Data, key and routes are valid only during the call.
using connection_event_handler = std::function<void(const boost::system::error_code&, const char*, int, unsigned,
                                                    const public_key_t&, const chat_endpoint&)>;

// Asked for every valid REQUEST with its source and purpose; false drops it unanswered.
using endpoint_filter = std::function<bool(const chat_endpoint&, unsigned char)>;

// Whether a peer's long-term key belongs to one of the user's contacts.
using contact_test = std::function<bool(const public_key_t&)>;

// How the rest of the core opens, uses and re-routes peer connections.
class connection_manager_interface {
public:
    virtual const std::uint8_t* public_key() = 0;
    virtual const std::uint8_t* secret_key() = 0;
    virtual bool send(unsigned id, const void* data, std::size_t length, const public_key_t& peer_key) = 0;
    virtual unsigned connect(const chat_endpoint& peer_routes, const public_key_t& peer_key, unsigned char purpose,
                             const chat_endpoint& own_relay_routes) = 0;
    virtual unsigned reconnect(unsigned id, const chat_endpoint& new_peer_routes) = 0;
    virtual void close(unsigned id) = 0;
    virtual chat_endpoint endpoint(unsigned id) = 0;
    virtual bool is_established(unsigned id) = 0;
    virtual std::int64_t age(unsigned id, std::int64_t now) = 0;
    virtual bool should_replace(unsigned current_id, unsigned candidate_id) = 0;
    // Payloads waiting for the handshake of a connection, also while its failure is being
    // reported; null for an unknown id.
    virtual std::list<std::string>* queued_payloads(unsigned id) = 0;
    // Runs the callback now when no handshake is in progress, else when the last one ends
    // (and again whenever the last one ends later). Without handshakes of its own, at once.
    virtual void when_no_pending(std::function<void()> callback) { callback(); }

protected:
    ~connection_manager_interface() = default;
};
