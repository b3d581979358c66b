#pragma once

#include <cstdint>
#include <memory>

#include "core/dht/dht_id.h"
#include "core/dht/net_address.h"

struct DhtMessage;
struct DhtRequest;

// A node as a query addresses it.
struct DhtNodeAddress {
    DhtId id;
    NetAddress address;
};

// Outcomes of an outstanding query.
enum DhtOutcome : int {
    kDhtAnswered = 1,  // a reply or an error reply
    kDhtSlow = 2,      // no answer within 1 s; the request stays
    kDhtFailed = 4,    // the query came back to us as a query
    kDhtLost = 8,      // no answer within 4 s; the request is gone
};

class IDhtRequestListener {
public:
    virtual ~IDhtRequestListener() = default;
    virtual void on_outcome(const DhtNodeAddress& node, DhtRequest* request, const DhtMessage& message,
                            int outcome) = 0;
};

// One outstanding query of this node; owns its listener.
struct DhtRequest {
    uint32_t transaction_id = 0;
    std::unique_ptr<IDhtRequestListener> listener;
    DhtNodeAddress node;
    bool slow_reported = false;
    DhtRequest* next = nullptr;
    uint64_t sent_at = 0;
};

// Forwards outcomes to a member of its owner with a pointer to a 64-bit user value. When
// given a liveness token, it stays silent once the owner is gone, so a request that outlives
// its owner cannot call into freed memory.
template <typename Owner>
class DhtRequestListener : public IDhtRequestListener {
public:
    using Member = void (Owner::*)(uint64_t* user_value, const DhtNodeAddress& node, DhtRequest* request,
                                   const DhtMessage& message, int outcome);

    DhtRequestListener(Owner* owner, Member member, uint64_t user_value = 0)
        : owner_(owner), member_(member), user_value_(user_value)
    {
    }
    DhtRequestListener(Owner* owner, Member member, std::weak_ptr<const void> alive, uint64_t user_value = 0)
        : owner_(owner), member_(member), user_value_(user_value), alive_(std::move(alive)), guarded_(true)
    {
    }

    void on_outcome(const DhtNodeAddress& node, DhtRequest* request, const DhtMessage& message, int outcome) override
    {
        if (guarded_ && alive_.expired()) return;
        (owner_->*member_)(&user_value_, node, request, message, outcome);
    }

private:
    Owner* owner_;
    Member member_;
    uint64_t user_value_;
    std::weak_ptr<const void> alive_;
    bool guarded_ = false;
};
