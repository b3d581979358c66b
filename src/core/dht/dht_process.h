#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dht/bloom_filter.h"
#include "core/dht/dht.h"
#include "core/dht/dht_id.h"
#include "core/dht/dht_request.h"
#include "core/dht/net_address.h"

class DhtImpl;
class DhtProcessBase;
struct DhtMessage;
struct OutputBuffer;

// Where a candidate stands in its lookup.
enum DhtEntryState : uint8_t {
    kEntryNotQueried = 0,
    kEntryQueried = 1,  // a query is in flight
    kEntryReplied = 2,
    kEntryFailed = 3,
    kEntrySlow = 4,  // in flight, no answer within 1 s
};

// One candidate node of a lookup.
struct DhtLookupEntry {
    DhtId id;
    NetAddress address;
    uint8_t state = kEntryNotQueried;
    uint8_t token_length = 0;
    bool has_token = false;
    bool has_sequence = false;  // it reported a "seq" in a get reply
    unsigned char token[20] = {};
    int64_t sequence = 0;
    char client[2] = {0, 0};
    uint16_t client_version = 0;

    DhtNodeAddress node() const { return DhtNodeAddress{id, address}; }
};

// What a find_node lookup ended with, nearest first: the nodes that answered, every node it
// learnt of (answered or not), and how many queries it sent.
struct DhtLookupResult {
    std::vector<DhtNodeAddress> nodes;
    std::vector<DhtNodeAddress> candidates;
    int queries = 0;
};
using DhtFoundNodesCallback = std::function<void(const DhtLookupResult& result)>;

// The candidates of one operation, nearest to the target first; never two entries with one
// id or one IP address.
class DhtLookupNodeList {
public:
    static constexpr int kCapacity = 64;

    virtual ~DhtLookupNodeList() = default;

    // False when the node was refused (a duplicate, or farther than 64 nearer ones).
    virtual bool insert(const DhtNodeAddress& node, const DhtId& target);
    void insert_all(const std::vector<DhtNodeAddress>& nodes, const DhtId& target);
    DhtLookupEntry* find_in_flight(const DhtId& id);
    void set_all_states(uint8_t state);
    // Keeps only the replied entries, in order, as not queried.
    void keep_replied();
    void set_value(const char* bytes, size_t length, const NetAddress& source);

    int count = 0;
    DhtLookupEntry entries[kCapacity];
    int64_t best_sequence = 0;
    std::vector<char> value;
    NetAddress value_source;
};

// Owns and runs the processes of one operation over one shared list.
class DhtProcessManager : public DhtLookupNodeList {
public:
    DhtProcessManager(DhtImpl& node, const DhtId& target);
    ~DhtProcessManager() override;
    DhtProcessManager(const DhtProcessManager&) = delete;
    DhtProcessManager& operator=(const DhtProcessManager&) = delete;

    // Also refuses the nodes that have not answered this operation.
    bool insert(const DhtNodeAddress& node, const DhtId& target) override;

    void add(std::unique_ptr<DhtProcessBase> process) { processes_.push_back(std::move(process)); }
    // Starts the first process.
    void start();
    // Starts the next process, or ends the chain; the caller must not touch itself afterwards.
    void advance();
    // The next advance ends the chain.
    void end_chain() { current_ = processes_.size(); }
    bool finished() const { return finished_; }

    DhtImpl& node() { return node_; }
    const DhtId& target() const { return target_; }
    // Request listeners watch this, so a reply that outlives the chain reaches nobody.
    std::weak_ptr<const void> liveness() const { return alive_; }

    int queries_sent = 0;
    // Nodes that left a query of this operation unanswered (lost, or left behind when slow):
    // a later pass, or the restart of a refused put, does not wait for them again.
    std::vector<NetAddress> unresponsive;

private:
    DhtImpl& node_;
    DhtId target_;
    std::vector<std::unique_ptr<DhtProcessBase>> processes_;
    size_t current_ = 0;
    bool finished_ = false;
    std::shared_ptr<const int> alive_;
};

