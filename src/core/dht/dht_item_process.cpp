// The concrete processes: the query each sends, what it takes from the answers and which
// of its operation's callbacks it calls.
#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/dht/buffer_printf.h"
#include "core/dht/dht_impl.h"
#include "core/dht/dht_process.h"
#include "core/dht/krpc_message.h"
#include "core/dht/udp_socket_interface.h"

namespace {

constexpr size_t kQueryBuffer = 1500;

// Returns false without sending when the query did not fit the buffer, logging the given text;
// otherwise returns what send_datagram reports, which is false when the node is disabled or has no
// socket for the address family.
bool send_built(DhtImpl& node, const OutputBuffer& out, DhtDatagramKind kind, const DhtLookupEntry& entry,
                const char* overflow_text)
{
    if (out.overflowed()) {
        dht_printf("%s", overflow_text);
        return false;
    }
    return node.send_datagram(out.data(), out.length(), entry.address, kind);
}

// The puts say how large the value was when it did not fit.
bool send_put(DhtImpl& node, const OutputBuffer& out, DhtDatagramKind kind, const DhtLookupEntry& entry,
              size_t value_size)
{
    if (out.overflowed()) {
        // The limit logged is the size of the query buffer, not the limit on item values, since
        // this path fails only when the whole bencoded put did not fit.
        dht_printf("DHT put blob exceeds %i byte maximum size! blk size: %lu", int(kQueryBuffer),
                   static_cast<unsigned long>(value_size));
        return false;
    }
    return node.send_datagram(out.data(), out.length(), entry.address, kind);
}

// Writes the "token" key with the token the node gave this entry as a bencoded string; an 8-byte
// token becomes "5:token8:" followed by the eight bytes, and a missing token becomes "5:token0:".
void write_token(OutputBuffer& out, const DhtLookupEntry& entry)
{
    buffer_printf(out, "5:token%d:", int(entry.token_length));
    buffer_append(out, entry.token, entry.token_length);
}

// Opens the queries that name a target: find_node, get and vote.
void write_id_and_target(OutputBuffer& out, DhtImpl& node, const unsigned char target[20])
{
    // Opens the outer dictionary and its "a" argument dictionary; append_query_tail later writes
    // the "e" that closes the arguments and the one that closes the whole message.
    buffer_literal(out, "d1:ad2:id20:");
    buffer_append(out, node.own_id_bytes(), 20);
    buffer_literal(out, "6:target20:");
    buffer_append(out, target, 20);
}

// Calls a one-shot callback; it is cleared first, as what it does may reach this process again.
template <typename Callback, typename... Args>
void call_once(Callback& callback, Args&&... args)
{
    if (callback == nullptr) return;
    // The callback is copied before the stored one is cleared, so a call that reaches this process
    // again finds nullptr and does nothing; each stored callback therefore runs at most once.
    const Callback call = callback;
    callback = nullptr;
    call(std::forward<Args>(args)...);
}

// A store on the nearest nodes ended.
void report_stored(const DhtProcessCallbacks& callbacks, const unsigned char target[20])
{
    if (callbacks.listener) callbacks.listener->on_process_done();
    // The listener hears first, then the peers callback gets the target with no peers, a null list
    // and a count of zero.
    if (callbacks.peers_callback) callbacks.peers_callback(callbacks.context, target, nullptr, 0);
}

}  // namespace

// ---- argument tables ----

DhtQueryArguments::DhtQueryArguments(std::vector<std::string> keys)
    : keys_(std::move(keys)), present_(keys_.size(), false), values_(keys_.size())
{
}

// The index must be below the number of keys given at construction. The one-argument calls
// elsewhere mark keys such as "6:noseedi1e" whose value is already written into the key text.
void DhtQueryArguments::set(size_t index, std::string value)
{
    present_[index] = true;
    values_[index] = std::move(value);
}

