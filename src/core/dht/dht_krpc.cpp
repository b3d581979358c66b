// Sending and receiving KRPC datagrams: the send step, outstanding requests, dispatch and
// reply handling.
#include <sodium.h>

#include <cinttypes>
#include <cstring>

#include "core/dht/buffer_printf.h"
#include "core/dht/dht_impl.h"
#include "core/dht/external_address_voter.h"
#include "core/dht/udp_socket_interface.h"

namespace {

// Addresses that a remote party must not make us send to.
bool restricted_address(const NetAddress& a)
{
    if (!a.is_ipv4()) return a.is_local() || a.is_unspecified() || a.address[0] == 0xff;
    const uint32_t n = a.ipv4();
    return a.is_local() || (n >> 24) == 0 || (n >> 28) == 0xe || n == 0xffffffffu;
}

}  // namespace

bool DhtImpl::acceptable_node_address(const NetAddress& node, const NetAddress& source)
{
    // A local source may name any node address; from any other source a restricted address is
    // refused.
    if (source.is_local()) return true;
    return !restricted_address(node);
}

uint32_t DhtImpl::draw_transaction_id()
{
    // Draws random 32-bit ids until none matches an outstanding request, scanning the whole list
    // each time.
    for (;;) {
        uint32_t tid;
        randombytes_buf(&tid, sizeof tid);
        bool taken = false;
        for (DhtRequest* r = requests_head_; r != nullptr && !taken; r = r->next) taken = r->transaction_id == tid;
        if (!taken) return tid;
    }
}

DhtRequest* DhtImpl::new_request(const DhtNodeAddress& node)
{
    auto* r = new DhtRequest;
    r->transaction_id = draw_transaction_id();
    r->node = node;
    r->sent_at = clock_->milliseconds();
    // Requests are appended at the tail, so the list stays in send order.
    if (requests_tail_) requests_tail_->next = r;
    else requests_head_ = r;
    requests_tail_ = r;
    return r;
}

DhtRequest* DhtImpl::unlink_request(uint32_t transaction_id)
{
    DhtRequest* prev = nullptr;
    for (DhtRequest* r = requests_head_; r != nullptr; prev = r, r = r->next) {
        if (r->transaction_id != transaction_id) continue;
        if (prev) prev->next = r->next;
        else requests_head_ = r->next;
        // When the last request is removed the tail moves back to its predecessor, or to null when
        // the list empties.
        if (requests_tail_ == r) requests_tail_ = prev;
        r->next = nullptr;
        return r;
    }
    // Null when no outstanding request has that id; otherwise the caller owns the unlinked
    // request.
    return nullptr;
}

void DhtImpl::destroy_request(DhtRequest* request)
{
    delete request;
}

void DhtImpl::cancel_request(DhtRequest* request)
{
    // If the id is no longer listed, unlink returns null and deleting null does nothing.
    destroy_request(unlink_request(request->transaction_id));
}

void DhtImpl::append_query_tail(OutputBuffer& out, const char* query_name, uint32_t transaction_id,
                                int64_t top_sequence)
{
    // The leading "e" closes the arguments dictionary opened by the caller; "find_node" is written
    // as "e1:q9:find_node".
    buffer_printf(out, "e1:q%d:%s", int(std::strlen(query_name)), query_name);
    if (read_only_) buffer_literal(out, "2:roi1e");
    if (top_sequence > 0) buffer_printf(out, "3:seqi%" PRId64 "e", top_sequence);
    buffer_literal(out, "1:t4:");
    // The transaction id is written as its four raw bytes, in the machine's own byte order, which
    // handle_reply reads back with memcpy.
    buffer_append(out, &transaction_id, 4);
    buffer_literal(out, "1:v4:");
    buffer_append(out, version_, 4);
    buffer_literal(out, "1:y1:qe");
}

DhtRequest* DhtImpl::send_ping(const DhtNodeAddress& node)
{
    // The request is registered before the send, so a reply arriving at once can be matched.
    DhtRequest* request = new_request(node);
    char buffer[120];
    OutputBuffer out(buffer, sizeof buffer);
    buffer_literal(out, "d1:ad2:id20:");
    buffer_append(out, id_bytes_, 20);
    append_query_tail(out, "ping", request->transaction_id);
    if (out.overflowed()) {
        dht_printf("SendPing blob exceeds maximum size.");
        return nullptr;
    }
    send_datagram(out.data(), out.length(), node.address, kDhtDatagramPing);
    return request;
}

