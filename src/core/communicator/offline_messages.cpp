#include "core/communicator/offline_messages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/communicator/offline_item.h"
#include "core/communicator/presence_record.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_texts.h"
#include "core/communicator/subscriptions.h"
#include "core/dht/dht.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/transport/halite_crypto.h"
#include "core/transport/socket_wrapper.h"

namespace {

constexpr record_time ns_per_second = 1000000000LL;

bool all_zero(const sha1_hash& hash)
{
    return std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; });
}

struct due_message {
    subscription* sub;
    undelivered_message* message;
};

}  // namespace

std::int64_t offline_cycle_minutes(bool long_intervals)
{
    return long_intervals ? 180 : 60;
}

void offline_messages::put_offline_messages(IDht* dht, const secret_key_t& secret, bool force)
{
    subscriptions* subs = host_.subs();
    if (!subs || !dht) return;
    const record_time now = subs->now();
    const std::int64_t cycle = offline_cycle_minutes(subs->long_announce_intervals());
    const record_time due_before = now - (cycle / 2) * 60 * ns_per_second;

    std::vector<due_message> due;
    std::set<std::pair<std::string, std::string>> too_large;
    std::int64_t total = 0;
    std::size_t never = 0;
    subs->for_each_waiting([&](subscription& sub) {
        try {
            seal_undelivered(sub.undelivered, secret, sub.contact_key);
        } catch (const std::exception& e) {
            log_error("offline messages to %s cannot be sealed: %s", hex_encode(sub.contact_key.data(), 32).c_str(),
                      e.what());
        }
        for (auto& message : sub.undelivered) {
            if (!message.fits_dht() || !message.has_nonce()) {
                // Kept for direct delivery; the DHT would refuse it, so it is never put.
                auto key = std::make_pair(message.call_id, message.cseq);
                if (!too_large_logged_.count(key))
                    log_error("offline message too large for the DHT, kept for direct delivery: cseq = %s",
                              message.cseq.c_str());
                too_large.insert(std::move(key));
                continue;
            }
            ++total;
            if (message.last_put > due_before) continue;
            due.push_back({&sub, &message});
            if (message.last_put == time_never) ++never;
        }
    });
    too_large_logged_ = std::move(too_large);

    std::stable_sort(due.begin(), due.end(), [](const due_message& a, const due_message& b) {
        return a.message->last_put < b.message->last_put;
    });

    const std::int64_t elapsed = std::max<std::int64_t>(0, (now - last_offline_pass) / ns_per_second);
    const auto paced = static_cast<__int128>(elapsed) * total / (cycle * 60);
    const std::size_t pace = static_cast<std::size_t>(std::min<__int128>(paced, static_cast<__int128>(due.size())));

    std::size_t n;
    if (never <= pace)
        n = pace;
    else if (force || never < 6)
        n = never;
    else
        n = 5;
    if (n == 0) return;

    last_offline_pass = now;
    for (std::size_t i = 0; i < n && i < due.size(); ++i) {
        subscription& sub = *due[i].sub;
        undelivered_message& message = *due[i].message;
        const std::string value = message.dht_value(secret, sub.contact_key);
        const auto colon = value.find(':');
        if (colon == std::string::npos) continue;
        const std::string sealed = value.substr(colon + 1);

        auto* ctx = host_.new_context<dht_item_context>();
        ctx->comm = &host_;
        ctx->contact_key = sub.contact_key;
        ctx->dht = dht;
        ctx->target = message.target;
        // Counted and dated before the put: a refused put reports its end from inside the call.
        ++host_.offline_outstanding;
        message.last_put = now;
        const DhtTarget target = dht->immutable_put(reinterpret_cast<const unsigned char*>(sealed.data()),
                                                    sealed.size(), offline_put_done, ctx);
        log_info("Dht PUT (message): %s", hex_encode(target.data(), target.size()).c_str());
    }
    log_info("tracking %d offline messages", static_cast<int>(host_.offline_outstanding));
}

