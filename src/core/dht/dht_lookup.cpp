// The machinery every operation shares: the candidate list, the chain of processes, the
// lookup and broadcast schedulers and the generic handling of lookup replies.
#include <algorithm>
#include <cstring>

#include "core/dht/dht_impl.h"
#include "core/dht/dht_process.h"
#include "core/dht/krpc_message.h"

// ---- candidate list ----

bool DhtLookupNodeList::insert(const DhtNodeAddress& node, const DhtId& target)
{
    // Keeps entries sorted by distance to target, nearest first. The scan finds the first entry
    // farther than the new node, and position stays at count when none is. An entry at equal
    // distance, or one with the same address bytes seen on the way, rejects the node as a
    // duplicate.
    int position = count;
    for (int i = 0; i < count; ++i) {
        const DhtLookupEntry& e = entries[i];
        const int d = compare_distance(node.id, e.id, target);
        if (d == 0 || e.address.same_address_bytes(node.address)) return false;
        if (d < 0) {
            position = i;
            break;
        }
    }
    // Entries past the insertion point are checked for the same address too, so one address never
    // appears twice anywhere in the list.
    for (int i = position; i < count; ++i) {
        if (entries[i].address.same_address_bytes(node.address)) return false;
    }
    // A full list whose every entry is nearer than the new node has no slot for it.
    if (position >= kCapacity) return false;
    // When the list is full, count stays put and the shift below pushes the farthest entry off the
    // end. Example: with entries at distances A<B<C filling the list and a node falling between A
    // and B, position is 1, B moves to 2 and C is dropped.
    if (count < kCapacity) ++count;
    for (int i = count - 1; i > position; --i) entries[i] = entries[i - 1];
    DhtLookupEntry& fresh = entries[position];
    fresh = DhtLookupEntry();
    fresh.id = node.id;
    fresh.address = node.address;
    return true;
}

void DhtLookupNodeList::insert_all(const std::vector<DhtNodeAddress>& nodes, const DhtId& target)
{
    // Rejections are ignored, so duplicates and nodes beyond a full list simply fall away.
    for (const DhtNodeAddress& n : nodes) insert(n, target);
}

// Only entries still awaiting an outcome match. Once an entry is marked replied or failed, later
// handlers no longer find it, so an entry is settled once.
DhtLookupEntry* DhtLookupNodeList::find_in_flight(const DhtId& id)
{
    for (int i = 0; i < count; ++i) {
        DhtLookupEntry& e = entries[i];
        if ((e.state == kEntryQueried || e.state == kEntrySlow) && e.id == id) return &e;
    }
    return nullptr;
}

void DhtLookupNodeList::set_all_states(uint8_t state)
{
    for (int i = 0; i < count; ++i) entries[i].state = state;
}

// Compacts the entries that replied to the front in their existing order, so the list stays
// sorted. It resets them to not-queried so the next process in the chain queries them again, and
// clears the tail.
void DhtLookupNodeList::keep_replied()
{
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (entries[i].state != kEntryReplied) continue;
        if (kept != i) entries[kept] = entries[i];
        entries[kept].state = kEntryNotQueried;
        ++kept;
    }
    for (int i = kept; i < count; ++i) entries[i] = DhtLookupEntry();
    count = kept;
}

void DhtLookupNodeList::set_value(const char* bytes, size_t length, const NetAddress& source)
{
    value.assign(bytes, bytes + length);
    value_source = source;
}

// ---- chain ----

DhtProcessManager::DhtProcessManager(DhtImpl& node, const DhtId& target)
    : node_(node), target_(target), alive_(std::make_shared<const int>(0))
{
}

DhtProcessManager::~DhtProcessManager() = default;

bool DhtProcessManager::insert(const DhtNodeAddress& node, const DhtId& target)
{
    // Addresses that an earlier process of this chain found unresponsive are never readmitted.
    if (std::find(unresponsive.begin(), unresponsive.end(), node.address) != unresponsive.end()) return false;
    return DhtLookupNodeList::insert(node, target);
}

void DhtProcessManager::start()
{
    // An empty chain goes straight to advance. With current_ 0 and no processes, nothing is
    // incremented and the chain finishes at once.
    current_ = 0;
    if (processes_.empty()) {
        advance();
        return;
    }
    processes_[0]->start();
}