// Writes only the present pairs, in table order. Each table lists its keys in byte order, which
// bencoded dictionaries require, so writing in table order keeps the dictionary sorted.
void DhtQueryArguments::write(OutputBuffer& out) const
{
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (!present_[i]) continue;
        buffer_append(out, keys_[i].data(), keys_[i].size());
        buffer_append(out, values_[i].data(), values_[i].size());
    }
}

namespace {

// The get_peers and announce_peer queries: their argument table and the common tail.
bool send_arguments_query(DhtImpl& node, const DhtQueryArguments& arguments, const char* query_name,
                          const DhtLookupEntry& entry, uint32_t transaction_id, const char* overflow_text)
{
    char buffer[kQueryBuffer];
    OutputBuffer out(buffer, sizeof buffer);
    buffer_literal(out, "d1:ad");
    arguments.write(out);
    node.append_query_tail(out, query_name, transaction_id);
    // Only get_peers gets its own datagram kind; announce_peer goes out as the generic kind.
    const DhtDatagramKind kind = std::strcmp(query_name, "get_peers") == 0 ? kDhtDatagramGetPeers : kDhtDatagramOther;
    return send_built(node, out, kind, entry, overflow_text);
}

// These positions must match the order of the key strings passed to each table's constructor, or
// set would fill the wrong key.
enum GetPeersKey : size_t { kGpId, kGpInfoHash, kGpName, kGpNoseed, kGpPort, kGpScrape, kGpToken, kGpVote };
enum AnnounceKey : size_t { kAnId, kAnImpliedPort, kAnInfoHash, kAnName, kAnPort, kAnSeed, kAnToken };

// The bencoded string form of a 20-byte id: the prefix "20:" followed by the raw bytes.
std::string id_value(const unsigned char* id)
{
    return "20:" + std::string(reinterpret_cast<const char*>(id), 20);
}

}  // namespace

// ---- find_node ----

FindNodeDhtProcess::FindNodeDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int flags,
                                       DhtFoundNodesCallback found)
    : DhtLookupScheduler(manager, callbacks, 8, flags), found_(std::move(found))
{
}

// Queries each entry for the process target, not for the entry's own id.
bool FindNodeDhtProcess::send_query(DhtLookupEntry& entry, uint32_t transaction_id)
{
    char buffer[kQueryBuffer];
    OutputBuffer out(buffer, sizeof buffer);
    write_id_and_target(out, node_, target_bytes_);
    node_.append_query_tail(out, "find_node", transaction_id);
    return send_built(node_, out, kDhtDatagramFindNode, entry, "DhtSendRPC blob exceeds maximum size.");
}

void FindNodeDhtProcess::complete()
{
    if (callbacks_.listener) callbacks_.listener->on_process_done();
    if (found_) {
        DhtLookupResult result;
        result.queries = manager_.queries_sent;
        // Replied entries become the found nodes; every entry in the list, answered or not, is
        // also reported as a candidate. The query count is the manager's total, not this process's
        // own.
        for (int i = 0; i < list().count; ++i) {
            const DhtLookupEntry& e = list().entries[i];
            if (e.state == kEntryReplied) result.nodes.push_back(e.node());
            result.candidates.push_back(e.node());
        }
        found_(result);
    }
    manager_.advance();
}

// ---- get_peers and scrape ----

GetPeersDhtProcess::GetPeersDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int flags,
                                       bool noseed, bool scrape)
    : DhtLookupScheduler(manager, callbacks, 8, flags),
      arguments_({"2:id", "9:info_hash", "4:name", "6:noseedi1e", "4:port", "6:scrapei1e", "5:token", "4:vote"})
{
    // Our id and the info hash are always present. The optional keys stay unset, so write skips
    // them and the query carries only what was asked for.
    arguments_.set(kGpId, id_value(node_.own_id_bytes()));
    arguments_.set(kGpInfoHash, id_value(target_bytes_));
    if (noseed) arguments_.set(kGpNoseed);
    if (scrape) arguments_.set(kGpScrape);
}