DhtRequest* DhtImpl::send_find_node(const DhtNodeAddress& node)
{
    DhtRequest* request = new_request(node);
    const size_t index = bucket_of(node.id);
    DhtId target = id_;
    // When the node's bucket does not hold our own id, the query targets a random id in a
    // neighbouring empty bucket, trying the next bucket before the previous one, or else in the
    // node's own bucket.
    if (!bucket_holds_own_id(index)) {
        size_t chosen = index;
        if (index + 1 < buckets_.size() && buckets_[index + 1]->main.count == 0) chosen = index + 1;
        else if (index > 0 && buckets_[index - 1]->main.count == 0) chosen = index - 1;
        target = random_id_in_bucket(chosen);
    }
    unsigned char target_bytes[20];
    target.to_bytes(target_bytes);
    char buffer[1500];
    OutputBuffer out(buffer, sizeof buffer);
    buffer_literal(out, "d1:ad2:id20:");
    buffer_append(out, id_bytes_, 20);
    buffer_literal(out, "6:target20:");
    buffer_append(out, target_bytes, 20);
    append_query_tail(out, "find_node", request->transaction_id);
    if (out.overflowed()) {
        dht_printf("SendFindNode blob exceeds maximum size.");
        return nullptr;
    }
    send_datagram(out.data(), out.length(), node.address, kDhtDatagramFindNode);
    return request;
}

void DhtImpl::append_ip_field(OutputBuffer& out, const NetAddress& address)
{
    unsigned char compact[18];
    const size_t n = address.compact(compact, true);
    // The compact form is written as a bencoded string under "ip": 6 bytes for an IPv4 address
    // with port.
    if (n == 6) buffer_literal(out, "2:ip6:");
    else buffer_printf(out, "2:ip%d:", int(n));
    buffer_append(out, compact, n);
}

void DhtImpl::send_reply(OutputBuffer& out, const DhtBytes& transaction, size_t query_size, const NetAddress& to)
{
    // Lengths below 10 take one digit, so the header is written directly: length 4 gives "1:t4:".
    if (transaction.length < 10) {
        const char head[5] = {'1', ':', 't', char('0' + transaction.length), ':'};
        buffer_append(out, head, sizeof head);
    } else {
        buffer_printf(out, "1:t%d:", int(transaction.length));
    }
    buffer_append(out, transaction.data, transaction.length);
    finish_reply(out, "1:y1:re", query_size, to, kDhtDatagramReply);
}

void DhtImpl::send_error(OutputBuffer& out, const DhtBytes& transaction, size_t query_size, const NetAddress& to,
                         int code, const char* text)
{
    // Writes the error list [code, text], then an "r" dictionary holding our id, then the
    // transaction.
    buffer_printf(out, "d1:eli%ue%u:%se", unsigned(code), unsigned(std::strlen(text)), text);
    buffer_literal(out, "1:rd2:id20:");
    buffer_append(out, id_bytes_, 20);
    buffer_printf(out, "e1:t%d:", int(transaction.length));
    buffer_append(out, transaction.data, transaction.length);
    finish_reply(out, "1:y1:ee", query_size, to, kDhtDatagramOther);
}

void DhtImpl::finish_reply(OutputBuffer& out, const char* kind, size_t query_size, const NetAddress& to,
                           DhtDatagramKind datagram_kind)
{
    buffer_literal(out, "1:v4:");
    buffer_append(out, version_, 4);
    buffer_append(out, kind, std::strlen(kind));
    // The request size is counted even when the reply is then dropped for overflowing.
    count(kDhtStatRequests, query_size);
    if (out.overflowed()) {
        dht_printf("dht blob exceeds maximum size.");
        return;
    }
    count(kDhtStatRepliesSent, out.length());
    // The source's budget is charged only for a reply actually handed to a socket.
    if (send_datagram(out.data(), out.length(), to, datagram_kind))
        source_budget_.charge(to, out.length(), rate_limit_);
}

