// Entry points of the operations that run as lookup chains. Until the lookup machinery is in
// place each ends as a lookup over no usable node ends: at once, having found nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/dht/dht_impl.h"

void DhtImpl::start_operation_without_lookup(const DhtProcessCallbacks& callbacks, int kind)
{
    switch (kind) {
    case kDhtPut:
        if (callbacks.done_callback) callbacks.done_callback(callbacks.context, 0);
        break;
    case kDhtGet:
        if (callbacks.value_callback) callbacks.value_callback(callbacks.context, std::vector<char>());
        break;
    default:
        break;
    }
}

void DhtImpl::vote(void* context, const unsigned char item_id[20], int vote, DhtVoteCallback callback)
{
    (void)vote;
    unsigned char text[26];
    std::memcpy(text, item_id, 20);
    std::memcpy(text + 20, "rating", 6);
    unsigned char target[20];
    sha1_of(target, text, sizeof text);
    ready_ = false;
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.vote_callback = callback;
    start_operation_without_lookup(callbacks, kDhtVote);
}

void DhtImpl::put(const unsigned char public_key[32], const unsigned char secret_key[64], DhtPutCallback put_callback,
                  DhtDoneCallback done_callback, DhtDataCallback data_callback, void* context, int flags,
                  int64_t sequence_hint)
{
    (void)secret_key;
    (void)flags;
    (void)sequence_hint;
    unsigned char target[20];
    sha1_of(target, public_key, 32);
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.put_callback = put_callback;
    callbacks.done_callback = done_callback;
    callbacks.data_callback = data_callback;
    std::vector<DhtNodeAddress> start;
    pick_start_nodes(DhtId::from_bytes(target), start, 32, false);
    if (start.empty()) {
        if (done_callback) done_callback(context, 0);
        return;
    }
    start_operation_without_lookup(callbacks, kDhtPut);
}

DhtTarget DhtImpl::immutable_put(const unsigned char* bytes, size_t length, DhtDoneCallback done_callback,
                                 void* context)
{
    std::string encoded = std::to_string(length) + ":";
    encoded.append(reinterpret_cast<const char*>(bytes), length);
    DhtTarget target;
    sha1_of(target.data(), encoded.data(), encoded.size());
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.done_callback = done_callback;
    start_operation_without_lookup(callbacks, kDhtPut);
    return target;
}

void DhtImpl::get(DhtValueCallback callback, void* context, DhtTarget target)
{
    (void)target;
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.value_callback = callback;
    start_operation_without_lookup(callbacks, kDhtGet);
}

void DhtImpl::announce(const unsigned char info_hash[20], DhtPeersCallback peers_callback,
                       DhtPortCallback port_callback, void* context, const char* name, int flags)
{
    (void)name;
    (void)flags;
    ready_ = false;
    DhtProcessCallbacks callbacks;
    callbacks.context = context;
    callbacks.peers_callback = peers_callback;
    callbacks.port_callback = port_callback;
    if (peers_callback) peers_callback(context, info_hash, nullptr, 0);
}