bool GetPeersDhtProcess::send_query(DhtLookupEntry& entry, uint32_t transaction_id)
{
    return send_arguments_query(node_, arguments_, "get_peers", entry, transaction_id,
                                "DhtSendRPC blob exceeds maximum size");
}

void GetPeersDhtProcess::complete()
{
    // Only the nodes that answered usefully stay, with their tokens, for the broadcast.
    list().keep_replied();
    // Leaves the kept entries in the list and lets the manager go on to the next process.
    manager_.advance();
}

ScrapeDhtProcess::ScrapeDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks)
    : GetPeersDhtProcess(manager, callbacks, 0, false, true), seeds_(2048, 2), peers_(2048, 2)
{
}

DhtLookupEntry* ScrapeDhtProcess::handle_response(const DhtNodeAddress& queried, const DhtMessage& message,
                                                  int outcome)
{
    // Filters are taken only from answered replies; timeouts, slow notices and errors still go to
    // the base scheduler below.
    if (outcome == kDhtAnswered && message.reply != nullptr) {
        size_t n = 0;
        // A filter is merged only when its string is exactly 256 bytes; any other length is
        // ignored without failing the lookup.
        if (const char* bf = message.reply->get_string("BFsd", &n); bf != nullptr && n == 256) {
            seeds_.merge(reinterpret_cast<const unsigned char*>(bf));
        }
        if (const char* bf = message.reply->get_string("BFpe", &n); bf != nullptr && n == 256) {
            peers_.merge(reinterpret_cast<const unsigned char*>(bf));
        }
    }
    // The base scheduler still handles every response, so the scrape walks toward the target like
    // a normal get_peers.
    return DhtLookupScheduler::handle_response(queried, message, outcome);
}

void ScrapeDhtProcess::complete()
{
    if (callbacks_.scrape_callback) {
        // The peer estimate is passed before the seed estimate.
        callbacks_.scrape_callback(callbacks_.context, target_bytes_, peers_.estimate_count(), seeds_.estimate_count());
    }
    manager_.advance();
}

// ---- get ----

GetDhtProcess::GetDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int flags,
                             DhtGetOptions options)
    : DhtLookupScheduler(manager, callbacks, 12, flags), record_sequence_((flags & kDhtFlagCompareAndSwap) != 0)
{
    leave_slow_ = options.before_store;
    // Nodes that have just answered hold what there is to find; fresh start nodes would only
    // bring back those that did not answer.
    if (options.answered_start) retries_ = 2;
}

bool GetDhtProcess::send_query(DhtLookupEntry& entry, uint32_t transaction_id)
{
    char buffer[kQueryBuffer];
    OutputBuffer out(buffer, sizeof buffer);
    write_id_and_target(out, node_, target_bytes_);
    // The highest verified sequence found so far goes out as "seq" once it is positive; at zero or
    // below append_query_tail adds nothing.
    node_.append_query_tail(out, "get", transaction_id, list().best_sequence > 0 ? list().best_sequence : 0);
    return send_built(node_, out, kDhtDatagramGet, entry, "DhtSendRPC blob exceeds maximum size.");
}

void GetDhtProcess::start()
{
    // The work runs later through run_unnested; the weak liveness handle makes the deferred call
    // do nothing if the manager is gone by then.
    node_.run_unnested([this, alive = manager_.liveness()] {
        if (alive.expired()) return;
        // The local store is read before any query is scheduled, so a matching local value can
        // abort the lookup before anything is sent.
        read_own_store();
        schedule();
    });
}