void offline_put_done(void* context, int stored)
{
    auto* ctx = static_cast<dht_item_context*>(context);
    if (!ctx || !ctx->comm) return;
    presence_host& host = *ctx->comm;
    // A put that reached no node (a DHT still without nodes) stored nothing; waiting half a
    // cycle to try again would leave the contact's fetch empty all that time.
    if (stored <= 0)
        if (subscriptions* subs = host.subs())
            subs->for_each_waiting([&](subscription& sub) {
                if (!(sub.contact_key == ctx->contact_key)) return;
                for (auto& message : sub.undelivered)
                    if (message.target == ctx->target) message.last_put = time_never;
            });
    if (host.offline_outstanding > 0) --host.offline_outstanding;
    log_info("offline message outstanding = %d", static_cast<int>(host.offline_outstanding));
    host.free_context(ctx);
    if (host.offline_outstanding == 0) host.offline_puts_settled();
}

namespace {

// Messages of a chain fetched and not yet delivered, newest first: the chain is walked from
// the newest item back, and the agent gets the messages oldest first once the walk ends.
struct held_message {
    std::string bytes;
    sha1_hash target;
};

struct chain_context : dht_item_context {
    std::vector<held_message> held;
};

void fetch(presence_host& host, IDht* dht, const public_key_t& contact_key, const sha1_hash& target,
           std::vector<held_message> held)
{
    if (!dht) return;
    auto* ctx = host.new_context<chain_context>();
    ctx->comm = &host;
    ctx->contact_key = contact_key;
    ctx->dht = dht;
    ctx->target = target;
    ctx->held = std::move(held);
    DhtTarget wanted;
    std::memcpy(wanted.data(), target.data(), wanted.size());
    dht->get(get_callback, ctx, wanted);
}

// Whether the walk has the item already; a chain that links back into itself ends there.
bool holds(const chain_context& ctx, const sha1_hash& target)
{
    return std::any_of(ctx.held.begin(), ctx.held.end(), [&](const held_message& h) { return h.target == target; });
}

bool is_unreceived(read_messages_interface& store, std::int64_t subscription, const sha1_hash& target)
{
    const std::vector<sha1_hash> unreceived = store.unreceived_hashes(subscription);
    return std::find(unreceived.begin(), unreceived.end(), target) != unreceived.end();
}

void deliver(presence_host& host, subscription& sub, read_messages_interface& store, const held_message& held,
             record_time now)
{
    sip::packet packet(held.bytes.data(), held.bytes.size(), true);
    const auto number = static_cast<std::uint32_t>(std::atoi(packet.header("cseq").c_str()));
    const std::string call_id = packet.header("call-id");
    // Asked again here: a direct copy may have arrived while the chain was walked.
    if (store.is_received(number, call_id, sub.store_id)) {
        // Tie the item to the message received before, so that it is not fetched again.
        store.mark_received(number, call_id, sub.store_id, held.target);
        return;
    }
    // A direct copy is with the agent: its answer ties the item to the message.
    if (sub.awaiting_agent(call_id, number, now)) {
        sub.with_agent[{call_id, number}].item = held.target;
        return;
    }
    const auto device = static_cast<std::uint32_t>(std::strtoul(packet.header("x-device-id").c_str(), nullptr, 16));
    const auto known = sub.devices.find(device);
    const std::int64_t offset =
        known != sub.devices.end() ? known->second.clock_offset : store.clock_offset(sub.store_id, device);
    char buffer[2000];
    const int length = rewrite_device_message(buffer, sizeof buffer, host.listening_port(), sip_user_of(sub.from),
                                              offset, store, sub.store_id, device, packet);
    socket_interface* agent_socket = host.agent_socket();
    if (length <= 0 || !agent_socket || sub.agent_endpoint.port() == 0) return;
    sip::packet rewritten(buffer, static_cast<std::uint64_t>(length), false);
    // Received once the agent answers that it kept the message (see forward_outgoing); until
    // then, or when it could not keep it, the item stays unreceived and is fetched again.
    if (deliver_to_local_agent(rewritten, sub.agent_endpoint, *agent_socket, false))
        sub.handed_to_agent(call_id, number, held.target, now);
}

void deliver_all(presence_host& host, subscription& sub, read_messages_interface& store,
                 const std::vector<held_message>& held, record_time now)
{
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // One message that fails stays unreceived (fetched again later); the rest still go.
        try {
            deliver(host, sub, store, *it, now);
        } catch (const std::exception& e) {
            log_error("delivering an offline message failed: %s", e.what());
        }
    }
}

