// Entry points of the operations that run as chains of processes, and the chains' lifetime.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/dht/dht_impl.h"
#include "core/dht/dht_process.h"

DhtProcessManager& DhtImpl::new_chain(const DhtId& target, bool use_routers)
{
    // The candidate list is seeded with up to 32 start nodes, sorted by distance to the target.
    auto chain = std::make_unique<DhtProcessManager>(*this, target);
    std::vector<DhtNodeAddress> start;
    pick_start_nodes(target, start, 32, use_routers);
    chain->insert_all(start, target);
    // chains_ owns the chain. It must be stored before start, because finish_chain locates a
    // finishing chain in chains_.
    chains_.push_back(std::move(chain));
    return *chains_.back();
}

void DhtImpl::finish_chain(DhtProcessManager* chain)
{
    for (size_t i = 0; i < chains_.size(); ++i) {
        if (chains_[i].get() != chain) continue;
        // The chain is parked rather than destroyed, since this runs from inside the chain's own
        // advance. Swapping in the last element leaves chains_ unordered.
        finished_chains_.push_back(std::move(chains_[i]));
        chains_[i] = std::move(chains_.back());
        chains_.pop_back();
        break;
    }
}

void DhtImpl::reap_chains()
{
    // The swap empties the member before destruction runs. The loop repeats so chains queued
    // during that destruction are reaped as well.
    while (!finished_chains_.empty()) {
        std::vector<std::unique_ptr<DhtProcessManager>> done;
        done.swap(finished_chains_);
    }
}

void DhtImpl::run_unnested(std::function<void()> work)
{
    unnested_work_.push_back(std::move(work));
    // A call made while work is running only queues its work. The outer loop runs it afterwards,
    // in FIFO order, so work never nests.
    if (running_unnested_) return;
    struct Running {
        bool& flag;
        explicit Running(bool& f) : flag(f) { flag = true; }
        // Clears the flag on every exit path, including a throwing work item.
        ~Running() { flag = false; }
    } running(running_unnested_);
    while (!unnested_work_.empty()) {
        // The item is moved out and popped before running, so work it enqueues cannot disturb it.
        const std::function<void()> next = std::move(unnested_work_.front());
        unnested_work_.pop_front();
        next();
    }
}

void DhtImpl::vote(void* context, const unsigned char item_id[20], int vote, DhtVoteCallback callback)
{
    DhtEntryGuard guard(*this);
    // The target is the SHA-1 of the 20-byte item id followed by the six bytes "rating".
    unsigned char text[26];
    std::memcpy(text, item_id, 20);
    std::memcpy(text + 20, "rating", 6);
    unsigned char target[20];
    sha1_of(target, text, sizeof text);
    ready_ = false;
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.vote_callback = callback;
    DhtProcessManager& chain = new_chain(DhtId::from_bytes(target), false);
    // A peer lookup fills the candidate list, and the vote process then runs on it.
    chain.add(std::make_unique<GetPeersDhtProcess>(chain, callbacks, 0, false));
    chain.add(std::make_unique<VoteDhtProcess>(chain, callbacks, vote));
    chain.start();
}

void DhtImpl::put(const unsigned char public_key[32], const unsigned char secret_key[64], DhtPutCallback put_callback,
                  DhtDoneCallback done_callback, DhtDataCallback data_callback, void* context, int flags,
                  int64_t sequence_hint)
{
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.put_callback = put_callback;
    callbacks.done_callback = done_callback;
    callbacks.data_callback = data_callback;
    start_put(public_key, secret_key, callbacks, flags, sequence_hint, 0);
}

void DhtImpl::start_put(const unsigned char public_key[32], const unsigned char secret_key[64],
                        const DhtProcessCallbacks& callbacks, int flags, int64_t sequence_hint, int restarts,
                        const std::vector<DhtNodeAddress>* answered, const std::vector<NetAddress>* unresponsive)
{
    DhtEntryGuard guard(*this);
    unsigned char target[20];
    // The item's target is the SHA-1 of the 32-byte public key.
    sha1_of(target, public_key, 32);
    const DhtId id = DhtId::from_bytes(target);
    // A restart supplies the nodes that answered before and starts from them instead of picking
    // fresh ones.
    const bool from_answered = answered != nullptr && !answered->empty();
    std::vector<DhtNodeAddress> start;
    if (from_answered)
        start = *answered;
    else
        pick_start_nodes(id, start, 32, false);
    if (start.empty()) {
        // With no node to ask, done_callback reports 0 and no chain is created.
        if (callbacks.done_callback) callbacks.done_callback(callbacks.context, 0);
        return;
    }
    auto chain = std::make_unique<DhtProcessManager>(*this, id);
    // Carried over so a restarted chain never re-admits addresses already found unresponsive.
    if (unresponsive != nullptr) chain->unresponsive = *unresponsive;
    chain->insert_all(start, id);
    chain->best_sequence = sequence_hint;
    chain->add(std::make_unique<GetDhtProcess>(*chain, callbacks, flags,
                                               DhtGetOptions{.before_store = (flags & kDhtFlagLookupOnly) == 0,
                                                             .answered_start = from_answered}));
    // A lookup-only request stops after the get. Otherwise a put process follows it on the same
    // candidate list.
    if ((flags & kDhtFlagLookupOnly) == 0) {
        chain->add(std::make_unique<PutDhtProcess>(*chain, callbacks, public_key, secret_key,
                                                   (flags & kDhtFlagCompareAndSwap) != 0, restarts));
    }
    DhtProcessManager& started = *chain;
    // Stored before start so that finish_chain can find it if the chain ends during start.
    chains_.push_back(std::move(chain));
    started.start();
}