bool DhtImpl::send_datagram(const unsigned char* bytes, size_t length, const NetAddress& to, DhtDatagramKind kind)
{
    // A disabled node sends nothing and counts nothing.
    if (!enabled_) return false;
    count(kDhtStatSent, length);
    if (packet_callback_) packet_callback_(bytes, length, 0);
    // The byte quota is charged before the socket is chosen, so it is charged even when no socket
    // exists for the family.
    byte_quota_ -= int64_t(length);
    UDPSocketInterface* socket = to.family == NetAddress::kFamilyIPv4 ? ipv4_socket_ : ipv6_socket_;
    if (socket == nullptr) return false;
    // The socket's own result is not checked; true means only that the datagram was handed to a
    // socket.
    socket->send_to(to, bytes, length, kind);
    return true;
}

bool DhtImpl::process_incoming(const unsigned char* bytes, size_t length, const NetAddress& from)
{
    DhtDatagramKind kind;
    bool read = false;
    // Kind and read flag are filled by read_incoming but not needed by this caller.
    return read_incoming(bytes, length, from, &kind, &read);
}

bool DhtImpl::read_incoming(const unsigned char* bytes, size_t length, const NetAddress& from, DhtDatagramKind* kind,
                            bool* read)
{
    DhtEntryGuard guard(*this);
    if (packet_callback_) packet_callback_(bytes, length, 1);
    count(kDhtStatReceived, length);
    // IPv6 datagrams are counted and dropped, reported as handled.
    if (from.family == NetAddress::kFamilyIPv6) {
        count(kDhtStatIPv6, length);
        return true;
    }
    // Nobody can ask us to answer a broadcast, multicast or unspecified source.
    if (restricted_address(from) && !from.is_local()) {
        count(kDhtStatRestrictedSender, length);
        return true;
    }
    *read = true;
    if (!silent_.empty()) heard_from(from);
    bool fast_result = false;
    // The fast ping path runs even when the node is disabled; the fast query and full parser paths
    // check enabled_.
    if (try_fast_ping(bytes, length, from, &fast_result)) {
        *kind = kDhtDatagramPing;
        count(kDhtStatFastPing, length);
        return fast_result;
    }
    if (enabled_ && try_fast_query(bytes, length, from, kind, &fast_result)) {
        count(kDhtStatFastQuery, length);
        return fast_result;
    }
    DhtMessage message;
    message.parse(bytes, length);
    *kind = message.datagram_kind;
    // A datagram the parser cannot read is the only case here reported as a failure before
    // dispatch.
    if (!message.parsed) {
        count(kDhtStatParseFailed, length);
        return false;
    }
    if (!enabled_) return true;
    return handle_message(message, from, length);
}

// find_node and get in the exact layout nodes like us send them, read without the parser.
// Anything else, including the same query with its keys in another form, takes the parser.
bool DhtImpl::read_fast_query(const unsigned char* b, size_t length, DhtMessage& m)
{
    static const char kFindNode[] = "e1:q9:find_node1:t4:";
    static const char kGet[] = "e1:q3:get1:t4:";
    // Both layouts put "e1:q" at 63 and the name after its length prefix.
    constexpr size_t kNameAt = 63 + 6;
    int query;
    size_t name_end;
    // find_node is 103 bytes: 12 for "d1:ad2:id20:" and 20 for the id reach 32, 11 for
    // "6:target20:" and 20 for the target reach 63, then 20 for the name part, 4 for the
    // transaction, 5 for "1:v4:", 4 for the version and 7 for "1:y1:qe". get is 6 bytes shorter in
    // the name part, giving 97.
    if (length == 103 && std::memcmp(b + 63, kFindNode, sizeof kFindNode - 1) == 0) {
        query = kDhtFindNode;
        name_end = 63 + sizeof kFindNode - 1;
    } else if (length == 97 && std::memcmp(b + 63, kGet, sizeof kGet - 1) == 0) {
        query = kDhtGet;
        name_end = 63 + sizeof kGet - 1;
    } else {
        return false;
    }
    if (std::memcmp(b, "d1:ad2:id20:", 12) != 0 || std::memcmp(b + 32, "6:target20:", 11) != 0 ||
        std::memcmp(b + name_end + 4, "1:v4:", 5) != 0 || std::memcmp(b + name_end + 13, "1:y1:qe", 7) != 0) {
        return false;
    }
    m.parsed = true;
    m.kind = kDhtQuery;
    m.query = query;
    m.has_arguments = m.arguments_valid = true;
    m.id = DhtBytes{b + 12, 20};
    m.target = DhtBytes{b + 43, 20};
    // Both names start 6 bytes after 63, past "e1:q9:" or "e1:q3:".
    m.query_name = DhtBytes{b + kNameAt, query == kDhtFindNode ? 9u : 3u};
    m.transaction = DhtBytes{b + name_end, 4};
    m.version = DhtBytes{b + name_end + 9, 4};
    m.datagram_kind = query == kDhtFindNode ? kDhtDatagramFindNode : kDhtDatagramGet;
    return true;
}