void GetDhtProcess::read_own_store()
{
    if (const MutableEntry* item = node_.mutable_store().find(target_)) {
        const MutableData& data = item->value;
        // A value from our own store has an empty address as its source.
        take_mutable_value(data.sequence, data.key, data.signature, data.value.data(), data.value.size(), NetAddress());
    }
    // A callback run by the mutable value may have aborted the process; the immutable store is
    // then not consulted.
    if (aborted_) return;
    if (const ImmutableEntry* item = node_.immutable_store().find(target_))
        take_immutable_value(item->value.data(), item->value.size());
}

DhtLookupEntry* GetDhtProcess::handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome)
{
    DhtLookupEntry* entry = DhtLookupScheduler::handle_response(queried, message, outcome);
    // Null from the base means the response belongs to no entry in the list, so nothing is taken
    // from it.
    if (entry == nullptr) return nullptr;
    // A reply is treated as a mutable item only with a sequence, a 64-byte signature and a 32-byte
    // key; anything else is tried as an immutable value next.
    if (message.has_sequence && message.signature.length == 64 && message.key.length == 32) {
        take_mutable_value(message.sequence, message.key.data, message.signature.data, message.value.data,
                           message.value.length, queried.address);
    }
    if (aborted_) return entry;
    // An accepted immutable value aborts the process, so the entry is returned without recording a
    // sequence.
    if (take_immutable_value(message.value.data, message.value.length)) return entry;
    // The node's reported sequence is kept on its entry only when compare-and-swap was requested.
    if (record_sequence_ && message.has_sequence) {
        entry->sequence = message.sequence;
        entry->has_sequence = true;
    }
    return entry;
}

bool GetDhtProcess::take_immutable_value(const unsigned char* value, size_t length)
{
    // Values are ignored when nobody asked for them or when they are empty. A value counts only if
    // its SHA-1 digest equals the target; after handing over one copy the lookup is aborted.
    if (!callbacks_.value_callback || length == 0) return false;
    unsigned char digest[20];
    node_.sha1_of(digest, value, length);
    if (std::memcmp(digest, target_bytes_, 20) != 0) return false;
    const std::vector<char> copy(value, value + length);
    call_once(callbacks_.value_callback, callbacks_.context, copy);
    abort();
    return true;
}

// A mutable value counts only when its key is the one the target names and the key signed it;
// a reply's own key proves nothing by itself.
void GetDhtProcess::take_mutable_value(int64_t sequence, const unsigned char key[32], const unsigned char signature[64],
                                       const unsigned char* value, size_t length, const NetAddress& source)
{
    DhtLookupNodeList& l = list();
    // Equal sequences are accepted again: with a best of 5, a reply at 5 passes this check while
    // one at 4 is dropped.
    if (sequence < l.best_sequence || length == 0) return;
    unsigned char key_hash[20];
    node_.sha1_of(key_hash, key, 32);
    if (std::memcmp(key_hash, target_bytes_, 20) != 0) return;
    char text[1500];
    // The signed text is "3:seqi<sequence>e1:v" followed by the value bytes; sequence 7 gives an
    // 11-byte head "3:seqi7e1:v", so the value may then be at most 1488 bytes.
    const int head = std::snprintf(text, sizeof text, "3:seqi%" PRId64 "e1:v", sequence);
    if (head < 0 || size_t(head) + length > 1499) return;
    std::memcpy(text + head, value, length);
    // Without a verify function every mutable value is rejected.
    if (!node_.verify() ||
        !node_.verify()(signature, reinterpret_cast<const unsigned char*>(text), size_t(head) + length, key)) {
        return;
    }
    // The stored value, its source and the best sequence change only after the signature checks
    // out, so send_query of a later get sends only verified sequences.
    l.set_value(reinterpret_cast<const char*>(value), length, source);
    l.best_sequence = sequence;
    if (callbacks_.data_callback) {
        const std::vector<char> copy = l.value;
        // A non-zero answer from the data callback stops the lookup.
        if (callbacks_.data_callback(callbacks_.context, copy, sequence, source) != 0) abort();
    }
}