void DhtProcessManager::advance()
{
    // Makes repeated completion calls no-ops once the chain has finished.
    if (finished_) return;
    if (current_ < processes_.size()) ++current_;
    if (current_ < processes_.size()) {
        processes_[current_]->start();
        return;
    }
    finished_ = true;
    // Releasing alive_ ends the liveness token that request listeners were handed through
    // liveness().
    alive_.reset();
    // The node only moves the chain to its finished list here. The object outlives this call and
    // is destroyed later by reap_chains.
    node_.finish_chain(this);
}

// ---- process base ----

DhtProcessBase::DhtProcessBase(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks)
    : manager_(manager), node_(manager.node()), callbacks_(callbacks), target_(manager.target())
{
    // Target bytes are cached for the callbacks. start_time_ feeds the 15-second abort in the
    // lookup scheduler.
    target_.to_bytes(target_bytes_);
    start_time_ = node_.clock().monotonic_seconds();
    // Paired with remove_active_process in the destructor.
    node_.add_active_process();
}

DhtProcessBase::~DhtProcessBase()
{
    node_.remove_active_process();
}

void DhtProcessBase::complete()
{
    // Hands control to the next process of the chain.
    manager_.advance();
}

DhtLookupEntry* DhtProcessBase::handle_response(const DhtNodeAddress&, const DhtMessage&, int)
{
    return nullptr;
}

void DhtProcessBase::abort()
{
    // Schedulers check aborted_ and stop sending new queries.
    aborted_ = true;
    manager_.end_chain();
}

DhtRequest* DhtProcessBase::query_entry(DhtLookupEntry& entry)
{
    // The entry is marked before sending, so find_in_flight can match it when the outcome arrives.
    entry.state = kEntryQueried;
    DhtRequest* request = node_.new_request(entry.node());
    if (!send_query(entry, request->transaction_id)) {
        // Nothing went out, so the node did nothing wrong: no failure is charged.
        node_.cancel_request(request);
        entry.state = kEntryFailed;
        return nullptr;
    }
    // Counted only for queries that actually went out.
    ++manager_.queries_sent;
    request->listener = std::make_unique<DhtRequestListener<DhtProcessBase>>(this, &DhtProcessBase::on_response,
                                                                             manager_.liveness());
    return request;
}

bool DhtProcessBase::lacks_item_support(const DhtLookupEntry& entry)
{
    // An entry is treated as unable to hold items when its two-character client tag and version
    // fall below the thresholds tested here. It is also treated that way whenever no usable token
    // was stored for it.
    if (entry.client[0] == 'Q' && entry.client[1] == 'V' && entry.client_version < 0x7AA3) return true;
    if (entry.client[0] == 'L' && entry.client[1] == 'T' && entry.client_version < 0x0100) return true;
    return !entry.has_token;
}

void DhtProcessBase::note_version(DhtLookupEntry& entry, const DhtMessage& message)
{
    // Only a 4-byte version is read: two tag characters, then a big-endian version. Example:
    // trailing bytes 0x01 0x02 give 0x0102.
    if (message.version.length != 4) return;
    entry.client[0] = char(message.version.data[0]);
    entry.client[1] = char(message.version.data[1]);
    entry.client_version = uint16_t(message.version.data[2] << 8 | message.version.data[3]);
}

// ---- lookup ----

DhtLookupScheduler::DhtLookupScheduler(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks, int limit,
                                       int flags)
    : DhtProcessBase(manager, callbacks), limit_(limit), width_((flags & kDhtFlagNarrowLookup) ? 2 : 4), flags_(flags)
{
}