// Reads one fetched item; true when the walk goes on with an older one. sub is the contact
// the held messages are for (null: there is none to deliver to).
bool handle_item(presence_host& host, chain_context& ctx, const std::vector<char>& value, subscription*& sub)
{
    if (!host.connections()) {
        log_error("connection_manager = NULL");
        return false;
    }
    subscriptions* subs = host.subs();
    sub = subs ? subs->find_key(ctx.contact_key.data()) : nullptr;
    if (!sub) {
        log_error("no such subscription %s", hex_encode(ctx.contact_key.data(), 32).c_str());
        return false;
    }
    read_messages_interface& store = subs->store();

    if (value.empty()) return false;
    const std::string text(value.begin(), value.end());
    const auto colon = text.find(':');
    const std::string sealed = colon == std::string::npos ? std::string() : text.substr(colon + 1);

    const auto keys = host.keys_for_user(sip_user_of(sub->from));
    if (!keys) {
        log_error("did not find key for user: %s", sub->from.c_str());
        return false;
    }
    log_info("DHT blob for user: %s", hex_encode(sub->contact_key.data(), 32).c_str());

    const std::string plaintext = open_blob(sealed, sub->contact_key.data(), keys->secret_key.data());
    if (plaintext.empty() && !sealed.empty()) {
        log_error("   \x1b[41mFAILED TO DECRYPT OFFLINE MESSAGE DHT BLOB\x1b[0m");
        store.mark_hash_received(sub->store_id, ctx.target);
        return false;
    }
    sip::packet packet;
    sha1_hash link{};
    if (!offline_item_read(plaintext, &packet, &link)) {
        log_error("   \x1b[41mFAILED TO EXTRACT OFFLINE MESSAGE FROM DHT BLOB\x1b[0m");
        store.mark_hash_received(sub->store_id, ctx.target);
        return false;
    }
    std::string from;
    try {
        from = packet.header("from");
    } catch (const sip::packet::parse_error&) {
        log_error("   \x1b[41mFAILED TO EXTRACT OFFLINE MESSAGE FROM DHT BLOB\x1b[0m");
        store.mark_hash_received(sub->store_id, ctx.target);
        return false;
    }
    const public_key_t sender = public_key_from_hex(sip_user_of(from));
    if (!(sender == sub->contact_key)) {
        log_error("Packet is not from this subscription.");
        store.mark_hash_received(sub->store_id, ctx.target);
        return false;
    }

    ctx.held.push_back({std::string(packet.data(), packet.size()), ctx.target});
    if (host.stopping() || all_zero(link)) return false;
    // The older items come first: the messages travel on with the walk. An older item seen
    // before but not received (a walk cut short, or one still under way) is fetched again
    // too, so that nothing newer reaches the agent ahead of it.
    const bool first_seen = !store.add_seen_hash(sub->store_id, link);
    if (first_seen || (!holds(ctx, link) && is_unreceived(store, sub->store_id, link))) {
        fetch(host, ctx.dht, sub->contact_key, link, std::move(ctx.held));
        ctx.held.clear();
        return true;
    }
    return false;
}

}  // namespace

void start_offline_fetch(presence_host& host, IDht* dht, const public_key_t& contact_key, const sha1_hash& target)
{
    fetch(host, dht, contact_key, target, {});
}

void get_callback(void* context, const std::vector<char>& value)
{
    log_info("get_callback: buffer_size = %d", static_cast<int>(value.size()));
    auto* ctx = static_cast<chain_context*>(context);
    if (!ctx || !ctx->comm) {
        log_error("context: %p comm: %p", context, static_cast<void*>(nullptr));
        return;
    }
    presence_host& host = *ctx->comm;
    // Runs inside the DHT's own processing: nothing may escape.
    subscription* sub = nullptr;
    bool walking = false;
    try {
        walking = handle_item(host, *ctx, value, sub);
    } catch (const std::exception& e) {
        log_error("offline item failed: %s", e.what());
    }
    // Every end of the walk hands what was held to the agent.
    if (!walking && sub && host.subs()) deliver_all(host, *sub, host.subs()->store(), ctx->held, host.subs()->now());
    host.free_context(ctx);
}
