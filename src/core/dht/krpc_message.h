#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bencoding/benc_entity.h"
#include "core/dht/udp_socket_interface.h"

// Kinds of "y".
enum DhtMessageKind : int { kDhtUnknownMessage = 0, kDhtQuery = 1, kDhtReply = 2, kDhtError = 3 };

// Kinds of "q".
enum DhtQueryKind : int {
    kDhtUnknownQuery = 0,
    kDhtPing = 1,
    kDhtFindNode = 2,
    kDhtGetPeers = 3,
    kDhtAnnouncePeer = 4,
    kDhtVote = 5,
    kDhtGet = 6,
    kDhtPut = 7,
};

// A byte string inside the message (the parse tree or the datagram); null when absent.
struct DhtBytes {
    const unsigned char* data = nullptr;
    size_t length = 0;

    bool present() const { return data != nullptr; }
    bool empty() const { return length == 0; }
};

// One received KRPC datagram, read once. Byte strings point into the parse tree held here or
// into the datagram, so the message must not outlive either.
struct DhtMessage {
    DhtMessage() = default;
    DhtMessage(const DhtMessage&) = delete;
    DhtMessage& operator=(const DhtMessage&) = delete;

    // Parses the datagram; `parsed` tells whether it was one bencoded dictionary. Queries in
    // key order are read in place; replies, errors, puts and anything unusual take the tree.
    void parse(const unsigned char* bytes, size_t length);
    // The same reading through the whole parse tree, always.
    void parse_tree(const unsigned char* bytes, size_t length);

    bool parsed = false;
    int kind = kDhtUnknownMessage;
    int query = kDhtUnknownQuery;
    DhtBytes transaction;
    DhtBytes version;
    DhtBytes reported_ip;
    bool read_only = false;
    DhtBytes query_name;
    bool has_arguments = false;
    bool arguments_valid = false;
    DhtBytes id;      // 20 bytes when present
    DhtBytes target;  // 20 bytes when present ("target" or "info_hash")
    DhtBytes name;
    int scrape = 0;
    int noseed = 0;
    int64_t port = -1;
    int seed = 0;
    int implied_port = 0;
    DhtBytes token;
    int vote = 0;
    bool has_sequence = false;
    int64_t sequence = 0;
    bool has_cas = false;
    int64_t cas = 0;
    DhtBytes signature;
    DhtBytes key;
    DhtBytes salt;   // "salt" of a put: part of the item's name and of what is signed
    DhtBytes value;  // the encoded "v" of "a" or "r", exactly as it lies in the datagram
    DhtBytes nodes;  // "nodes" of "r"
    int error_code = 0;
    DhtBytes error_text;
    // What the traffic counters call it: set only when the whole datagram was one bencoded value.
    DhtDatagramKind datagram_kind = kDhtDatagramOther;

    // The dictionaries, for readers of the less common fields; only from the tree (replies,
    // errors, puts), null when the query was read in place.
    const BencodedDict* arguments = nullptr;
    const BencodedDict* reply = nullptr;

private:
    bool read_in_place(const unsigned char* bytes, size_t length);

    BencEntity root_;
};

// The shared empty message given to listeners for outcomes without an answer.
const DhtMessage& empty_dht_message();