void DhtLookupScheduler::schedule()
{
    // When queries stay suspended for 15 seconds or more after the process started, the lookup
    // gives up.
    if (node_.queries_suspended() && node_.clock().monotonic_seconds() - start_time_ >= 15) aborted_ = true;
    if (aborted_) {
        // An aborted lookup still waits for every query in flight before completing.
        if (in_flight_ == 0) complete();
        return;
    }
    DhtLookupNodeList& l = list();
    // The window starts at limit_ entries and grows by one for each entry that cannot count, such
    // as a send failure, a skipped replied node or a failed one. Example: limit_ 8 with two failed
    // entries scans 10 entries.
    int covered = limit_;
    int busy = 0;
    for (int i = 0; i < l.count && i < covered; ++i) {
        // In wide mode, scanning continues until width_ entries are busy. After that, and always
        // in narrow mode, it stops once width_ queries are outstanding. Slow entries count as busy
        // but not outstanding, so they never block new queries.
        const bool keep_going = (flags_ & kDhtFlagNarrowLookup) == 0 && busy < width_;
        if (!keep_going && outstanding_ >= width_) break;
        if (aborted_) break;
        DhtLookupEntry& e = l.entries[i];
        switch (e.state) {
        case kEntryNotQueried:
            if (start_query(e)) ++busy;
            else ++covered;
            break;
        case kEntryQueried:
        case kEntrySlow:
            ++busy;
            break;
        case kEntryReplied:
            if (skip_node(e)) ++covered;
            break;
        default:
            ++covered;
            break;
        }
    }
    finish_if_idle();
}

void DhtLookupScheduler::query_next()
{
    if (aborted_) return;
    DhtLookupNodeList& l = list();
    for (int i = 0; i < l.count; ++i) {
        DhtLookupEntry& e = l.entries[i];
        if (e.state != kEntryNotQueried) continue;
        // A silent node is asked without being waited for: one more is asked beside it.
        if (start_query(e) && e.state != kEntrySlow) return;
    }
    finish_if_idle();
}

bool DhtLookupScheduler::start_query(DhtLookupEntry& entry)
{
    DhtRequest* request = query_entry(entry);
    if (request == nullptr) return false;
    // in_flight_ counts every query without a final outcome. outstanding_ counts only those not
    // yet considered slow.
    ++in_flight_;
    if (leave_slow_ && node_.is_silent(entry.address)) {
        // Gone, or it left a query unanswered: counted as slow from the start.
        request->slow_reported = true;
        entry.state = kEntrySlow;
    } else {
        ++outstanding_;
    }
    return true;
}

void DhtLookupScheduler::finish_if_idle()
{
    // Slow nodes are left once another node has answered; while none has, they are all the
    // lookup has, and a late answer is better than storing nowhere.
    DhtLookupNodeList& l = list();
    // Only when no normal query is outstanding and someone has replied are the slow ones given up.
    const bool answered =
        std::any_of(l.entries, l.entries + l.count, [](const DhtLookupEntry& e) { return e.state == kEntryReplied; });
    if (in_flight_ != 0 && leave_slow_ && outstanding_ == 0 && answered) {
        for (int i = 0; i < l.count; ++i) {
            DhtLookupEntry& e = l.entries[i];
            if (e.state != kEntrySlow) continue;
            e.state = kEntryFailed;
            // Ids in left_ let left_behind swallow their later outcomes.
            left_.push_back(e.id);
            manager_.unresponsive.push_back(e.address);
            --in_flight_;
            // Charged now: the operation may be over, and its listener silent, when the query
            // is finally lost.
            node_.on_node_failure(e.node(), false);
        }
    }
    // Completes only after every query is settled or given up.
    if (in_flight_ == 0) complete();
}

bool DhtLookupScheduler::left_behind(const DhtRequest* request, int outcome)
{
    if (request == nullptr) return false;
    const auto found = std::find(left_.begin(), left_.end(), request->node.id);
    if (found == left_.end()) return false;
    // A slow notice is followed by a final outcome, so the id stays listed until that final
    // outcome arrives.
    if (outcome != kDhtSlow) left_.erase(found);
    return true;
}