bool DhtImpl::try_fast_query(const unsigned char* b, size_t length, const NetAddress& from, DhtDatagramKind* kind,
                             bool* result)
{
    DhtMessage m;
    if (!read_fast_query(b, length, m)) return false;
    *kind = m.datagram_kind;
    *result = read_only_ ? true : handle_query(m, from, length);
    return true;
}

bool DhtImpl::read_fast_ping(const unsigned char* b, size_t length, DhtMessage& ping)
{
    // The only accepted layout is 67 bytes: id at 12, "e1:q4:ping1:t4:" at 32, the transaction at
    // 47, the version at 56 and "1:y1:qe" at 60.
    if (length != 67 || std::memcmp(b, "d1:ad2:id20:", 12) != 0 || std::memcmp(b + 32, "e1:q4:ping1:t4:", 15) != 0 ||
        std::memcmp(b + 51, "1:v4:", 5) != 0 || std::memcmp(b + 60, "1:y1:qe", 7) != 0) {
        return false;
    }
    ping.parsed = true;
    ping.kind = kDhtQuery;
    ping.query = kDhtPing;
    ping.has_arguments = ping.arguments_valid = true;
    ping.id = DhtBytes{b + 12, 20};
    ping.transaction = DhtBytes{b + 47, 4};
    ping.version = DhtBytes{b + 56, 4};
    ping.query_name = DhtBytes{b + 38, 4};
    ping.datagram_kind = kDhtDatagramPing;
    return true;
}

bool DhtImpl::try_fast_ping(const unsigned char* b, size_t length, const NetAddress& from, bool* result)
{
    DhtMessage ping;
    if (!read_fast_ping(b, length, ping)) return false;
    *result = read_only_ ? true : handle_query(ping, from, length);
    return true;
}

bool DhtImpl::handle_message(DhtMessage& message, const NetAddress& from, size_t size)
{
    // A transaction must be present and at most 16 bytes for any kind of message.
    if (!message.transaction.present() || message.transaction.length > 16) {
        count(kDhtStatBadTransaction, size);
        return false;
    }
    switch (message.kind) {
    case kDhtError: {
        count(kDhtStatErrors, size);
        // Errors are passed on only when their first four transaction bytes match an outstanding
        // request; all others are counted and dropped as handled.
        if (message.transaction.length < 4) return true;
        uint32_t tid;
        std::memcpy(&tid, message.transaction.data, 4);
        bool known = false;
        for (DhtRequest* r = requests_head_; r != nullptr && !known; r = r->next) known = r->transaction_id == tid;
        if (!known) return true;
        return handle_reply(message, from, size);
    }
    case kDhtReply:
        return handle_reply(message, from, size);
    case kDhtQuery:
        // Read-only nodes drop queries silently, reporting them as handled.
        if (read_only_) return true;
        if (message.query != kDhtUnknownQuery && message.arguments_valid) return handle_query(message, from, size);
        count(message.query == kDhtUnknownQuery ? kDhtStatUnknownKind : kDhtStatInvalidArguments, size);
        return false;
    default:
        count(kDhtStatUnknownKind, size);
        return false;
    }
}