DhtTarget DhtImpl::immutable_put(const unsigned char* bytes, size_t length, DhtDoneCallback done_callback,
                                 void* context)
{
    DhtEntryGuard guard(*this);
    // The value is hashed in its bencoded string form. Example: "hello" becomes "5:hello", 7
    // bytes, whose SHA-1 is the target.
    std::string encoded = std::to_string(length) + ":";
    encoded.append(reinterpret_cast<const char*>(bytes), length);
    DhtTarget target;
    sha1_of(target.data(), encoded.data(), encoded.size());
    if (encoded.size() > kDhtMaxItemValue) {
        // Storing nodes refuse such values; asking them only wastes the lookup.
        dht_printf("DHT put refused: the value of %zu bytes exceeds %zu", encoded.size(), kDhtMaxItemValue);
        if (done_callback) done_callback(context, -1);
        // The target is returned even when the put is refused with -1.
        return target;
    }
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.done_callback = done_callback;
    DhtProcessManager& chain = new_chain(DhtId::from_bytes(target.data()), false);
    chain.add(std::make_unique<GetDhtProcess>(chain, callbacks, 0, DhtGetOptions{.before_store = true}));
    chain.add(std::make_unique<ImmutablePutDhtProcess>(chain, callbacks, bytes, length));
    chain.start();
    return target;
}

void DhtImpl::get(DhtValueCallback callback, void* context, DhtTarget target)
{
    DhtEntryGuard guard(*this);
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.value_callback = callback;
    DhtProcessManager& chain = new_chain(DhtId::from_bytes(target.data()), false);
    // A single get process with default options forms the whole chain.
    chain.add(std::make_unique<GetDhtProcess>(chain, callbacks, 0));
    chain.start();
}

void DhtImpl::announce(const unsigned char info_hash[20], DhtPeersCallback peers_callback,
                       DhtPortCallback port_callback, void* context, const char* name, int flags)
{
    DhtEntryGuard guard(*this);
    ready_ = false;
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.peers_callback = peers_callback;
    callbacks.port_callback = port_callback;
    DhtProcessManager& chain = new_chain(DhtId::from_bytes(info_hash), false);
    // The seed flag is passed to both the lookup and the announce. A lookup-only request skips the
    // announce.
    chain.add(std::make_unique<GetPeersDhtProcess>(chain, callbacks, flags, (flags & kDhtFlagSeed) != 0));
    if ((flags & kDhtFlagLookupOnly) == 0) {
        chain.add(std::make_unique<AnnounceDhtProcess>(chain, callbacks, name, (flags & kDhtFlagSeed) != 0));
    }
    chain.start();
}

void DhtImpl::find_node(const DhtId& target, IDhtProcessCallbackListener* listener, int flags,
                        std::function<void(const DhtLookupResult&)> found)
{
    DhtEntryGuard guard(*this);
    DhtProcessCallbacks callbacks;
    // Results go to the listener and the found function rather than to a context pointer.
    callbacks.listener = listener;
    DhtProcessManager& chain = new_chain(target, false);
    chain.add(std::make_unique<FindNodeDhtProcess>(chain, callbacks, flags, std::move(found)));
    chain.start();
}

void DhtImpl::get_peers(const unsigned char info_hash[20], DhtNameCallback name_callback, void* context, int flags)
{
    DhtEntryGuard guard(*this);
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.name_callback = name_callback;
    DhtProcessManager& chain = new_chain(DhtId::from_bytes(info_hash), false);
    // A lookup-only chain, with the name callback as its only callback.
    chain.add(std::make_unique<GetPeersDhtProcess>(chain, callbacks, flags, (flags & kDhtFlagSeed) != 0));
    chain.start();
}

void DhtImpl::scrape(const unsigned char info_hash[20], DhtScrapeCallback scrape_callback, void* context)
{
    DhtEntryGuard guard(*this);
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.scrape_callback = scrape_callback;
    DhtProcessManager& chain = new_chain(DhtId::from_bytes(info_hash), false);
    // The scrape process runs alone, starting from the picked nodes with no separate lookup before
    // it.
    chain.add(std::make_unique<ScrapeDhtProcess>(chain, callbacks));
    chain.start();
}