void GetDhtProcess::complete()
{
    DhtLookupNodeList& l = list();
    l.keep_replied();
    // retries_ is raised after the test, so starting from 0 two extra rounds are possible; a
    // process built with answered_start begins at 2 and never retries. Seven or fewer kept nodes
    // count as too few.
    if (l.count <= 7 && !aborted_ && retries_++ < 2) {
        // Too few nodes answered: go on with fresh start nodes.
        l.set_all_states(kEntryReplied);
        std::vector<DhtNodeAddress> fresh;
        node_.pick_start_nodes(target_, fresh, 32, false);
        l.insert_all(fresh, target_);
        schedule();
        return;
    }
    // An empty value signals that nothing was found; if a value was already delivered, call_once
    // does nothing.
    call_once(callbacks_.value_callback, callbacks_.context, std::vector<char>());
    manager_.advance();
}

// ---- announce ----

AnnounceDhtProcess::AnnounceDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks,
                                       const char* name, bool seed)
    : DhtBroadcastScheduler(manager, callbacks, 8),
      arguments_({"2:id", "12:implied_porti1e", "9:info_hash", "4:name", "4:port", "4:seedi1e", "5:token"})
{
    arguments_.set(kAnId, id_value(node_.own_id_bytes()));
    arguments_.set(kAnImpliedPort);
    arguments_.set(kAnInfoHash, id_value(target_bytes_));
    // The port comes from the callback, else from the IPv4 socket's local port; with neither it
    // stays -1 and is sent as "i-1e".
    int port = callbacks_.port_callback ? callbacks_.port_callback() : -1;
    if (port == -1 && node_.ipv4_socket() != nullptr) port = node_.ipv4_socket()->local_address().port;
    arguments_.set(kAnPort, "i" + std::to_string(port) + "e");
    if (name != nullptr && name[0] != '\0') {
        // Names are cut to what fits one query.
        const size_t n = strnlen(name, 1000);
        // Written as a bencoded string: a 5-character name becomes "5:" followed by the name.
        arguments_.set(kAnName, std::to_string(n) + ":" + std::string(name, n));
    }
    if (seed) arguments_.set(kAnSeed);
}

bool AnnounceDhtProcess::send_query(DhtLookupEntry& entry, uint32_t transaction_id)
{
    // The token differs per node, so it is rewritten in the shared table before every send,
    // replacing the previous node's token.
    arguments_.set(kAnToken, std::to_string(entry.token_length) + ":" +
                                 std::string(reinterpret_cast<const char*>(entry.token), entry.token_length));
    return send_arguments_query(node_, arguments_, "announce_peer", entry, transaction_id,
                                "DhtSendRPC blob exceeds maximum size.");
}

DhtLookupEntry* AnnounceDhtProcess::handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int)
{
    // Only error replies count against the node; returning null means announce responses never
    // feed a lookup entry.
    if (message.kind == kDhtError) node_.on_node_failure(queried, false);
    return nullptr;
}

void AnnounceDhtProcess::complete()
{
    report_stored(callbacks_, target_bytes_);
    manager_.advance();
}

// ---- mutable put ----

PutDhtProcess::PutDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks,
                             const unsigned char public_key[32], const unsigned char secret_key[64],
                             bool compare_and_swap, int restarts)
    : DhtBroadcastScheduler(manager, callbacks, 12), compare_and_swap_(compare_and_swap), restarts_(restarts)
{
    // The keys are copied so the process keeps them after the caller's buffers go; the secret key
    // is wiped on destruction and again in complete.
    std::memcpy(public_key_, public_key, 32);
    std::memcpy(secret_key_, secret_key, 64);
}

PutDhtProcess::~PutDhtProcess()
{
    sodium_memzero(secret_key_, sizeof secret_key_);
}