// One step of an operation's chain.
class DhtProcessBase {
public:
    DhtProcessBase(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks);
    virtual ~DhtProcessBase();
    DhtProcessBase(const DhtProcessBase&) = delete;
    DhtProcessBase& operator=(const DhtProcessBase&) = delete;

    // Builds and sends this process's query; false when nothing went out.
    virtual bool send_query(DhtLookupEntry& entry, uint32_t transaction_id) = 0;
    // Sends what may be sent; completes when nothing is in flight.
    virtual void schedule() = 0;
    virtual void complete();
    virtual void start() { schedule(); }
    virtual void on_response(uint64_t* user_value, const DhtNodeAddress& node, DhtRequest* request,
                             const DhtMessage& message, int outcome) = 0;
    // What the process does with an answer; the entry it classified, or none.
    virtual DhtLookupEntry* handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome);
    virtual bool skip_node(const DhtLookupEntry&) const { return false; }

    void abort();
    bool aborted() const { return aborted_; }

protected:
    // Registers, sends and listens for one query; null (entry failed, nothing charged) when
    // it could not be sent.
    DhtRequest* query_entry(DhtLookupEntry& entry);
    DhtLookupNodeList& list() { return manager_; }
    // The get and put filter: old clients that mishandle items, and nodes without a token.
    static bool lacks_item_support(const DhtLookupEntry& entry);
    // Takes the client code and version from a 4-byte "v".
    static void note_version(DhtLookupEntry& entry, const DhtMessage& message);

    DhtProcessManager& manager_;
    DhtImpl& node_;
    DhtProcessCallbacks callbacks_;
    DhtId target_;
    unsigned char target_bytes_[20] = {};
    int64_t start_time_ = 0;
    bool aborted_ = false;
};

// Walks the list towards the target, a few queries at a time.
class DhtLookupScheduler : public DhtProcessBase {
public:
    DhtLookupScheduler(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int limit, int flags);

    void schedule() override;
    void on_response(uint64_t* user_value, const DhtNodeAddress& node, DhtRequest* request, const DhtMessage& message,
                     int outcome) override;
    DhtLookupEntry* handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome) override;
    // Queries the first entry not yet queried, beyond the limit if need be.
    void query_next();

protected:
    // Nothing left to ask but slow queries: with leave_slow_, the lookup ends without them.
    void finish_if_idle();
    // query_entry and the counts; false when nothing went out.
    bool start_query(DhtLookupEntry& entry);
    // Whether the outcome belongs to a query the lookup left behind (it then changes nothing).
    bool left_behind(const DhtRequest* request, int outcome);

    int limit_;
    int width_;
    int outstanding_ = 0;  // in flight and not yet slow
    int in_flight_ = 0;
    int flags_;
    // The lookup of an operation that stores: it stores on the nodes that answered, so a
    // node slow to answer does not hold it.
    bool leave_slow_ = false;
    std::vector<DhtId> left_;
};

// Sends the storing query to the nearest nodes that answered the lookup.
class DhtBroadcastScheduler : public DhtProcessBase {
public:
    DhtBroadcastScheduler(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int wanted);

    void start() override;
    void schedule() override;
    void on_response(uint64_t* user_value, const DhtNodeAddress& node, DhtRequest* request, const DhtMessage& message,
                     int outcome) override;

protected:
    // Ends the wait for slow nodes once one node stored the value.
    void leave_slow();

    int wanted_;
    int in_flight_ = 0;
    int stored_ = 0;  // nodes that acknowledged with a reply, not an error
    std::vector<DhtId> left_;
};

class FindNodeDhtProcess : public DhtLookupScheduler {
public:
    FindNodeDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int flags,
                       DhtFoundNodesCallback found = {});
    bool send_query(DhtLookupEntry& entry, uint32_t transaction_id) override;
    void complete() override;

private:
    DhtFoundNodesCallback found_;
};

// The argument table of get_peers and announce_peer: fixed sorted keys, each written only
// when present, followed by its value.
class DhtQueryArguments {
public:
    explicit DhtQueryArguments(std::vector<std::string> keys);
    void set(size_t index, std::string value = std::string());
    void clear(size_t index) { present_[index] = false; }
    void write(OutputBuffer& out) const;

private:
    std::vector<std::string> keys_;
    std::vector<bool> present_;
    std::vector<std::string> values_;
};

