/*
 * Reads and writes the sealed DHT record shared with one contact, and owns the contexts of those
 * DHT requests. start_presence_put allocates a dht_request_context held by presence_host and
 * starts a put with three callbacks: data_callback for each version read, put_callback to build
 * the version written, and free_dht_context at the end. Every callback looks the subscription up
 * again by contact key, because it may have gone. Reading and writing both take in the contact's
 * device entries, start fetches of advertised offline items, merge devices and send ONLINE or
 * OFFLINE. Writing also rewrites our entry, drops stale or foreign ones and pads to five. At the
 * end a queued announce reuses the context, or the put state is released and `done` runs.
 */
#include "core/communicator/presence_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/communicator/offline_messages.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/subscriptions.h"
#include "core/dht/dht.h"
#include "core/dht/net_address.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager_interface.h"
#include "core/transport/halite_crypto.h"

// A context held by the host, with the deleter that matches its real type.
struct presence_host::owned_context {
    void* pointer;
    void (*deleter)(void*);
};

// Seeded once from the system random device. Its numbers become the device ids of placeholder
// entries.
presence_host::presence_host() : rng_(std::random_device("/dev/urandom")()) {}

presence_host::~presence_host()
{
    // Every context still held is freed with its own deleter.
    for (auto& owned : contexts_) owned.deleter(owned.pointer);
}

void presence_host::adopt(void* context, void (*deleter)(void*))
{
    contexts_.push_back({context, deleter});
}

// Linear search. An unknown pointer is ignored, so freeing the same context twice does nothing the
// second time.
void presence_host::free_context(void* context)
{
    auto found = std::find_if(contexts_.begin(), contexts_.end(),
                              [context](const owned_context& owned) { return owned.pointer == context; });
    if (found == contexts_.end()) return;
    // Copied and erased before the deleter runs, so the list never holds a freed pointer.
    const owned_context owned = *found;
    contexts_.erase(found);
    owned.deleter(owned.pointer);
}

std::size_t presence_host::live_contexts() const
{
    return contexts_.size();
}