bool PutDhtProcess::send_query(DhtLookupEntry& entry, uint32_t transaction_id)
{
    DhtLookupNodeList& l = list();
    // The value is chosen and signed once, on the first send; every later node gets the same
    // sequence, value and signature.
    if (signature_.empty()) {
        // The new sequence is one past the best seen: a best of 4 gives 5, and with nothing found,
        // 0 gives 1.
        sequence_ = l.best_sequence + 1;
        if (callbacks_.put_callback && !put_callback_called_) {
            // The put callback runs at most once per process, with the current value, the proposed
            // sequence and the source of the value; a non-zero answer abandons the put without
            // marking it failed.
            if (callbacks_.put_callback(callbacks_.context, l.value, sequence_, l.value_source) != 0) {
                abort();
                return false;
            }
            put_callback_called_ = true;
        }
        // An empty value is replaced by "0:", the bencoded empty string.
        if (l.value.empty()) l.value = {'0', ':'};
        if (l.value.size() > kDhtMaxItemValue) {
            dht_printf("DHT put refused: the value of %zu bytes exceeds %zu", l.value.size(), kDhtMaxItemValue);
            failed_ = true;
            abort();
            return false;
        }
        char text[1500];
        const int head = std::snprintf(text, sizeof text, "3:seqi%" PRId64 "e1:v", sequence_);
        // The signed text uses the same "3:seqi<n>e1:v" layout that take_mutable_value verifies;
        // if it does not fit or no sign function is set, the put fails.
        if (head < 0 || size_t(head) + l.value.size() >= sizeof text || !node_.sign()) {
            failed_ = true;
            abort();
            return false;
        }
        std::memcpy(text + head, l.value.data(), l.value.size());
        signature_.resize(64);
        node_.sign()(signature_.data(), reinterpret_cast<const unsigned char*>(text), size_t(head) + l.value.size(),
                     secret_key_);
    }
    char buffer[kQueryBuffer];
    OutputBuffer out(buffer, sizeof buffer);
    buffer_literal(out, "d1:ad");
    // Only a node that told us its sequence number can be asked to swap from it.
    if (compare_and_swap_ && entry.has_sequence) buffer_printf(out, "3:casi%" PRId64 "e", entry.sequence);
    buffer_literal(out, "2:id20:");
    buffer_append(out, node_.own_id_bytes(), 20);
    buffer_literal(out, "1:k32:");
    buffer_append(out, public_key_, 32);
    buffer_printf(out, "3:seqi%" PRId64 "e", sequence_);
    buffer_literal(out, "3:sig64:");
    buffer_append(out, signature_.data(), 64);
    // Keys are written in byte order: cas, id, k, seq, sig, token, v.
    write_token(out, entry);
    buffer_literal(out, "1:v");
    buffer_append(out, l.value.data(), l.value.size());
    node_.append_query_tail(out, "put", transaction_id);
    return send_put(node_, out, kDhtDatagramPut, entry, l.value.size());
}

DhtLookupEntry* PutDhtProcess::handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int)
{
    // Only error replies are acted on; other replies produce no lookup entry.
    if (message.kind != kDhtError) return nullptr;
    node_.on_node_failure(queried, false);
    // Only errors 301 and 302 lead to a restart, and none once the process has aborted.
    if ((message.error_code != 301 && message.error_code != 302) || aborted_) return nullptr;
    if (restarts_ < kDhtMaxPutRestarts) {
        // Someone holds a newer value: start over at once from the nodes that answered, which
        // hold it, so that it is merged and the next version written without waiting again
        // for nodes that did not answer. Only the new put reports completion.
        DhtProcessCallbacks callbacks = callbacks_;
        // The copy passed to the new put keeps the done callback, while this process loses it, so
        // its own complete reports nothing.
        callbacks_.done_callback = nullptr;
        std::vector<DhtNodeAddress> answered;
        for (int i = 0; i < list().count; ++i) answered.push_back(list().entries[i].node());
        // The unresponsive list is copied because this process and its manager may end once
        // aborted.
        const std::vector<NetAddress> unresponsive = manager_.unresponsive;
        // The new put starts from the best sequence this process knew, with the restart count
        // raised by one.
        node_.start_put(public_key_, secret_key_, callbacks, compare_and_swap_ ? kDhtFlagCompareAndSwap : 0,
                        list().best_sequence, restarts_ + 1, &answered, &unresponsive);
    } else {
        dht_printf("DHT put gave up after %d restarts", restarts_);
        failed_ = true;
    }
    // The process is aborted whether a new put took over or the restart limit was reached.
    abort();
    return nullptr;
}

