#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/dht/dht_id.h"
#include "core/dht/net_address.h"

constexpr int kDhtBucketSize = 8;
constexpr int kDhtUnknownRtt = 2147483647;

// One known node of the routing table (pooled record).
struct DhtNode {
    uint8_t group = 0;
    uint8_t group_bit = 1;
    DhtId id;
    NetAddress address;
    uint8_t failures = 0;
    int64_t last_answer = 0;  // seconds; 0 when it never answered
    int rtt = kDhtUnknownRtt;
    int64_t first_seen = 0;
    char client[2] = {0, 0};
    uint16_t client_version = 0;
    DhtNode* next = nullptr;

    bool good() const { return last_answer != 0 && failures == 0; }
};

// A singly linked list of at most 8 nodes with the per-group scratch of its last insert.
struct DhtNodeList {
    DhtNode* head = nullptr;
    DhtNode* tail = nullptr;
    int count = 0;

    uint8_t group_mask = 0;
    uint8_t group_count[8] = {};
    DhtNode* group_nodes[8][kDhtBucketSize] = {};
    bool has_failed = false;

    void append(DhtNode* n)
    {
        n->next = nullptr;
        if (tail) tail->next = n;
        else head = n;
        tail = n;
        ++count;
    }
    // Unlinks n, whose predecessor is prev (null for the head).
    void unlink(DhtNode* prev, DhtNode* n)
    {
        if (prev) prev->next = n->next;
        else head = n->next;
        if (tail == n) tail = prev;
        n->next = nullptr;
        --count;
    }
};

// A bucket covers the ids sharing its prefix above `span` free low bits.
struct DhtBucket {
    DhtId prefix;
    int span = 0;
    DhtNodeList main;
    DhtNodeList replacements;
};

// Fixed-size blocks of records; freed records go back to a free list and the blocks stay.
template <typename T, size_t BlockSize>
class DhtRecordPool {
public:
    T* allocate()
    {
        if (free_.empty()) {
            blocks_.push_back(std::make_unique<T[]>(BlockSize));
            T* block = blocks_.back().get();
            for (size_t i = BlockSize; i-- > 0;) free_.push_back(block + i);
        }
        T* record = free_.back();
        free_.pop_back();
        *record = T();
        return record;
    }
    void release(T* record) { free_.push_back(record); }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::vector<T*> free_;
};