void DhtLookupScheduler::on_response(uint64_t*, const DhtNodeAddress& node, DhtRequest* request,
                                     const DhtMessage& message, int outcome)
{
    if (left_behind(request, outcome)) return;
    // The entry is found by the id we asked, which a reply may not repeat.
    const DhtNodeAddress queried = request != nullptr ? request->node : node;
    if (request != nullptr && !request->slow_reported) --outstanding_;
    if (outcome == kDhtSlow) {
        --outstanding_;
        if (DhtLookupEntry* e = list().find_in_flight(queried.id)) e->state = kEntrySlow;
        query_next();
        return;
    }
    // Any non-slow outcome is final for this query.
    --in_flight_;
    if (leave_slow_ && outcome == kDhtAnswered) node_.count_put_answer(queried.address);
    if (outcome == kDhtFailed || outcome == kDhtLost) {
        if (DhtLookupEntry* e = list().find_in_flight(queried.id)) e->state = kEntryFailed;
        manager_.unresponsive.push_back(queried.address);
        node_.on_node_failure(queried, outcome == kDhtFailed);
        // A failure is replaced by querying another candidate. A lost query only re-checks whether
        // the lookup is done.
        if (outcome == kDhtFailed) query_next();
        else finish_if_idle();
        return;
    }
    handle_response(queried, message, outcome);
    // Covers a handler that left the entry in flight. An error reply marks it failed, and any
    // other reply marks it replied.
    if (DhtLookupEntry* e = list().find_in_flight(queried.id)) {
        e->state = message.kind == kDhtError ? kEntryFailed : kEntryReplied;
        note_version(*e, message);
    }
    schedule();
}

DhtLookupEntry* DhtLookupScheduler::handle_response(const DhtNodeAddress& queried, const DhtMessage& message,
                                                    int outcome)
{
    bool useful = false;
    const BencodedDict* r = message.reply;
    if (outcome == kDhtAnswered && r != nullptr) {
        std::vector<unsigned char> peers;
        // Any string in the values list makes the reply useful, even a malformed one. Only strings
        // whose length is a multiple of 6 are kept as peers.
        if (const BencodedList* values = r->get_any_list("values")) {
            for (size_t i = 0; i < values->size(); ++i) {
                const BencEntity* v = values->get(i);
                if (v == nullptr || v->type != BencEntity::kString) continue;
                useful = true;
                size_t n = 0;
                const char* bytes = values->get_string(i, &n);
                if (bytes == nullptr || n % 6 != 0) continue;
                peers.insert(peers.end(), bytes, bytes + n);
            }
        }
        if (callbacks_.name_callback) {
            size_t n = 0;
            if (const char* name = r->get_string("n", &n); name != nullptr && n > 0) {
                // Copied so the callback gets a NUL-terminated name.
                const std::string copy(name, n);
                callbacks_.name_callback(callbacks_.context, target_bytes_, copy.c_str());
            }
        }
        if (!peers.empty() && callbacks_.peers_callback) {
            // Example: value strings of 12 and 7 bytes keep 12 bytes, and the callback receives 2
            // peers.
            callbacks_.peers_callback(callbacks_.context, target_bytes_, peers.data(), unsigned(peers.size() / 6));
        }
        const DhtBytes& nodes = message.nodes;
        // Each record is 26 bytes: a 20-byte id, then a 6-byte compact address. A length of 52
        // yields two nodes. A length of 50 is ignored entirely and does not make the reply useful.
        if (nodes.present() && nodes.length % 26 == 0) {
            useful = true;
            for (size_t off = 0; off < nodes.length; off += 26) {
                DhtNodeAddress entry;
                entry.id = DhtId::from_bytes(nodes.data + off);
                if (!entry.address.from_compact(nodes.data + off + 20, 6)) continue;
                // Skips this node's own id, port 0, router addresses and addresses unacceptable
                // relative to the node that sent them. The survivors update the routing table and
                // join the candidate list.
                if (entry.id == node_.own_id() || entry.address.port == 0) continue;
                if (node_.is_router_address(entry.address)) continue;
                if (!DhtImpl::acceptable_node_address(entry.address, queried.address)) continue;
                node_.update_node(entry, false, kDhtUnknownRtt);
                list().insert(entry, target_);
            }
        }
    }
    DhtLookupEntry* e = list().find_in_flight(queried.id);
    // Tested as a bitmask. A reply with nothing useful is charged as a node failure just like a
    // lost query.
    if (!useful || r == nullptr || (outcome & (kDhtFailed | kDhtLost)) != 0) {
        if (e != nullptr) e->state = kEntryFailed;
        node_.on_node_failure(queried, outcome == kDhtFailed);
        return nullptr;
    }
    if (e == nullptr) return nullptr;
    e->state = kEntryReplied;
    // A token too long for the entry is dropped, which leaves has_token false, so
    // lacks_item_support reports the node as unable.
    if (message.token.present() && message.token.length <= sizeof e->token) {
        std::memcpy(e->token, message.token.data, message.token.length);
        e->token_length = uint8_t(message.token.length);
        e->has_token = true;
    }
    note_version(*e, message);
    return e;
}