namespace {

using key4 = std::array<std::uint8_t, 4>;

// Entries name a key by these four bytes only. Ours and the contact's are matched on this prefix.
key4 first4(const std::uint8_t* key)
{
    key4 out{};
    std::memcpy(out.data(), key, 4);
    return out;
}

bool all_zero(const std::uint8_t* bytes, std::size_t n)
{
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

std::string key_text(const public_key_t& key)
{
    return hex_encode(key.data(), 32);
}

// What both DHT callbacks check first; null subscription means the callback ends.
struct callback_scope {
    // All three fields stay null unless every check passes. Callers test only `sub`.
    dht_request_context* ctx = nullptr;
    subscriptions* subs = nullptr;
    subscription* sub = nullptr;
};

callback_scope open_scope(void* context)
{
    callback_scope scope;
    auto* ctx = static_cast<dht_request_context*>(context);
    // A finished context is a tombstone left by abandon. Its callbacks must touch nothing.
    if (!ctx || !ctx->comm || ctx->finished) {
        log_error("context: %p comm: %p", context, static_cast<void*>(nullptr));
        return scope;
    }
    if (!ctx->comm->connections()) {
        log_error("connection_manager = NULL");
        return scope;
    }
    subscriptions* subs = ctx->comm->subs();
    subscription* sub = subs ? subs->find_record(ctx->contact_key.data()) : nullptr;
    if (!sub) {
        log_error("no such subscription %s", key_text(ctx->contact_key).c_str());
        return scope;
    }
    scope.ctx = ctx;
    scope.subs = subs;
    scope.sub = sub;
    return scope;
}

// A device of the contact as an entry of the record describes it. The fetch of the item the
// entry advertises is started before or after, as the caller says.
void take_in(presence_host& host, IDht* dht, subscriptions& subs, subscription& sub, peer_device_map& learned,
             const dht_blob_entry& entry, bool fetch_first)
{
    // Skipped while stopping and for an entry whose om is all zero. Otherwise the store's
    // add_seen_hash result decides whether a fetch starts.
    auto fetch = [&] {
        if (host.stopping() || all_zero(entry.om.data(), entry.om.size())) return;
        if (!subs.store().add_seen_hash(sub.store_id, entry.om)) start_offline_fetch(host, dht, sub.contact_key, entry.om);
    };
    if (fetch_first) fetch();
    // A device learned from the record starts offline, seen now. merge_devices decides how much of
    // it is kept.
    peer_device device;
    device.routes = entry.endpoint;
    device.record_seq = entry.seq;
    device.last_seen = subs.now();
    device.offline = true;
    device.add_clock_offset(subs.store().clock_offset(sub.store_id, entry.dev));
    // A later entry with the same device id replaces an earlier one.
    learned.insert_or_assign(entry.dev, device);
    if (!fetch_first) fetch();
}

void sort_newest_first(std::vector<dht_blob_entry>& entries)
{
    // Sorts by descending seq. Being stable, entries with equal seq keep their record order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const dht_blob_entry& a, const dht_blob_entry& b) { return a.seq > b.seq; });
}

std::string address_text(const boost::asio::ip::udp::endpoint& where)
{
    return where.address().to_string() + ":" + std::to_string(where.port());
}

// Whether an entry of ours under another device id names this host: same external address
// and one of our local addresses (ports are not compared).
bool names_this_host(const dht_blob_entry& entry, const boost::asio::ip::udp::endpoint* external,
                     const std::vector<boost::asio::ip::address>& locals)
{
    // Slot 2 holds the external address, and slots 0 and 1 hold local ones, as own_blob_entries
    // fills them.
    if (!external || chat_endpoint::is_empty(entry.endpoint.fixed[2])) return false;
    if (entry.endpoint.fixed[2].address() != external->address()) return false;
    for (int slot = 0; slot < 2; ++slot) {
        const auto& local = entry.endpoint.fixed[static_cast<std::size_t>(slot)];
        if (chat_endpoint::is_empty(local)) continue;
        if (std::find(locals.begin(), locals.end(), local.address()) != locals.end()) return true;
    }
    return false;
}

// Starts the put for the context again (a queued announce). The context lives on.
void restart_put(dht_request_context* ctx, int flags, std::int64_t sequence_hint)
{
    // While starting is set, a synchronous end only sets ended_while_starting. The free is then
    // deferred, so ctx stays valid until put returns.
    ctx->starting = true;
    ctx->dht->put(ctx->sign_public.data(), ctx->sign_secret.data(), put_callback, free_dht_context, data_callback,
                  ctx, flags, sequence_hint);
    ctx->starting = false;
    if (ctx->ended_while_starting) {
        ctx->ended_while_starting = false;
        ctx->comm->defer([ctx] { free_dht_context(ctx, 0); });
    }
}

// The end of an announce that data_callback gave up: the DHT may never report it, so the
// subscription is released here and the context kept only as a tombstone for a late
// final callback.
void abandon(dht_request_context* ctx)
{
    if (!ctx || ctx->finished) return;
    // Set at once, so any later callback for this context finds a tombstone: open_scope refuses it
    // and free_dht_context only frees it.
    ctx->finished = true;
    presence_host& host = *ctx->comm;
    // Deferred so the subscription is changed outside the DHT's processing.
    host.defer([ctx, &host] {
        subscriptions* subs = host.subs();
        subscription* sub = subs ? subs->find_record(ctx->contact_key.data()) : nullptr;
        if (sub) {
            // When shutting down (logout_state 2), the subscription is removed. Otherwise its put
            // state is cleared, so a new announce can start.
            if (sub->logout_state == 2 && host.connections()) {
                subs->unsubscribe(*sub, host.connections());
            } else {
                sub->put_state = 0;
                sub->announce_queued = false;
            }
        }
        if (ctx->done) {
            // Moved out and cleared before the call, so done runs at most once.
            auto done = std::move(ctx->done);
            ctx->done = nullptr;
            done();
        }
        // Copied before the key is reset, for record_put_ended.
        const public_key_t contact = ctx->contact_key;
        ctx->sign_secret.reset();
        ctx->sign_public.reset();
        ctx->contact_key.reset();
        host.record_put_ended(contact);
    });
}

}  // namespace

// A larger message is only ever delivered directly, so the record must never advertise it.
const sha1_hash* newest_stored_target(const subscription& sub)
{
    // Walks from the back, so the last undelivered message that fits the DHT is the one named.
    for (auto it = sub.undelivered.rbegin(); it != sub.undelivered.rend(); ++it)
        if (it->fits_dht()) return &it->target;
    return nullptr;
}

bool record_lags_messages(const subscription& sub)
{
    // A message not sealed yet has no target, but the put that seals it will name it.
    for (auto it = sub.undelivered.rbegin(); it != sub.undelivered.rend(); ++it)
        if (it->fits_dht()) return !it->has_nonce() || it->target != sub.advertised;
    return false;
}

namespace {

int read_version(void* context, const std::vector<char>& value, std::int64_t sequence, const NetAddress& source)
{
    log_info("data_callback: buffer_size = %d from peer: %s", static_cast<int>(value.size()),
             source.to_string().c_str());
    const callback_scope scope = open_scope(context);
    if (!scope.sub) {
        abandon(static_cast<dht_request_context*>(context));
        return 1;
    }
    dht_request_context& ctx = *scope.ctx;
    subscriptions& subs = *scope.subs;
    subscription& sub = *scope.sub;
    presence_host& host = *ctx.comm;

    const std::string text(value.begin(), value.end());
    // The value is "<size>:<sealed>". The size is not checked, and a value without a colon gives
    // an empty sealed part.
    const auto colon = text.find(':');
    const std::string sealed = colon == std::string::npos ? std::string() : text.substr(colon + 1);

    const auto keys = host.keys_for_user(sip_user_of(sub.from));
    if (!keys) {
        log_error("did not find key for user: %s", sub.from.c_str());
        abandon(&ctx);
        return 1;
    }
    const std::string contact_text = key_text(sub.contact_key);
    log_info("[immutable] DHT blob for user: %s", contact_text.c_str());

    const std::string plaintext = open_blob(sealed, sub.contact_key.data(), keys->secret_key.data());
    // An empty plaintext from a non-empty sealed part means opening failed. An empty value opens
    // to an empty record.
    if (plaintext.empty() && !sealed.empty()) {
        // Only a version we can open counts: one sealed by anyone else moves nothing.
        log_error("   \x1b[41mFAILED TO DECRYPT DHT BLOB\x1b[0m");
        // Returns 0 without abandoning, so the request keeps receiving other versions.
        return 0;
    }
    // A record_seq of 0 means no version is known, so any sequence is taken. Otherwise only a
    // larger sequence is stored: with record_seq 7, version 7 is ignored and version 8 replaces
    // the record. The entries below are read in either case.
    const bool newer = !(sub.record_seq != 0 && sub.record_seq >= sequence);
    if (newer) {
        sub.record_seq = sequence;
        sub.record.assign(plaintext.begin(), plaintext.end());
    }

    std::vector<dht_blob_entry> entries = dht_blob_read(plaintext);
    const key4 ours = first4(keys->public_key.data());
    const key4 theirs = first4(sub.contact_key.data());
    peer_device_map learned;
    for (const auto& entry : entries) {
        // Entries under our key are skipped. Entries under neither key are ignored when reading.
        if (entry.key == ours) continue;
        if (entry.key == theirs) take_in(host, ctx.dht, subs, sub, learned, entry, true);
    }
    sort_newest_first(entries);
    dump(entries, sub.device_id);
    // In relay-only mode a connection must name our relays: those are redialled by the routing.
    if (!subs.relay_only()) follow_moved_devices(sub.devices, learned, host.connections(), sub.contact_key);
    merge_devices(sub.devices, learned);
    // The record read again replaces what was known before the network went away.
    sub.devices_before_offline.clear();
    // ONLINE while the contact is active (logout_state 0), OFFLINE otherwise.
    host.send_presence_notification(sub, sub.logout_state == 0);
    return 0;
}

int build_version(void* context, std::vector<char>& value, std::int64_t sequence, const NetAddress& source)
{
    log_info("put_callback: buffer_size = %d from peer: %s", static_cast<int>(value.size()),
             source.to_string().c_str());
    const callback_scope scope = open_scope(context);
    if (!scope.sub) {
        // A put that cannot be built writes "0:", a zero size with an empty sealed part.
        value = {'0', ':'};
        return 1;
    }
    dht_request_context& ctx = *scope.ctx;
    subscriptions& subs = *scope.subs;
    subscription& sub = *scope.sub;
    presence_host& host = *ctx.comm;

    // An empty value means no version was found on the DHT. The periodic re-announce of empty
    // records reads this flag.
    sub.record_empty = value.empty();
    // The version is being written now, so a queued announce is already covered.
    sub.put_state = 2;
    sub.announce_queued = false;

    const auto keys = host.keys_for_user(sip_user_of(sub.from));
    if (!keys) {
        log_error("did not find key for user: %s", sub.from.c_str());
        value = {'0', ':'};
        return 1;
    }
    log_info("DHT blob for user: %s", key_text(sub.contact_key).c_str());

    // Built from the last record read (sub.record), not from `value`.
    std::vector<dht_blob_entry> entries =
        dht_blob_read(std::string_view(reinterpret_cast<const char*>(sub.record.data()), sub.record.size()));

    boost::system::error_code external_error;
    const auto external = host.external_endpoint(external_error);
    boost::system::error_code local_error;
    auto locals = host.local_addresses(local_error);
    if (local_error) locals.clear();
    // Without a usable external address, names_this_host removes nothing.
    const boost::asio::ip::udp::endpoint* our_external =
        external_error || chat_endpoint::is_empty(external) ? nullptr : &external;

    const key4 ours = first4(keys->public_key.data());
    const key4 theirs = first4(sub.contact_key.data());
    peer_device_map learned;
    bool have_own = false;
    std::size_t own = 0;
    // The index only advances when no entry was erased at it.
    for (std::size_t i = 0; i < entries.size();) {
        const dht_blob_entry& entry = entries[i];
        bool remove = false;
        if (entry.key == ours) {
            // The first entry under our key and device id is reused for this version. Later ones
            // are removed.
            if (entry.dev == sub.device_id) {
                // A second entry under our own id is stale; the contact must not take it in.
                if (have_own)
                    remove = true;
                else {
                    have_own = true;
                    own = i;
                }
            } else {
                // Another device id of ours that names this host's addresses is removed.
                remove = names_this_host(entry, our_external, locals);
            }
        } else if (entry.key == theirs) {
            take_in(host, ctx.dht, subs, sub, learned, entry, false);
        } else {
            // Entries under unknown keys are always removed. Only one with a non-zero key is
            // logged.
            if (!all_zero(entry.key.data(), entry.key.size()))
                log_error("DANGER: An unidentified client is detected...");
            remove = true;
        }
        if (remove)
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
    if (!have_own) {
        log_info("adding ourself to DHT blob");
        // No entry of ours was found, so a new one is appended and filled below.
        entries.emplace_back();
        own = entries.size() - 1;
    }

    dht_blob_entry& mine = entries[own];
    mine.seq = sequence;
    // A sealing failure is logged and the put goes on with the targets already sealed.
    if (!sub.undelivered.empty()) {
        try {
            seal_undelivered(sub.undelivered, keys->secret_key, sub.contact_key);
        } catch (const std::exception& e) {
            log_error("offline messages to %s cannot be sealed: %s", hex_encode(sub.contact_key.data(), 32).c_str(),
                      e.what());
        }
        if (const sha1_hash* target = newest_stored_target(sub)) mine.om = *target;
    }
    // Remembered so free_dht_context records written_om as advertised only when the put reports it
    // stored.
    ctx.built = true;
    ctx.written_om = mine.om;
    mine.dev = sub.device_id;
    mine.key = ours;
    // While logging out, our entry carries no routes.
    if (sub.logout_state != 0)
        mine.endpoint.clear();
    else
        mine.endpoint = own_blob_entries(host);

    // Padded to at least five entries with random device ids and empty routes. For example, two
    // real entries get three placeholders.
    while (entries.size() < 5) {
        dht_blob_entry placeholder;
        placeholder.dev = static_cast<std::uint32_t>(host.random()());
        placeholder.endpoint.clear();
        entries.push_back(placeholder);
    }

    sort_newest_first(entries);
    dump(entries, sub.device_id);
    // In relay-only mode a connection must name our relays: those are redialled by the routing.
    if (!subs.relay_only()) follow_moved_devices(sub.devices, learned, host.connections(), sub.contact_key);
    merge_devices(sub.devices, learned);
    sub.devices_before_offline.clear();
    host.send_presence_notification(sub, sub.logout_state == 0);

    const std::string plaintext = dht_blob_write(entries);
    const std::string sealed = seal_blob(plaintext, sub.contact_key.data(), keys->secret_key.data());
    // The same "<size>:<sealed>" form that read_version splits at the colon.
    const std::string encoded = std::to_string(sealed.size()) + ":" + sealed;
    value.assign(encoded.begin(), encoded.end());
    tracking_add(DhtBlobCallback, 1);
    return 0;
}

}  // namespace

// Both run inside the DHT's own processing: nothing may escape.
int data_callback(void* context, const std::vector<char>& value, std::int64_t sequence, const NetAddress& source)
{
    // An exception escaping here would unwind through the DHT. It is logged, and 0 leaves the
    // request going.
    try {
        return read_version(context, value, sequence, source);
    } catch (const std::exception& e) {
        log_error("data_callback failed: %s", e.what());
        return 0;
    }
}

int put_callback(void* context, std::vector<char>& value, std::int64_t sequence, const NetAddress& source)
{
    try {
        return build_version(context, value, sequence, source);
    } catch (const std::exception& e) {
        log_error("put_callback failed: %s", e.what());
        value = {'0', ':'};
        return 1;
    }
}

void free_dht_context(void* context, int stored)
{
    auto* ctx = static_cast<dht_request_context*>(context);
    if (!ctx || !ctx->comm) return;
    presence_host& host = *ctx->comm;
    // A tombstone left by abandon: its subscription work is done, so only the memory is released.
    if (ctx->finished) {
        host.free_context(ctx);
        return;
    }
    // Called from inside put: the caller frees the context after put returns.
    if (ctx->starting) {
        ctx->ended_while_starting = true;
        return;
    }
    subscriptions* subs = host.subs();
    subscription* sub = subs ? subs->find_record(ctx->contact_key.data()) : nullptr;
    if (sub) {
        // Only a version that was both built and stored moves the advertised target.
        if (stored > 0 && ctx->built) sub->advertised = ctx->written_om;
        ctx->built = false;
        // A queued announce runs before a record being left goes: it may carry what the
        // finished put did not (our entry without routes, a newer offline item).
        if (sub->announce_queued) {
            // The same context starts the next put. While logging out, compare-and-swap is used
            // alone; otherwise narrow lookup is added, as in start_presence_put.
            sub->announce_queued = false;
            sub->put_state = 1;
            restart_put(ctx, sub->logout_state != 0 ? kDhtFlagCompareAndSwap : kDhtFlagCompareAndSwap | kDhtFlagNarrowLookup,
                        sub->record_seq);
            return;
        }
        // While shutting down, the subscription is removed at the end of its last put.
        if (sub->logout_state == 2 && host.connections())
            subs->unsubscribe(*sub, host.connections());
        else
            sub->put_state = 0;
    }
    if (ctx->done) {
        auto done = std::move(ctx->done);
        ctx->done = nullptr;
        done();
    }
    // Copied before free_context releases ctx.
    const public_key_t contact = ctx->contact_key;
    host.free_context(ctx);
    host.record_put_ended(contact);
}

bool start_presence_put(presence_host& host, IDht* dht, subscription& sub, std::function<void()> done,
                        unsigned flags, const sign_public_key_t& record_public, const sign_secret_key_t& record_secret)
{
    // Without a DHT, nothing is allocated and false is returned.
    if (!dht) return false;
    auto* ctx = host.new_context<dht_request_context>();
    ctx->comm = &host;
    ctx->contact_key = sub.contact_key;
    ctx->flags = flags;
    ctx->done = std::move(done);
    ctx->dht = dht;
    ctx->sign_public = record_public;
    ctx->sign_secret = record_secret;
    // Bit 2 of `flags` drops the narrow lookup.
    const int put_flags = (flags & 2) != 0 ? kDhtFlagCompareAndSwap : kDhtFlagCompareAndSwap | kDhtFlagNarrowLookup;
    const std::int64_t hint = sub.record_seq;
    const bool active = sub.logout_state == 0;
    const public_key_t contact = sub.contact_key;
    // Taken before the put: the record may be read at once from the own node, and the items
    // it names start their own fetch.
    std::vector<sha1_hash> unreceived;
    // Only an active contact's unreceived items are fetched.
    if (subscriptions* subs = host.subs(); subs && active) unreceived = subs->store().unreceived_hashes(sub.store_id);

    ctx->starting = true;
    dht->put(ctx->sign_public.data(), ctx->sign_secret.data(), put_callback, free_dht_context, data_callback, ctx,
             put_flags, hint);
    ctx->starting = false;

    // Fetches start after put has returned, and never while stopping.
    if (active && !host.stopping())
        for (const auto& target : unreceived) start_offline_fetch(host, dht, contact, target);
    // The end was reported inside put, so free_dht_context runs again once the DHT's processing
    // has returned.
    if (ctx->ended_while_starting) {
        ctx->ended_while_starting = false;
        host.defer([ctx] { free_dht_context(ctx, 0); });
    }
    return true;
}

void merge_devices(peer_device_map& into, const peer_device_map& learned)
{
    for (const auto& [id, device] : learned) {
        auto found = into.find(id);
        // A new device enters offline and with no connection.
        if (found == into.end()) {
            peer_device copy = device;
            copy.offline = true;
            copy.connection_id = 0;
            into.emplace(id, copy);
            continue;
        }
        peer_device& known = found->second;
        // Sequences are compared as unsigned 64-bit values. An equal or older seq leaves the known
        // device as it is, and offline and connection_id are never touched here.
        if (static_cast<std::uint64_t>(known.record_seq) >= static_cast<std::uint64_t>(device.record_seq)) continue;
        known.last_seen = device.last_seen;
        known.record_seq = device.record_seq;
        known.reset_retries = device.reset_retries;
        known.routes = device.routes;
    }
}

void follow_moved_devices(peer_device_map& devices, const peer_device_map& learned,
                          connection_manager_interface* connections, const public_key_t& contact)
{
    if (!connections) return;
    for (const auto& [id, entry] : learned) {
        const auto found = devices.find(id);
        if (found == devices.end()) continue;
        peer_device& device = found->second;
        if (static_cast<std::uint64_t>(device.record_seq) >= static_cast<std::uint64_t>(entry.record_seq)) continue;
        const unsigned dialling = device.connection_id;
        // Only a connection still being dialled is moved, and only to routes with an enabled
        // endpoint.
        if (dialling == 0 || connections->is_established(dialling) || !entry.routes.has_enabled_ep()) continue;
        const chat_endpoint old_routes = connections->endpoint(dialling);
        bool moved = !chat_endpoint::equals(entry.routes.relays, old_routes.relays);
        for (std::size_t i = 0; i < entry.routes.fixed.size(); ++i)
            if (entry.routes.fixed[i] != old_routes.fixed[i]) moved = true;
        if (!moved) continue;
        std::list<std::string> waiting;
        // Payloads queued on the old connection are copied before close and sent on the new one.
        if (const auto* queued = connections->queued_payloads(dialling)) waiting = *queued;
        connections->close(dialling);
        chat_endpoint no_relays;
        no_relays.clear();
        // Dialled without extra relays. When connect returns 0, the queued payloads are dropped.
        device.connection_id = connections->connect(entry.routes, contact, 1, no_relays);
        log_info("connecting to: %s [dev: %08x] (its record names new routes)", key_text(contact).c_str(), id);
        if (device.connection_id == 0) continue;
        for (const auto& payload : waiting) connections->send(device.connection_id, payload.data(), payload.size(), contact);
    }
}

chat_endpoint own_blob_entries(presence_host& host)
{
    chat_endpoint routes;
    routes.clear();
    boost::system::error_code error;
    // A failure leaves that slot empty and is only logged. The same holds for local addresses.
    const auto external = host.external_endpoint(error);
    if (error)
        log_error("ERROR: failed to acquire our external IP address");
    else
        routes.fixed[2] = external;

    boost::system::error_code local_error;
    const auto locals = host.local_addresses(local_error);
    if (local_error) {
        log_error("ERROR: failed to acquire our local IP address");
    } else {
        const unsigned short port = host.external_port();
        // At most two local addresses are advertised, both with the external port. Further
        // addresses are left out.
        for (std::size_t slot = 0; slot < 2 && slot < locals.size(); ++slot) routes.fixed[slot] = {locals[slot], port};
    }
    routes.fixed[3] = host.turn_address();
    routes.relays = host.relay_routes().relays;
    return routes;
}

void dump(const std::vector<dht_blob_entry>& entries, std::uint32_t our_device_id)
{
    for (const auto& entry : entries) {
        // Entries with an all-zero key are skipped and not logged.
        if (all_zero(entry.key.data(), entry.key.size())) continue;
        const bool ours = entry.dev == our_device_id;
        std::string routes;
        static const char* const labels[] = {"local", "local", "direct", "turn"};
        for (std::size_t slot = 0; slot < 4; ++slot) {
            const auto& where = entry.endpoint.fixed[slot];
            if (!chat_endpoint::is_empty(where))
                routes += std::string(labels[slot]) + ": [" + address_text(where) + "] ";
        }
        const relay_part& relays = entry.endpoint.relays;
        for (int i = 0; i < relays.count && i < relay_part::max_entries; ++i) {
            const auto index = static_cast<std::size_t>(i);
            // A token lets anyone reach the device through its relay: only its start is logged.
            const std::string& token = relays.tokens[index];
            // Two bytes of the token are printed as four hex digits.
            routes += "relay: [" + address_text(relays.endpoints[index]) + "-" +
                      hex_encode(std::string_view(token).substr(0, 2)) + "..] ";
        }
        // The first four bytes of the advertised item's hash are logged, and only when there is
        // one.
        if (!all_zero(entry.om.data(), entry.om.size())) routes += "msgs: [" + hex_encode(entry.om.data(), 4) + "] ";
        log_info("%s  %s - %08x %s%lld%s", ours ? "\x1b[35;1m" : "", hex_encode(entry.key.data(), 4).c_str(), entry.dev,
                 routes.c_str(), static_cast<long long>(entry.seq), ours ? "\x1b[0m" : "");
    }
}