bool DhtImpl::handle_reply(DhtMessage& message, const NetAddress& from, size_t size)
{
    // Only four-byte transactions can match, as every request id is written with four bytes.
    if (message.transaction.length != 4) {
        count(kDhtStatUnmatchedReply, size);
        return false;
    }
    uint32_t tid;
    std::memcpy(&tid, message.transaction.data, 4);
    DhtRequest* request = nullptr;
    for (DhtRequest* r = requests_head_; r != nullptr; r = r->next) {
        if (r->transaction_id == tid) {
            request = r;
            break;
        }
    }
    if (request == nullptr) {
        count(kDhtStatUnmatchedReply, size);
        return false;
    }
    DhtNodeAddress node;
    // An error carries no id of its own, so the id recorded when the request was sent is used.
    if (message.kind == kDhtError) {
        node.id = request->node.id;
    } else if (message.id.length == 20) {
        node.id = DhtId::from_bytes(message.id.data);
    } else {
        count(kDhtStatNoReplyId, size);
        return false;
    }
    // The reply must come from the address the request went to; otherwise it is dropped and the
    // request stays outstanding.
    if (!from.same_address_bytes(request->node.address)) {
        count(kDhtStatWrongAddress, size);
        return false;
    }
    node.address = request->node.address;
    count(kDhtStatReplies, size);
    // The request is unlinked before the routing table and the listener are updated, so nothing
    // they do can find or time it out again.
    unlink_request(tid);

    const uint64_t now = clock_->milliseconds();
    // The round trip is clamped to 1..2147483646 ms; a clock that went backward gives 1.
    int rtt = now > request->sent_at ? int(std::min<uint64_t>(now - request->sent_at, 2147483646)) : 1;
    if (rtt < 1) rtt = 1;
    DhtNode* stored = update_node(node, true, rtt);
    record_version(stored, message.version);

    note_external_address(message, from);

    // The listener is told only after the node and its version are recorded; the request is freed
    // afterwards.
    if (request->listener) request->listener->on_outcome(node, request, message, kDhtAnswered);
    destroy_request(request);
    return true;
}

void DhtImpl::note_external_address(const DhtMessage& message, const NetAddress& from)
{
    if (voter_ == nullptr) return;
    // Only compact addresses of 6 or 18 bytes are counted, each as one vote from the replying
    // address.
    if (message.reported_ip.length != 6 && message.reported_ip.length != 18) return;
    NetAddress reported;
    if (!reported.from_compact(message.reported_ip.data, message.reported_ip.length)) return;
    voter_->add_vote(reported, from, 1);
    NetAddress external;
    // When the voted external address changes, our node id is generated again.
    if (voter_->external_address(&external) && !external.same_address_bytes(last_external_)) {
        last_external_ = external;
        generate_node_id();
    }
}

void DhtImpl::record_version(DhtNode* node, const DhtBytes& version)
{
    if (node == nullptr || version.length < 4) return;
    auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // The client is recorded only when the first two version bytes are letters; the next two bytes
    // form a big-endian number, so "UT" followed by 0x01 0x02 gives 258.
    if (!letter(version.data[0]) || !letter(version.data[1])) return;
    node->client[0] = char(version.data[0]);
    node->client[1] = char(version.data[1]);
    node->client_version = uint16_t(version.data[2] << 8 | version.data[3]);
}

void DhtImpl::time_out_requests()
{
    const uint64_t now = clock_->milliseconds();
    DhtRequest* prev = nullptr;
    for (DhtRequest* r = requests_head_; r != nullptr;) {
        DhtRequest* next = r->next;
        // A request stamped in the future, after the clock went back, is restamped to now rather
        // than timed out.
        if (r->sent_at > now) {
            r->sent_at = now;
        } else if (now - r->sent_at >= 4000) {
            if (prev) prev->next = next;
            else requests_head_ = next;
            if (requests_tail_ == r) requests_tail_ = prev;
            r->next = nullptr;
            count(kDhtStatNoQuota, 0);
            mark_silent(r->node.address);
            if (r->listener) r->listener->on_outcome(r->node, r, empty_dht_message(), kDhtLost);
            destroy_request(r);
            r = next;
            // A listener may have sent new queries; they were appended after `next`.
            continue;
        } else if (now - r->sent_at >= 1000 && !r->slow_reported) {
            // The slow flag keeps this from repeating; the request stays outstanding until it is
            // answered or lost.
            r->slow_reported = true;
            mark_silent(r->node.address);
            if (r->listener) r->listener->on_outcome(r->node, r, empty_dht_message(), kDhtSlow);
        }
        prev = r;
        r = next;
    }
}