// ---- broadcast ----

DhtBroadcastScheduler::DhtBroadcastScheduler(DhtProcessManager& manager, const DhtProcessCallbacks& callbacks,
                                             int wanted)
    : DhtProcessBase(manager, callbacks), wanted_(wanted)
{
}

void DhtBroadcastScheduler::start()
{
    // Entries left replied by the preceding lookup are queried afresh, this time with the
    // broadcast's own request.
    list().set_all_states(kEntryNotQueried);
    schedule();
}

void DhtBroadcastScheduler::schedule()
{
    if (!aborted_) {
        DhtLookupNodeList& l = list();
        int acknowledged = 0;
        for (int i = 0; i < l.count; ++i) {
            // At most four queries are kept in flight. The early return skips the completion
            // check, which cannot apply while queries are pending.
            if (in_flight_ > 3) return;
            // Stops once replies plus pending queries could reach wanted_. Example: wanted_ 8 with
            // 5 acknowledged and 3 in flight stops here.
            if (acknowledged + in_flight_ >= wanted_) break;
            DhtLookupEntry& e = l.entries[i];
            if (e.state == kEntryReplied) {
                ++acknowledged;
            } else if (e.state == kEntryNotQueried && !skip_node(e)) {
                if (query_entry(e)) ++in_flight_;
                if (aborted_) break;
            }
        }
    }
    if (in_flight_ == 0) complete();
}

void DhtBroadcastScheduler::leave_slow()
{
    // Slow nodes are abandoned only once at least one node has stored the value.
    if (stored_ == 0) return;
    DhtLookupNodeList& l = list();
    for (int i = 0; i < l.count; ++i) {
        DhtLookupEntry& e = l.entries[i];
        if (e.state != kEntrySlow) continue;
        e.state = kEntryFailed;
        left_.push_back(e.id);
        --in_flight_;
        node_.on_node_failure(e.node(), false);
    }
}

void DhtBroadcastScheduler::on_response(uint64_t*, const DhtNodeAddress& node, DhtRequest* request,
                                        const DhtMessage& message, int outcome)
{
    const DhtNodeAddress queried = request != nullptr ? request->node : node;
    // Same handling as left_behind: a slow notice keeps the id listed for the final outcome that
    // follows.
    if (const auto left = std::find(left_.begin(), left_.end(), queried.id); left != left_.end()) {
        if (outcome != kDhtSlow) left_.erase(left);
        return;
    }
    if (outcome == kDhtSlow) {
        // Once a node holds the value, one slow to answer no longer holds the operation.
        if (DhtLookupEntry* e = list().find_in_flight(queried.id)) e->state = kEntrySlow;
        leave_slow();
        // Abandoning slow nodes may have emptied in_flight_. schedule then sends more queries or
        // completes.
        if (in_flight_ == 0) schedule();
        return;
    }
    if (outcome == kDhtAnswered) {
        node_.count_put_answer(queried.address);
        // Only a proper reply counts as stored. An error reply is still an answer but does not
        // enable leave_slow.
        if (message.kind == kDhtReply) ++stored_;
        if (!aborted_) handle_response(queried, message, outcome);
        if (DhtLookupEntry* e = list().find_in_flight(queried.id)) {
            e->state = kEntryReplied;
            note_version(*e, message);
        }
    } else if (outcome == kDhtFailed || outcome == kDhtLost) {
        if (DhtLookupEntry* e = list().find_in_flight(queried.id)) e->state = kEntryFailed;
        node_.on_node_failure(queried, outcome == kDhtFailed);
    } else {
        // Any other outcome leaves the counters untouched.
        return;
    }
    --in_flight_;
    leave_slow();
    schedule();
}