class GetPeersDhtProcess : public DhtLookupScheduler {
public:
    GetPeersDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int flags, bool noseed,
                       bool scrape = false);
    bool send_query(DhtLookupEntry& entry, uint32_t transaction_id) override;
    void complete() override;

protected:
    DhtQueryArguments arguments_;
};

class ScrapeDhtProcess : public GetPeersDhtProcess {
public:
    ScrapeDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks);
    DhtLookupEntry* handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome) override;
    void complete() override;

private:
    BloomFilter seeds_;
    BloomFilter peers_;
};

// How a get goes about its lookup.
struct DhtGetOptions {
    // Followed by a store: slow nodes are left behind.
    bool before_store = false;
    // Started from nodes that have just answered: no passes over fresh start nodes.
    bool answered_start = false;
};

class GetDhtProcess : public DhtLookupScheduler {
public:
    GetDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int flags,
                  DhtGetOptions options = {});
    bool send_query(DhtLookupEntry& entry, uint32_t transaction_id) override;
    DhtLookupEntry* handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome) override;
    bool skip_node(const DhtLookupEntry& entry) const override { return lacks_item_support(entry); }
    void start() override;
    void complete() override;

private:
    // What the node itself stores counts as one more answer: lookups never ask their own
    // node, and on a small network the item may be stored nowhere else.
    void read_own_store();
    void take_mutable_value(int64_t sequence, const unsigned char key[32], const unsigned char signature[64],
                            const unsigned char* value, size_t length, const NetAddress& source);
    // True when the value is the item looked for; the value callback then has it.
    bool take_immutable_value(const unsigned char* value, size_t length);

    bool record_sequence_;
    uint8_t retries_ = 0;
};

class AnnounceDhtProcess : public DhtBroadcastScheduler {
public:
    AnnounceDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, const char* name, bool seed);
    bool send_query(DhtLookupEntry& entry, uint32_t transaction_id) override;
    DhtLookupEntry* handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome) override;
    void complete() override;

private:
    DhtQueryArguments arguments_;
};

class PutDhtProcess : public DhtBroadcastScheduler {
public:
    PutDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, const unsigned char public_key[32],
                  const unsigned char secret_key[64], bool compare_and_swap, int restarts);
    ~PutDhtProcess() override;
    bool send_query(DhtLookupEntry& entry, uint32_t transaction_id) override;
    DhtLookupEntry* handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome) override;
    bool skip_node(const DhtLookupEntry& entry) const override { return lacks_item_support(entry); }
    void complete() override;

private:
    std::vector<unsigned char> signature_;
    bool compare_and_swap_;
    bool put_callback_called_ = false;
    bool failed_ = false;  // refused or restarted too often: the completion reports failure
    int restarts_;
    int64_t sequence_ = 0;
    unsigned char public_key_[32];
    unsigned char secret_key_[64];
};

class ImmutablePutDhtProcess : public DhtBroadcastScheduler {
public:
    ImmutablePutDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, const unsigned char* bytes,
                           size_t length);
    bool send_query(DhtLookupEntry& entry, uint32_t transaction_id) override;
    DhtLookupEntry* handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome) override;
    bool skip_node(const DhtLookupEntry& entry) const override { return lacks_item_support(entry); }
    void complete() override;

private:
    std::vector<unsigned char> value_;
};

class VoteDhtProcess : public DhtBroadcastScheduler {
public:
    VoteDhtProcess(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int vote);
    bool send_query(DhtLookupEntry& entry, uint32_t transaction_id) override;
    DhtLookupEntry* handle_response(const DhtNodeAddress& queried, const DhtMessage& message, int outcome) override;

private:
    int vote_;
};

// The most encoded value bytes a put sends; storing nodes refuse more.
constexpr size_t kDhtMaxItemValue = 1000;
// How often a put answered "sequence number too low" or "invalid CAS" starts over.
constexpr int kDhtMaxPutRestarts = 2;