void PutDhtProcess::complete()
{
    report_stored(callbacks_, target_bytes_);
    signature_.clear();
    sodium_memzero(secret_key_, sizeof secret_key_);
    // The done callback receives -1 on failure, else stored_.
    call_once(callbacks_.done_callback, callbacks_.context, failed_ ? -1 : stored_);
    manager_.advance();
}

// ---- immutable put ----

ImmutablePutDhtProcess::ImmutablePutDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks,
                                               const unsigned char* bytes, size_t length)
    : DhtBroadcastScheduler(manager, callbacks, 12), value_(bytes, bytes + length)
{
}

bool ImmutablePutDhtProcess::send_query(DhtLookupEntry& entry, uint32_t transaction_id)
{
    char buffer[kQueryBuffer];
    OutputBuffer out(buffer, sizeof buffer);
    buffer_literal(out, "d1:ad2:id20:");
    buffer_append(out, node_.own_id_bytes(), 20);
    write_token(out, entry);
    // The value goes out as a bencoded string under "v", its length in decimal followed by its
    // bytes.
    buffer_printf(out, "1:v%zu:", value_.size());
    buffer_append(out, value_.data(), value_.size());
    node_.append_query_tail(out, "put", transaction_id);
    return send_put(node_, out, kDhtDatagramImmutablePut, entry, value_.size());
}

DhtLookupEntry* ImmutablePutDhtProcess::handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int)
{
    if (message.kind == kDhtError) node_.on_node_failure(queried, false);
    return nullptr;
}

void ImmutablePutDhtProcess::complete()
{
    // Unlike the mutable put, this completion calls neither the listener nor the peers callback.
    call_once(callbacks_.done_callback, callbacks_.context, stored_);
    manager_.advance();
}

// ---- vote ----

VoteDhtProcess::VoteDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int vote)
    : DhtBroadcastScheduler(manager, callbacks, 8), vote_(vote)
{
}

bool VoteDhtProcess::send_query(DhtLookupEntry& entry, uint32_t transaction_id)
{
    char buffer[kQueryBuffer];
    OutputBuffer out(buffer, sizeof buffer);
    write_id_and_target(out, node_, target_bytes_);
    write_token(out, entry);
    // The vote is written as a bencoded integer between the token and the query tail, keeping the
    // keys in byte order.
    buffer_printf(out, "4:votei%de", vote_);
    node_.append_query_tail(out, "vote", transaction_id);
    return send_built(node_, out, kDhtDatagramOther, entry, "DhSendRPC blob exceeds maximum size");
}

DhtLookupEntry* VoteDhtProcess::handle_response(const DhtNodeAddress&, const DhtMessage& message, int)
{
    // Up to five counts are read from the reply's "v" list; missing or absent entries stay 0.
    int counts[5] = {0, 0, 0, 0, 0};
    if (message.reply != nullptr) {
        if (const BencodedList* v = message.reply->get_any_list("v")) {
            for (size_t i = 0; i < 5 && i < v->size(); ++i) counts[i] = v->get_int(i, 0);
        }
    }
    // The vote callback runs for every response handed here, including those without a reply,
    // which report all zeros.
    if (callbacks_.vote_callback) callbacks_.vote_callback(callbacks_.context, target_bytes_, counts);
    return nullptr;
}
